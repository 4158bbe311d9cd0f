#include "base/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

namespace db {

namespace {

// SQLCipher logs decryption failures to stderr; the program keeps no log.
void quiet(sqlite3* db) { sqlite3_exec(db, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr); }

// The connection's last failure with its causes. The system error is kept
// by SQLite only for I/O and open failures, and not cleared after them.
Error last_error(sqlite3* db, const std::string& message) {
  int code = sqlite3_extended_errcode(db);
  int primary = code & 0xFF;
  int sys = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ? sqlite3_system_errno(db) : 0;
  return Error(message, code, sys);
}

[[noreturn]] void throw_last(sqlite3* db, const std::string& message) { throw last_error(db, message); }

}  // namespace

bool disk_full(const std::exception& e) {
  if (const auto* d = dynamic_cast<const Error*>(&e)) {
    if ((d->code() & 0xFF) == SQLITE_FULL) return true;
    if (d->sys() == ENOSPC || d->sys() == EDQUOT) return true;
  }
  return std::string_view(e.what()) == sqlite3_errstr(SQLITE_FULL);
}

bool busy(const std::exception& e) {
  if (const auto* d = dynamic_cast<const Error*>(&e)) return (d->code() & 0xFF) == SQLITE_BUSY;
  return std::string_view(e.what()) == sqlite3_errstr(SQLITE_BUSY);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// --- Stmt ---

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), home_(std::move(o.home_)) { o.st_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    st_ = o.st_;
    home_ = std::move(o.home_);
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// A few idle copies per text cover the nesting the code does.
constexpr size_t kIdlePerText = 4;

void Stmt::release() noexcept {
  if (st_ && home_) {
    std::lock_guard<std::mutex> lock(home_->m);
    if (home_->open && home_->enabled) {
      try {
        std::vector<sqlite3_stmt*>& idle = home_->idle[sqlite3_sql(st_)];
        if (idle.size() < kIdlePerText) {
          sqlite3_reset(st_);
          sqlite3_clear_bindings(st_);
          idle.push_back(st_);
          st_ = nullptr;
        }
      } catch (...) {
        // Out of memory: finalized below instead.
      }
    }
  }
  sqlite3_finalize(st_);
  st_ = nullptr;
  home_.reset();
}

void Stmt::fail() const { throw_last(db_, sqlite3_errmsg(db_)); }

Stmt& Stmt::bind(int idx, int64_t v) {
  if (sqlite3_bind_int64(st_, idx, v) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int idx, double v) {
  if (sqlite3_bind_double(st_, idx, v) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  // SQLite binds a null pointer as NULL; an empty view (whose data() may be
  // null) is the empty text.
  const char* data = v.data() ? v.data() : "";
  if (sqlite3_bind_text64(st_, idx, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind_blob(int idx, std::string_view bytes) {
  const char* data = bytes.data() ? bytes.data() : "";
  if (sqlite3_bind_blob64(st_, idx, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  if (sqlite3_bind_null(st_, idx) != SQLITE_OK) fail();
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error belongs to the connection; read it before reset clears it.
  Error failure = last_error(db_, sqlite3_errmsg(db_));
  sqlite3_reset(st_);
  throw failure;
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Stmt::columns() const { return sqlite3_column_count(st_); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
bool Stmt::is_integer(int col) const { return sqlite3_column_type(st_, col) == SQLITE_INTEGER; }
int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::str(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::optional<std::string> Stmt::opt_str(int col) const {
  if (is_null(col)) return std::nullopt;
  return str(col);
}

// --- Conn ---

namespace {
constexpr std::string_view kFdNames = "/proc/self/fd/";
constexpr const char* kPinnedVfs = "tlw-pinned";

sqlite3_vfs* default_vfs = nullptr;
int (*system_open)(const char*, int, int) = nullptr;

int pinned_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  if (std::string_view(name).starts_with(kFdNames)) {
    sqlite3_snprintf(n, out, "%s", name);
    return SQLITE_OK;
  }
  return default_vfs->xFullPathname(default_vfs, name, n, out);
}

// SQLite opens every file with O_NOFOLLOW, having resolved its name's links
// itself; a descriptor's name is a link the kernel must follow.
int open_following_fd_names(const char* name, int flags, int mode) {
  if (std::string_view(name).starts_with(kFdNames)) flags &= ~O_NOFOLLOW;
  return system_open(name, flags, mode);
}

// The default VFS, except that a descriptor's name is opened as it stands:
// the default one resolves every link in a name, which would turn the
// descriptor back into a path another process could swap. Only this VFS
// hands such a name on to "open".
bool install_pinned_vfs() {
  default_vfs = sqlite3_vfs_find(nullptr);
  if (!default_vfs || !default_vfs->xGetSystemCall) return false;
  system_open =
      reinterpret_cast<int (*)(const char*, int, int)>(default_vfs->xGetSystemCall(default_vfs, "open"));
  static sqlite3_vfs pinned = *default_vfs;
  pinned.zName = kPinnedVfs;
  pinned.pNext = nullptr;
  pinned.xFullPathname = pinned_full_pathname;
  return system_open &&
         default_vfs->xSetSystemCall(default_vfs, "open",
                                     reinterpret_cast<sqlite3_syscall_ptr>(open_following_fd_names)) ==
             SQLITE_OK &&
         sqlite3_vfs_register(&pinned, 0) == SQLITE_OK;
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with the books check auditing on a second connection that lock
// slows every other connection's work. Both settings must come before
// SQLite's first use.
[[maybe_unused]] const bool kConfigured = [] {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK && heap::install();
}();
// Before any thread uses SQLite.
const bool kPinnedReady = install_pinned_vfs();
}  // namespace

namespace {
// Opens with SQLite's flags, or throws the engine's failure.
sqlite3* open_raw(const std::string& path, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error failure = db ? last_error(db, sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc), rc, 0);
    sqlite3_close_v2(db);
    throw failure;
  }
  sqlite3_extended_result_codes(db, 0);
  return db;
}
}  // namespace

Conn Conn::open(const std::string& path, bool create, bool read_only, bool one_thread) {
  int flags = one_thread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  if (read_only)
    flags |= SQLITE_OPEN_READONLY;
  else
    flags |= SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  return Conn(open_raw(path, flags, nullptr), path);
}

Conn Conn::open_fd(int fd) {
  if (!kPinnedReady) throw util::Error("Couldn't open that file through the database engine.");
  std::string name = std::string(kFdNames) + std::to_string(fd);
  return Conn(open_raw(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, kPinnedVfs), name);
}

std::string Conn::fd_uri(int fd) {
  if (!kPinnedReady) throw util::Error("Couldn't open that file through the database engine.");
  return "file:" + std::string(kFdNames) + std::to_string(fd) + "?mode=ro&vfs=" + kPinnedVfs;
}

Conn::Conn(Conn&& o) noexcept
    : db_(o.db_), path_(std::move(o.path_)), extra_(std::move(o.extra_)), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    close_cache();
    sqlite3_close_v2(db_);
    db_ = o.db_;
    path_ = std::move(o.path_);
    extra_ = std::move(o.extra_);
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  close_cache();
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void StmtCache::drop_idle() noexcept {
  for (auto& [sql, list] : idle)
    for (sqlite3_stmt* st : list) sqlite3_finalize(st);
  idle.clear();
}

void Conn::close_cache() noexcept {
  if (!cache_) return;
  std::lock_guard<std::mutex> lock(cache_->m);
  cache_->open = false;
  cache_->drop_idle();
}

void Conn::fail() const { throw_last(db_, sqlite3_errmsg(db_)); }

void Conn::key_raw_hex(std::string_view hex64) {
  if (!is_hex64(hex64)) throw util::Error("The encryption key must be 64 hex characters");
  // SQLCipher reads x'...' given to sqlite3_key as a raw key: no key derivation,
  // and no SQL statement is ever built from key text.
  std::string raw = "x'" + std::string(hex64) + "'";
  int rc = sqlite3_key(db_, raw.data(), static_cast<int>(raw.size()));
  std::fill(raw.begin(), raw.end(), '\0');
  if (rc != SQLITE_OK) fail();
  quiet(db_);
}

void Conn::key_passphrase(std::string_view passphrase) {
  if (sqlite3_key(db_, passphrase.data(), static_cast<int>(passphrase.size())) != SQLITE_OK) fail();
  quiet(db_);
}

void Conn::require_sqlcipher4() {
  auto v = one_str("PRAGMA cipher_version");
  if (!v || v->rfind("4.", 0) != 0)
    throw util::Error("This program was built without SQLCipher 4, so it cannot keep the books encrypted.");
}

void Conn::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw_last(db_, msg);
  }
}

Stmt Conn::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) fail();
  return Stmt(db_, st);
}

Stmt Conn::cached(std::string_view sql) {
  if (!cache_) return prepare(sql);
  {
    std::lock_guard<std::mutex> lock(cache_->m);
    if (cache_->enabled) {
      auto it = cache_->idle.find(std::string(sql));
      if (it != cache_->idle.end() && !it->second.empty()) {
        sqlite3_stmt* st = it->second.back();
        it->second.pop_back();
        return Stmt(db_, st, cache_);
      }
    }
  }
  Stmt st = prepare(sql);
  st.home_ = cache_;
  return st;
}

void Conn::set_statement_cache(bool enabled) {
  if (!cache_) return;
  std::lock_guard<std::mutex> lock(cache_->m);
  cache_->enabled = enabled;
  cache_->drop_idle();
}

int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }
int64_t Conn::total_changes() const { return sqlite3_total_changes64(db_); }
bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Tx ---

Tx::Tx(Conn& c, const char* begin) : c_(c) { c_.exec(begin); }

Tx::~Tx() {
  if (!done_ && c_.in_transaction()) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Tx::commit() {
  c_.exec("COMMIT");
  done_ = true;
}

}  // namespace db
