// Longer than most, with its header: making, finding and restoring share the
// file checks and the recovery key's handling.
#include "books/backup.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/folders.hpp"
#include "base/name_text.hpp"
#include "base/util.hpp"
#include "books/backup_folder.hpp"
#include "books/backup_texts.hpp"
#include "books/files.hpp"
#include "books/schema.hpp"

namespace fs = std::filesystem;

namespace backup {

namespace {

constexpr const char* kSecret = "backup-recovery-key";
constexpr const char* kFolder = "Tallowmere Backups";
constexpr size_t kKeep = 30;
constexpr std::chrono::seconds kAutoEvery{72'000};

// One run at a time: two runs would race on one company's files and prune.
std::mutex& run_lock() {
  static std::mutex m;
  return m;
}

// A test seam: a function tests may set, called at one step of the work.
template <class... Args>
class Seam {
 public:
  void set(std::function<void(Args...)> f) {
    std::lock_guard<std::mutex> g(m_);
    f_ = std::move(f);
  }
  void operator()(Args... args) {
    std::function<void(Args...)> f;
    {
      std::lock_guard<std::mutex> g(m_);
      f = f_;
    }
    if (f) f(args...);
  }

 private:
  std::mutex m_;
  std::function<void(Args...)> f_;
};

Seam<const fs::path&>& before_rename() {
  static Seam<const fs::path&> s;
  return s;
}

Seam<RestoreStep>& restore_step() {
  static Seam<RestoreStep> s;
  return s;
}

std::string new_recovery_key() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char raw[48];
  for (int i = 0; i < 3; ++i) {
    auto b = store::random_uuid_bytes();
    std::copy(b.begin(), b.end(), raw + 16 * i);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(raw, sizeof raw, md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw util::Error("SHA-256 is not available.");
  std::string key;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0 && i % 4 == 0) key += '-';
    key += kAlphabet[md[i] % 32];
  }
  return key;
}

// The stored recovery key. It is a passphrase handed to SQLCipher, so only
// the grouped form a setup makes is accepted.
std::optional<std::string> stored_key(const store::Store& s) {
  auto key = s.secret_get(kSecret);
  if (!key) return std::nullopt;
  bool form = false;
  try {
    form = normalize_key(*key) == *key;
  } catch (const util::Error&) {
  }
  if (!form)
    throw util::Error("The recovery key stored on this computer is damaged, so backups can't be made.");
  return key;
}

constexpr int kKeyTries = 3;
constexpr int kMostFailedTries = 10;
// SQLite's smallest page: a database file is whole pages.
constexpr off_t kSmallestPage = 512;
constexpr const char* kFolderFull =
    "The backup folder's disk is full. Free some space there and back up again.";
constexpr const char* kWrongKey = "That recovery key doesn't open this backup";
constexpr const char* kIncomplete = "That file isn't a complete backup, so it can't be restored";
constexpr const char* kDamaged =
    "That backup file is damaged, so it can't be restored. Try an older backup of this company.";
constexpr const char* kNewer =
    "That backup was made by a newer version of Tallowmere. Update Tallowmere, then restore it.";
constexpr const char* kForeign =
    "That backup holds tables or triggers that Tallowmere doesn't make, so it can't be restored.";
constexpr const char* kChanged =
    "That backup file changed while it was being read, so it wasn't restored. Restore it again once nothing "
    "is writing to it.";

// Proves the key on the opened backup, then that it holds a company's books:
// SQLCipher opens an empty or cut-short file with any key as an empty database.
void check_backup(sqlite3* db);

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw util::Error(msg);
  }
}

int64_t one_i64(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw util::Error(sqlite3_errmsg(db));
  int rc = sqlite3_step(st);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  std::string msg = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw util::Error(msg);
  return v;
}

void check_backup(sqlite3* db) {
  try {
    one_i64(db, "SELECT count(*) FROM sqlite_master");
  } catch (const util::Error& e) {
    // A cut-short file decrypts its first page and then runs out.
    int code = sqlite3_errcode(db);
    if (code == SQLITE_CORRUPT) throw util::Error(kIncomplete);
    if (code == SQLITE_NOTADB) throw util::Error(kWrongKey);
    throw util::Error(std::string("Couldn't read that backup file: ") + e.what());
  }
  int64_t settings = 0;
  try {
    settings = one_i64(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  } catch (const util::Error&) {
  }
  if (settings != 1) throw util::Error(kIncomplete);
}

// Attaches `dest` keyed with `key` (bound, never part of the SQL text),
// copies the main database into it with its user_version (which
// sqlcipher_export leaves at 0), and detaches again whatever happened.
void attach_export(sqlite3* db, const fs::path& dest, std::string_view key) {
  // ATTACH opens with the connection's own flags, and a company connection
  // has no create flag: the new file is made here, owner-only.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw util::Error(std::system_category().message(errno));
  ::close(fd);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS bk KEY ?2", -1, &st, nullptr) != SQLITE_OK)
    throw util::Error(sqlite3_errmsg(db));
  std::string path = dest.string();
  sqlite3_bind_text64(st, 1, path.data(), path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_bind_text64(st, 2, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  int rc = sqlite3_step(st);
  std::string msg = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw util::Error(msg);

  std::optional<std::string> failure;
  try {
    exec(db, "SELECT sqlcipher_export('bk')");
    int64_t version = one_i64(db, "PRAGMA main.user_version");
    exec(db, "PRAGMA bk.user_version = " + std::to_string(version));
  } catch (const util::Error& e) {
    failure = e.what();
  }
  sqlite3_exec(db, "DETACH DATABASE bk", nullptr, nullptr, nullptr);
  if (failure) throw util::Error(*failure);
}

// Lets in only books laid out as this program makes them (a trigger or view
// of any other making would act on the restored books from then on), then
// reads every page (each carries its own authentication code), so a changed
// byte anywhere is found before anything is copied. The layout is read from
// the schema's text alone: the page check and the copy evaluate the
// backup's index and constraint expressions, so none may be foreign by then.
void check_restorable(sqlite3* db) {
  if (one_i64(db, "PRAGMA user_version") > schema::kVersion) throw util::Error(kNewer);
  bool ours = false;
  try {
    ours = schema::made_here(db);
  } catch (const util::Error&) {
    throw util::Error(kDamaged);
  }
  if (!ours) throw util::Error(kForeign);
  sqlite3_stmt* st = nullptr;
  bool sound = false;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* answer = sqlite3_column_text(st, 0);
    sound = answer && std::string_view(reinterpret_cast<const char*>(answer)) == "ok" &&
            sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  if (!sound) throw util::Error(kDamaged);
}

// Copies the backup open as `backup` (the private copy restore read) into a
// new database file keyed with `dest_key`, read-only.
void copy_backup(int backup, std::string_view key, const fs::path& dest, std::string_view dest_key) {
  sqlite3* raw = nullptr;
  // The connection itself may create files (the attached copy); the backup is read-only by its URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(db::Conn::fd_uri(backup).c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) throw util::Error("Couldn't open that backup file");
  if (sqlite3_key(raw, key.data(), static_cast<int>(key.size())) != SQLITE_OK)
    throw util::Error(sqlite3_errmsg(raw));
  sqlite3_exec(raw, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
  // Functions with side effects stay out of the backup's schema even if a
  // check above were ever to miss one.
  sqlite3_exec(raw, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
  check_backup(raw);
  check_restorable(raw);
  restore_step()(RestoreStep::checked);
  attach_export(raw, dest, dest_key);
}

// A file opened only as a regular file: a link isn't followed, and a FIFO
// put in its place isn't waited on.
class RegularFile {
 public:
  explicit RegularFile(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

template <class Keep>
std::vector<fs::path> files_in(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw util::Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (keep(it->path())) out.push_back(it->path());
  }
  if (ec) throw util::Error(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// The files of a company folder that may be backups: regular files (a link
// isn't followed) named ".tlwbackup" and holding whole pages.
std::vector<fs::path> candidates_in(const fs::path& dir) {
  return files_in(dir, [](const fs::path& p) {
    struct stat st {};
    return p.extension() == ".tlwbackup" && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size > 0 && st.st_size % kSmallestPage == 0;
  });
}

// Whether this account owns the file (another can plant files, not make them ours).
bool owned_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// A run's stamp, "%Y-%m-%d %H%M%S": a digit where the form has 0.
constexpr std::string_view kStampForm = "0000-00-00 000000";

bool is_stamp(std::string_view s) {
  if (s.size() != kStampForm.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kStampForm[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kStampForm[i];
    if (!ok) return false;
  }
  return true;
}

// A half-written backup as runs name it (the stamp, and since runs may
// overlap across processes a random tag), or the journal SQLite keeps
// beside it while writing.
bool is_partial_name(std::string_view name) {
  if (name.ends_with("-journal")) name.remove_suffix(std::string_view("-journal").size());
  if (!name.ends_with(".partial")) return false;
  name.remove_suffix(std::string_view(".partial").size());
  if (name.size() > kStampForm.size()) {
    std::string_view tag = name.substr(kStampForm.size());
    if (tag.size() != 9 || tag[0] != '.' ||
        tag.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos)
      return false;
    name = name.substr(0, kStampForm.size());
  }
  return is_stamp(name);
}

// Removes what runs that were killed left: half-written files and their
// journals. No other run is going on (the caller holds the backup lock in
// every process).
void remove_leftovers(const fs::path& dir) {
  auto left = files_in(dir, [](const fs::path& p) { return is_partial_name(p.filename().string()); });
  std::error_code ec;
  for (const fs::path& p : left) fs::remove(p, ec);
}

// UTC offsets run from -12:00 to +14:00.
constexpr int64_t kHour = 3600;
constexpr int64_t kMostEast = 14 * kHour;
constexpr int64_t kMostWest = 12 * kHour;
// How long after its run's stamp a backup file may last be written.
constexpr int64_t kWriteTime = kHour;
// A time further ahead of now than two zones are apart was read from a
// clock that was wrong then.
constexpr std::chrono::seconds kZoneSpread{kMostEast + kMostWest};

// The stamp's fields, or nothing when it is no stamp.
std::optional<std::tm> read_stamp(std::string_view s) {
  if (!is_stamp(s)) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(13, 2);
  tm.tm_sec = num(15, 2);
  return tm;
}

constexpr std::string_view kBackupExt = ".tlwbackup";

// The stamp of a backup named as runs name it.
std::optional<std::tm> stamp_of(const fs::path& p) {
  std::string name = p.filename().string();
  if (!name.ends_with(kBackupExt)) return std::nullopt;
  return read_stamp(std::string_view(name).substr(0, name.size() - kBackupExt.size()));
}

// When a backup was made, in Unix seconds. The name's stamp is local time
// of no stated zone; the file's own time is UTC and stays right across a
// move between zones, so it is taken when it fits the stamp (the two differ
// by the zone's offset less the time the write took). A copy that reset the
// file's time falls back on the stamp, read in today's zone.
int64_t made_at(const fs::path& p) {
  struct stat st {};
  bool timed = ::stat(p.c_str(), &st) == 0;
  std::optional<std::tm> stamp = stamp_of(p);
  if (!stamp) return timed ? st.st_mtim.tv_sec : 0;
  std::tm wall = *stamp;
  int64_t offset = static_cast<int64_t>(::timegm(&wall)) - st.st_mtim.tv_sec;
  if (timed && offset <= kMostEast && offset >= -(kMostWest + kWriteTime)) return st.st_mtim.tv_sec;
  std::tm local = *stamp;
  local.tm_isdst = -1;
  return ::mktime(&local);
}

// Newest first, by when they were made; those made "later" than now can be
// (under a clock that was wrong and has been put right) after all others.
std::vector<fs::path> newest_first(const std::vector<fs::path>& files) {
  int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>((util::now() + kZoneSpread).time_since_epoch())
          .count();
  struct Dated {
    bool wrong_clock;
    int64_t made;
    const fs::path* path;
  };
  std::vector<Dated> dated;
  for (const fs::path& f : files) {
    int64_t made = made_at(f);
    dated.push_back({made > latest, made, &f});
  }
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    if (a.wrong_clock != b.wrong_clock) return b.wrong_clock;
    if (a.made != b.made) return a.made > b.made;
    return *a.path > *b.path;
  });
  std::vector<fs::path> out;
  for (const Dated& d : dated) out.push_back(*d.path);
  return out;
}

// Keeps the newest kKeep backups, the one just made always among them. Only
// names runs make are pruned.
void prune(const fs::path& dir, const fs::path& just_made) {
  auto others = files_in(dir, [&](const fs::path& p) { return p != just_made && stamp_of(p).has_value(); });
  auto files = newest_first(others);
  for (size_t i = kKeep - 1; i < files.size(); ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}

// `backups` is "Tallowmere Backups", open, at `backups_path`.
void back_up_company(const store::Store& s, const store::CompanyMeta& c, const util::OpenDir& backups,
                     const fs::path& backups_path, const std::string& stamp, const std::string& key) {
  if (!store::valid_id(c.id)) throw util::Error("Invalid company id");
  util::OpenDir company = open_own(backups, backups_path, c.id, true);
  // Through the folder held open: a swap of a folder above it can't send
  // the file elsewhere.
  fs::path dir = company.pinned();
  std::error_code ec;
  remove_leftovers(dir);
  // A unique name, so no other run can rename or remove this half-written file.
  fs::path partial = dir / (stamp + "." + store::random_uuid().substr(0, 8) + ".partial");
  fs::path final_path = dir / (stamp + ".tlwbackup");
  try {
    db::Conn src = s.conn(c.id);
    // The books were read; a full disk from here on is the backup folder's.
    try {
      export_to(src, partial, key);
      db::Conn check = open_backup(partial, key, true);
      schema::set_setting(check, "backup_company_name", c.name);
      schema::set_setting(check, "backup_industry", c.industry);
      schema::set_setting(check, "backup_made", stamp);
    } catch (const util::Error& e) {
      std::string_view what = e.what();
      if (db::disk_full(e) || what == std::system_category().message(ENOSPC)) throw util::Error(kFolderFull);
      throw;
    }
    before_rename()(partial);
    if (::rename(partial.c_str(), final_path.c_str()) != 0)
      throw util::Error(std::system_category().message(errno));
  } catch (...) {
    fs::remove(partial, ec);
    throw;
  }
  store::sync_dir(dir);
  // Counted only when it is where the user will look for it.
  check_still_at(company, backups_path / c.id);
  prune(dir, final_path);
}

int64_t run_steps(const store::Store& s) {
  auto folder = s.pref_get("backup_dir");
  if (!folder) throw util::Error("Choose where backups go first");
  auto key = stored_key(s);
  if (!key) throw util::Error("Backups aren't set up yet");
  fs::path root = check_dir(*folder);
  util::OpenDir backups = open_own(open_chosen(root), root, kFolder, true);
  std::string stamp = util::local_time_text("%Y-%m-%d %H%M%S");
  auto companies = s.companies();
  for (const auto& c : companies) back_up_company(s, c, backups, root / kFolder, stamp, *key);
  return static_cast<int64_t>(companies.size());
}

int64_t run_locked(const store::Store& s) {
  int64_t count = 0;
  try {
    count = util::e([&] { return run_steps(s); });
  } catch (const util::Error& e) {
    s.pref_set("backup_error", std::string(e.what()));
    throw;
  }
  s.pref_set("backup_last", util::local_time_text("%Y-%m-%d %H:%M"));
  s.pref_set("backup_error", std::nullopt);
  return count;
}

// A "%Y-%m-%d %H:%M" local time, or nothing when the text doesn't read so.
std::optional<std::chrono::system_clock::time_point> read_local_minute(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
  if (!end || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// The name a backup records, kept by the rule for every company name, or
// `none` when it records none or nothing to see.
std::string recorded_name(const std::optional<std::string>& stored, const char* none) {
  std::string name = util::kept_name(stored.value_or(""));
  return name.empty() ? none : name;
}

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string normalize_key(std::string_view typed) {
  std::string kept;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') kept += static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() != 32)
    throw util::Error("A recovery key is 32 letters and numbers, like ABCD-EFGH-\xe2\x80\xa6");
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += kept[i];
  }
  return out;
}

fs::path check_dir(std::string_view folder) {
  fs::path p{std::string(folder)};
  std::error_code ec;
  if (!p.is_absolute() || !fs::is_directory(p, ec))
    throw util::Error("That folder doesn't exist on this computer");
  if (folder.find("..") != std::string_view::npos)
    throw util::Error("Pick a folder without '..' in its path");
  return p;
}

std::string setup(const store::Store& s, std::string_view folder) {
  check_folder(check_dir(folder), kFolder);
  auto key = stored_key(s);
  if (!key) {
    key = new_recovery_key();
    s.secret_set(kSecret, *key);
  }
  s.pref_set("backup_dir", folder);
  return *key;
}

std::vector<Destination> destinations() {
  std::error_code ec;
  const char* h = std::getenv("HOME");
  fs::path home = h ? fs::path(h) : fs::temp_directory_path(ec);
  auto is_dir = [](const fs::path& p) {
    std::error_code e;
    return fs::is_directory(p, e);
  };
  std::vector<Destination> out;
  fs::path icloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
  if (is_dir(icloud)) out.push_back({"icloud", "iCloud Drive", icloud.string()});
  for (const char* sub : {"Library/CloudStorage/Dropbox", "Dropbox"}) {
    if (is_dir(home / sub)) {
      out.push_back({"dropbox", "Dropbox", (home / sub).string()});
      break;
    }
  }
  return out;
}

Status status(const store::Store& s) {
  bool has_key = s.secret_get(kSecret).has_value();
  Status st;
  st.folder = s.pref_get("backup_dir");
  st.enabled = has_key && st.folder.has_value();
  st.last_backup = s.pref_get("backup_last");
  st.last_error = s.pref_get("backup_error");
  st.destinations = destinations();
  return st;
}

int64_t run(const store::Store& s) {
  std::lock_guard<std::mutex> g(run_lock());
  store::FileLock other_processes(s.dir() / ".backup.lock");
  return run_locked(s);
}

bool auto_(const store::Store& s) {
  // The due test and the run are one step, so two callers make one backup.
  std::lock_guard<std::mutex> g(run_lock());
  store::FileLock other_processes(s.dir() / ".backup.lock");
  if (!s.pref_get("backup_dir")) return false;
  if (!stored_key(s)) return false;
  if (auto last = s.pref_get("backup_last")) {
    // A last backup further ahead than a move across zones explains was
    // stamped by a wrong clock: waiting for it could take years.
    if (auto at = read_local_minute(*last)) {
      auto since = util::now() - *at;
      if (since < kAutoEvery && since > -kZoneSpread) return false;
    }
  }
  run_locked(s);
  return true;
}

std::vector<Found> find(std::string_view folder, std::string_view typed_key) {
  std::string key = normalize_key(typed_key);
  fs::path dir = check_dir(folder);
  std::error_code ec;
  if (fs::is_directory(dir / kFolder, ec)) dir /= kFolder;

  struct Company {
    std::vector<fs::path> files;  // newest first
    bool mine;                    // made by this account
    std::optional<Found> found;
  };
  std::vector<Company> companies;
  fs::directory_iterator it(dir, ec);
  if (ec) throw util::Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Links are passed over: many links to one folder would each cost a try.
    if (!it->is_directory(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
    auto files = newest_first(candidates_in(it->path()));
    if (!files.empty()) companies.push_back({files, owned_here(files.front()), std::nullopt});
  }
  if (ec) throw util::Error(ec.message());

  // Each failed try costs a full key derivation, so a folder full of files
  // that aren't backups, or a mistyped key, is given up on after a few:
  // per company, and in all. Another account can plant files but not make
  // them this account's, so this account's are tried first.
  std::vector<Company*> order;
  for (auto& c : companies) order.push_back(&c);
  std::stable_partition(order.begin(), order.end(), [](const Company* c) { return c->mine; });
  bool key_refused = false;
  bool stopped = false;
  int failed = 0;
  for (Company* company : order) {
    if (failed >= kMostFailedTries) {
      stopped = true;
      break;
    }
    const auto& files = company->files;
    // The newest file that opens stands for the company: a damaged or
    // cut-short newest one must not hide the older ones.
    int refusals = 0;
    for (auto f = files.begin(); f != files.end() && refusals < kKeyTries && failed < kMostFailedTries; ++f) {
      try {
        db::Conn c = open_backup(*f, key);
        // Its settings are read only once its layout, read from the schema's
        // text, is the program's own: a foreign one could run anything.
        if (!schema::made_here(c.raw())) throw util::Error(kForeign);
        Found found{f->string(), recorded_name(schema::get_setting(c, "backup_company_name"), "Company"),
                    schema::get_setting(c, "backup_made").value_or(""), {}};
        for (auto o = f + 1; o != files.end(); ++o) {
          std::string stem = o->stem().string();
          found.older.push_back({o->string(), is_stamp(stem) ? stem : ""});
        }
        company->found = std::move(found);
        break;
      } catch (const util::Error& e) {
        ++failed;
        if (std::string_view(e.what()) == kWrongKey) {
          key_refused = true;
          ++refusals;
        }
      }
    }
  }
  std::vector<Found> out;
  for (auto& c : companies)
    if (c.found) out.push_back(std::move(*c.found));
  if (out.empty() && stopped)
    throw util::Error(
        "This recovery key doesn't open the first " + std::to_string(kMostFailedTries) +
        " files tried in that folder, so Tallowmere stopped looking. Check the key, or choose a "
        "folder that holds only your backups.");
  if (out.empty()) throw util::Error(key_refused ? kWrongKey : "No backups found in that folder");
  return out;
}

store::CompanyMeta restore(const store::Store& s, std::string_view path, std::string_view typed_key) {
  std::string key = normalize_key(typed_key);
  fs::path file{std::string(path)};
  RegularFile backup(file);
  if (file.extension() != ".tlwbackup" || !backup.ok()) throw util::Error("Choose a .tlwbackup file");

  store::CompanyMeta meta{store::random_uuid(), "", "", util::ymd(util::today())};
  store::Pending pending(s, meta.id);
  try {
    // Read once, into a file no other account can reach, and only that is
    // checked and restored: the backup may be another account's file, which
    // it could rewrite in place between the check and the copy.
    store::PrivateFile copy(s.dir() / "companies");
    store::Version read = store::version_of(backup.fd());
    bool whole = store::copy_bytes(backup.fd(), copy.fd(), read.size);
    restore_step()(RestoreStep::copied);
    if (!whole || !(store::version_of(backup.fd()) == read)) throw util::Error(kChanged);
    copy_backup(copy.fd(), key, s.db_path(meta.id), "x'" + s.key() + "'");
    {
      // The copy, not the backup, is brought to the current schema.
      db::Conn c = s.conn(meta.id);
      meta.name = recorded_name(schema::get_setting(c, "backup_company_name"), "Restored company");
      // An industry this program doesn't know reads as the general one.
      meta.industry =
          schema::get_setting(c, "backup_industry") == "self_storage" ? "self_storage" : "general";
      db::Tx tx(c);
      for (const char* k : {"backup_company_name", "backup_industry", "backup_made"})
        c.run("DELETE FROM settings WHERE key = ?1", k);
      tidy_restored(c);
      tx.commit();
    }
    std::string name = meta.name;
    s.update_companies([&](std::vector<store::CompanyMeta>& list) {
      meta.name = name;
      for (const auto& c : list) {
        if (same_name(c.name, meta.name)) {
          meta.name += " (restored " + meta.created_at + ")";
          break;
        }
      }
      list.push_back(meta);
    });
  } catch (...) {
    // No database is left behind without its registry entry.
    try {
      s.delete_company_file(meta.id);
    } catch (...) {
    }
    throw;
  }
  return meta;
}

void export_to(db::Conn& c, const fs::path& dest, std::string_view key) {
  std::error_code ec;
  fs::remove(dest, ec);
  attach_export(c.raw(), dest, key);
}

db::Conn open_backup(const fs::path& path, std::string_view key, bool writable) {
  std::optional<db::Conn> c;
  if (writable) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw util::Error("Couldn't find that backup file");
    try {
      c.emplace(db::Conn::open(path.string(), false, false));
    } catch (const util::Error&) {
      throw util::Error("Couldn't open that backup file");
    }
  } else {
    // Opened once, by its descriptor.
    RegularFile file(path);
    if (!file.ok()) throw util::Error("Couldn't find that backup file");
    try {
      c.emplace(db::Conn::open_fd(file.fd()));
    } catch (const util::Error&) {
      throw util::Error("Couldn't open that backup file");
    }
  }
  c->key_passphrase(key);
  check_backup(c->raw());
  return std::move(*c);
}

void set_before_rename_hook(std::function<void(const fs::path&)> h) { before_rename().set(std::move(h)); }

void set_restore_hook(std::function<void(RestoreStep)> h) { restore_step().set(std::move(h)); }

}  // namespace backup
