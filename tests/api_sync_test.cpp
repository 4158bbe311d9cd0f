#include "api/api_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/api.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "testenv.hpp"
#include "tls_fake.hpp"

using api::json;

namespace {

std::string b64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    acc = acc << 8 | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

const char* const kAccounts = R"({
  "errors": ["Harbor Credit Union: please sign in again"],
  "accounts": [{
    "id": "ACT-1", "name": "Business Checking", "balance": "1500.00", "balance-date": 1749902400,
    "org": {"name": "First Harbor Bank"},
    "transactions": [
      {"id": "T1", "posted": 1748779200, "amount": "-42.00", "description": "HARBOR HARDWARE #12"},
      {"id": "T2", "posted": 1748865600, "amount": "500.00", "description": "Client payment"},
      {"id": "T3", "posted": 1748952000, "amount": "-9.99", "description": "Pending thing", "pending": true}
    ]}]})";

class ApiSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2025, 6, 15, 9, 0);
    st_ = store::Store::open(testenv::fresh_dir("data"));
    id_ = ok("companies.create", {{"name", "Harbor Co"}})["id"].get<std::string>();

    fake_.server().Post("/claim/ok", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(access_url(), "text/plain");
    });
    fake_.server().Get("/bridge/accounts", [this](const httplib::Request&, httplib::Response& res) {
      // The download must not hold the books lock.
      if (st_->lock.try_lock()) {
        st_->lock.unlock();
      } else {
        downloaded_under_lock_ = true;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    fake_.start();
  }
  void TearDown() override {
    EXPECT_FALSE(downloaded_under_lock_);
    testenv::reset_clock();
  }

  std::string access_url() const {
    return "https://bank%20user:pa%3Ass@" + fake_.base().substr(8) + "/bridge/";
  }
  std::string token() const { return b64(fake_.base() + "/claim/ok"); }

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
  // start-date of the n-th download, counted back from now in days.
  int64_t days_back(size_t download) {
    std::vector<testenv::TlsFake::Seen> gets;
    for (const auto& s : fake_.seen()) {
      if (s.method == "GET") gets.push_back(s);
    }
    EXPECT_GT(gets.size(), download);
    if (gets.size() <= download) return -1;
    const std::string& path = gets[download].path;
    int64_t start = std::stoll(path.substr(path.find("start-date=") + 11));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
    EXPECT_EQ((now - start) % 86400, 0);
    return (now - start) / 86400;
  }
  int64_t count(std::string_view sql) { return st_->conn(id_).i64_or(-1, sql); }

  std::shared_ptr<store::Store> st_;
  std::string id_;
  testenv::TlsFake fake_;
  int status_ = 200;
  std::string body_ = kAccounts;
  std::atomic<bool> downloaded_under_lock_ = false;
};

TEST_F(ApiSyncTest, Refusals) {
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"sync.run", json::object(), "Missing 'company'"},
      {"sync.run", {{"company", 7}}, "Missing 'company'"},
      {"sync.connect", {{"company", "nobody"}, {"token", "x"}}, "Company not found: nobody"},
      {"sync.run", {{"company", "nobody"}}, "Company not found: nobody"},
      {"sync.run", {{"company", id_}}, "Bank sync isn't connected yet"},
      {"sync.connect", {{"company", id_}}, "Missing 'token'"},
      {"sync.connect",
       {{"company", id_}, {"token", "not a token"}},
       "That doesn't look like a SimpleFIN setup token. Copy the whole token from SimpleFIN Bridge."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(err(c.cmd, c.args), c.want);
  }
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_FALSE(st_->secret_get("simplefin-" + id_).has_value());
}

TEST_F(ApiSyncTest, ConnectStoresTheUrlThenSyncsAndRunSyncsAgain) {
  json first = ok("sync.connect", {{"company", id_}, {"token", token()}});
  EXPECT_EQ(first, (json{{"accounts", 1},
                         {"new_accounts", 1},
                         {"imported", 2},
                         {"duplicates", 0},
                         {"auto_filed", 0},
                         {"to_review", 2},
                         {"warnings", {"Harbor Credit Union: please sign in again"}},
                         {"reopened", json::array()}}));
  EXPECT_EQ(st_->secret_get("simplefin-" + id_), access_url());
  EXPECT_EQ(days_back(0), 90);
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Basic " + b64("bank user:pa:ss"));
  EXPECT_EQ(count("SELECT bank_balance FROM accounts WHERE external_id = 'simplefin:ACT-1'"), 150000);

  json second = ok("sync.run", {{"company", id_}});
  EXPECT_EQ(second["new_accounts"], 0);
  EXPECT_EQ(second["imported"], 0);
  EXPECT_EQ(second["duplicates"], 2);
  EXPECT_EQ(days_back(1), 14);
  EXPECT_EQ(count("SELECT count(*) FROM bank_txns"), 2);
  EXPECT_EQ(fake_.seen().size(), 3u);  // no second claim
}

TEST_F(ApiSyncTest, NinetyDaysUntilASyncedAccountHasSynced) {
  st_->secret_set("simplefin-" + id_, access_url());
  body_ = R"({"accounts": []})";
  ok("sync.run", {{"company", id_}});
  ok("sync.run", {{"company", id_}});  // nothing synced yet: still 90
  body_ = kAccounts;
  ok("sync.run", {{"company", id_}});
  ok("sync.run", {{"company", id_}});
  EXPECT_EQ(days_back(0), 90);
  EXPECT_EQ(days_back(1), 90);
  EXPECT_EQ(days_back(2), 90);
  EXPECT_EQ(days_back(3), 14);
}

TEST_F(ApiSyncTest, AutoConfirmFollowsTheSetting) {
  int64_t meals = 0;
  {
    db::Conn c = st_->conn(id_);
    meals = *coa::find_by_name(c, "Meals");
  }
  ok("rules.create", {{"company", id_}, {"match_text", "hardware"}, {"category_id", meals}});
  st_->secret_set("simplefin-" + id_, access_url());
  {
    db::Conn c = st_->conn(id_);
    schema::set_setting(c, "auto_confirm", "0");
  }
  json off = ok("sync.run", {{"company", id_}});
  EXPECT_EQ(off["auto_filed"], 0);
  EXPECT_EQ(off["to_review"], 2);

  body_ = R"({"accounts": [{"id": "ACT-2", "name": "Spending", "balance": "0.00", "transactions": [
      {"id": "T9", "posted": 1748779200, "amount": "-12.00", "description": "HARBOR HARDWARE #3"}]}]})";
  {
    db::Conn c = st_->conn(id_);
    schema::set_setting(c, "auto_confirm", "yes");
  }
  json on = ok("sync.run", {{"company", id_}});
  EXPECT_EQ(on["auto_filed"], 1);
  EXPECT_EQ(on["to_review"], 0);
}

TEST_F(ApiSyncTest, AFailedDownloadKeepsTheConnectionAndWritesNothing) {
  status_ = 500;
  EXPECT_EQ(err("sync.connect", {{"company", id_}, {"token", token()}}),
            "SimpleFIN returned an error (500 Internal Server Error)");
  EXPECT_EQ(st_->secret_get("simplefin-" + id_), access_url());
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE is_bank = 1"), 0);

  status_ = 403;
  EXPECT_EQ(err("sync.run", {{"company", id_}}),
            "Your bank connection was revoked or expired. Please reconnect in Bank accounts.");
  // The books lock is free again after every answer.
  std::unique_lock<std::mutex> free(st_->lock, std::try_to_lock);
  EXPECT_TRUE(free.owns_lock());
}

}  // namespace
