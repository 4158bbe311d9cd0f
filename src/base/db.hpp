// The SQLCipher access layer: RAII connection and statement over the C API.
// Every failure throws db::Error (a util::Error) carrying SQLite's own
// message and what caused it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/util.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class Conn;

// A failure SQLite reported on a connection: its own words, its extended
// result code and, for an I/O or open failure, the system's error number
// behind it (0 otherwise).
class Error : public util::Error {
 public:
  Error(const std::string& message, int code, int sys) : util::Error(message), code_(code), sys_(sys) {}
  int code() const { return code_; }
  int sys() const { return sys_; }

 private:
  int code_;
  int sys_;
};

// The sentences for a command that met one of the failures below.
inline constexpr const char* kBooksBusy =
    "Another Tallowmere window is saving changes to these books. Nothing was changed; try again in a moment.";

// Whether a failure is a full disk: SQLite's full code, or no space left
// (ENOSPC, EDQUOT) behind an I/O or open failure, as when the write that
// grows the -shm file fails. SQLite's full text counts too, for a failure
// passed on as plain util::Error.
bool disk_full(const std::exception& e);

// Whether a failure is another connection's write lock held past the busy
// timeout (SQLite's busy code, or its text passed on as plain util::Error).
bool busy(const std::exception& e);

// SQLite's heap (db_heap.cpp): small blocks kept per thread for reuse.
// install() puts it in place; it must run before SQLite's first use.
namespace heap {
void* take(int n);
void give(void* p);
void* resize(void* p, int n);
int size_of(void* p);
int round_up(int n);
bool install();
}  // namespace heap

// The statements a connection keeps for reuse (Conn::cached), idle ones by
// their SQL text. Shared with the statements handed out, so one that outlives
// its connection is finalized rather than kept.
struct StmtCache {
  std::mutex m;
  bool open = true;
  bool enabled = true;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  // Finalizes every idle statement; the caller holds m.
  void drop_idle() noexcept;
};

// A prepared statement. Bind indexes are 1-based, column indexes 0-based.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, std::nullptr_t);
  // Bytes stored as a BLOB, not text.
  Stmt& bind_blob(int idx, std::string_view bytes);
  Stmt& bind(int idx, std::nullopt_t) { return bind(idx, nullptr); }
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind(idx, nullptr);
  }
  template <class... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true while a row is available. Throws on error.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  int columns() const;
  bool is_null(int col) const;
  bool is_integer(int col) const;
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string str(int col) const;
  // A BLOB's bytes (another value as SQLite gives it as a blob).
  std::string blob(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::optional<std::string> opt_str(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<StmtCache> home = nullptr)
      : db_(db), st_(st), home_(std::move(home)) {}
  [[noreturn]] void fail() const;
  // Finalizes the statement, or hands it back to the connection's cache.
  void release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<StmtCache> home_;
};

class Conn {
 public:
  // Opens (read-write; create when `create`) a database file. With
  // `one_thread`, no call locks the connection: it must never be used by two
  // threads at once.
  static Conn open(const std::string& path, bool create = true, bool read_only = false,
                   bool one_thread = false);
  // Opens, read-only, the very file `fd` has open (through its
  // "/proc/self/fd/" name, taken as it stands), never whatever another
  // process renamed into its place since. The caller may close `fd` once
  // this returns.
  static Conn open_fd(int fd);
  // The same file as a read-only URI (for SQLITE_OPEN_URI), for a caller that
  // opens the engine itself; `fd` must stay open while the file is in use.
  static std::string fd_uri(int fd);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Keys with a raw 32-byte key given as 64 hex digits; no SQL text is built
  // from the key. Throws when the text is not 64 hex digits.
  void key_raw_hex(std::string_view hex64);
  // Keys with a passphrase (SQLCipher's key derivation).
  void key_passphrase(std::string_view passphrase);
  // Throws unless the linked library is SQLCipher 4 ("4." cipher_version).
  void require_sqlcipher4();

  // Runs one or more statements without parameters.
  void exec(const std::string& sql);
  Stmt prepare(std::string_view sql);
  // Like prepare, but the statement goes back to the connection when
  // dropped, reset and unbound, and the next cached() of the same text takes
  // it instead of compiling again (a write compiles the triggers of the
  // tables it touches). Statements of the same text may be in use at once:
  // each gets its own. Use for statements run many times per command.
  Stmt cached(std::string_view sql);
  template <class... A>
  Stmt cached_query(std::string_view sql, const A&... args) {
    Stmt st = cached(sql);
    st.bind_all(args...);
    return st;
  }
  // Runs a kept statement to completion; returns the rows it changed.
  template <class... A>
  int64_t cached_run(std::string_view sql, const A&... args) {
    cached_query(sql, args...).run();
    return changes();
  }
  // With false, cached() prepares afresh every time (the reference in tests).
  void set_statement_cache(bool enabled);

  template <class... A>
  Stmt query(std::string_view sql, const A&... args) {
    Stmt st = prepare(sql);
    st.bind_all(args...);
    return st;
  }
  // Runs a statement to completion; returns the rows it changed.
  template <class... A>
  int64_t run(std::string_view sql, const A&... args) {
    Stmt st = query(sql, args...);
    st.run();
    return changes();
  }
  // First column of the first row, or nothing when there is no row.
  template <class... A>
  std::optional<int64_t> one_i64(std::string_view sql, const A&... args) {
    Stmt st = query(sql, args...);
    if (!st.step()) return std::nullopt;
    return st.opt_i64(0);
  }
  template <class... A>
  std::optional<std::string> one_str(std::string_view sql, const A&... args) {
    Stmt st = query(sql, args...);
    if (!st.step()) return std::nullopt;
    return st.opt_str(0);
  }
  // Whether the database holds a table of this name (tables made on first use).
  bool has_table(std::string_view name) {
    return one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", name).has_value();
  }
  // Like one_i64 but a missing row or NULL reads as `fallback`.
  template <class... A>
  int64_t i64_or(int64_t fallback, std::string_view sql, const A&... args) {
    return one_i64(sql, args...).value_or(fallback);
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  int64_t total_changes() const;
  // Whether a transaction is open (not in autocommit mode).
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }
  // State a module keeps with this connection (the books check's record of
  // what it has already audited); it lives and dies with the connection.
  std::shared_ptr<void>& extra() { return extra_; }

 private:
  Conn(sqlite3* db, std::string path)
      : db_(db), path_(std::move(path)), cache_(std::make_shared<StmtCache>()) {}
  [[noreturn]] void fail() const;
  // Finalizes the idle cached statements and stops taking any back.
  void close_cache() noexcept;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<void> extra_;
  std::shared_ptr<StmtCache> cache_;
};

// Whether text is exactly 64 hexadecimal digits.
bool is_hex64(std::string_view text);

// A transaction guard: BEGIN on construction, ROLLBACK on destruction unless
// commit() ran. Keeps a fault from leaving a transaction open.
class Tx {
 public:
  explicit Tx(Conn& c, const char* begin = "BEGIN IMMEDIATE");
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();

 private:
  Conn& c_;
  bool done_ = false;
};

}  // namespace db
