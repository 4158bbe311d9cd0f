// The company store: the data folder, the company registry, the preferences,
// the master key, the named secrets and the books lock. It keeps no database
// open; every conn() is a fresh connection that the caller owns.
// Every failure throws util::Error with the sentence shown to the user.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"

namespace store {

// One company of the registry. Written to "companies.json" in this field order.
struct CompanyMeta {
  std::string id;          // random version-4 UUID, lower case; names the database file
  std::string name;        // display name
  std::string industry;    // "general", "self_storage", ...
  std::string created_at;  // local date of creation, "YYYY-MM-DD"

  bool operator==(const CompanyMeta&) const = default;
};

// Object with the keys id, name, industry, created_at (an ordered_json keeps
// that order, a plain json sorts them).
template <class Json>
void to_json(Json& j, const CompanyMeta& m) {
  j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["industry"] = m.industry;
  j["created_at"] = m.created_at;
}

// The sentences of a company file the disk could not hold or give back.
inline constexpr const char* kDiskFull =
    "The disk that holds your books is full. Free some space and try again; nothing was changed.";
inline constexpr const char* kDiskFailed = "Your books couldn't be read from or written to the disk";

// The error to show for a failure `e` of connection `c`: kDiskFull for a
// full disk (SQLite's full code, or ENOSPC/EDQUOT behind another code),
// kDiskFailed with SQLite's words for an I/O, open or permission failure,
// else `e` itself.
util::Error disk_error(db::Conn& c, const util::Error& e);

// "The list of your companies (<path>) is damaged and can't be read: " and
// the reader's message without the JSON library's bracketed code.
std::string registry_damaged(const std::filesystem::path& path, std::string_view why);

// Whether an id may name a company file: non-empty, ASCII letters, digits, "-".
bool valid_id(std::string_view id);

// The per-user data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with "com.tallowmere.app". Throws when no home
// folder can be found.
std::filesystem::path data_dir();

class Checkpointer;
class Behind;

class Store {
 public:
  // Opens the store on a data folder: creates it (0700) with "companies",
  // or takes them as prepare_data_folder (files.hpp) does, refusing a folder
  // another account could change with its sentence, and takes the master
  // key from TLW_KEY_HEX or the keyring.
  // Refuses "TLW_KEY_HEX must be 64 hex characters"; the lost-key sentence
  // when the keyring has no key but company files exist; "Keychain error: ...".
  static std::shared_ptr<Store> open(const std::filesystem::path& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The master key, 64 hex characters.
  const std::string& key() const { return key_; }
  // The master key came from TLW_KEY_HEX; secrets then live in files.
  bool from_env() const { return from_env_; }

  // The books lock: guards no data; taken by the command router only, always
  // through std::lock_guard/unique_lock so a fault in a holder releases it.
  mutable std::mutex lock;

  // A keyed, checked, configured and migrated connection to a company's
  // database. A missing file is created only with `create` (making or
  // restoring a company); otherwise it answers "Company not found: " + id.
  // Refuses "Invalid company id"; a wrong key (SQLite's "file is not a
  // database") answers "Could not unlock this company's books. The
  // encryption key doesn't match."; a full or failing disk answers as
  // disk_error does.
  db::Conn conn(std::string_view id, bool create = false) const;

  // The connection the books lock's holder uses for a company: opened like
  // conn(), then kept between commands (its page cache and the books check's
  // record of audited rows stay warm). Only
  // while holding `lock`. Reopened when the file was replaced; a file that
  // is gone answers "Company not found: " + id.
  db::Conn& books_conn(std::string_view id) const;

  // Closes every kept connection, first handing each to `before` (the
  // company is being closed: the kept report sums are saved); a failure of
  // `before` is ignored. Only while holding `lock`.
  void close_books(const std::function<void(db::Conn&)>& before) const;

  // One part of work done on a kept connection between commands: run while
  // holding `lock`, outside any transaction. Answers how long to wait before
  // the next part, or nothing when the work is done.
  using Step = std::function<std::optional<std::chrono::milliseconds>(db::Conn&)>;

  // Work for the kept connection of `id` (such as what opening older books
  // leaves to do), asked of `start` once per kept connection: a thread of
  // its own begins 200 ms later, so the command that opened the books goes
  // first, and runs the step `start` answers (none: no work) again and again,
  // each time holding `lock`, so that a command waits for one step at most.
  // Stopped, a step under way finished first, when the connection is closed
  // or replaced. Only while holding `lock`.
  void behind(std::string_view id, const std::function<Step(db::Conn&)>& start) const;

  // A second connection to an existing company file for reading only
  // (keyed, nothing migrated or written), such as the books check's
  // background audit. Used by one thread at a time: its calls take no lock.
  // Throws SQLite's message.
  db::Conn reader(std::string_view id) const;

  // <dir>/companies/<id>.tlw, or "Invalid company id".
  std::filesystem::path db_path(std::string_view id) const;

  // The registry in file order; a missing file is an empty list. An
  // unreadable file throws the system's message; one not of the registry's
  // shape throws registry_damaged's sentence.
  std::vector<CompanyMeta> companies() const;

  // The first company with exactly this id, or "Company not found: " + id.
  CompanyMeta company(std::string_view id) const;

  // Replaces the registry whole (temporary file, fsync, rename); the old file
  // stays on any failure.
  void save_companies(const std::vector<CompanyMeta>& list) const;

  // Reads the registry, lets `change` edit it and writes it back, holding the
  // registry's lock file (".companies.lock", flock) throughout, so no other
  // thread or process that shares the data folder loses or revives an entry
  // in between. Nothing is written when `change` throws. Answers the new list.
  // First removes what killed runs left: registry temporaries and the files
  // of abandoned Pending markers.
  std::vector<CompanyMeta> update_companies(
      const std::function<void(std::vector<CompanyMeta>&)>& change) const;

  // Removes the database file and its "-wal", "-shm" and "-journal"
  // companions (missing ones skipped), closing a kept connection first; "Invalid company id", or
  // the first removal failure.
  void delete_company_file(std::string_view id) const;

  // The text under `key` in "preferences.json", or nothing. Never fails.
  std::optional<std::string> pref_get(std::string_view key) const;

  // Sets the key, or removes it when `value` is nothing, rewriting the file
  // whole under the lock file ".preferences.lock" (flock). A missing, damaged or non-object file starts a
  // new object (the damaged content is lost); an unreadable file throws its message and is left as it is.
  void pref_set(std::string_view key, std::optional<std::string_view> value) const;

  // A secret's text, or nothing when absent. From the keyring, or with
  // from_env() from the file "secret-" + name (an unreadable file is absent).
  std::optional<std::string> secret_get(std::string_view name) const;

  // Stores a secret in the keyring, or with from_env() in the file
  // "secret-" + name (mode 0600). Refuses "Invalid secret name" for a file
  // name that is not letters, digits and "-".
  void secret_set(std::string_view name, std::string_view value) const;

  // Removes a secret; every failure, absence included, is ignored.
  void secret_delete(std::string_view name) const noexcept;

 private:
  Store(std::filesystem::path dir, std::string key, bool from_env)
      : dir_(std::move(dir)), key_(std::move(key)), from_env_(from_env) {}

  void write_companies(const std::vector<CompanyMeta>& list) const;
  void remove_leftovers(const std::vector<CompanyMeta>& list) const;

  struct Kept {
    // Declared first so that the connection, whose commits wake it, closes first.
    std::shared_ptr<Checkpointer> checkpointer;
    db::Conn conn;
    dev_t dev = 0;
    ino_t ino = 0;
    bool offered = false;  // behind() has asked for its work
    // Declared last: stopped before the connection it works on closes.
    std::shared_ptr<Behind> behind;
  };

  std::filesystem::path dir_;
  std::string key_;
  bool from_env_ = false;
  mutable std::mutex kept_lock_;
  mutable std::map<std::string, Kept, std::less<>> kept_;
};

// An exclusive advisory lock (flock) on a file, made owner-only when
// missing; waits for another holder. Released when dropped, or when the
// process dies.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// A change to a company's files in progress (create, restore, delete): the
// marker "companies/<id>.pending", locked while this object lives and
// removed when it goes. A marker no live process holds was left by a crash
// or kill; the next registry change removes its files unless the registry
// names the company.
class Pending {
 public:
  Pending(const Store& st, std::string_view id);
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

 private:
  std::filesystem::path marker_;
  int fd_ = -1;
};

// The keyring item `name`: its text, nothing when absent, or "Keychain error: ...".
std::optional<std::string> keychain_get(std::string_view name);
// Adds or replaces the keyring item `name`; "Keychain error: ..." on failure.
void keychain_set(std::string_view name, std::string_view value);

// A new random key: SHA-256 of three random version-4 UUIDs, 64 lower-case hex.
std::string random_hex32();

// The variable that may carry the master key.
inline constexpr const char* kKeyVariable = "TLW_KEY_HEX";

// Holds TLW_KEY_HEX's value (nothing: it was unset) once start-up has taken
// it out of the environment; Store::open reads it from here from then on,
// and from the environment before.
void hold_env_key(std::optional<std::string> value);

// A new random version-4 UUID, hyphenated lower-case text.
std::string random_uuid();

// The 16 raw bytes of a new random version-4 UUID.
std::array<unsigned char, 16> random_uuid_bytes();

}  // namespace store
