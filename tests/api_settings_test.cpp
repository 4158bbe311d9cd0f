/*
 * Tests the settings-side commands through api::dispatch on a fresh store with one company,
 * "Harbor Co": month close and reopen, the books check and diagnostics, settings get and set,
 * disconnecting linked services, and CSV export. The fixture pins the local date to 2026-03-10,
 * and its run helper writes the company id into every argument object, so tests pass only a
 * command's own keys. Some tests write straight to the company database to reach states the
 * commands would refuse to create, such as an entry with a single line. Two plain tests call
 * api::export_base_name and api::write_new_csv directly, without the fixture.
 */
#include "api/api_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "books/check.hpp"
#include "books/coa.hpp"
#include "bank/demo.hpp"
#include "bank/import.hpp"
#include "books/in_tx.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using api::json;

namespace {

std::string read_file(const fs::path& p) {
  // Binary mode, so the written content compares byte for byte, newlines included.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 10);
    st_ = store::Store::open(testenv::fresh_dir("settings"));
    // Created through dispatch directly, because run would insert a company key before any company
    // exists.
    api::Answer made = api::dispatch(*st_, "companies.create", json{{"name", "Harbor Co"}});
    // ASSERT in SetUp stops the test when the company can't be made, since every helper needs id_.
    ASSERT_TRUE(made.ok) << made.error;
    id_ = made.value["id"];
  }
  void TearDown() override { testenv::reset_clock(); }

  // Args are taken by value, so the company key goes into a copy and overrides any company the
  // caller passed.
  api::Answer run(std::string_view cmd, json args) {
    args["company"] = id_;
    return api::dispatch(*st_, cmd, args);
  }
  json ok(std::string_view cmd, const json& args = json::object()) {
    api::Answer a = run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  std::string err(std::string_view cmd, const json& args = json::object()) {
    api::Answer a = run(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }
  // Each call opens a new connection to the company's database.
  db::Conn conn() { return st_->conn(id_); }

  // A checking account with one deposit on 2026-02-10 filed to Sales.
  int64_t checking_with_february_sale(int64_t cents) {
    db::Conn c = conn();
    return util::in_tx(c, [&](db::Conn& tx) {
      int64_t account = demo::bank(tx, "Checking", "asset", "checking", "", "");
      import::ImportResult r = import::add_rows(tx, account,
                                                {{ "2026-02-10",
                                                   "CUSTOMER DEPOSIT",
                                                   cents,
                                                   std::nullopt }},
                                                "csv", false);
      // .at(0) throws if the import added no row. The row is then filed under Sales and confirmed.
      tx.run("UPDATE bank_txns SET category_id = ?2, status = 'confirmed' WHERE id = ?1", r.new_ids.at(0),
             coa::find_by_name(tx, "Sales").value());
      // Reposting puts the sale in the ledger, so February's net equals the cents passed in.
      ledger::repost(tx, r.new_ids.at(0));
      return account;
    });
  }
  // Closed months as stored, "YYYY-MM" text, sorted.
  std::vector<std::string> closed() {
    std::vector<std::string> out;
    db::Conn c = conn();
    db::Stmt st = c.prepare("SELECT month FROM closed_months ORDER BY month");
    while (st.step()) out.push_back(st.str(0));
    return out;
  }

  std::shared_ptr<store::Store> st_;
  std::string id_;
};

// ---------------------------------------------------------------------------
// Month close

TEST_F(Settings, CloseRefusesOnAnyProblemBeforeReadingTheMonth) {
  {
    // Broken books: an entry with one line, written around the checks.
    db::Conn c = conn();
    // Raw inserts skip the ledger's checks, leaving entry 900 with one line and so unbalanced.
    c.run(
        "INSERT INTO journal_entries(id, date, memo, source) VALUES (900, '2026-01-05', 'Lone', 'opening')");
    c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (900, 1, 500)");
  }
  const std::string want =
      "Orvo found a problem in the books, so the month wasn't closed: entry 900 (\"Lone\") has only 1 line.";
  // The same refusal comes with or without confirmation, and even without a month. The check runs
  // before the month argument is read, so "Missing 'month'" never appears.
  EXPECT_EQ(err("close.close", {{"month", "2026-02"}}), want);
  EXPECT_EQ(err("close.close", {{"month", "2026-02"}, {"confirmed", true}}), want);
  EXPECT_EQ(err("close.close", json::object()), want);
  EXPECT_TRUE(closed().empty());
  // The check's own writes went with the refusal.
  db::Conn c = conn();
  // No known_problems setting remains, because the refused close rolled back what the check wrote.
  EXPECT_EQ(schema::get_setting(c, "known_problems"), std::nullopt);

  // check.run reports the same problem (and stores it as known).
  json report = ok("check.run");
  EXPECT_EQ(report["ok"], false);
  // The problem text is the tail of the close refusal.
  EXPECT_EQ(report["problems"], json::array({"entry 900 (\"Lone\") has only 1 line"}));
  // Known problems still block the close.
  EXPECT_EQ(err("close.close", {{"month", "2026-02"}}), want);
}

TEST_F(Settings, CloseAsksAboutBankWarningsUntilConfirmed) {
  int64_t account = checking_with_february_sale(12'345);
  {
    db::Conn c = conn();
    // The bank reports 20,000 on 2026-02-28 against the books' 12,345, a gap of 7,655 cents.
    c.run("UPDATE accounts SET bank_balance = 20000, bank_balance_date = '2026-02-28' WHERE id = ?1",
          account);
  }
  json want_warnings = json::array({{{"account_id", account},
                                     {"message",
                                      "Checking: the bank says $200.00 on 2026-02-28, the books say $123.45 "
                                      "($76.55 apart). A missing or extra transaction usually explains it; "
                                      "pending items can too."}}});
  json asked = json{{"needs_confirm", true}, {"warnings", want_warnings}};
  // Only JSON true confirms. null, the string "true", 1 and false each get the question again, and
  // nothing is closed.
  for (const json& confirmed : {json(nullptr), json("true"), json(1), json(false)}) {
    SCOPED_TRACE(confirmed.dump());
    json args = {{"month", "2026-02"}};
    if (!confirmed.is_null()) args["confirmed"] = confirmed;
    EXPECT_EQ(ok("close.close", args), asked);
    EXPECT_TRUE(closed().empty());
  }

  // Lenient month text names the canonical month row.
  json done = ok("close.close", {{"month", "2026-2"}, {"confirmed", true}});
  EXPECT_EQ(done["net"], 12'345);
  // The status inside the close answer equals a separate close.status call.
  EXPECT_EQ(done["status"], ok("close.status"));
  EXPECT_EQ(done["status"]["months"][0]["state"], "closed");
  EXPECT_EQ(closed(), std::vector<std::string>{"2026-02"});
  db::Conn c = conn();
  // The stored fingerprint equals check::month_fingerprint for that month at close time.
  EXPECT_EQ(c.one_str("SELECT fingerprint FROM closed_months WHERE month = '2026-02'"),
            check::month_fingerprint(c, "2026-02"));
}

// Report sums stored with the books that don't match them are no reason to
// refuse a close: they are set aside, and stay set aside after it.
TEST_F(Settings, CloseSetsAsideDriftedStoredSums) {
  checking_with_february_sale(5'000);
  // Two dashboards, then close_books, store the kept book with stale 0, as in the reports tests.
  ok("dashboard");
  ok("dashboard");
  api::close_books(*st_);
  {
    db::Conn c = conn();
    ASSERT_EQ(c.one_i64("SELECT stale FROM kept_book"), 0);
    // Overwrites the stored sums with bytes that can't match the books, while marking them as
    // current.
    c.exec("UPDATE kept_book_sums SET book = x'0102'; UPDATE kept_book SET stale = 0");
  }
  // No bank balance is set, so no warning asks for confirmation and the close goes through.
  EXPECT_EQ(ok("close.close", {{"month", "2026-02"}})["net"], 5'000);
  EXPECT_EQ(closed(), std::vector<std::string>{"2026-02"});
  // The drifted sums were set aside, so the flag is now 1.
  EXPECT_EQ(conn().one_i64("SELECT stale FROM kept_book"), 1);
  // Drifted stored sums are not reported as problems.
  EXPECT_EQ(ok("check.run")["problems"], json::array());
}

TEST_F(Settings, CloseReopenAndCloseAgain) {
  checking_with_february_sale(5'000);
  EXPECT_EQ(err("close.close", json::object()), "Missing 'month'");
  // The pinned date falls in March, so March can't be closed yet.
  EXPECT_EQ(err("close.close", {{"month", "2026-03"}}),
            "March 2026 isn't over yet. You can close it from the 1st.");
  // Month words, year 0000 and a negative year are all refused with the same message.
  for (const char* month : {"March", "0000-01", "-2024-01"})
    EXPECT_EQ(err("close.close", {{"month", month}}), "Month should look like 2026-09") << month;
  EXPECT_EQ(err("close.reopen", {{"month", "garbage"}}), "Month should look like 2026-09");
  EXPECT_TRUE(closed().empty());

  json first = ok("close.close", {{"month", "2026-02"}});
  EXPECT_EQ(first["net"], 5'000);
  EXPECT_EQ(first["status"]["streak"], 1);
  // After February closes, nothing else is waiting to close.
  EXPECT_EQ(first["status"]["next_to_close"], nullptr);

  // Closing a closed month answers normally.
  EXPECT_EQ(ok("close.close", {{"month", "2026-02"}})["net"], 5'000);
  {
    db::Conn c = conn();
    EXPECT_EQ(c.one_str("SELECT fingerprint FROM closed_months"), check::month_fingerprint(c, "2026-02"));
  }

  EXPECT_EQ(err("close.reopen", json::object()), "Missing 'month'");
  json reopened = ok("close.reopen", {{"month", "2026-02"}});
  // The reopened month reads "ready" with its one transaction and nothing in review, and it
  // becomes next_to_close again.
  EXPECT_EQ(
      reopened["months"][0],
      (json{
          {"label", "February 2026"}, {"month", "2026-02"}, {"review", 0}, {"state", "ready"}, {"txns", 1}}));
  EXPECT_EQ(reopened["next_to_close"], "2026-02");
  EXPECT_TRUE(closed().empty());
}

TEST_F(Settings, CheckRunAndDiagnosticsShapes) {
  json report = ok("check.run");
  std::vector<std::string> keys;
  // Collects the report's keys in the order the JSON object iterates them.
  for (auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checked_at", "compared", "entries", "ok", "problems", "warnings"}));
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["problems"], json::array());
  EXPECT_EQ(report["warnings"], json::array());
  EXPECT_EQ(report["entries"], 0);
  EXPECT_EQ(report["compared"], 0);
  // The pinned clock reads noon.
  EXPECT_EQ(report["checked_at"], "2026-03-10 12:00:00");

  EXPECT_EQ(ok("diagnostics"), (json{{"unbalanced_entries", 0}}));
  db::Conn c = conn();
  c.run("INSERT INTO journal_entries(id, date, memo, source) VALUES (901, '2026-01-05', 'Off', 'opening')");
  // Lines of 500 and -400 leave entry 901 out of balance by 100, so diagnostics counts one.
  c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (901, 1, 500), (901, 2, -400)");
  EXPECT_EQ(ok("diagnostics"), (json{{"unbalanced_entries", 1}}));
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(Settings, GetDefaultsAndStoredOddities) {
  // Defaults for a new company. data_dir is the store's own directory.
  json want = {{"basis", "cash"},
               {"books_start", "2026-01-01"},
               {"auto_confirm", true},
               {"fiscal_year_start_month", 1},
               {"business_name", ""},
               {"business_address", ""},
               {"business_email", ""},
               {"business_phone", ""},
               {"invoice_terms_days", 30},
               {"invoice_note", ""},
               {"invoice_next_number", 1001},  // the invoice series starts at 1001
               {"bank_sync", false},
               {"stripe", false},
               {"stripe_account", ""},
               {"stripe_test_mode", false},
               {"data_dir", st_->dir().string()}};
  EXPECT_EQ(ok("settings.get"), want);

  // Stored text is parsed on read. fiscal_year_start_month "13" comes back unchecked, while "abc"
  // and " 4" fall back to 1 and "+4" reads as 4. invoice_terms_days "-5" reads as -5, and an
  // overflowing number falls back to 30. auto_confirm is false only for "0", and stripe_test_mode
  // is true only for "1".
  struct Case {
    const char* key;
    const char* stored;
    json answered;
  } cases[] = {
      {"fiscal_year_start_month", "13", 13}, {"fiscal_year_start_month", "abc", 1},
      {"fiscal_year_start_month", "+4", 4},  {"fiscal_year_start_month", " 4", 1},
      {"invoice_terms_days", "-5", -5},      {"invoice_terms_days", "99999999999999999999", 30},
      {"auto_confirm", "0", false},          {"auto_confirm", "no", true},
      {"stripe_test_mode", "1", true},       {"stripe_test_mode", "true", false},
      {"basis", "accrual", "accrual"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.stored);
    {
      db::Conn c = conn();
      // set_setting writes the text as given, skipping settings.set's validation.
      schema::set_setting(c, tc.key, tc.stored);
    }
    EXPECT_EQ(ok("settings.get")[tc.key], tc.answered);
  }

  // Both flags turn true once a secret is stored under the company's "simplefin-" or "stripe-"
  // key.
  st_->secret_set("simplefin-" + id_, "https://user:pw@bridge.example/simplefin");
  st_->secret_set("stripe-" + id_, "sk_test_x");
  json got = ok("settings.get");
  EXPECT_EQ(got["bank_sync"], true);
  EXPECT_EQ(got["stripe"], true);
}

TEST_F(Settings, SetStoresGoodValues) {
  std::string name1000(1000, 'n');
  // settings.set answers true. The date "2025-7-1" is normalized. The name is trimmed of outer
  // spaces and the tab but keeps its inner no-break space. 1,000 characters, 0 days, 99,999,999
  // and month 12 are all accepted.
  EXPECT_EQ(ok("settings.set", {{"basis", "accrual"},
                                {"books_start", "2025-7-1"},
                                {"auto_confirm", false},
                                {"business_name", "  Harbor\u00a0Co \t"},
                                {"business_address", name1000},
                                {"business_email", ""},
                                {"invoice_terms_days", 0},
                                {"invoice_next_number", 99'999'999},
                                {"fiscal_year_start_month", 12}}),
            true);
  json got = ok("settings.get");
  EXPECT_EQ(got["basis"], "accrual");
  EXPECT_EQ(got["books_start"], "2025-07-01");
  EXPECT_EQ(got["auto_confirm"], false);
  EXPECT_EQ(got["business_name"], "Harbor\u00a0Co");
  EXPECT_EQ(got["business_address"], name1000);
  EXPECT_EQ(got["business_email"], "");
  EXPECT_EQ(got["invoice_terms_days"], 0);
  EXPECT_EQ(got["invoice_next_number"], 99'999'999);
  EXPECT_EQ(got["fiscal_year_start_month"], 12);

  // Wrong JSON types and empty optional texts leave the settings alone.
  EXPECT_EQ(ok("settings.set", {{"basis", ""},
                                {"books_start", ""},
                                {"auto_confirm", "1"},
                                {"business_name", 5},
                                {"invoice_terms_days", "30"},
                                {"invoice_next_number", 5.0},
                                {"fiscal_year_start_month", nullptr}}),
            true);
  EXPECT_EQ(ok("settings.get"), got);
}

TEST_F(Settings, SetRefusalsStoreNothingOfTheCall) {
  {
    db::Conn c = conn();
    // One saved invoice takes a number, so the next number must be at least max(number) + 1.
    invoices::save(c, std::nullopt,
                   invoices::InvoiceIn{"Bayview Movers",
                                       "",
                                       "",
                                       "2026-03-01",
                                       "2026-03-31",
                                       "",
                                       {{"Truck", 1, 10'000, coa::find_by_name(c, "Sales").value()}}});
  }
  db::Conn c = conn();
  int64_t lowest = c.i64_or(0, "SELECT max(number) + 1 FROM invoices");
  std::string at_least = "The next invoice number must be at least " + std::to_string(lowest);
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"basis", "Cash"}}, "Basis must be cash or accrual"},
      {{{"books_start", "2026-02-30"}}, "Invalid date: 2026-02-30"},
      {{{"books_start", "2026-02-03x"}}, "Invalid date: 2026-02-03x"},
      {{{"business_phone", std::string(1001, '5')}}, "That's too long"},
      // Counted before trimming, in characters rather than bytes.
      {{{"invoice_note", std::string(999, 'x') + "  "}}, "That's too long"},
      {{{"invoice_terms_days", 366}}, "Payment terms must be 0–365 days"},
      {{{"invoice_terms_days", -1}}, "Payment terms must be 0–365 days"},
      {{{"invoice_next_number", lowest - 1}}, at_least},
      {{{"invoice_next_number", 100'000'000}}, at_least},
      {{{"fiscal_year_start_month", 0}}, "Month must be 1–12"},
      {{{"fiscal_year_start_month", 13}}, "Month must be 1–12"},
      // Earlier keys of a refused call are dropped with it.
      {{{"basis", "accrual"}, {"business_name", "Kept?"}, {"fiscal_year_start_month", 13}},
       "Month must be 1–12"},
  };
  json before = ok("settings.get");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.dump().substr(0, 80));
    EXPECT_EQ(err("settings.set", tc.args), tc.error);
    EXPECT_EQ(ok("settings.get"), before);
  }
  // 1,000 characters of two bytes each are within the limit.
  std::string note;
  // 1,000 two-byte characters: 2,000 bytes but within the limit, because the limit counts
  // characters.
  for (int k = 0; k < 1000; ++k) note += "\u00e9";
  // The lowest free invoice number itself is accepted.
  EXPECT_EQ(ok("settings.set", {{"invoice_note", note}, {"invoice_next_number", lowest}}), true);
  EXPECT_EQ(ok("settings.get")["invoice_note"], note);
  EXPECT_EQ(ok("settings.get")["invoice_next_number"], lowest);
}

TEST_F(Settings, Disconnect) {
  st_->secret_set("stripe-" + id_, "sk_test_x");
  st_->secret_set("simplefin-" + id_, "https://user:pw@bridge.example/simplefin");
  {
    db::Conn c = conn();
    schema::set_setting(c, "stripe_account", "Harbor Co");
    schema::set_setting(c, "stripe_test_mode", "1");
    util::in_tx(c, [](db::Conn& tx) {
      int64_t synced = demo::bank(tx, "Synced", "asset", "checking", "", "");
      int64_t other = demo::bank(tx, "Other", "asset", "checking", "", "");
      // Only the exact "simplefin:" prefix marks a synced account. "manual:simplefin:x" must
      // survive the disconnect.
      tx.run("UPDATE accounts SET external_id = 'simplefin:ACT-1' WHERE id = ?1", synced);
      tx.run("UPDATE accounts SET external_id = 'manual:simplefin:x' WHERE id = ?1", other);
    });
  }
  // Disconnecting clears the stripe flag and the stored account name, but leaves the test-mode
  // setting and bank sync as they were.
  EXPECT_EQ(ok("stripe.disconnect"), true);
  json got = ok("settings.get");
  EXPECT_EQ(got["stripe"], false);
  EXPECT_EQ(got["stripe_account"], "");
  EXPECT_EQ(got["stripe_test_mode"], true);
  EXPECT_EQ(got["bank_sync"], true);

  // Disconnecting sync turns bank_sync off and clears external_id on the synced account only.
  EXPECT_EQ(ok("sync.disconnect"), true);
  EXPECT_EQ(ok("settings.get")["bank_sync"], false);
  db::Conn c = conn();
  EXPECT_EQ(c.one_str("SELECT group_concat(name || '=' || coalesce(external_id, 'null'), ',') FROM accounts "
                      "WHERE is_bank = 1"),
            "Synced=null,Other=manual:simplefin:x");
}

// ---------------------------------------------------------------------------
// export.csv

TEST(ExportBaseName, KeepsLettersDigitsSpacesDashesUnderscores) {
  // Anything other than a letter, digit, space, dash or underscore becomes one "-", in any script
  // and with combining marks kept as letters. Slashes and dots are replaced, so a path can't climb
  // out or hide a file. Each invalid or overlong UTF-8 byte becomes its own "-". Names are cut to
  // 100 characters: 60 a's and 50 é's keep 40 of the é's.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"P&L: 2025/26", "P-L- 2025-26"},
      {"Balance sheet_2026-03", "Balance sheet_2026-03"},
      {"Caf\u00e9 \u6771\u4eac \u0663", "Caf\u00e9 \u6771\u4eac \u0663"},
      // Vowel signs are part of the word, not punctuation.
      {"\u0939\u093f\u0902\u0926\u0940", "\u0939\u093f\u0902\u0926\u0940"},
      {"../../etc/passwd", "------etc-passwd"},
      {" .hidden ", " -hidden "},
      {"tab\there\n", "tab-here-"},
      {"bad \xff\xfe byte", "bad -- byte"},
      {"overlong \xc1\xa1 \xc0\xae", "overlong -- --"},
      {"", ""},
      {std::string(150, 'a'), std::string(100, 'a')},
      // 100 characters, not bytes.
      {std::string(60, 'a') +
           [] {
             std::string s;
             for (int k = 0; k < 50; ++k) s += "\u00e9";
             return s;
           }(),
       std::string(60, 'a') +
           [] {
             std::string s;
             for (int k = 0; k < 40; ++k) s += "\u00e9";
             return s;
           }()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(api::export_base_name(tc.in), tc.want);
  }
}

TEST_F(Settings, ExportCsvNamesFilesInDownloadsWithoutReplacing) {
  fs::path downloads = testenv::home() / "Downloads";
  // Removing Downloads first checks that the command creates the folder.
  fs::remove_all(downloads);  // created on demand
  std::vector<std::string> paths;
  for (int k = 0; k < 3; ++k)
    paths.push_back(
        ok("export.csv", {{"filename", "P&L: 2025/26"}, {"content", "a,b\n" + std::to_string(k)}})["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{(downloads / "P-L- 2025-26.csv").string(),
                                             (downloads / "P-L- 2025-26 (2).csv").string(),
                                             (downloads / "P-L- 2025-26 (3).csv").string()}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read_file(paths[k]), "a,b\n" + std::to_string(k));

  // An empty name never makes a hidden ".csv".
  EXPECT_EQ(ok("export.csv", {{"filename", ""}, {"content", ""}})["path"],
            (downloads / "export.csv").string());
  EXPECT_FALSE(fs::exists(downloads / ".csv"));

  EXPECT_EQ(err("export.csv", {{"content", "x"}}), "Missing 'filename'");
  // Non-text content counts as missing.
  EXPECT_EQ(err("export.csv", {{"filename", "x"}, {"content", 5}}), "Missing 'content'");
  // One byte over 50,000,000 is refused before anything is written; exactly 50,000,000 is
  // accepted.
  EXPECT_EQ(err("export.csv", {{"filename", "huge"}, {"content", std::string(50'000'001, 'x')}}),
            "That export is too large");
  EXPECT_FALSE(fs::exists(downloads / "huge.csv"));
  EXPECT_EQ(ok("export.csv", {{"filename", "limit"}, {"content", std::string(50'000'000, 'x')}})["path"],
            (downloads / "limit.csv").string());
  // Removes the 50 MB file so it doesn't stay in the test home.
  fs::remove(downloads / "limit.csv");
}

TEST(WriteNewCsv, SkipsEveryExistingEntryAndReportsFolderFailures) {
  testenv::home();
  fs::path dir = testenv::fresh_dir("csv");
  { std::ofstream(dir / "r.csv") << "keep me"; }
  // A file, a directory and a dangling link each occupy a candidate name, so the writer must skip
  // to "r (4).csv".
  fs::create_directory(dir / "r (2).csv");
  // A dangling link is an entry too: never written through.
  fs::create_symlink(dir / "elsewhere.csv", dir / "r (3).csv");
  EXPECT_EQ(api::write_new_csv(dir.string(), "r", "new"), (dir / "r (4).csv").string());
  EXPECT_EQ(read_file(dir / "r.csv"), "keep me");
  // The link was not followed, so its target was never created.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.csv"));
  EXPECT_EQ(read_file(dir / "r (4).csv"), "new");

  { std::ofstream(dir / "plain") << "a file"; }
  std::string error;
  try {
    // The folder path runs through a regular file, so creating it fails and the error text is
    // reported.
    api::write_new_csv((dir / "plain" / "Downloads").string(), "r", "x");
  } catch (const util::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Not a directory");
}

}  // namespace
