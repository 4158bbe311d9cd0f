#include "api/api.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string_view>

#include "books/coa.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "lib/state.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using api::json;

namespace {

const char* const kFault =
    "Something went wrong with that request, and nothing was changed. Please try again.";

// The error sentence of a call, or "" when it succeeded.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    st_ = store::Store::open(testenv::fresh_dir("api"));
  }
  void TearDown() override { testenv::reset_clock(); }

  api::Answer run(std::string_view cmd, const json& args) { return api::dispatch(*st_, cmd, args); }
  json ok(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  std::string err(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }
  std::string make_company(const std::string& name, const json& extra = json::object()) {
    json args = extra;
    args["name"] = name;
    return ok("companies.create", args)["id"].get<std::string>();
  }
  int64_t accounts(const std::string& id) {
    return st_->conn(id).i64_or(-1, "SELECT count(*) FROM accounts");
  }

  std::shared_ptr<store::Store> st_;
};

// ---------------------------------------------------------------------------
// Argument readers

TEST(ApiArgs, IntegersAreWholeJsonNumbersWithinInt64) {
  struct Case {
    const char* args;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"id": 7})", 7},
      {R"({"id": -7})", -7},
      {R"({"id": 9223372036854775807})", INT64_MAX},
      {R"({"id": -9223372036854775808})", INT64_MIN},
      {R"({"id": 9223372036854775808})", std::nullopt},
      {R"({"id": 7.0})", std::nullopt},
      {R"({"id": 1e3})", std::nullopt},
      {R"({"id": "7"})", std::nullopt},
      {R"({"id": true})", std::nullopt},
      {R"({"id": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    json args = json::parse(c.args);
    EXPECT_EQ(api::io(args, "id"), c.want);
    if (c.want) {
      EXPECT_EQ(api::i(args, "id"), *c.want);
    } else {
      EXPECT_EQ(error_of([&] { api::i(args, "id"); }), "Missing 'id'");
    }
  }
}

TEST(ApiArgs, TextReaders) {
  json args = json::parse(R"({"a": "", "b": "x ", "n": 5})");
  EXPECT_EQ(api::s(args, "a"), "");
  EXPECT_EQ(api::s(args, "b"), "x ");
  EXPECT_EQ(error_of([&] { api::s(args, "n"); }), "Missing 'n'");
  EXPECT_EQ(error_of([&] { api::s(args, "zz"); }), "Missing 'zz'");
  EXPECT_EQ(error_of([&] { api::s(json("text"), "a"); }), "Missing 'a'");
  EXPECT_EQ(api::so(args, "a"), std::nullopt);
  EXPECT_EQ(api::so(args, "b"), "x ");
  EXPECT_EQ(api::so(args, "n"), std::nullopt);
}

TEST(ApiArgs, IdsKeepIntegersUpTo5000) {
  json many = json::array();
  for (int k = 0; k < 5000; ++k) many.push_back(k);
  for (int k = 0; k < 10; ++k) many.push_back("x");
  EXPECT_EQ(api::ids(json{{"ids", many}}).size(), 5000u);
  many.push_back(5000);
  EXPECT_EQ(error_of([&] {
              api::ids(json{{"ids", many}});
            }),
            "Too many transactions at once. Try 5,000 or fewer.");
  EXPECT_EQ(api::ids(json::parse(R"({"ids": [3, "4", 5.5, null, -1]})")), (std::vector<int64_t>{3, -1}));
  EXPECT_EQ(error_of([&] { api::ids(json{{"ids", 3}}); }), "Missing 'ids'");
}

TEST(ApiArgs, NameArgTrimsAndCountsCharacters) {
  std::string e120, e121;
  for (int k = 0; k < 120; ++k) e120 += "\xC3\xA9";  // é, two bytes each
  e121 = e120 + "e";
  struct Case {
    json name;
    const char* what;
    const char* want;  // answer, or error sentence when error is set
    bool error;
  } cases[] = {
      {"  Acme \t", "a company name", "Acme", false},
      {"\xC2\xA0\xE3\x80\x80"
       "Acme\xE2\x80\xAF",
       "a company name", "Acme", false},  // NBSP, ideographic space
      {e120, "a company name", nullptr, false},
      {"   ", "a company name", "Please enter a company name", true},
      {e121, "a company name", "That company name is too long", true},
      {e121, "an account name", "That account name is too long", true},
      {e121, "a name", "That name is too long", true},
      {42, "a name", "Missing 'name'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.dump());
    json args{{"name", c.name}};
    if (c.error) {
      EXPECT_EQ(error_of([&] { api::name_arg(args, c.what); }), c.want);
    } else {
      EXPECT_EQ(api::name_arg(args, c.what), c.want ? std::string(c.want) : c.name.get<std::string>());
    }
  }
}

TEST(ApiArgs, SmallHelpers) {
  EXPECT_EQ(api::like_escape("50%_off\\"), "50\\%\\_off\\\\");
  EXPECT_EQ(api::opening_cents("credit_card", "1,000.00"), -100000);
  EXPECT_EQ(api::opening_cents("checking", "1,000.00"), 100000);
  EXPECT_EQ(error_of([] { api::opening_cents("checking", "ten"); }), "Opening balance isn't a valid amount");
  EXPECT_EQ(api::check_direction("any"), "any");
  EXPECT_EQ(error_of([] { api::check_direction("In"); }), "Rule direction must be in, out or any");

  std::string big(30'000'000, 'x');
  EXPECT_EQ(api::file_text(json{{"text", big}}).size(), big.size());
  big += 'x';
  EXPECT_EQ(error_of([&] {
              api::file_text(json{{"text", big}});
            }),
            "That file is too large. Export a shorter date range from your bank.");
  EXPECT_EQ(error_of([] { api::file_text(json{{"text", 1}}); }), "Missing 'text'");
}

TEST(ApiArgs, DownloadsFolderFollowsHome) {
  testenv::home();
  std::string home = std::getenv("HOME");
  EXPECT_EQ(api::dirs_downloads(), home + "/Downloads");
  unsetenv("HOME");
  EXPECT_EQ(api::dirs_downloads(), fs::temp_directory_path().string());
  setenv("HOME", home.c_str(), 1);
}

TEST(ApiArgs, ConfirmationAnswer) {
  std::vector<check::Question> qs{{"future", "That date is in the future.", std::nullopt},
                                  {"big", "That's much bigger than usual.", "15.00"}};
  std::optional<json> ask = api::ask_first(json::object(), qs);
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask, json::parse(R"({"needs_confirm": true, "questions": [
      {"kind": "future", "message": "That date is in the future.", "suggestion": null},
      {"kind": "big", "message": "That's much bigger than usual.", "suggestion": "15.00"}]})"));
  EXPECT_EQ(api::ask_first(json{{"confirmed", true}}, qs), std::nullopt);
  EXPECT_EQ(api::ask_first(json::object(), {}), std::nullopt);
  for (json not_yes : {json("true"), json(1), json(false)}) {
    SCOPED_TRACE(not_yes.dump());
    EXPECT_EQ(api::ask_first(json{{"confirmed", not_yes}}, qs), ask);
  }
}

// Checks that need a company's chart of accounts.
TEST_F(ApiTest, ChecksOnTheChart) {
  std::string id = make_company("Chart Co", {{"basis", "accrual"}});
  db::Conn c = st_->conn(id);
  auto id_of = [&](const char* name) { return c.i64_or(0, "SELECT id FROM accounts WHERE name = ?1", name); };

  // basis: an explicit argument wins; empty falls back to the setting.
  EXPECT_EQ(api::basis(c, json{{"basis", "cash"}}), "cash");
  EXPECT_EQ(api::basis(c, json{{"basis", ""}}), "accrual");
  EXPECT_EQ(error_of([&] { api::basis(c, json{{"basis", "Cash"}}); }), "Basis must be cash or accrual");
  schema::set_setting(c, "basis", "weird");
  EXPECT_EQ(error_of([&] { api::basis(c, json::object()); }), "Basis must be cash or accrual");

  EXPECT_TRUE(api::auto_confirm(c));
  schema::set_setting(c, "auto_confirm", "0");
  EXPECT_FALSE(api::auto_confirm(c));
  schema::set_setting(c, "auto_confirm", "no");
  EXPECT_TRUE(api::auto_confirm(c));

  c.run("UPDATE accounts SET archived = 1 WHERE name = 'Shipping & postage'");
  c.run(
      "INSERT INTO accounts(code, name, type, subtype, archived) VALUES ('1210', 'Old AR', 'asset', 'ar', "
      "1)");
  c.run("INSERT INTO accounts(code, name, type, is_bank) VALUES ('1000', 'Checking', 'asset', 1)");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"Travel", ""},
      {"Uncategorized expense", ""},
      {"Checking", ""},
      {"Shipping & postage", "\"Shipping & postage\" is hidden. Show it again in Categories first."},
      {"Old AR", "\"Old AR\" is hidden. Show it again in Categories first."},
      {"Accounts receivable",
       "To record a customer payment, match the deposit to its invoice on the Invoices screen"},
      {"Opening balance equity",
       "\"Opening balance equity\" is kept by the app and can't be used for transactions"},
      {"Retained earnings", "\"Retained earnings\" is kept by the app and can't be used for transactions"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of([&] { api::check_category(c, id_of(k.name)); }), k.error);
  }
  EXPECT_TRUE(api::check_category(c, id_of("Checking")).is_bank);
  EXPECT_EQ(error_of([&] { api::check_category(c, 999999); }), "Category not found");

  for (const char* code : {"1001", "1003"}) {
    c.run("INSERT INTO accounts(code, name, type) VALUES (?1, 'x', 'asset')", code);
  }
  EXPECT_EQ(api::free_code(c, 1000, 1099, 1), "1002");
  EXPECT_EQ(api::next_bank_code(c, "asset"), "1002");
  EXPECT_EQ(api::next_bank_code(c, "liability"), "2000");
  for (int code = 1000; code <= 1099; ++code) {
    c.run("INSERT INTO accounts(code, name, type) VALUES (?1, 'x', 'asset')", std::to_string(code));
  }
  EXPECT_EQ(api::free_code(c, 1000, 1099, 1), std::nullopt);
  EXPECT_EQ(error_of([&] { api::next_bank_code(c, "asset"); }),
            "You have the maximum number of bank and card accounts");
}

// ---------------------------------------------------------------------------
// Router

TEST_F(ApiTest, NamesInNoTableAnswerInOrder) {
  std::string id = make_company("Route Co");
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"no.such", json::object(), "Missing 'company'"},
      {"no.such", json::array(), "Missing 'company'"},
      {"no.such", json{{"company", 5}}, "Missing 'company'"},
      {"no.such", json{{"company", "nobody"}}, "Company not found: nobody"},
      {"no.such", json{{"company", id}}, "Unknown command: no.such"},
      // Names compare case-sensitively.
      {"Companies.list", json::object(), "Missing 'company'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(err(c.cmd, c.args), c.want);
  }
  // A command name without a handler yet is routed as any unknown name.
  for (const api::CommandInfo& info : api::command_list()) {
    if (api::router().find(info.name)) continue;
    std::string name(info.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(err(name, json{{"company", id}}), "Unknown command: " + name);
  }
}

// Per-company bodies for a router of our own: they write an account first.
json add_account(const api::Ctx& ctx) {
  ctx.conn.run("INSERT INTO accounts(code, name, type) VALUES ('7777', 'Added', 'expense')");
  return true;
}
json add_then_refuse(const api::Ctx& ctx) {
  add_account(ctx);
  throw util::Error("Refused after writing");
}
json add_then_fault(const api::Ctx& ctx) {
  add_account(ctx);
  throw std::out_of_range("vector index");
}
json unbalanced_entry(const api::Ctx& ctx) {
  ctx.conn.run("INSERT INTO journal_entries(date, memo, source) VALUES ('2024-01-01', 'x', 'manual')");
  int64_t entry = ctx.conn.last_insert_rowid();
  int64_t acct = coa::find_subtype(ctx.conn, "expense", "fees");
  ctx.conn.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, 100)", entry, acct);
  return true;
}
json add_when_confirmed(const api::Ctx& ctx) {
  if (auto ask = api::ask_first(ctx.args, {{"big", "Is that right?", "1.00"}})) return *ask;
  return add_account(ctx);
}
json read_only(const api::Ctx& ctx) { return ctx.conn.i64_or(0, "SELECT count(*) FROM accounts"); }
// One write of many pages: more than the first wal-index region's 4,062
// frames, so its commit grows the -shm file.
json bulk_write(const api::Ctx& ctx) {
  ctx.conn.run("INSERT INTO settings(key, value) VALUES ('bulk', zeroblob(20000000))");
  return true;
}
json top_fault(store::Store&, const json&) { throw std::logic_error("broken"); }
json top_true(store::Store&, const json&) { return true; }

const api::Router& test_router() {
  static const api::Router r({
      {"t.add", api::Lock::kWhole, nullptr, add_account},
      {"t.refuse", api::Lock::kWhole, nullptr, add_then_refuse},
      {"t.fault", api::Lock::kWhole, nullptr, add_then_fault},
      {"t.unbalanced", api::Lock::kWhole, nullptr, unbalanced_entry},
      {"t.confirm", api::Lock::kWhole, nullptr, add_when_confirmed},
      {"t.read", api::Lock::kWhole, nullptr, read_only},
      {"t.bulk", api::Lock::kWhole, nullptr, bulk_write},
      {"t.top_fault", api::Lock::kWhole, top_fault, nullptr},
      {"t.unlocked", api::Lock::kOwn, top_true, nullptr},
  });
  return r;
}

TEST_F(ApiTest, FailedCompanyCommandLeavesNothingWritten) {
  std::string id = make_company("Frame Co");
  int64_t before = accounts(id);
  json args{{"company", id}};
  struct Case {
    const char* cmd;
    std::string want_error;
  } cases[] = {
      {"t.refuse", "Refused after writing"},
      {"t.fault", kFault},
      {"t.unknown", "Unknown command: t.unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    api::Answer a = api::dispatch(test_router(), *st_, c.cmd, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.want_error);
    EXPECT_EQ(accounts(id), before);
  }
  api::Answer bad = api::dispatch(test_router(), *st_, "t.unbalanced", args);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("Orvo double-checked this change and found a problem: ")) << bad.error;
  EXPECT_EQ(st_->conn(id).i64_or(-1, "SELECT count(*) FROM journal_entries"), 0);

  // The same frame commits a change that passes, and reads without writing.
  EXPECT_TRUE(api::dispatch(test_router(), *st_, "t.add", args).ok);
  EXPECT_EQ(accounts(id), before + 1);
  EXPECT_EQ(api::dispatch(test_router(), *st_, "t.read", args).value, before + 1);
}

// Fails the one-byte writes with which SQLite grows a -shm file, as a full
// disk fails them, while it lives.
class ShmGrowthFails {
 public:
  ShmGrowthFails() : vfs_(sqlite3_vfs_find(nullptr)) {
    real_ = vfs_->xGetSystemCall(vfs_, "pwrite64");
    EXPECT_NE(real_, nullptr);
    EXPECT_EQ(vfs_->xSetSystemCall(vfs_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&fake)),
              SQLITE_OK);
  }
  ~ShmGrowthFails() { vfs_->xSetSystemCall(vfs_, "pwrite64", real_); }
  static inline int failed = 0;

 private:
  static ssize_t fake(int fd, const void* buf, size_t n, off_t at) {
    char target[4096];
    ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n == 1 && len > 0 && std::string_view(target, static_cast<size_t>(len)).ends_with("-shm")) {
      ++failed;
      errno = ENOSPC;
      return -1;
    }
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real_)(fd, buf, n, at);
  }
  sqlite3_vfs* vfs_;
  static inline sqlite3_syscall_ptr real_ = nullptr;
};

TEST_F(ApiTest, NoSpaceWhileTheShmFileGrowsIsAFullDisk) {
  std::string id = make_company("Shm Co");
  json args{{"company", id}};
  ASSERT_TRUE(api::dispatch(test_router(), *st_, "t.read", args).ok);  // the kept connection is open
  {
    ShmGrowthFails full;
    api::Answer a = api::dispatch(test_router(), *st_, "t.bulk", args);
    ASSERT_GT(ShmGrowthFails::failed, 0) << "the write never grew the -shm file";
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, store::kDiskFull);
  }
  EXPECT_EQ(st_->conn(id).i64_or(-1, "SELECT count(*) FROM settings WHERE key = 'bulk'"), 0);
  // Space again: the same command goes through.
  EXPECT_TRUE(api::dispatch(test_router(), *st_, "t.bulk", args).ok);
  EXPECT_EQ(st_->conn(id).i64_or(-1, "SELECT count(*) FROM settings WHERE key = 'bulk'"), 1);
}

TEST_F(ApiTest, AnotherProcessesLongWriteAnswersASentence) {
  std::string id = make_company("Busy Co");
  int64_t before = accounts(id);
  json args{{"company", id}};
  ASSERT_TRUE(api::dispatch(test_router(), *st_, "t.read", args).ok);  // the kept connection is open
  db::Conn other = st_->conn(id);
  other.exec("BEGIN IMMEDIATE");  // held past the busy timeout
  api::Answer a = api::dispatch(test_router(), *st_, "t.add", args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error,
            "Another Tallowmere window is saving changes to these books. Nothing was changed; try again in a "
            "moment.");
  other.exec("ROLLBACK");
  EXPECT_EQ(accounts(id), before);
  EXPECT_TRUE(api::dispatch(test_router(), *st_, "t.add", args).ok);
  EXPECT_EQ(accounts(id), before + 1);
}

TEST_F(ApiTest, ConfirmationResend) {
  std::string id = make_company("Ask Co");
  int64_t before = accounts(id);
  api::Answer first = api::dispatch(test_router(), *st_, "t.confirm", json{{"company", id}});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value["needs_confirm"], true);
  EXPECT_EQ(first.value["questions"].size(), 1u);
  EXPECT_EQ(accounts(id), before);
  api::Answer again =
      api::dispatch(test_router(), *st_, "t.confirm", json{{"company", id}, {"confirmed", true}});
  EXPECT_EQ(again.value, true);
  EXPECT_EQ(accounts(id), before + 1);
}

TEST_F(ApiTest, UnlockedCommandRunsWhileTheBooksLockIsHeld) {
  std::unique_lock<std::mutex> held(st_->lock);
  auto answer = std::async(std::launch::async,
                           [&] { return api::dispatch(test_router(), *st_, "t.unlocked", json::object()); });
  bool finished = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(finished) << "the unlocked command waited for the books lock";
  EXPECT_EQ(answer.get().value, true);
}

TEST_F(ApiTest, FaultLeavesBothLocksUsable) {
  lib::AppState state;
  std::shared_ptr<store::Store> shared = lib::shared_store(state);
  for (const char* cmd : {"t.top_fault", "t.fault"}) {
    SCOPED_TRACE(cmd);
    json made = api::dispatch(*shared, "companies.create", json{{"name", std::string("Fault ") + cmd}}).value;
    std::string id = made["id"];
    api::Answer a = api::dispatch(test_router(), *shared, cmd, json{{"company", id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, kFault);
    EXPECT_EQ(std::string(kFault).size(), 82u);
  }
  ASSERT_TRUE(shared->lock.try_lock());
  shared->lock.unlock();
  EXPECT_EQ(lib::shared_store(state), shared);
  EXPECT_TRUE(api::dispatch(*lib::shared_store(state), "companies.list", json::object()).ok);
}

// `depth` arrays, one inside the other, built without recursion.
json nested(int depth) {
  json v = json::array();
  for (int k = 1; k < depth; ++k) {
    json outer = json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST_F(ApiTest, ArgumentsNestedTooDeeplyAreRefusedBeforeAnyCommand) {
  std::string id = make_company("Deep Co");
  // With a key stored, the assistant copies the messages it is given.
  st_->secret_set("anthropic-api-key", "sk-ant-" + std::string(40, 'x'));
  struct Case {
    const char* cmd;
    json args;
    bool refused;
  } cases[] = {
      {"assistant.ask", json{{"company", id}, {"question", "hi"}, {"messages", nested(100000)}}, true},
      {"companies.list", json{{"x", nested(util::kMaxJsonDepth)}}, true},
      {"companies.list", json{{"x", nested(util::kMaxJsonDepth - 1)}}, false},
      {"txns.list", json{{"company", id}, {"x", json{{"y", nested(300)}}}}, true},
      {"no.such", nested(util::kMaxJsonDepth + 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    api::Answer a = run(c.cmd, c.args);
    if (c.refused) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, api::kTooDeep);
    } else {
      EXPECT_TRUE(a.ok) << a.error;
    }
  }
}

TEST(ApiDisk, FullDataDiskIsToldAsFullForEveryCommand) {
  testenv::home();
  testenv::SmallDisk disk("small-api", 8 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  auto st = store::Store::open(disk.path() / "com.tallowmere.app");
  api::Answer made = api::dispatch(*st, "companies.create", json{{"name", "Full Co"}});
  ASSERT_TRUE(made.ok) << made.error;
  std::string id = made.value["id"];
  // Once with the router's kept connection open, once from a fresh start.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    if (fresh) {
      st = store::Store::open(disk.path() / "com.tallowmere.app");
    } else {
      ASSERT_TRUE(api::dispatch(*st, "check.run", json{{"company", id}}).ok);
    }
    disk.fill();
    for (const char* cmd : {"check.run", "accounts.list", "settings.get", "txns.list"}) {
      SCOPED_TRACE(cmd);
      api::Answer a = api::dispatch(*st, cmd, json{{"company", id}});
      if (!a.ok) {
        EXPECT_EQ(a.error.find("encryption key"), std::string::npos) << a.error;
        EXPECT_EQ(a.error, store::kDiskFull);
      }
    }
    disk.empty();
  }
  EXPECT_TRUE(api::dispatch(*st, "check.run", json{{"company", id}}).ok);
}

// ---------------------------------------------------------------------------
// Company commands

TEST_F(ApiTest, CreateStoresTrimmedNameChartAndCanonicalSettings) {
  testenv::set_local_time(2025, 3, 9);
  json made = ok("companies.create", {{"name", "  Harbor Co  "}, {"books_start", "2024-1-5"}});
  EXPECT_EQ(made["name"], "Harbor Co");
  EXPECT_EQ(made["industry"], "general");
  EXPECT_EQ(made["created_at"], "2025-03-09");
  std::string id = made["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(ok("companies.list", json::object()), json::array({made}));

  db::Conn c = st_->conn(id);
  EXPECT_EQ(schema::get_setting(c, "books_start"), "2024-01-05");
  EXPECT_EQ(schema::get_setting(c, "basis"), "cash");
  EXPECT_GT(accounts(id), 20);

  json storage =
      ok("companies.create",
         {{"name", "Units"}, {"industry", "self_storage"}, {"basis", "accrual"}, {"books_start", ""}});
  db::Conn s = st_->conn(storage["id"].get<std::string>());
  EXPECT_EQ(schema::get_setting(s, "books_start"), "2025-01-01");
  EXPECT_EQ(schema::get_setting(s, "basis"), "accrual");
  EXPECT_EQ(ok("companies.create", {{"name", "Blank"}, {"industry", ""}})["industry"], "general");
}

TEST_F(ApiTest, CreateRefusalsChangeNothing) {
  make_company("Caf\xC3\xA9");  // Café
  struct Case {
    json args;
    const char* want;
  } cases[] = {
      {json::object(), "Missing 'name'"},
      {{{"name", " "}}, "Please enter a company name"},
      {{{"name", "New"}, {"industry", "farm"}}, "Unknown industry"},
      {{{"name", "New"}, {"basis", "Cash"}}, "Basis must be cash or accrual"},
      {{{"name", "New"}, {"books_start", "2024-02-30"}}, "Invalid date: 2024-02-30"},
      {{{"name", " CAF\xC3\xA9 "}}, "You already have a company called \"CAF\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(err("companies.create", c.args), c.want);
  }
  EXPECT_EQ(ok("companies.list", json::object()).size(), 1u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(st_->dir() / "companies"))
    files += e.path().extension() == ".tlw";
  EXPECT_EQ(files, 1);
  // É is not an ASCII letter: a different name.
  make_company("caf\xC3\x89");
}

TEST_F(ApiTest, Rename) {
  std::string a = make_company("Alpha");
  make_company("Beta");
  EXPECT_EQ(ok("companies.rename", {{"company", a}, {"name", " ALPHA "}}), true);
  EXPECT_EQ(st_->company(a).name, "ALPHA");
  EXPECT_EQ(err("companies.rename", {{"company", a}, {"name", "beta"}}),
            "You already have a company called \"beta\"");
  EXPECT_EQ(err("companies.rename", {{"company", "gone"}, {"name", "Gamma"}}), "Company not found");
  EXPECT_EQ(err("companies.rename", {{"name", "Gamma"}}), "Missing 'company'");
  EXPECT_EQ(err("companies.rename", {{"company", a}}), "Missing 'name'");
  EXPECT_EQ(st_->company(a).name, "ALPHA");
}

TEST_F(ApiTest, NamesThatReadAlikeAreOneName) {
  std::string a = make_company("Acme Ltd");
  for (const char* alike : {"Acme\u200B Ltd", "Acme Ltd\u200F", "\u202E" "Acme Ltd", "Acme\nLtd"}) {
    SCOPED_TRACE(alike);
    EXPECT_EQ(err("companies.create", {{"name", alike}}), "You already have a company called \"Acme Ltd\"");
  }
  std::string b = make_company("Birch\u2066 Co\u200D");
  EXPECT_EQ(st_->company(b).name, "Birch Co");
  EXPECT_EQ(err("companies.rename", {{"company", b}, {"name", "\uFEFF" "acme ltd"}}),
            "You already have a company called \"acme ltd\"");
  EXPECT_EQ(ok("companies.rename", {{"company", a}, {"name", "Acme\u00AD Group\r\n"}}), true);
  EXPECT_EQ(st_->company(a).name, "Acme Group");
  EXPECT_EQ(st_->companies().size(), 2u);
}

TEST_F(ApiTest, DeleteNeedsTheExactNameAndRemovesFilesAndSecrets) {
  std::string id = make_company("Delta Co");
  make_company("Keep Co");
  st_->secret_set("simplefin-" + id, "token");
  st_->secret_set("stripe-" + id, "sk_test");
  for (const char* typed : {"Delta Co ", "delta co", ""}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(err("companies.delete", {{"company", id}, {"confirm_name", typed}}),
              "Type the company name exactly to confirm");
  }
  EXPECT_EQ(err("companies.delete", {{"company", "nobody"}, {"confirm_name", "x"}}),
            "Company not found: nobody");
  EXPECT_EQ(err("companies.delete", {{"company", id}}), "Missing 'confirm_name'");

  EXPECT_EQ(ok("companies.delete", {{"company", id}, {"confirm_name", "Delta Co"}}), true);
  EXPECT_FALSE(fs::exists(st_->db_path(id)));
  EXPECT_EQ(st_->secret_get("simplefin-" + id), std::nullopt);
  EXPECT_EQ(st_->secret_get("stripe-" + id), std::nullopt);
  json left = ok("companies.list", json::object());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "Keep Co");
}

TEST_F(ApiTest, DeleteRemovesSecretsEvenWhenFilesStay) {
  std::string id = make_company("Stuck Co");
  st_->secret_set("stripe-" + id, "sk_test");
  // A directory in the companion's place makes the file removal fail.
  fs::path wal = st_->db_path(id).string() + "-wal";
  fs::remove(wal);
  fs::create_directories(wal / "inside");
  api::Answer a = run("companies.delete", {{"company", id}, {"confirm_name", "Stuck Co"}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(st_->secret_get("stripe-" + id), std::nullopt);
  EXPECT_EQ(ok("companies.list", json::object()).size(), 0u);
}

TEST_F(ApiTest, Industries) {
  EXPECT_EQ(ok("companies.industries", json::object()), json::parse(R"([
      {"id": "general", "name": "General small business"},
      {"id": "self_storage", "name": "Self-storage"}])"));
}

}  // namespace
