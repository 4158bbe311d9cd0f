// Longer than most, with its header: the registry, preferences, key, secrets
// and lock share one data folder and its file rules.
#include "books/store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/keyring.hpp"
#include "books/files.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;

namespace store {

namespace {

constexpr const char* kBundleId = "com.tallowmere.app";

// Registry and preference writes read, change and replace a whole file; two
// threads doing that at once would lose one change.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& prefs_mutex() {
  static std::mutex m;
  return m;
}


bool utf8_valid(std::string_view s) {
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (more == 4 || more >= s.size() - i) return false;
    uint32_t cp = more == 0 ? c : more == 1 ? (c & 0x1F) : more == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= more; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// Secret names become file names; only the registry's id characters are let through.
bool valid_secret_name(std::string_view name) { return valid_id(name); }

// --- the registry reader ---

// Refuses a field given twice in one company object.
struct DupCheck {
  std::vector<std::pair<bool, std::vector<std::string>>> stack;  // (is object, fields seen)

  bool operator()(int, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (ev) {
      case E::object_start:
        stack.push_back({true, {}});
        break;
      case E::array_start:
        stack.push_back({false, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key:
        if (stack.size() == 2 && !stack[0].first && stack[1].first)
          check(stack[1].second, parsed.get<std::string>());
        break;
      case E::value:
        break;
    }
    return true;
  }

  static void check(std::vector<std::string>& seen, const std::string& key) {
    if (key != "id" && key != "name" && key != "industry" && key != "created_at") return;
    for (const auto& k : seen)
      if (k == key) throw util::Error("duplicate field `" + key + "`");
    seen.push_back(key);
  }
};

std::string field(const nlohmann::ordered_json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw util::Error(std::string("missing field `") + name + "`");
  if (!it->is_string())
    throw util::Error(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + name +
                      "`");
  return it->get<std::string>();
}

CompanyMeta company_from(const nlohmann::ordered_json& e) {
  if (e.is_object()) return {field(e, "id"), field(e, "name"), field(e, "industry"), field(e, "created_at")};
  if (e.is_array()) {
    if (e.size() != 4)
      throw util::Error("invalid length " + std::to_string(e.size()) + ", expected 4 fields");
    for (const auto& v : e)
      if (!v.is_string())
        throw util::Error(std::string("invalid type: ") + v.type_name() + ", expected a string");
    return {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>(),
            e[3].get<std::string>()};
  }
  throw util::Error(std::string("invalid type: ") + e.type_name() + ", expected a company");
}

std::vector<CompanyMeta> parse_registry(const std::string& text) {
  auto doc = util::e([&] { return nlohmann::ordered_json::parse(text, DupCheck{}); });
  if (!doc.is_array())
    throw util::Error(std::string("invalid type: ") + doc.type_name() + ", expected a list of companies");
  std::vector<CompanyMeta> out;
  out.reserve(doc.size());
  for (const auto& e : doc) out.push_back(company_from(e));
  return out;
}

std::string master_key_from_keyring() {
  auto key = keychain_get("master-key");
  if (!key) return {};
  // The key reaches SQLCipher as a raw hex key; anything else is damage, not a key.
  if (!db::is_hex64(*key))
    throw util::Error("Keychain error: the master key in the keyring is not 64 hex characters");
  return *key;
}

bool has_company_files(const fs::path& companies) {
  std::error_code ec;
  fs::directory_iterator it(companies, ec);
  if (ec) throw util::Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".tlw") return true;
  }
  if (ec) throw util::Error(ec.message());
  return false;
}

// Switches the file to WAL. Only a file not yet in WAL needs the change, and
// SQLite refuses it at once (no busy wait) while another connection holds a
// lock, as when two commands open a new company together; retry briefly.
void set_wal(db::Conn& c) {
  constexpr int kAttempts = 250;  // about 5 seconds, like the busy timeout
  for (int attempt = 1;; ++attempt) {
    try {
      if (c.one_str("PRAGMA journal_mode") == "wal") return;
      c.exec("PRAGMA journal_mode = WAL;");
      return;
    } catch (const util::Error&) {
      int code = sqlite3_errcode(c.raw());
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt == kAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Checkpoints the WAL of a kept connection's large commits on a thread and
// connection of its own, so the command answers without waiting for it:
// copying a 10,000-row import's pages into the file and syncing the file
// took its commit ~80 ms. The commit is durable before that: synchronous is
// FULL, so the WAL itself was synced. A checkpoint that fails or never runs
// loses nothing; the WAL then waits for the next one, or for the last
// connection to close.
class Checkpointer {
 public:
  // SQLite's own autocheckpoint threshold, in pages.
  static constexpr int kFrames = 1000;

  // `open` gives a new writable connection to the books, keyed.
  explicit Checkpointer(std::function<db::Conn()> open) : open_(std::move(open)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    woken_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The connection's WAL hook, in place of its autocheckpoint.
  static int on_commit(void* self, sqlite3* db, const char* name, int frames) {
    if (frames >= kFrames && !static_cast<Checkpointer*>(self)->wake())
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

 private:
  // False when no thread could be started: the caller checkpoints at once.
  bool wake() noexcept {
    std::lock_guard<std::mutex> lock(m_);
    pending_ = true;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        pending_ = false;
        return false;
      }
    }
    woken_.notify_one();
    return true;
  }

  void run() {
    std::optional<db::Conn> c;  // closed before the thread ends
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      woken_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      pending_ = false;
      lock.unlock();
      try {
        if (!c) c.emplace(open_());
        // Passive: never waits for the commands' readers or writers.
        c->exec("PRAGMA wal_checkpoint(PASSIVE)");
      } catch (const std::exception&) {
        c.reset();
      }
      lock.lock();
    }
  }

  const std::function<db::Conn()> open_;
  std::mutex m_;
  std::condition_variable woken_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// The thread of Store::behind.
class Behind {
  static constexpr std::chrono::milliseconds kStartAfter{200};
  // How often a held books lock is tried again.
  static constexpr std::chrono::milliseconds kRetry{2};

 public:
  Behind(std::mutex& books, db::Conn& c, Store::Step step) {
    worker_ = std::thread([this, &books, &c, step = std::move(step)] { run(books, c, step); });
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;
  ~Behind() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    woken_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run(std::mutex& books, db::Conn& c, const Store::Step& step) {
    std::chrono::milliseconds wait = kStartAfter;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (woken_.wait_for(lock, wait, [this] { return stop_; })) return;
      lock.unlock();
      std::optional<std::chrono::milliseconds> next = kRetry;
      {
        // Never waits for the books lock: its holder may be closing this
        // connection, which waits for this thread.
        std::unique_lock<std::mutex> held(books, std::try_to_lock);
        if (held) {
          try {
            next = step(c);
          } catch (const std::exception&) {
            next.reset();
          }
        }
      }
      if (!next) return;
      // Given back for a while, so that a command waiting for it takes it.
      wait = std::max(*next, std::chrono::milliseconds(1));
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable woken_;
  bool stop_ = false;
  std::thread worker_;
};

std::string registry_damaged(const fs::path& path, std::string_view why) {
  std::string_view reader = why;
  // The JSON reader's own code ("[json.exception.parse_error.101] ") helps nobody.
  if (reader.starts_with("[json.exception.")) {
    size_t end = reader.find("] ");
    if (end != std::string_view::npos) reader.remove_prefix(end + 2);
  }
  return "The list of your companies (" + path.string() +
         ") is damaged and can't be read: " + std::string(reader);
}

util::Error disk_error(db::Conn& c, const util::Error& e) {
  // SQLite reports a full disk met while sizing its shared memory file as
  // an I/O error; the system's own error tells them apart.
  int sys = sqlite3_system_errno(c.raw());
  if (sys == ENOSPC || sys == EDQUOT) return util::Error(kDiskFull);
  switch (sqlite3_errcode(c.raw())) {
    case SQLITE_FULL:
      return util::Error(kDiskFull);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return util::Error(std::string(kDiskFailed) + " (" + e.what() + ")");
    default:
      return e;
  }
}

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

struct HeldKey {
  bool taken = false;
  std::optional<std::string> value;
};

HeldKey& held_key() {
  static HeldKey held;
  return held;
}

std::optional<std::string> env_key() {
  if (held_key().taken) return held_key().value;
  const char* env = std::getenv(kKeyVariable);
  return env ? std::optional<std::string>(env) : std::nullopt;
}

}  // namespace

void hold_env_key(std::optional<std::string> value) {
  held_key().value = std::move(value);
  held_key().taken = true;
}

fs::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kBundleId;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) h = res->pw_dir;
  }
  if (h.empty()) throw util::Error("Could not find your home folder, so there is nowhere to keep the books.");
  return fs::path(h) / ".local" / "share" / kBundleId;
}

std::shared_ptr<Store> Store::open(const fs::path& dir) {
  prepare_data_folder(dir);

  if (std::optional<std::string> env = env_key(); env && utf8_valid(*env)) {
    if (!db::is_hex64(*env)) throw util::Error("TLW_KEY_HEX must be 64 hex characters");
    return std::shared_ptr<Store>(new Store(dir, *env, true));
  }

  std::string key = master_key_from_keyring();
  if (key.empty()) {
    if (has_company_files(dir / "companies"))
      throw util::Error(
          "Your books are here, but this computer's keyring no longer has the key that unlocks them. If you "
          "moved to a new computer, restore from an encrypted backup with your recovery key instead.");
    key = random_hex32();
    keychain_set("master-key", key);
  }
  return std::shared_ptr<Store>(new Store(dir, std::move(key), false));
}

db::Conn Store::conn(std::string_view id, bool create) const {
  fs::path path = db_path(id);
  if (!create) {
    std::error_code ec;
    bool there = fs::exists(path, ec);
    // An id too long for a file name names no company.
    if (ec == std::errc::filename_too_long) {
      there = false;
      ec.clear();
    }
    if (ec) throw util::Error(ec.message());
    if (!there) throw util::Error("Company not found: " + util::cut_for_message(id));
  }
  // The books are owner-only like the secrets; SQLite gives the -wal and
  // -shm files the mode of the database file. Older files are tightened.
  if (create) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(errno);
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0600);
  db::Conn c = db::Conn::open(path.string(), create);
  c.key_raw_hex(key_);
  c.require_sqlcipher4();
  // Waiting starts before the first read: another connection may be writing
  // a new file's first pages, and a lock is not a wrong key.
  c.exec("PRAGMA busy_timeout = 5000;");
  try {
    c.one_i64("SELECT count(*) FROM sqlite_master");
  } catch (const util::Error& e) {
    // Only a page that doesn't decrypt is a wrong key; a full or failing
    // disk says so, and the file stays as it was.
    if (sqlite3_errcode(c.raw()) == SQLITE_NOTADB)
      throw util::Error("Could not unlock this company's books. The encryption key doesn't match.");
    throw disk_error(c, e);
  }
  try {
    c.exec("PRAGMA foreign_keys = ON;");
    set_wal(c);
    schema::migrate(c);
  } catch (const util::Error& e) {
    throw disk_error(c, e);
  }
  return c;
}

fs::path Store::db_path(std::string_view id) const {
  if (!valid_id(id)) throw util::Error("Invalid company id");
  return dir_ / "companies" / (std::string(id) + ".tlw");
}

std::vector<CompanyMeta> Store::companies() const {
  fs::path path = dir_ / "companies.json";
  auto text = read_file(path);
  if (!text) return {};
  try {
    return parse_registry(*text);
  } catch (const util::Error& e) {
    throw util::Error(registry_damaged(path, e.what()));
  }
}

CompanyMeta Store::company(std::string_view id) const {
  for (auto& c : companies())
    if (c.id == id) return c;
  throw util::Error("Company not found: " + util::cut_for_message(id));
}

void Store::write_companies(const std::vector<CompanyMeta>& list) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& c : list) doc.push_back(c);
  std::string text = util::e([&] { return doc.dump(2); });
  write_atomic(dir_ / "companies.json", text);
}

void Store::remove_leftovers(const std::vector<CompanyMeta>& list) const {
  remove_temporaries(dir_, "companies.json");
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / "companies", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& marker = it->path();
    std::string id = marker.stem().string();
    if (marker.extension() != ".pending" || !valid_id(id)) continue;
    int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // A held marker is a change still running in some process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      bool named = std::any_of(list.begin(), list.end(), [&](const CompanyMeta& m) { return m.id == id; });
      try {
        if (!named) delete_company_file(id);
        ::unlink(marker.c_str());
      } catch (const util::Error&) {
        // Left for the next change to try again.
      }
    }
    ::close(fd);
  }
}

void Store::save_companies(const std::vector<CompanyMeta>& list) const {
  std::lock_guard<std::mutex> guard(registry_mutex());
  FileLock held(dir_ / ".companies.lock");
  write_companies(list);
}

std::vector<CompanyMeta> Store::update_companies(
    const std::function<void(std::vector<CompanyMeta>&)>& change) const {
  std::lock_guard<std::mutex> guard(registry_mutex());
  FileLock held(dir_ / ".companies.lock");
  std::vector<CompanyMeta> list = companies();
  remove_leftovers(list);
  change(list);
  write_companies(list);
  return list;
}

db::Conn& Store::books_conn(std::string_view id) const {
  fs::path path = db_path(id);
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    int err = errno;
    std::lock_guard<std::mutex> guard(kept_lock_);
    if (auto it = kept_.find(id); it != kept_.end()) kept_.erase(it);
    if (err == ENOENT || err == ENAMETOOLONG)
      throw util::Error("Company not found: " + util::cut_for_message(id));
    throw_errno(err);
  }
  std::lock_guard<std::mutex> guard(kept_lock_);
  auto it = kept_.find(id);
  // A replaced file, or a transaction some fault left open, gets a fresh
  // connection rather than one whose state can't be trusted.
  if (it != kept_.end() &&
      (it->second.dev != now.st_dev || it->second.ino != now.st_ino || it->second.conn.in_transaction())) {
    kept_.erase(it);
    it = kept_.end();
  }
  if (it == kept_.end()) {
    db::Conn c = conn(id);
    // Reports and the books check read much of a book again and again; a
    // page cache that holds it saves decrypting each page every time.
    c.exec("PRAGMA cache_size = -65536");
    // The Store outlives its kept connections, and so their checkpointers.
    auto checkpointer = std::make_shared<Checkpointer>([this, p = path.string()] {
      db::Conn w = db::Conn::open(p, false);
      w.key_raw_hex(key_);
      w.exec("PRAGMA busy_timeout = 5000");
      return w;
    });
    sqlite3_wal_hook(c.raw(), &Checkpointer::on_commit, checkpointer.get());
    it = kept_
             .insert_or_assign(std::string(id),
                               Kept{std::move(checkpointer), std::move(c), now.st_dev, now.st_ino, false, nullptr})
             .first;
  }
  return it->second.conn;
}

void Store::behind(std::string_view id, const std::function<Step(db::Conn&)>& start) const {
  std::lock_guard<std::mutex> guard(kept_lock_);
  auto it = kept_.find(id);
  if (it == kept_.end() || it->second.offered) return;
  Kept& kept = it->second;
  kept.offered = true;
  if (Step step = start(kept.conn)) kept.behind = std::make_shared<Behind>(lock, kept.conn, std::move(step));
}

void Store::close_books(const std::function<void(db::Conn&)>& before) const {
  std::lock_guard<std::mutex> guard(kept_lock_);
  for (auto& [id, kept] : kept_) {
    try {
      before(kept.conn);
    } catch (const std::exception&) {
      // What was not saved is read from the books next time.
    }
  }
  kept_.clear();
}

db::Conn Store::reader(std::string_view id) const {
  db::Conn c = db::Conn::open(db_path(id).string(), false, false, true);
  c.key_raw_hex(key_);
  c.exec("PRAGMA busy_timeout = 5000; PRAGMA query_only = ON;");
  return c;
}

void Store::delete_company_file(std::string_view id) const {
  std::string base = db_path(id).string();
  {
    std::lock_guard<std::mutex> guard(kept_lock_);
    if (auto it = kept_.find(id); it != kept_.end()) kept_.erase(it);
  }
  // A copy into a new file (a restore) writes under a rollback journal.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = base + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw_errno(errno);
  }
}

std::optional<std::string> Store::pref_get(std::string_view key) const {
  std::optional<std::string> text;
  try {
    text = read_file(dir_ / "preferences.json");
  } catch (const util::Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void Store::pref_set(std::string_view key, std::optional<std::string_view> value) const {
  fs::path path = dir_ / "preferences.json";
  std::lock_guard<std::mutex> guard(prefs_mutex());
  FileLock held(dir_ / ".preferences.lock");
  remove_temporaries(dir_, "preferences.json");
  auto text = read_file(path);
  // Damaged or not an object: start afresh, or a hidden file would keep the
  // user from ever setting up or turning off backups.
  nlohmann::json doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::object();
  if (!doc.is_object()) doc = nlohmann::json::object();
  if (value)
    doc[std::string(key)] = std::string(*value);
  else
    doc.erase(std::string(key));
  write_atomic(path, util::e([&] { return doc.dump(2); }));
}

std::optional<std::string> Store::secret_get(std::string_view name) const {
  if (!from_env_) return keychain_get(name);
  if (!valid_secret_name(name)) return std::nullopt;
  try {
    return read_file(dir_ / ("secret-" + std::string(name)));
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

void Store::secret_set(std::string_view name, std::string_view value) const {
  if (!from_env_) return keychain_set(name, value);
  if (!valid_secret_name(name)) throw util::Error("Invalid secret name");
  FileLock held(dir_ / ".secrets.lock");
  remove_secret_temporaries(dir_);
  write_atomic(dir_ / ("secret-" + std::string(name)), value);
}

void Store::secret_delete(std::string_view name) const noexcept {
  try {
    if (!from_env_) {
      keyring::remove(name);
    } else if (valid_secret_name(name)) {
      ::unlink((dir_ / ("secret-" + std::string(name))).c_str());
    }
  } catch (...) {
  }
}

std::optional<std::string> keychain_get(std::string_view name) { return keyring::get(name); }

void keychain_set(std::string_view name, std::string_view value) { keyring::set(name, value); }

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw util::Error("The system's random number generator failed.");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string random_uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto b = random_uuid_bytes();
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string random_hex32() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char raw[48];
  for (int i = 0; i < 3; ++i) {
    auto b = random_uuid_bytes();
    std::copy(b.begin(), b.end(), raw + 16 * i);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(raw, sizeof raw, md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw util::Error("SHA-256 is not available.");
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

}  // namespace store
