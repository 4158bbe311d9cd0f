#include "bank/simplefin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "books/close.hpp"
#include "books/in_tx.hpp"
#include "books/store.hpp"
#include "testenv.hpp"
#include "tls_fake.hpp"

using nlohmann::json;

namespace {

std::string b64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

const char* const kNotAToken =
    "That doesn't look like a SimpleFIN setup token. Copy the whole token from SimpleFIN Bridge.";

TEST(SimplefinToken, DecodesToTheClaimUrl) {
  const std::string url = "https://bridge.example/simplefin/claim/DEMO";  // 43 bytes: one "=" of padding
  const std::string token = b64(url);
  ASSERT_EQ(token.back(), '=');
  std::string broken = token;
  broken.insert(10, "\n  ");
  broken.insert(4, "\xC2\xA0");  // a no-break space pasted in
  struct Case {
    std::string token;
    std::string want;  // the URL, or the refusal
  } cases[] = {
      {token, url},
      {"  " + token + "\r\n", url},
      {broken, url},
      {token.substr(0, token.size() - 1), kNotAToken},  // padding missing
      {token + "=", kNotAToken},
      {token + "AAAA", kNotAToken},                 // data after the padding
      {b64("hi").substr(0, 2) + "l=", kNotAToken},  // stray bits in the last character
      {"aHR0cHM6Ly9h-mM=", kNotAToken},             // URL-safe alphabet
      {b64("https://a\xFF"), "Invalid setup token"},
      {b64("http://bridge.example/claim"), "Invalid setup token (it should decode to an https link)."},
      {b64(" https://bridge.example/claim"), "Invalid setup token (it should decode to an https link)."},
      {b64("HTTPS://bridge.example/claim"), "Invalid setup token (it should decode to an https link)."},
      {"", "Invalid setup token (it should decode to an https link)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string got;
    try {
      got = simplefin::claim_url(c.token);
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SimplefinText, PercentDecode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a%20b", "a b"},
      {"p%2Fw", "p/w"},
      {"p%2fw", "p/w"},
      {"100%25", "100%"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"50%+", "50%+"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%E2%82b",
       "a\xEF\xBF\xBD"
       "b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(simplefin::percent_decode(c.in), c.want);
  }
}

TEST(SimplefinText, StatusText) {
  EXPECT_EQ(simplefin::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(simplefin::status_text(404), "404 Not Found");
  EXPECT_EQ(simplefin::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(simplefin::status_text(599), "599 <unknown status code>");
}

TEST(SimplefinAccessUrl, SplitsCredentialsFromTheRequestUrl) {
  struct Case {
    const char* url;
    const char* base;  // nullptr: refused
    const char* user;
    const char* password;
  } cases[] = {
      {"https://a%20b:p%2Fw@bridge.example/simplefin/", "https://bridge.example/simplefin", "a%20b", "p%2Fw"},
      {"https://user@bridge.example/s", "https://bridge.example/s", "user", ""},
      {"https://:secret@bridge.example/s", "https://bridge.example/s", "", "secret"},
      {"https://u:p:q@h.example/x", "https://h.example/x", "u", "p%3Aq"},
      {"https://a@b@h.example/x", "https://h.example/x", "a%40b", ""},
      {"https://us er:p w@h.example/x", "https://h.example/x", "us%20er", "p%20w"},
      {"  HTTPS://U:P@Bridge.EXAMPLE:443/a/./b/../c//\n", "https://bridge.example/a/c", "U", "P"},
      {"https://h.example:8443", "https://h.example:8443", "", ""},
      {"https:\\\\h.example\\x\\y", "https://h.example/x/y", "", ""},
      {"https:h.example/x", "https://h.example/x", "", ""},
      {"https://h.example/a b/%7E?q=1 2#f", "https://h.example/a%20b/%7E?q=1%202#f", "", ""},
      {"https://ex%61mple.com/", "https://example.com", "", ""},
      {"https://0x7f.1/", "https://127.0.0.1", "", ""},
      {"https://[0:0::1]:99/", "https://[::1]:99", "", ""},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example", "", ""},
      {"http://u:p@bridge.example/s", nullptr, "", ""},
      {"ftp://bridge.example/", nullptr, "", ""},
      {"bridge.example/simplefin", nullptr, "", ""},
      {"not a url", nullptr, "", ""},
      {"", nullptr, "", ""},
      {"https://", nullptr, "", ""},
      {"https://u:p@/x", nullptr, "", ""},
      {"https://h.example:99999/", nullptr, "", ""},
      {"https://h.example:4a/", nullptr, "", ""},
      {"https://h<x.example/", nullptr, "", ""},
      {"https://1.2.3.256/", nullptr, "", ""},
      {"https://[1::2::3]/", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<simplefin::AccessUrl> got = simplefin::split_access_url(c.url);
    if (!c.base) {
      EXPECT_FALSE(got.has_value()) << got->base;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->base, c.base);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(SimplefinAnswer, ReadsTheAccountsAnswer) {
  simplefin::SfResponse r = simplefin::parse_response(R"({
    "errors": ["Chase: please log in again"],
    "x-extra": {"ignored": true},
    "accounts": [{
      "id": "ACT-1", "name": "Everyday", "currency": "USD", "balance": "1200.50",
      "balance-date": 1718452800, "org": {"name": null, "domain": "bank.example"},
      "transactions": [
        {"id": "T1", "posted": 1718000000, "amount": "-12.50", "description": "Coffee",
         "payee": null, "memo": "m", "pending": false},
        {"id": "T2", "posted": -5, "amount": "3.00"}
      ]},
      {"id": "ACT-2", "name": "Card", "balance": "n/a", "balance-date": null, "org": null}]
  })");
  EXPECT_EQ(r.errors, std::vector<std::string>{"Chase: please log in again"});
  ASSERT_EQ(r.accounts.size(), 2u);
  const simplefin::SfAccount& a = r.accounts[0];
  EXPECT_EQ(a.balance_date, 1718452800);
  ASSERT_TRUE(a.org.has_value());
  EXPECT_FALSE(a.org->name.has_value());
  EXPECT_EQ(a.org->domain, "bank.example");
  ASSERT_EQ(a.transactions.size(), 2u);
  EXPECT_EQ(a.transactions[0].memo, "m");
  EXPECT_EQ(a.transactions[0].pending, false);
  EXPECT_EQ(a.transactions[1].posted, -5);
  EXPECT_EQ(a.transactions[1].description, "");
  EXPECT_FALSE(a.transactions[1].pending.has_value());
  EXPECT_FALSE(r.accounts[1].org.has_value());
  EXPECT_TRUE(r.accounts[1].transactions.empty());

  simplefin::SfResponse empty = simplefin::parse_response(R"({"errors": ["e1", "e2"]})");
  EXPECT_TRUE(empty.accounts.empty());
  EXPECT_EQ(empty.errors.size(), 2u);
}

TEST(SimplefinAnswer, BidiControlsAreDroppedFromTheAnswersText) {
  simplefin::SfResponse r = simplefin::parse_response(R"({
    "errors": ["\u202Enigol"],
    "accounts": [{
      "id": "ACT-1", "name": "\u2067Everyday\u2069", "balance": "1.00", "org": {"name": "\u202DBank"},
      "transactions": [{"id": "T1", "posted": 1, "amount": "-1.00", "description": "\u202Egnp.exe Payroll",
                        "payee": "\u202Ax", "memo": "y\u202C"}]}]
  })");
  EXPECT_EQ(r.errors, std::vector<std::string>{"nigol"});
  ASSERT_EQ(r.accounts.size(), 1u);
  EXPECT_EQ(r.accounts[0].name, "Everyday");
  EXPECT_EQ(r.accounts[0].org->name, "Bank");
  ASSERT_EQ(r.accounts[0].transactions.size(), 1u);
  const simplefin::SfTxn& t = r.accounts[0].transactions[0];
  EXPECT_EQ(t.description, "gnp.exe Payroll");
  EXPECT_EQ(t.payee, "x");
  EXPECT_EQ(t.memo, "y");
}

TEST(SimplefinAnswer, RefusesAnswersOfTheWrongShape) {
  const std::string acct = R"("id": "A", "name": "N", "balance": "1.00")";
  const std::string txn = R"("id": "T", "posted": 1700000000)";
  struct Case {
    std::string body;
    std::string why;  // after "Unexpected response from SimpleFIN: "; "" = any
  } cases[] = {
      {"<html>", ""},
      {"", ""},
      {"[]", "the answer is not a JSON object"},
      {R"({"accounts": null})", R"("accounts" is not a list)"},
      {R"({"errors": [1]})", R"("errors[0]" is not a string)"},
      {R"({"accounts": [{"name": "N", "balance": "1"}]})", R"(missing "accounts[0].id")"},
      {R"({"accounts": [{"id": "A", "name": "N", "balance": 1.0}]})",
       R"("accounts[0].balance" is not a string)"},
      {"{\"accounts\": [{" + acct + ", \"balance-date\": \"2024-01-01\"}]}",
       R"("accounts[0].balance-date" is not a 64-bit integer)"},
      {"{\"accounts\": [{" + acct + ", \"org\": []}]}", R"("accounts[0].org" is not an object or null)"},
      {"{\"accounts\": [{" + acct + ", \"transactions\": [{" + txn + "}]}]}",
       R"(missing "accounts[0].transactions[0].amount")"},
      {"{\"accounts\": [{" + acct + ", \"transactions\": [{" + txn + ", \"amount\": -1.5}]}]}",
       R"("accounts[0].transactions[0].amount" is not a string)"},
      {"{\"accounts\": [{" + acct + R"(, "transactions": [{"id": "T", "posted": 1.7e9, "amount": "1"}]}]})",
       R"("accounts[0].transactions[0].posted" is not a 64-bit integer)"},
      {"{\"accounts\": [{" + acct +
           R"(, "transactions": [{"id": "T", "posted": 9223372036854775808, "amount": "1"}]}]})",
       R"("accounts[0].transactions[0].posted" is not a 64-bit integer)"},
      {"{\"accounts\": [{" + acct + ", \"transactions\": [{" + txn +
           R"(, "amount": "1", "pending": "no"}]}]})",
       R"("accounts[0].transactions[0].pending" is not a boolean or null)"},
      {"{\"accounts\": [{" + acct + ", \"transactions\": [{" + txn +
           R"(, "amount": "1", "description": null}]}]})",
       R"("accounts[0].transactions[0].description" is not a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got = testenv::error_of([&] { simplefin::parse_response(c.body); });
    const std::string prefix = "Unexpected response from SimpleFIN: ";
    ASSERT_EQ(got.substr(0, prefix.size()), prefix);
    if (!c.why.empty()) {
      EXPECT_EQ(got.substr(prefix.size()), c.why);
    }
    EXPECT_GT(got.size(), prefix.size());
  }
}

simplefin::SfTxn txn(std::string id, std::string amount, std::string description = "Shop",
                     std::optional<std::string> payee = std::nullopt,
                     std::optional<std::string> memo = std::nullopt,
                     std::optional<bool> pending = std::nullopt,
                     int64_t posted = 1740787200 /* 2025-03-01 00:00Z */) {
  return simplefin::SfTxn{
      std::move(id),   posted, std::move(amount), std::move(description), std::move(payee),
      std::move(memo), pending};
}

TEST(SimplefinRows, SkipsAndDescribes) {
  testenv::ZoneScope zone("America/New_York");
  simplefin::SfAccount a;
  a.transactions = {
      txn("p1", "-1.00", "Pending", {}, {}, true),
      txn("p0", "-2.00", "Settled", {}, {}, false),
      txn("pn", "-3.00", "No flag"),
      txn("z", "0.00"),
      txn("bad", "lots"),
      txn("far", "-4.00", "Far", {}, {}, {}, INT64_MAX),
      txn("d1", "+5.25", " \t ", "ACME"),
      txn("d2", "-6.00", "", "", "x"),
      txn("d3", "-7.00", "", "", ""),
      txn("d4", "-8.00", ""),
      txn("d5", "-9.00", "", " ", {}),
  };
  std::vector<import::Row> rows = simplefin::rows_of(a);
  struct Want {
    const char* id;
    int64_t amount;
    const char* description;
  } want[] = {
      {"sf:p0", -200, "Settled"}, {"sf:pn", -300, "No flag"}, {"sf:d1", 525, "ACME"},
      {"sf:d2", -600, "x"},       {"sf:d3", -700, ""},        {"sf:d4", -800, "(no description)"},
      {"sf:d5", -900, " "},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(rows[i].external_id, want[i].id);
    EXPECT_EQ(rows[i].amount, want[i].amount);
    EXPECT_EQ(rows[i].description, want[i].description);
    // Midnight UTC is still the evening before in New York.
    EXPECT_EQ(rows[i].date, "2025-02-28");
  }
}

TEST(SimplefinKind, FromNameAndBalance) {
  struct Case {
    const char* name;
    int64_t balance;
    const char* kind;
  } cases[] = {
      {"Platinum Card", 50000, "credit_card"},  {"VISA Signature", 0, "credit_card"},
      {"Quicksilver CREDIT", 0, "credit_card"}, {"Pink Checking", 100, "credit_card"},  // "ink" inside a word
      {"Money Market Savings", 100, "savings"}, {"High-Yield SAVINGS", -1, "savings"},
      {"Everyday", -2000, "credit_card"},       {"Everyday", 0, "checking"},
      {"\xC3\x89PARGNE", 10, "checking"},       {"SPAR\xE2\x84\xAA Business", 1, "credit_card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simplefin::kind_of(c.name, c.balance), c.kind);
  }
}

// ---------------------------------------------------------------------------
// Taking a download into real books

class SimplefinApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2025, 6, 15, 9, 0);
    st_ = store::Store::open(testenv::fresh_dir("data"));
    api::Answer made = api::dispatch(*st_, "companies.create", json{{"name", "Harbor Co"}});
    ASSERT_TRUE(made.ok) << made.error;
    id_ = made.value["id"].get<std::string>();
    conn_ = std::make_unique<db::Conn>(st_->conn(id_));
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *conn_; }

  // One checked transaction, as the sync command runs it.
  simplefin::SyncResult sync(simplefin::SfResponse r, bool auto_confirm = true) {
    return util::in_tx(c(), [&](db::Conn& tx) { return simplefin::apply(tx, std::move(r), auto_confirm); });
  }

  static simplefin::SfAccount account(std::string id, std::string name, std::string balance,
                                      std::vector<simplefin::SfTxn> txns = {}) {
    simplefin::SfAccount a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.balance = std::move(balance);
    a.transactions = std::move(txns);
    return a;
  }

  int64_t account_id(const std::string& bridge_id) {
    return c().i64_or(-1, "SELECT id FROM accounts WHERE external_id = ?1", "simplefin:" + bridge_id);
  }
  // Sum of the account's journal lines: its balance in the books.
  int64_t booked(int64_t account) {
    return c().i64_or(0, "SELECT coalesce(sum(amount), 0) FROM journal_lines WHERE account_id = ?1", account);
  }
  std::optional<std::string> opening_date(int64_t account) {
    return c().one_str(
        "SELECT e.date FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
        "WHERE e.source = 'opening' AND l.account_id = ?1",
        account);
  }
  std::string text(std::string_view sql, int64_t account) {
    return c().one_str(sql, account).value_or("NULL");
  }

  std::shared_ptr<store::Store> st_;
  std::string id_;
  std::unique_ptr<db::Conn> conn_;
};

TEST_F(SimplefinApplyTest, NewAccountsAreCreatedByKind) {
  simplefin::SfResponse r;
  r.accounts = {account("card", "Platinum Card", "500.00"), account("mm", "Money Market Savings", "10.00"),
                account("neg", "Everyday", "-20.00"), account("nan", "Everyday", "n/a")};
  r.accounts[0].org = simplefin::SfOrg{"", "card.example"};  // an empty name is still taken
  r.accounts[1].org = simplefin::SfOrg{std::nullopt, "mm.example"};
  r.accounts[2].org = simplefin::SfOrg{};
  simplefin::SyncResult res = sync(r);
  EXPECT_EQ(res.accounts, 4u);
  EXPECT_EQ(res.new_accounts, 4u);
  struct Want {
    const char* id;
    const char* type;
    const char* subtype;
    int64_t low, high;
    const char* institution;
    const char* bank_balance;
  } want[] = {
      {"card", "liability", "credit_card", 2000, 2099, "", "50000"},
      {"mm", "asset", "savings", 1000, 1099, "mm.example", "1000"},
      {"neg", "liability", "credit_card", 2000, 2099, "", "-2000"},
      {"nan", "asset", "checking", 1000, 1099, "", "NULL"},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    int64_t a = account_id(w.id);
    ASSERT_GT(a, 0);
    db::Stmt row = c().query(
        "SELECT type, subtype, CAST(code AS INTEGER), institution, is_bank, last4, name FROM accounts WHERE "
        "id = ?1",
        a);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.str(0), w.type);
    EXPECT_EQ(row.str(1), w.subtype);
    EXPECT_GE(row.i64(2), w.low);
    EXPECT_LE(row.i64(2), w.high);
    EXPECT_EQ(row.str(3), w.institution);
    EXPECT_EQ(row.i64(4), 1);
    EXPECT_EQ(row.str(5), "");
    EXPECT_EQ(text("SELECT CAST(bank_balance AS TEXT) FROM accounts WHERE id = ?1", a), w.bank_balance);
    EXPECT_NE(text("SELECT last_sync FROM accounts WHERE id = ?1", a), "NULL");
  }
  // A balance that is no amount is taken as 0: no opening entry.
  EXPECT_EQ(booked(account_id("nan")), 0);
  EXPECT_FALSE(opening_date(account_id("nan")).has_value());
  EXPECT_EQ(text("SELECT bank_balance_date FROM accounts WHERE id = ?1", account_id("mm")), "2025-06-15");
}

TEST_F(SimplefinApplyTest, OpeningBalanceMakesTheBooksMatchTheBank) {
  simplefin::SfResponse r;
  r.accounts = {account("chk", "Everyday Checking", "1000.00",
                        {txn("a", "-25.00", "Hardware", {}, {}, {}, 1746100800 /* 2025-05-01 12:00Z */),
                         txn("b", "200.00", "Deposit", {}, {}, {}, 1747310400 /* 2025-05-15 */),
                         txn("c", "-5.00", "Later", {}, {}, true)}),
                account("pend", "Reserve", "75.10", {txn("p", "-9.00", "Pending", {}, {}, true)})};
  r.accounts[0].balance_date = 1749902400;  // 2025-06-14 12:00Z
  simplefin::SyncResult res = sync(r);
  EXPECT_EQ(res.imported, 2u);
  int64_t chk = account_id("chk");
  EXPECT_EQ(booked(chk), 100000);
  EXPECT_EQ(opening_date(chk), "2025-04-30");
  EXPECT_EQ(text("SELECT bank_balance_date FROM accounts WHERE id = ?1", chk), "2025-06-14");
  // Only pending rows: the whole balance opens the day before today.
  int64_t pend = account_id("pend");
  EXPECT_EQ(booked(pend), 7510);
  EXPECT_EQ(opening_date(pend), "2025-06-14");
}

TEST_F(SimplefinApplyTest, SyncingTwiceAddsNothingTwice) {
  auto download = [] {
    simplefin::SfResponse r;
    r.accounts = {account("chk", "Everyday", "300.00",
                          {txn("a", "-25.00", "Hardware Store"), txn("b", "125.00", "Client deposit")})};
    return r;
  };
  simplefin::SyncResult first = sync(download());
  EXPECT_EQ(first.new_accounts, 1u);
  EXPECT_EQ(first.imported, 2u);
  int64_t chk = account_id("chk");
  // A matched account keeps what the user made of it.
  c().run("UPDATE accounts SET name = 'Main account', code = '1050' WHERE id = ?1", chk);
  simplefin::SfResponse again = download();
  again.accounts[0].name = "Platinum Card";
  again.accounts[0].balance = "410.00";
  again.accounts[0].transactions.push_back(txn("c", "10.00", "Refund"));
  simplefin::SyncResult second = sync(again);
  EXPECT_EQ(second.accounts, 1u);
  EXPECT_EQ(second.new_accounts, 0u);
  EXPECT_EQ(second.imported, 1u);
  EXPECT_EQ(second.duplicates, 2u);
  EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM accounts WHERE is_bank = 1"), 1);
  EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM bank_txns WHERE source = 'sync'"), 3);
  EXPECT_EQ(text("SELECT name || ' ' || code || ' ' || subtype FROM accounts WHERE id = ?1", chk),
            "Main account 1050 checking");
  EXPECT_EQ(text("SELECT CAST(bank_balance AS TEXT) FROM accounts WHERE id = ?1", chk), "41000");
  // The opening balance is set once, when the account is made.
  EXPECT_EQ(booked(chk), 30000 + 1000);
}

TEST_F(SimplefinApplyTest, WarningsAndEmptyAnswers) {
  simplefin::SfResponse r;
  r.errors = {"Bank A: reauthenticate", "Bank B: temporarily unavailable"};
  simplefin::SyncResult res = sync(r);
  EXPECT_EQ(json(res), (json{{"accounts", 0},
                             {"new_accounts", 0},
                             {"imported", 0},
                             {"duplicates", 0},
                             {"auto_filed", 0},
                             {"to_review", 0},
                             {"warnings", {"Bank A: reauthenticate", "Bank B: temporarily unavailable"}},
                             {"reopened", json::array()}}));
}

TEST_F(SimplefinApplyTest, ReopenedMonthsAreListedInAccountOrder) {
  ASSERT_EQ(close_::close(c(), "2025-03"), 0);
  ASSERT_EQ(close_::close(c(), "2025-04"), 0);
  simplefin::SfResponse r;
  r.accounts = {
      account("a", "Checking", "10.00", {txn("1", "-1.00", "Shop", {}, {}, {}, 1744459200 /* 04-12 */)}),
      account("b", "Savings", "10.00", {txn("2", "-2.00")})};
  EXPECT_EQ(sync(r).reopened, (std::vector<std::string>{"April 2025", "March 2025"}));
}

TEST_F(SimplefinApplyTest, AnyErrorLeavesNothingOfTheSync) {
  for (int code = 2000; code <= 2099; ++code) {
    c().run("INSERT OR IGNORE INTO accounts(code, name, type, subtype) VALUES (?1, ?2, 'liability', 'loan')",
            std::to_string(code), "Loan " + std::to_string(code));
  }
  int64_t accounts_before = c().i64_or(0, "SELECT count(*) FROM accounts");
  int64_t entries_before = c().i64_or(0, "SELECT count(*) FROM journal_entries");
  simplefin::SfResponse r;
  r.accounts = {account("chk", "Checking", "50.00", {txn("1", "-1.00")}), account("cc", "Visa", "-5.00")};
  EXPECT_EQ(testenv::error_of([&] { sync(r); }), "You have the maximum number of bank and card accounts");
  EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM accounts"), accounts_before);
  EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM bank_txns"), 0);
  EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM journal_entries"), entries_before);
}

// ---------------------------------------------------------------------------
// Against a fake bridge

class SimplefinNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    fake_.server().Post("/claim/good", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("  https://u:p@bridge.example/simplefin\n", "text/plain");
    });
    fake_.server().Post("/claim/used",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    fake_.server().Post("/claim/broken",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    fake_.server().Post("/claim/odd", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>welcome</html>", "text/html");
    });
    fake_.server().Post("/claim/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fake_.base() + "/claim/good", 307);
    });
    fake_.server().Get("/simplefin/accounts", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      if (!cut_) {
        res.set_content(body_, "application/json");
        return;
      }
      res.set_content_provider(body_.size() + 100, "application/json",
                               [body = body_](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                               });
    });
    fake_.start();
  }

  std::string claim(const std::string& path) { return simplefin::claim(b64(fake_.base() + path)); }
  // The fake's address with the given credentials in front of it.
  std::string access(const std::string& userinfo) {
    return "https://" + userinfo + fake_.base().substr(8) + "/simplefin/";
  }

  testenv::TlsFake fake_;
  int status_ = 200;
  std::string body_ = R"({"accounts": []})";
  std::string location_;
  bool cut_ = false;
};

TEST_F(SimplefinNetTest, ClaimPostsOnceAndAnswersTheAccessUrl) {
  EXPECT_EQ(claim("/claim/good"), "https://u:p@bridge.example/simplefin");
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "");
  auto length = seen[0].headers.find("Content-Length");
  ASSERT_NE(length, seen[0].headers.end());
  EXPECT_EQ(length->second, "0");
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

TEST_F(SimplefinNetTest, ClaimRefusals) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/claim/used",
       "This setup token was already used or has expired. Create a new one in SimpleFIN Bridge."},
      {"/claim/broken", "SimpleFIN returned an error (500 Internal Server Error)"},
      {"/claim/missing", "SimpleFIN returned an error (404 Not Found)"},
      {"/claim/odd", "SimpleFIN returned an unexpected response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(testenv::error_of([&] { claim(c.path); }), c.want);
  }
  std::string closed = testenv::error_of([] { simplefin::claim(b64("https://127.0.0.1:1/claim")); });
  EXPECT_EQ(closed.rfind("Couldn't reach SimpleFIN: ", 0), 0u) << closed;
  EXPECT_GT(closed.size(), std::string("Couldn't reach SimpleFIN: ").size());
}

TEST_F(SimplefinNetTest, FetchAuthenticatesWithTheUrlsCredentials) {
  const std::string basic_ab_pw = "Basic " + b64("a b:p/w");
  struct Case {
    std::string userinfo;
    std::optional<std::string> authorization;
  } cases[] = {
      {"a%20b:p%2Fw@", basic_ab_pw},
      {"solo@", "Basic " + b64("solo:")},
      {":secret@", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    size_t before = fake_.seen().size();
    simplefin::fetch(access(c.userinfo), -86400);
    auto seen = fake_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& req = seen.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/simplefin/accounts?start-date=-86400");
    auto auth = req.headers.find("Authorization");
    if (c.authorization) {
      ASSERT_NE(auth, req.headers.end());
      EXPECT_EQ(auth->second, *c.authorization);
    } else {
      EXPECT_EQ(auth, req.headers.end());
    }
  }
}

TEST_F(SimplefinNetTest, FetchRefusals) {
  for (const char* bad : {"http://u:p@127.0.0.1:1/simplefin", "no url at all", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testenv::error_of([&] { simplefin::fetch(bad, 0); }),
              "Saved bank connection is invalid. Please reconnect.");
  }
  EXPECT_TRUE(fake_.seen().empty());

  struct Case {
    int status;
    std::string body;
    std::string want;  // a prefix for the last case
  } cases[] = {
      {403, "", "Your bank connection was revoked or expired. Please reconnect in Bank accounts."},
      {502, "", "SimpleFIN returned an error (502 Bad Gateway)"},
      {200, "{\"accounts\": [{\"id\": 7}]}", "Unexpected response from SimpleFIN: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    body_ = c.body;
    std::string got = testenv::error_of([&] { simplefin::fetch(access("u:p@"), 0); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  std::string closed = testenv::error_of([] { simplefin::fetch("https://u:p@127.0.0.1:1/x", 0); });
  EXPECT_EQ(closed.rfind("Couldn't reach SimpleFIN: ", 0), 0u) << closed;
}

// No redirect is followed (the claim address and the access URL are the
// secrets), no answer is held past the limit, and no error quotes much of
// what came.
TEST_F(SimplefinNetTest, HostileAnswers) {
  EXPECT_EQ(testenv::error_of([&] { claim("/claim/away"); }), "SimpleFIN returned an unexpected response.");

  const std::string prefix = "Unexpected response from SimpleFIN: ";
  const std::string syntax = prefix + "parse error at line 1, column ";
  struct Case {
    const char* name;
    int status;
    std::string body, location;
    bool cut;
    std::string want;  // the whole sentence, or its start when it ends in "…"
  } cases[] = {
      {"redirect", 307, "", fake_.base() + "/simplefin/other", false,
       prefix + "the answer was a redirect (307)"},
      {"over 32 MB", 200, R"({"accounts": [], "x": ")" + std::string(33 << 20, 'a') + "\"}", "", false,
       prefix + "the answer is larger than 32 MB"},
      {"broken off", 200, R"({"accounts": [{"id": "a1")", "", true,
       prefix + "the answer broke off before its end"},
      {"nested 200,000 deep", 200,
       R"({"accounts": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}", "", false,
       prefix + "it nests deeper than 256 levels"},
      {"20 MB malformed string", 200, R"({"accounts": [], "x": ")" + std::string(20 << 20, 'a'), "", false,
       syntax + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    location_ = c.location;
    cut_ = c.cut;
    std::string got = testenv::error_of([&] { simplefin::fetch(access("u:p@"), 0); });
    if (c.want.ends_with("\u2026")) {
      EXPECT_EQ(got.substr(0, syntax.size()), syntax);
      EXPECT_LE(got.size(), prefix.size() + 200 + 3);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  for (const auto& r : fake_.seen()) EXPECT_NE(r.path, "/simplefin/other") << "the redirect was followed";
}

}  // namespace
