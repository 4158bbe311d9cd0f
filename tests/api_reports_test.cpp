/*
 * Tests the report commands of the API dispatcher against a throwaway store. Each test builds
 * companies through "companies.create" plus direct inserts into the company database, calls
 * api::dispatch, and compares the JSON answer with what the reports functions compute directly on
 * the same connection. The fixture pins the local date to 2026-03-20, so the current month is
 * March 2026, and it resets the clock afterwards. One test also follows the kept_book table's
 * stale flag through api::close_books and through reopening the store from its directory, which is
 * how the test stands in for a second process.
 */
#include "api/api_reports.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "bank/demo.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "reports/reports.hpp"
#include "reports/reports_dashboard.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace {

using api::json;

class ApiReports : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // Pinning the date keeps month labels such as "March 2026" and the snapshot's "March" the same
    // on every run.
    testenv::set_local_time(2026, 3, 20);
    // Each test opens a store in its own fresh directory, so companies from other tests never
    // appear in "all" answers.
    st_ = store::Store::open(testenv::fresh_dir("api-reports"));
  }
  // Resets the pinned clock so the fixed date does not carry into later tests.
  void TearDown() override { testenv::reset_clock(); }

  // Sends the arguments exactly as given. Unlike the settings fixture, no company key is added, so
  // tests can omit it or pass "all".
  api::Answer run(std::string_view cmd, const json& args) { return api::dispatch(*st_, cmd, args); }
  json ok(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    // EXPECT rather than ASSERT lets the test go on and report later mismatches; the value is
    // returned even when the answer failed.
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  std::string err(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    // Dumps the unexpected value so a command that wrongly succeeds shows what it answered.
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }

  // A company with a checking account and, in March 2026, the given bank
  // rows (description, cents, category code; no code leaves it for review).
  std::string company(const std::string& name, const std::string& basis,
                      const std::vector<std::tuple<std::string, int64_t, std::string>>& rows) {
    // The new company's id comes from the command's answer. The basis is stored as the company's
    // setting, and report commands fall back to it.
    std::string id = ok("companies.create", {{"name", name}, {"basis", basis}})["id"];
    db::Conn c = st_->conn(id);
    // All setup runs in one transaction. The lambda's 0 is only its result value and is ignored
    // here.
    util::in_tx(c, [&](db::Conn& tx) {
      int64_t checking = demo::bank(tx, "Checking", "asset", "checking", "", "");
      // Every company starts with 100,000 cents in checking dated 2026-01-01. This is the 100,000
      // per company in the cash totals below.
      ledger::set_opening_balance(tx, checking, 100'000, "2026-01-01");
      // Rows are dated 2026-03-11, 2026-03-12 and so on (10 + day), and their external ids are r1,
      // r2 and so on, so each row is distinct.
      int day = 1;
      for (const auto& [description, cents, code] : rows) {
        std::optional<int64_t> category;
        // The category is looked up by account code. A blank code leaves it empty, so the row is
        // inserted with status "review" and a NULL category_id.
        if (!code.empty()) category = tx.one_i64("SELECT id FROM accounts WHERE code = ?1", code);
        tx.run(
            "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
            "category_id) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7)",
            checking, "2026-03-" + std::to_string(10 + day), description, cents, "r" + std::to_string(day),
            category ? "confirmed" : "review", category);
        // Reposting must come right after the insert, because it takes the row id from
        // last_insert_rowid.
        ledger::repost(tx, tx.last_insert_rowid());
        ++day;
      }
      return 0;
    });
    return id;
  }

  // Shared so the closing test can replace it with a store reopened on the same directory.
  std::shared_ptr<store::Store> st_;
};

// With no company yet, "all" is refused, while snapshot still answers zeros and an empty list,
// with the month name taken from the pinned date.
TEST_F(ApiReports, NoCompanyYet) {
  EXPECT_EQ(err("dashboard", {{"company", "all"}}), "Add a company first");
  EXPECT_EQ(err("dashboard", json::object()), "Missing 'company'");
  EXPECT_EQ(err("dashboard", {{"company", "nope"}}), "Company not found: nope");
  EXPECT_EQ(
      ok("snapshot", json::object()),
      (json{{"month", "March"}, {"profit", 0}, {"cash", 0}, {"review", 0}, {"companies", json::array()}}));
}

TEST_F(ApiReports, DashboardOfOneCompany) {
  // One categorized sale of 50,000 and one uncategorized -1,000 row left for review.
  std::string harbor = company("Harbor Co", "cash", {{"Sale", 50'000, "4000"}, {"Unknown", -1'000, ""}});
  db::Conn c = st_->conn(harbor);
  // The command's answer must equal reports::dashboard with no month, converted to JSON.
  EXPECT_EQ(ok("dashboard", {{"company", harbor}}), json(reports::dashboard(c, std::nullopt)));
  // An empty or non-text month is no month; a text month names its month.
  EXPECT_EQ(ok("dashboard", {{"company", harbor}, {"month", ""}})["month_label"], "March 2026");
  // A number is not a month, so the answer falls back to the pinned March.
  EXPECT_EQ(ok("dashboard", {{"company", harbor}, {"month", 7}})["month_label"], "March 2026");
  // Any valid date inside a month selects that whole month.
  EXPECT_EQ(ok("dashboard", {{"company", harbor}, {"month", "2026-02-10"}})["month_label"], "February 2026");
  EXPECT_EQ(err("dashboard", {{"company", harbor}, {"month", "2026-13-01"}}), "Invalid date: 2026-13-01");
  // Month text is validated for "all" too, and a month name alone is not a date.
  EXPECT_EQ(err("dashboard", {{"company", "all"}, {"month", "March"}}), "Invalid date: March");
}

// Closing the companies stores each kept book; the next process's first
// dashboard takes it and answers the same; a command still holding the
// books lock keeps the companies open.
TEST_F(ApiReports, ClosingStoresTheKeptBook) {
  std::string harbor = company("Harbor Co", "cash", {{"Sale", 50'000, "4000"}, {"Unknown", -1'000, ""}});
  // Reads the kept book's stale flag, or -1 when kept_book has no row.
  auto stale = [&] { return st_->conn(harbor).i64_or(-1, "SELECT stale FROM kept_book"); };
  // Baseline answer, compared again after each reopen.
  json first = ok("dashboard", {{"company", harbor}});
  // Adding a note to bank row 1 is a change, and the stale flag stays at 1 even after the next
  // dashboard.
  ok("txns.note", {{"company", harbor}, {"id", 1}, {"note", "seen"}});
  ok("dashboard", {{"company", harbor}});
  EXPECT_EQ(stale(), 1);
  {
    // Holding the store's lock as a running command would. close_books then leaves the companies
    // open and the flag stays 1.
    std::lock_guard<std::mutex> busy(st_->lock);
    api::close_books(*st_);
  }
  EXPECT_EQ(stale(), 1);
  // Without the lock, the book is stored and the flag drops to 0.
  api::close_books(*st_);
  EXPECT_EQ(stale(), 0);

  // Reopening the directory stands in for the next process. Its first dashboard must answer
  // exactly as before, because a note does not change the dashboard.
  st_ = store::Store::open(st_->dir());
  EXPECT_EQ(ok("dashboard", {{"company", harbor}}), first);
  // Confirming row 2 through a separate connection changes the dashboard, which must now match a
  // direct computation rather than the stored book.
  st_->conn(harbor).run("UPDATE bank_txns SET status = 'confirmed' WHERE id = 2");
  json changed = ok("dashboard", {{"company", harbor}});
  EXPECT_NE(changed, first);
  db::Conn c = st_->conn(harbor);
  EXPECT_EQ(changed, json(reports::dashboard(c, std::nullopt)));
  // Read directly the first time after another connection's change, and
  // read whole meanwhile in the background: that book is stored. So is one
  // kept when asked again.
  api::close_books(*st_);
  EXPECT_EQ(stale(), 0);
  // Changing row 2 back through another connection sets the flag to 1 right away, before any
  // dashboard is asked.
  st_->conn(harbor).run("UPDATE bank_txns SET status = 'review' WHERE id = 2");
  EXPECT_EQ(stale(), 1);
  // The first dashboard after the change is read directly; the second is answered from the kept
  // book. close_books stores it either way.
  ok("dashboard", {{"company", harbor}});
  ok("dashboard", {{"company", harbor}});
  api::close_books(*st_);
  EXPECT_EQ(stale(), 0);
  // The rows are back in their original state, so the reopened store must answer like the first
  // dashboard again.
  st_ = store::Store::open(st_->dir());
  EXPECT_EQ(ok("dashboard", {{"company", harbor}}), first);
}

TEST_F(ApiReports, DashboardOfAllCompanies) {
  // Harbor: sale 50,000, rent 30,000 (6350), and 1,000 left uncategorized.
  std::string harbor = company(
      "Harbor Co", "cash", {{"Sale", 50'000, "4000"}, {"Landlord", -30'000, "6350"}, {"Odd", -1'000, ""}});
  // Pier, on accrual: rent 7,000 and a laptop 2,000 (6250).
  std::string pier =
      company("Pier Ltd", "accrual", {{"Landlord", -7'000, "6350"}, {"Laptop", -2'000, "6250"}});
  json all = ok("dashboard", {{"company", "all"}});
  // Harbor ends at 119,000 and Pier at 91,000, for a combined 210,000.
  EXPECT_EQ(all["cash"], 100'000 + 50'000 - 30'000 - 1'000 + 100'000 - 7'000 - 2'000);
  // Net across both companies: 50,000 in less 40,000 out, giving 10,000.
  EXPECT_EQ(all["net"], 50'000 - 30'000 - 1'000 - 7'000 - 2'000);
  EXPECT_EQ(all["review_count"], 1);
  EXPECT_EQ(all["month_label"], "March 2026");
  // Expenses are merged by name across companies: rent is 30,000 + 7,000 = 37,000. Merged rows
  // carry a null account_id and an empty code, and the review row counts as uncategorized expense.
  EXPECT_EQ(all["top_expenses"], json::parse(R"([
    {"account_id": null, "amount": 37000, "code": "", "name": "Rent & lease"},
    {"account_id": null, "amount": 2000, "code": "", "name": "Office, software & supplies"},
    {"account_id": null, "amount": 1000, "code": "", "name": "Uncategorized expense"}])"));
  ASSERT_EQ(all["accounts"].size(), 2u);
  EXPECT_EQ(all["accounts"][0]["company"], "Harbor Co");
  EXPECT_EQ(all["accounts"][1]["company"], "Pier Ltd");
  // Entry 5 of the series holds March, with all 40,000 of expenses (30,000 + 1,000 + 7,000 +
  // 2,000).
  EXPECT_EQ(all["series"][5]["expenses"], 40'000);

  // A company whose books are gone answers its own error.
  st_->delete_company_file(pier);
  EXPECT_EQ(err("dashboard", {{"company", "all"}}), "Company not found: " + pier);
  EXPECT_EQ(err("snapshot", json::object()), "Company not found: " + pier);
  EXPECT_TRUE(run("dashboard", {{"company", harbor}}).ok);
}

TEST_F(ApiReports, SnapshotTotalsEveryCompany) {
  // Harbor profit 50,000 - 1,000 = 49,000 and cash 149,000. Pier profit -7,500 and cash 100,000 -
  // 7,500 = 92,500. Each company has one row in review.
  std::string harbor = company("Harbor Co", "cash", {{"Sale", 50'000, "4000"}, {"Odd", -1'000, ""}});
  std::string pier = company("Pier Ltd", "accrual", {{"Landlord", -7'000, "6350"}, {"Odd", -500, ""}});
  json want = {
      {"month", "March"},
      {"profit", 49'000 - 7'500},
      {"cash", 149'000 + 92'500},
      {"review", 2},
      {"companies",
       {{{"id", harbor}, {"name", "Harbor Co"}, {"profit", 49'000}, {"cash", 149'000}, {"review", 1}},
        {{"id", pier}, {"name", "Pier Ltd"}, {"profit", -7'500}, {"cash", 92'500}, {"review", 1}}}}};
  EXPECT_EQ(ok("snapshot", json::object()), want);
}

// Each report command answers its report for the arguments, read in order,
// with the basis from the argument or the company's setting.
TEST_F(ApiReports, ReportCommands) {
  std::string id = company("Harbor Co", "cash", {{"Sale", 50'000, "4000"}, {"Landlord", -30'000, "6350"}});
  db::Conn c = st_->conn(id);
  // .value() throws if no account is named Checking, which ends the test.
  int64_t checking = c.one_i64("SELECT id FROM accounts WHERE name = 'Checking'").value();
  struct Case {
    const char* cmd;
    json args;
    json want;
  };
  // Each expected value is computed on the same connection before dispatch. Cases without a basis,
  // or with an empty basis, expect "cash", the company's setting.
  const Case cases[] = {
      {"reports.pnl",
       {{"from", "2026-03-01"}, {"to", "2026-03-31"}},
       reports::pnl(c, "2026-03-01", "2026-03-31", "cash")},
      {"reports.pnl",
       {{"from", "2026-03-01"}, {"to", "2026-03-31"}, {"basis", "accrual"}},
       reports::pnl(c, "2026-03-01", "2026-03-31", "accrual")},
      {"reports.pnl",
       {{"from", "2026-03-01"}, {"to", "2026-03-31"}, {"basis", ""}},
       reports::pnl(c, "2026-03-01", "2026-03-31", "cash")},
      {"reports.pnlByMonth",
       {{"from", "2026-01-15"}, {"to", "2026-03-31"}},
       reports::pnl_by_month(c, "2026-01-15", "2026-03-31", "cash")},
      {"reports.trialBalance", {{"as_of", "2026-03-31"}}, reports::trial_balance(c, "2026-03-31", "cash")},
      {"reports.balanceSheet",
       {{"as_of", "2026-03-31"}, {"basis", "accrual"}},
       reports::balance_sheet(c, "2026-03-31", "accrual")},
      {"reports.cashSummary",
       {{"from", "2026-01-01"}, {"to", "2026-03-31"}},
       reports::cash_summary(c, "2026-01-01", "2026-03-31")},
      {"reports.detail",
       {{"account_id", checking}, {"from", "2026-01-01"}, {"to", "2026-12-31"}},
       reports::account_detail(c, checking, "2026-01-01", "2026-12-31")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.args.dump());
    json args = k.args;
    // The company is added to a copy so the constant case table stays unchanged.
    args["company"] = id;
    EXPECT_EQ(ok(k.cmd, args), k.want);
  }
  // A separate size check, so a case where both paths came out equally wrong (say, both empty)
  // would still fail.
  EXPECT_EQ(ok("reports.detail",
               {{"company", id}, {"account_id", checking}, {"from", "2026-01-01"}, {"to", "2026-12-31"}})
                .size(),
            3u);
}

// Books that begin on September 1, with the checking account's opening
// balance dated the day before and a savings account opened in October:
// the reports of months list no month before the books began, and every
// figure of the cash summary adds up, the opening balances where they enter.
TEST_F(ApiReports, MonthsStartWhereTheBooksBegin) {
  // No basis is given, so the company default applies. books_start is the first day the reports
  // may list.
  std::string id = ok("companies.create", {{"name", "Greenway Landscaping"}, {"books_start", "2025-09-01"}})["id"];
  {
    db::Conn c = st_->conn(id);
    int64_t checking = demo::bank(c, "Checking", "asset", "checking", "", "");
    int64_t savings = demo::bank(c, "Savings", "asset", "savings", "", "");
    // Dated the day before the books begin, so it enters in September.
    ledger::set_opening_balance(c, checking, 2'480'000, "2025-08-31");
    // Savings opens mid-October, so its balance enters in October.
    ledger::set_opening_balance(c, savings, 500'000, "2025-10-15");
    int n = 0;
    // Money in: 1,200,000 + 1,509,366 + 800,000 = 3,509,366. Money out: 900,000 + 2,464,692 =
    // 3,364,692.
    for (const auto& [date, cents, code] : std::vector<std::tuple<std::string, int64_t, std::string>>{
             {"2025-09-05", 1'200'000, "4000"}, {"2025-09-20", -900'000, "6350"},
             {"2025-10-03", 1'509'366, "4000"}, {"2025-11-12", 800'000, "4000"},
             {"2025-11-28", -2'464'692, "6350"}}) {
      // Throws if the code has no account, since a NULL category would leave the row out of the
      // sums.
      int64_t category = c.one_i64("SELECT id FROM accounts WHERE code = ?1", code).value();
      c.run(
          "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
          "category_id) VALUES (?1, ?2, 'Row', ?3, ?4, 'manual', 'confirmed', ?5)",
          checking, date, cents, "g" + std::to_string(++n), category);
      ledger::repost(c, c.last_insert_rowid());
    }
  }
  auto cash = [&](const char* from, const char* to) {
    return ok("reports.cashSummary", {{"company", id}, {"from", from}, {"to", to}});
  };
  auto months_of = [&](const char* from, const char* to) {
    return ok("reports.pnlByMonth", {{"company", id}, {"from", from}, {"to", to}})["months"];
  };
  // Every row adds up and starts where the one before ended, plus the
  // opening balances it shows; so does the period.
  auto adds_up = [](const json& s) {
    for (size_t k = 0; k < s["months"].size(); ++k) {
      const json& m = s["months"][k];
      SCOPED_TRACE(m["label"].get<std::string>());
      EXPECT_EQ(m["start"].get<int64_t>() + m["money_in"].get<int64_t>() - m["money_out"].get<int64_t>(),
                m["end"].get<int64_t>());
      if (k > 0) {
        EXPECT_EQ(m["start"], s["months"][k - 1]["end"].get<int64_t>() + m["opening"].get<int64_t>());
      }
    }
    EXPECT_EQ(s["start"].get<int64_t>() + s["money_in"].get<int64_t>() - s["money_out"].get<int64_t>(),
              s["end"].get<int64_t>());
  };

  json year = cash("2025-01-01", "2025-12-31");
  adds_up(year);
  // The period asked for began in January, but the answer is clipped to the books' start.
  EXPECT_EQ(year["from"], "2025-09-01");
  ASSERT_EQ(year["months"].size(), 4u);
  EXPECT_EQ(year["months"][0]["label"], "Sep 2025");
  EXPECT_EQ(year["months"][0]["start"], 2'480'000);
  EXPECT_EQ(year["months"][0]["opening"], 2'480'000);  // dated before September, entering there
  EXPECT_EQ(year["months"][1]["opening"], 500'000);
  // The period start counts both openings, 2,480,000 + 500,000, even though savings enters only in
  // October.
  EXPECT_EQ(year["start"], 2'980'000);
  EXPECT_EQ(year["opening"], 2'980'000);
  // 2,980,000 + 3,509,366 - 3,364,692 = 3,124,674.
  EXPECT_EQ(year["end"], 2'980'000 + 3'509'366 - 3'364'692);
  EXPECT_EQ(months_of("2025-01-01", "2025-12-31"), json({"Sep 2025", "Oct 2025", "Nov 2025", "Dec 2025"}));

  // Inside the books nothing moves; the checking opening is part of the start, not shown again.
  json autumn = cash("2025-10-01", "2025-11-30");
  adds_up(autumn);
  EXPECT_EQ(autumn["from"], "2025-10-01");
  // October starts at checking's 2,480,000, plus September's net (1,200,000 - 900,000 = 300,000),
  // plus savings' 500,000.
  EXPECT_EQ(autumn["months"][0]["start"], 2'480'000 + 300'000 + 500'000);
  EXPECT_EQ(autumn["months"][0]["opening"], 500'000);
  EXPECT_EQ(months_of("2025-10-01", "2025-11-30"), json({"Oct 2025", "Nov 2025"}));

  // A period that ends before the books begin lists nothing.
  json spring = cash("2025-03-01", "2025-06-30");
  EXPECT_TRUE(spring["months"].empty());
  // With no months listed, the period's end is 0.
  EXPECT_EQ(spring["end"], 0);
  EXPECT_EQ(months_of("2025-03-01", "2025-06-30"), json::array());

  // An entry dated before the books' start setting: its month is listed.
  ok("settings.set", {{"company", id}, {"books_start", "2025-10-01"}});
  EXPECT_EQ(cash("2025-01-01", "2025-12-31")["months"][0]["label"], "Sep 2025");
  EXPECT_EQ(months_of("2025-07-01", "2025-12-31")[0], "Sep 2025");
}

TEST_F(ApiReports, ReportCommandRefusals) {
  // A company with no bank rows. Every case below must fail on its arguments alone.
  std::string id = company("Harbor Co", "cash", {});
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  // The cases show the order of checks. A non-text 'from' counts as missing. An invalid 'from' is
  // reported before a bad 'to', and the basis is refused before a bad 'to' is read. A text
  // account_id counts as missing. An unknown account is refused with or without a basis.
  const Case cases[] = {
      {"reports.pnl", json::object(), "Missing 'from'"},
      {"reports.pnl", {{"from", 20260301}, {"to", "2026-03-31"}}, "Missing 'from'"},
      {"reports.pnl", {{"from", "2026-03-01"}}, "Missing 'to'"},
      {"reports.pnl", {{"from", "2025-13-01"}, {"to", "x"}}, "Invalid date: 2025-13-01"},
      {"reports.pnl",
       {{"from", "2026-03-01"}, {"to", "x"}, {"basis", "Cash"}},
       "Basis must be cash or accrual"},
      {"reports.pnlByMonth", {{"from", "2026-03-01"}, {"to", "2026-02-30"}}, "Invalid date: 2026-02-30"},
      {"reports.trialBalance", {{"from", "2026-03-01"}}, "Missing 'as_of'"},
      {"reports.balanceSheet", {{"as_of", "soon"}}, "Invalid date: soon"},
      {"reports.cashSummary", {{"from", "2026-03-01"}}, "Missing 'to'"},
      {"reports.cashSummary", {{"from", "March"}, {"to", "2026-03-31"}}, "Invalid date: March"},
      {"reports.detail", {{"from", "2026-03-01"}}, "Missing 'account_id'"},
      {"reports.detail",
       {{"account_id", "5"}, {"from", "2026-03-01"}, {"to", "2026-03-31"}},
       "Missing 'account_id'"},
      {"reports.detail", {{"account_id", 5}, {"to", "2026-03-31"}}, "Missing 'from'"},
      {"reports.detail",
       {{"account_id", 99'999}, {"from", "2026-03-01"}, {"to", "2026-03-31"}},
       "Account not found"},
      {"reports.detail",
       {{"account_id", 99'999}, {"from", "2026-03-01"}, {"to", "2026-03-31"}, {"basis", "cash"}},
       "Account not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.args.dump());
    json args = k.args;
    args["company"] = id;
    EXPECT_EQ(err(k.cmd, args), k.error);
  }
}

}  // namespace
