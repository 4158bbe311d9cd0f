// The company store with the master key from TLW_KEY_HEX. The keyring is made
// unreachable for the whole process, so any keyring call would fail a test.
#include "books/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "lib/state.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1);
    dir = testenv::fresh_dir("store") / "com.tallowmere.app";
    st = store::Store::open(dir);
  }
  void TearDown() override { setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1); }

  fs::path dir;
  std::shared_ptr<store::Store> st;
};

TEST_F(StoreTest, MasterKeyFromEnvironment) {
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {testenv::test_key(), true},    {upper, true}, {upper.substr(0, 63), false},
      {upper + "0", false},           {"", false},   {upper.substr(0, 63) + "g", false},
      {" " + upper.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TLW_KEY_HEX=\"" + c.value + "\"");
    setenv("TLW_KEY_HEX", c.value.c_str(), 1);
    auto d = testenv::fresh_dir("env") / "data";
    if (c.ok) {
      auto s = store::Store::open(d);
      EXPECT_EQ(s->key(), c.value);  // used unchanged, case included
      EXPECT_TRUE(s->from_env());
      EXPECT_TRUE(fs::is_directory(d / "companies"));
    } else {
      EXPECT_EQ(error_of([&] { store::Store::open(d); }), "TLW_KEY_HEX must be 64 hex characters");
    }
  }
}

// The folders the store makes, missing parents of the data folder included,
// are the owner's alone under any umask; a folder the user made keeps its mode.
TEST_F(StoreTest, MadeFoldersArePrivateUnderAnyUmask) {
  for (mode_t mask : {mode_t(0000), mode_t(0022)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path home = testenv::fresh_dir("umask") / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0755));
    const fs::path data = home / ".local" / "share" / "com.tallowmere.app";
    const mode_t old = ::umask(mask);
    store::Store::open(data);
    ::umask(old);
    EXPECT_EQ(mode_of(home), 0755u);
    for (const fs::path& p : {home / ".local", home / ".local" / "share", data, data / "companies"})
      EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST_F(StoreTest, FoldersAndSecretFilesArePrivate) {
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "companies"), 0700u);

  EXPECT_EQ(st->secret_get("anthropic-api-key"), std::nullopt);
  st->secret_set("anthropic-api-key", "  sk-test\n");
  EXPECT_EQ(mode_of(dir / "secret-anthropic-api-key"), 0600u);
  EXPECT_EQ(st->secret_get("anthropic-api-key"), "  sk-test\n");  // kept as stored
  st->secret_set("anthropic-api-key", "second");
  EXPECT_EQ(st->secret_get("anthropic-api-key"), "second");
  EXPECT_EQ(mode_of(dir / "secret-anthropic-api-key"), 0600u);

  st->secret_delete("anthropic-api-key");
  st->secret_delete("anthropic-api-key");  // absence is ignored
  EXPECT_EQ(st->secret_get("anthropic-api-key"), std::nullopt);

  // Only the secret files themselves are left behind, no temporaries.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path().filename() == "companies" || e.path().filename() == ".secrets.lock") << e.path();
}

TEST_F(StoreTest, CompanyFilesArePrivate) {
  // An older file made open to others is tightened when next opened.
  { db::Conn old = st->conn("old", true); }
  ::chmod(st->db_path("old").c_str(), 0644);
  for (const char* id : {"new", "old"}) {
    SCOPED_TRACE(id);
    db::Conn c = st->conn(id, true);
    schema::set_setting(c, "business_name", "Private Co");
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(st->db_path(id).string() + suffix), 0600u);
  }
}

TEST_F(StoreTest, SecretNamesCannotLeaveTheFolder) {
  EXPECT_EQ(error_of([&] { st->secret_set("../escape", "x"); }), "Invalid secret name");
  EXPECT_EQ(error_of([&] { st->secret_set("a/b", "x"); }), "Invalid secret name");
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
  EXPECT_EQ(st->secret_get("../escape"), std::nullopt);
}

TEST_F(StoreTest, CompanyIdRule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0f8a2c4e-1b3d-4e5f-9a7b-112233445566", true},
      {"ABC-def-09", true},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"a_b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id=\"" + c.id + "\"");
    if (c.ok) {
      EXPECT_EQ(st->db_path(c.id), dir / "companies" / (c.id + ".tlw"));
    } else {
      EXPECT_EQ(error_of([&] { st->db_path(c.id); }), "Invalid company id");
      EXPECT_EQ(error_of([&] { st->delete_company_file(c.id); }), "Invalid company id");
      EXPECT_EQ(error_of([&] { st->conn(c.id, true); }), "Invalid company id");
    }
  }
}

TEST_F(StoreTest, RegistryRoundTripKeepsFieldOrder) {
  EXPECT_TRUE(st->companies().empty());  // no file yet
  std::vector<store::CompanyMeta> list = {
      {"id-1", "Acme \"Storage\"", "self_storage", "2024-01-31"},
      {"id-2", "B\xc3\xa9ta", "general", "2025-06-01"},
  };
  st->save_companies(list);
  EXPECT_EQ(slurp(dir / "companies.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"id-1\",\n"
            "    \"name\": \"Acme \\\"Storage\\\"\",\n"
            "    \"industry\": \"self_storage\",\n"
            "    \"created_at\": \"2024-01-31\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"id-2\",\n"
            "    \"name\": \"B\xc3\xa9ta\",\n"
            "    \"industry\": \"general\",\n"
            "    \"created_at\": \"2025-06-01\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(st->companies(), list);
  EXPECT_EQ(st->company("id-2"), list[1]);
  EXPECT_EQ(error_of([&] { st->company("ID-2"); }), "Company not found: ID-2");
  // A huge argument is not repeated whole.
  const std::string huge(10'000'000, 'x');
  for (auto find : std::vector<std::function<void()>>{[&] { st->company(huge); }, [&] { st->conn(huge); },
                                                      [&] { st->books_conn(huge); }}) {
    EXPECT_EQ(error_of(find), "Company not found: " + std::string(80, 'x') + "\u2026");
  }
  st->save_companies({});
  EXPECT_EQ(slurp(dir / "companies.json"), "[]");
}

TEST_F(StoreTest, RegistryShapes) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as one company "a"
  } cases[] = {
      {R"([{"created_at":"2024-01-01","industry":"general","name":"A","id":"a","extra":1}])", ""},
      {R"([["a","A","general","2024-01-01"]])", ""},
      {R"([{"id":"a","name":"A","industry":"general"}])", "missing field `created_at`"},
      {R"([{"id":"a","name":"A","industry":"general","created_at":5}])",
       "invalid type: number, expected a string for `created_at`"},
      {R"([{"id":"a","id":"b","name":"A","industry":"general","created_at":"2024-01-01"}])",
       "duplicate field `id`"},
      {R"([["a","A","general"]])", "invalid length 3, expected 4 fields"},
      {R"({"id":"a"})", "invalid type: object, expected a list of companies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    spit(dir / "companies.json", c.text);
    if (c.error.empty()) {
      auto list = st->companies();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0], (store::CompanyMeta{"a", "A", "general", "2024-01-01"}));
    } else {
      EXPECT_EQ(error_of([&] { st->companies(); }), store::registry_damaged(dir / "companies.json", c.error));
    }
  }
  // The sentence says what is damaged and where; no library code reaches it.
  spit(dir / "companies.json", "[{");
  std::string damaged = error_of([&] { st->companies(); });
  EXPECT_TRUE(damaged.starts_with("The list of your companies (" + (dir / "companies.json").string() +
                                  ") is damaged and can't be read: "))
      << damaged;
  EXPECT_NE(damaged.find("parse error"), std::string::npos);
  EXPECT_EQ(damaged.find("[json.exception"), std::string::npos);
  EXPECT_EQ(error_of([&] { st->company("a"); }), damaged);
}

TEST_F(StoreTest, UnreadableRegistryIsAnErrorNotAnEmptyList) {
  fs::create_directory(dir / "companies.json");
  EXPECT_EQ(error_of([&] { st->companies(); }), "Is a directory");
  EXPECT_NE(error_of([&] { st->save_companies({}); }), "(no error)");
  EXPECT_TRUE(fs::is_directory(dir / "companies.json"));
}

TEST_F(StoreTest, DeleteCompanyFile) {
  auto base = st->db_path("c1").string();
  spit(base, "x");
  st->delete_company_file("c1");  // only the main file present
  EXPECT_FALSE(fs::exists(base));
  for (const char* s : {"", "-wal", "-shm"}) spit(base + s, "x");
  st->delete_company_file("c1");
  for (const char* s : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(base + s)) << s;
  st->delete_company_file("c1");  // nothing there: fine
}

TEST_F(StoreTest, Preferences) {
  EXPECT_EQ(st->pref_get("backup_dir"), std::nullopt);
  st->pref_set("absent", std::nullopt);
  EXPECT_EQ(slurp(dir / "preferences.json"), "{}");
  st->pref_set("snapshot_shown", "2025-01-06");
  st->pref_set("backup_dir", "/tmp/x");
  EXPECT_EQ(slurp(dir / "preferences.json"),
            "{\n  \"backup_dir\": \"/tmp/x\",\n  \"snapshot_shown\": \"2025-01-06\"\n}");
  EXPECT_EQ(st->pref_get("backup_dir"), "/tmp/x");
  st->pref_set("backup_dir", std::nullopt);
  EXPECT_EQ(st->pref_get("backup_dir"), std::nullopt);
  EXPECT_EQ(st->pref_get("snapshot_shown"), "2025-01-06");

  spit(dir / "preferences.json", R"({"n": 5, "s": "t"})");
  EXPECT_EQ(st->pref_get("n"), std::nullopt);  // not a string
  EXPECT_EQ(st->pref_get("s"), "t");
  spit(dir / "preferences.json", "[1]");
  EXPECT_EQ(st->pref_get("s"), std::nullopt);
  st->pref_set("s", "u");  // not an object: replaced by a new one
  EXPECT_EQ(slurp(dir / "preferences.json"), "{\n  \"s\": \"u\"\n}");
}

// A damaged file reads as nothing and the next write starts a new object,
// so no caller ever sees the JSON reader's words.
TEST_F(StoreTest, DamagedPreferencesStartANewObject) {
  for (const char* damaged :
       {"{\"backup_dir\": ", "not json {", "", "[\"backup_dir\", \"/tmp/x\"]", "\"x\""}) {
    SCOPED_TRACE(damaged);
    spit(dir / "preferences.json", damaged);
    EXPECT_EQ(st->pref_get("backup_dir"), std::nullopt);
    st->pref_set("backup_error", "x");
    EXPECT_EQ(slurp(dir / "preferences.json"), "{\n  \"backup_error\": \"x\"\n}");
    spit(dir / "preferences.json", damaged);
    st->pref_set("backup_dir", std::nullopt);
    EXPECT_EQ(slurp(dir / "preferences.json"), "{}");
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find("preferences.json.tmp"), std::string::npos);
  }
}

TEST_F(StoreTest, PreferenceWritersFromManyThreadsLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // Two Store objects on one folder, as the shared store and a test helper would be.
  auto other = store::Store::open(dir);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const auto& s = t % 2 ? *st : *other;
      for (int i = 0; i < kEach; ++i) s.pref_set("k" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(st->pref_get("k" + std::to_string(t) + "-" + std::to_string(i)), "v") << t << " " << i;
}

// The window and tlw-dev share one data folder: two processes changing the
// registry and the preferences at once must both keep every change.
TEST_F(StoreTest, TwoProcessesChangingRegistryAndPreferencesLoseNothing) {
  constexpr int kEach = 40;
  auto work = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      std::string n = who + std::to_string(i);
      st->update_companies([&](std::vector<store::CompanyMeta>& list) {
        list.push_back({n, n, "general", "2025-01-01"});
      });
      st->pref_set(n, "v");
    }
    // A rival's deletes must not be undone by our later writes.
    for (int i = 0; i < kEach; i += 2) {
      std::string n = who + std::to_string(i);
      st->update_companies([&](std::vector<store::CompanyMeta>& list) {
        std::erase_if(list, [&](const store::CompanyMeta& m) { return m.id == n; });
      });
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      work("child-");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  work("parent-");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<store::CompanyMeta> list = st->companies();
  std::set<std::string> ids;
  for (const auto& m : list) ids.insert(m.id);
  EXPECT_EQ(list.size(), ids.size());
  for (const std::string who : {"child-", "parent-"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string n = who + std::to_string(i);
      EXPECT_EQ(ids.count(n), i % 2 ? 1u : 0u) << n;
      EXPECT_EQ(st->pref_get(n), "v") << n;
    }
  }
}

// Runs `step` in a child process; the step kills it (die()), as a crash would.
void die() { raise(SIGKILL); }

void killed_after(const std::function<void()>& step) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      step();
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the step failed";
}

TEST_F(StoreTest, KilledChangesLeaveNoFilesBehind) {
  auto make = [&](const std::string& id) {
    db::Conn c = st->conn(id, true);
    schema::set_setting(c, "business_name", id);
  };
  auto named = [&](const std::string& id) {
    st->update_companies([&](std::vector<store::CompanyMeta>& list) {
      list.push_back({id, id, "general", "2025-01-01"});
    });
  };
  auto unname = [&](const std::string& id) {
    st->update_companies([&](std::vector<store::CompanyMeta>& list) {
      std::erase_if(list, [&](const store::CompanyMeta& m) { return m.id == id; });
    });
  };
  struct Case {
    std::string id;
    std::function<void()> before;  // in this process
    std::function<void()> step;    // in the killed child
    bool files_stay;
  } cases[] = {
      {"made", [] {},
       [&] {
         store::Pending p(*st, "made");
         make("made");
         die();
       },
       false},
      {"unnamed",
       [&] {
         make("unnamed");
         named("unnamed");
       },
       [&] {
         store::Pending p(*st, "unnamed");
         unname("unnamed");
         die();
       },
       false},
      {"kept",
       [&] {
         make("kept");
         named("kept");
       },
       [&] {
         store::Pending p(*st, "kept");
         die();
       },
       true},
      {"stray", [&] { make("stray"); }, [] { die(); }, true},  // no marker: not ours to judge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.before();
    killed_after(c.step);
    ASSERT_NO_FATAL_FAILURE();
  }
  spit(dir / "companies.json.tmp-Ab3xYz", "[");
  // Still running elsewhere: a held marker is left alone.
  store::Pending live(*st, "live");
  make("live");
  st->update_companies([](std::vector<store::CompanyMeta>&) {});
  for (const Case& c : cases) EXPECT_EQ(fs::exists(st->db_path(c.id)), c.files_stay) << c.id;
  EXPECT_TRUE(fs::exists(st->db_path("live")));
  EXPECT_TRUE(fs::exists(dir / "companies" / "live.pending"));
  for (const auto& e : fs::directory_iterator(dir / "companies"))
    EXPECT_TRUE(e.path().extension() != ".pending" || e.path().stem() == "live") << e.path();
  EXPECT_FALSE(fs::exists(dir / "companies.json.tmp-Ab3xYz"));
}

TEST_F(StoreTest, KilledSecretWritesLeaveNoTemporaries) {
  auto temporaries = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.insert(e.path().filename());
    return out;
  };
  // Killed in the middle of writing the temporary (the file size limit's signal).
  for (const std::string name : {"a", "b"}) {
    killed_after([&] {
      rlimit small{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &small);
      st->secret_set(name, std::string(4096, 'x'));
    });
    ASSERT_NO_FATAL_FAILURE();
  }
  ASSERT_FALSE(temporaries().empty());             // the last killed write's at least
  spit(dir / "secret-a.tmp-1234567", "not ours");  // not a name the program makes
  st->secret_set("a", "kept");
  EXPECT_EQ(temporaries(), std::set<std::string>{"secret-a.tmp-1234567"});
  EXPECT_EQ(st->secret_get("a"), "kept");
  EXPECT_EQ(st->secret_get("b"), std::nullopt);
}

TEST_F(StoreTest, ConnectionIsKeyedConfiguredAndMigrated) {
  EXPECT_EQ(error_of([&] { st->conn("nope"); }), "Company not found: nope");
  EXPECT_FALSE(fs::exists(st->db_path("nope")));

  {
    db::Conn c = st->conn("c1", true);
    EXPECT_EQ(c.one_i64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.one_str("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.one_i64("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(c.one_i64("PRAGMA user_version"), schema::kVersion);
    schema::set_setting(c, "business_name", "Marker Co");
  }
  db::Conn again = st->conn("c1");
  EXPECT_EQ(schema::get_setting(again, "business_name"), "Marker Co");

  // The file is encrypted: no plain SQLite header, no readable marker.
  std::string raw = slurp(st->db_path("c1"));
  EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(raw.find("Marker Co"), std::string::npos);
}

// The router's kept connection: the same one across commands, but never
// one to a file that was deleted or replaced, or one left mid-transaction.
TEST_F(StoreTest, KeptConnectionFollowsTheFile) {
  EXPECT_EQ(error_of([&] { st->books_conn("nope"); }), "Company not found: nope");
  auto marked = [&](const char* id, const char* name) {
    db::Conn c = st->conn(id, true);
    schema::set_setting(c, "business_name", name);
  };
  marked("c1", "First");
  db::Conn& kept = st->books_conn("c1");
  EXPECT_EQ(&kept, &st->books_conn("c1"));
  EXPECT_EQ(schema::get_setting(kept, "business_name"), "First");

  st->delete_company_file("c1");
  EXPECT_EQ(error_of([&] { st->books_conn("c1"); }), "Company not found: c1");
  marked("c1", "Second");
  EXPECT_EQ(schema::get_setting(st->books_conn("c1"), "business_name"), "Second");

  // Replaced behind the store's back (a restored copy moved into place).
  marked("c2", "Third");
  st->books_conn("c1");
  for (const char* s : {"-wal", "-shm"}) fs::remove(st->db_path("c1").string() + s);
  {
    db::Conn c2 = st->conn("c2");
    c2.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::rename(st->db_path("c2"), st->db_path("c1"));
  EXPECT_EQ(schema::get_setting(st->books_conn("c1"), "business_name"), "Third");

  st->books_conn("c1").exec("BEGIN");
  EXPECT_FALSE(st->books_conn("c1").in_transaction());
}

// Work behind the commands runs only while its thread holds the books lock,
// is asked for once per kept connection, and stops when the connection
// closes, even while a command holds the lock (which closing needs).
TEST_F(StoreTest, WorkBehindTakesTheBooksLockAndStopsWithTheConnection) {
  st->conn("c1", true);
  std::atomic<int> steps{0}, asked{0};
  auto start = [&](db::Conn&) -> store::Store::Step {
    ++asked;
    return [&](db::Conn& c) -> std::optional<std::chrono::milliseconds> {
      c.exec("SELECT 1");
      ++steps;
      return std::chrono::milliseconds(1);
    };
  };
  {
    std::lock_guard<std::mutex> held(st->lock);
    st->books_conn("c1");
    st->behind("c1", start);
    st->behind("c1", start);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(steps.load(), 0);
  }
  for (int i = 0; i < 6000 && steps.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(steps.load(), 3);
  EXPECT_EQ(asked.load(), 1);
  {
    std::lock_guard<std::mutex> held(st->lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread wants the lock by now
    st->close_books([](db::Conn&) {});
  }
  const int stopped = steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(steps.load(), stopped);
}

// A large commit on the kept connection is durable when it returns (the
// file and its WAL, as a crash leaves them, hold it), and its checkpoint,
// run behind the command, brings it into the file itself while the kept
// connection stays open.
TEST_F(StoreTest, LargeCommitsReachTheFileBehindTheCommand) {
  st->conn("c1", true);
  db::Conn& kept = st->books_conn("c1");
  const std::string big(6 << 20, 'x');  // well over the 1,000 pages that call for a checkpoint
  kept.exec("BEGIN");
  schema::set_setting(kept, "filler", big);
  kept.exec("COMMIT");
  auto copy_as = [&](const char* id, bool with_wal) {
    std::error_code ec;
    if (with_wal) fs::copy_file(st->db_path("c1").string() + "-wal", st->db_path(id).string() + "-wal", ec);
    fs::copy_file(st->db_path("c1"), st->db_path(id), fs::copy_options::overwrite_existing);
    return ec;
  };
  ASSERT_FALSE(copy_as("crashed", true));
  {
    db::Conn crashed = st->conn("crashed");
    EXPECT_EQ(schema::get_setting(crashed, "filler"), big);
  }

  // The file alone, copied until the checkpoint has finished with it.
  bool reached = false;
  for (int attempt = 0; attempt < 600 && !reached; ++attempt) {
    copy_as("alone", false);
    try {
      db::Conn alone = st->conn("alone");
      reached = schema::get_setting(alone, "filler") == big;
    } catch (const util::Error&) {
      // Copied halfway through the checkpoint's writes.
    }
    st->delete_company_file("alone");
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reached);
  EXPECT_EQ(schema::get_setting(kept, "filler"), big);
}

TEST_F(StoreTest, TwoConnectionsCreatingOneNewFileBothSucceed) {
  // Two commands may open a company whose file does not exist yet at the same
  // moment; neither may fail on the other's locks while the file is set up.
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::string errors[2];
    auto open_one = [&](int t) {
      ++ready;
      while (ready.load() < 2) {
      }
      try {
        db::Conn c = st->conn(id, true);
        c.one_i64("SELECT count(*) FROM accounts");
      } catch (const util::Error& e) {
        errors[t] = e.what();
      }
    };
    std::thread a(open_one, 0), b(open_one, 1);
    a.join();
    b.join();
    ASSERT_EQ(errors[0], "") << "round " << round;
    ASSERT_EQ(errors[1], "") << "round " << round;
    db::Conn c = st->conn(id);
    EXPECT_EQ(c.one_str("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.one_i64("PRAGMA user_version"), schema::kVersion);
  }
}

TEST_F(StoreTest, WrongMasterKeyAnswersTheUnlockSentence) {
  st->conn("c1", true);
  setenv("TLW_KEY_HEX", std::string(64, 'f').c_str(), 1);
  auto wrong = store::Store::open(dir);
  EXPECT_EQ(error_of([&] { wrong->conn("c1"); }),
            "Could not unlock this company's books. The encryption key doesn't match.");
}

TEST_F(StoreTest, FullDiskIsNotAWrongKey) {
  testenv::SmallDisk disk("small-data", 4 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  auto small = store::Store::open(disk.path() / "com.tallowmere.app");
  {
    db::Conn c = small->conn("c1", true);
    schema::set_setting(c, "business_name", "Kept Co");
  }
  disk.fill();
  for (bool create : {false, true}) {
    SCOPED_TRACE(create);
    std::string e = error_of([&] { small->conn(create ? "c2" : "c1", create); });
    EXPECT_EQ(e, store::kDiskFull);
  }
  disk.empty();
  db::Conn c = small->conn("c1");
  EXPECT_EQ(schema::get_setting(c, "business_name"), "Kept Co");
}

TEST_F(StoreTest, BooksLockSurvivesAFaultingHolder) {
  auto faulty = [&] {
    std::lock_guard<std::mutex> g(st->lock);
    throw std::runtime_error("fault");
  };
  EXPECT_THROW(faulty(), std::runtime_error);
  ASSERT_TRUE(st->lock.try_lock());
  st->lock.unlock();
}

TEST_F(StoreTest, SharedStoreRetriesAfterAFailedOpen) {
  auto data = testenv::fresh_dir("xdg");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(store::data_dir(), data / "com.tallowmere.app");

  lib::AppState state;
  setenv("TLW_KEY_HEX", "short", 1);
  EXPECT_EQ(error_of([&] { lib::shared_store(state); }), "TLW_KEY_HEX must be 64 hex characters");
  EXPECT_EQ(state.store, nullptr);
  EXPECT_EQ(error_of([&] { lib::shared_store(state); }), "TLW_KEY_HEX must be 64 hex characters");

  setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1);
  auto first = lib::shared_store(state);
  auto second = lib::shared_store(state);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->dir(), data / "com.tallowmere.app");

  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(store::data_dir(), testenv::home() / ".local" / "share" / "com.tallowmere.app");
  setenv("XDG_DATA_HOME", (testenv::home() / "data").c_str(), 1);
}

TEST(RandomKeys, Shapes) {
  auto k1 = store::random_hex32(), k2 = store::random_hex32();
  EXPECT_NE(k1, k2);
  EXPECT_TRUE(db::is_hex64(k1));
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto u = store::random_uuid();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_TRUE(store::valid_id(u));
}

}  // namespace

int main(int argc, char** argv) {
  testenv::home();
  // With TLW_KEY_HEX set the keyring must never be reached; make it unreachable.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tlw-no-bus", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
