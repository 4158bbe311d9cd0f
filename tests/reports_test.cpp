/*
 * Tests the reports module against books built by the report_books helpers. A fixed golden book
 * has its statements compared as JSON text with stored files. Randomly generated books check that
 * independent paths agree: by-month against single-range profit and loss, a wide range against two
 * halves, and an account's drill-down against a reference SQL query and against the statement
 * figures. Further cases pin down date parsing, how the basis text is read, how the cash basis
 * spreads invoice payments, the fiscal-year setting, section ordering and the equity lines. Each
 * test opens its own connection, so no state is shared between tests.
 */
#include "reports/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "report_books.hpp"
#include "reports/reports_dashboard.hpp"
#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using reports::Sums;
using testenv::error_of;
using report_books::add_account;
using report_books::add_card_payment;
using report_books::add_invoice;
using report_books::add_txn;
using report_books::fresh_books;
using report_books::golden_book;
using report_books::id_of;
using report_books::random_book;
using report_books::random_date;
using report_books::without_zeros;

// Golden files live in a "golden" directory beside the fixtures directory, under the parent of
// TLW_FIXTURES.
fs::path golden_dir() { return fs::path(TLW_FIXTURES).parent_path() / "golden"; }

// Compares the statement's JSON text with its golden file in full. With
// TLW_UPDATE_GOLDEN set the file is written instead (review the diff).
void expect_golden(const std::string& name, const json& value) {
  // Serialised with two-space indentation and a final newline, so any change in keys, order or
  // spacing fails the exact text comparison below.
  std::string text = value.dump(2) + "\n";
  fs::path path = golden_dir() / (name + ".json");
  // Only the variable's presence is tested, so any value, even an empty one, switches this helper
  // from comparing to writing.
  if (std::getenv("TLW_UPDATE_GOLDEN")) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the newlines unchanged, so the written file matches the text compared on a
    // later run.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE here returns only from this helper; the calling test goes on to its next check.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), text) << "golden " << name;
}

// The balanced and debit-equals-credit checks run before each golden write, so they still apply
// when the files are being regenerated.
TEST(ReportsGolden, StatementsOnBothBases) {
  db::Conn c = golden_book();
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    // Each report struct converts implicitly to json when passed to expect_golden.
    expect_golden("pnl_" + basis, reports::pnl(c, "2025-01-01", "2025-03-31", basis));
    expect_golden("pnl_by_month_" + basis, reports::pnl_by_month(c, "2025-01-15", "2025-03-31", basis));
    reports::BalanceSheet bs = reports::balance_sheet(c, "2025-03-31", basis);
    EXPECT_TRUE(bs.balanced);
    expect_golden("balance_sheet_" + basis, bs);
    reports::TrialBalance tb = reports::trial_balance(c, "2025-03-31", basis);
    EXPECT_EQ(tb.total_debit, tb.total_credit);
    expect_golden("trial_balance_" + basis, tb);
  }
}

// Each month of the by-month statement equals the plain statement over that
// month's part of the range, on both bases.
TEST(ReportsByMonth, EachMonthMatchesItsOwnPnl) {
  db::Conn c = golden_book();
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    // The range touches twelve calendar months, May 2024 through April 2025; the first and last
    // months are partial.
    reports::PnlByMonth m = reports::pnl_by_month(c, "2024-05-20", "2025-04-10", basis);
    ASSERT_EQ(m.months.size(), 12u);
    EXPECT_EQ(m.months.front(), "May 2024");
    EXPECT_EQ(m.months.back(), "Apr 2025");
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"2024-05-20", "2024-05-31"}, {"2024-06-01", "2024-06-30"}, {"2024-07-01", "2024-07-31"},
        {"2024-08-01", "2024-08-31"}, {"2024-09-01", "2024-09-30"}, {"2024-10-01", "2024-10-31"},
        {"2024-11-01", "2024-11-30"}, {"2024-12-01", "2024-12-31"}, {"2025-01-01", "2025-01-31"},
        {"2025-02-01", "2025-02-28"}, {"2025-03-01", "2025-03-31"}, {"2025-04-01", "2025-04-10"}};
    for (size_t i = 0; i < ranges.size(); ++i) {
      SCOPED_TRACE(m.months[i]);
      reports::Pnl p = reports::pnl(c, ranges[i].first, ranges[i].second, basis);
      int64_t net = 0;
      // Net is rebuilt as income minus every other row, so row amounts are positive for both
      // types; for example, income 60000 and an expense of 610 give 59390.
      for (const reports::PnlRow& r : m.rows) net += r.type == "income" ? r.amounts[i] : -r.amounts[i];
      EXPECT_EQ(net, p.net);
    }
    // Every expense row before every income row; no all-zero row.
    bool seen_income = false;
    // Once an income row has been seen, an expense row fails the check, so all expense rows must
    // come before all income rows.
    for (const reports::PnlRow& r : m.rows) {
      if (r.type == "income") seen_income = true;
      EXPECT_FALSE(seen_income && r.type == "expense") << r.name;
      EXPECT_TRUE(std::any_of(r.amounts.begin(), r.amounts.end(), [](int64_t a) { return a != 0; }))
          << r.name;
    }
  }
}

TEST(ReportsByMonth, LabelsAndEmptyRanges) {
  db::Conn c = golden_book();
  // The start and end are mid-month, yet each touched month gets one label.
  reports::PnlByMonth m = reports::pnl_by_month(c, "2025-01-15", "2025-03-10", "accrual");
  EXPECT_EQ(m.months, (std::vector<std::string>{"Jan 2025", "Feb 2025", "Mar 2025"}));
  // 2025-03-10 cuts March: the card purchase and the card fee are in, the
  // later rows are not.
  json j = m;
  // Each row is [type, name, amounts], with one amount per month label; January is zero in every
  // row here.
  EXPECT_EQ(j["rows"], json::parse(R"j([["expense", "Cost of goods sold", [0, 0, 15000]],
      ["expense", "Bank & payment fees", [0, 0, 610]], ["income", "Sales", [0, 60000, 0]],
      ["income", "Other income", [0, 40000, 0]]])j"));

  // When the start falls after the end, the result has no labels and no rows, and it serialises as
  // empty arrays rather than raising an error.
  reports::PnlByMonth none = reports::pnl_by_month(c, "2025-03-15", "2025-02-28", "cash");
  EXPECT_TRUE(none.months.empty());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(json(none), json::parse(R"j({"months":[],"rows":[]})j"));
}

TEST(ReportsDates, BadDatesAndLenientRanges) {
  db::Conn c = golden_book();
  // Each case pairs a call with the exact message it must fail with. The first case has two bad
  // dates and reports the start, so the start is checked first. "2025-02-30" has the right shape
  // but no such day, so validation checks the calendar.
  struct Case {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] { reports::pnl(c, "2025-13-01", "nope", "cash"); }, "Invalid date: 2025-13-01"},
      {[&] { reports::pnl(c, "2025-01-01", "nope", "cash"); }, "Invalid date: nope"},
      {[&] { reports::pnl_by_month(c, "", "2025-01-01", "cash"); }, "Invalid date: "},
      {[&] { reports::balance_sheet(c, "2025-02-30", "cash"); }, "Invalid date: 2025-02-30"},
      {[&] { reports::trial_balance(c, "31/03/2025", "accrual"); }, "Invalid date: 31/03/2025"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    EXPECT_EQ(error_of(tc.call), tc.error);
  }

  // A one-digit month reads as the same date before it is compared: as text,
  // "2025-3-31" would sort after every March date and "2025-1-1" after them all.
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    // "2025-1-1" must select the same entries as "2025-01-01", which is only possible if dates are
    // parsed before comparison rather than compared as text.
    reports::Pnl lenient = reports::pnl(c, "2025-1-1", "2025-3-31", basis);
    reports::Pnl canon = reports::pnl(c, "2025-01-01", "2025-03-31", basis);
    EXPECT_EQ(lenient.from, "2025-1-1");  // echoed as given
    EXPECT_EQ(lenient.net, canon.net);
    EXPECT_EQ(json(lenient)["income"], json(canon)["income"]);
    EXPECT_EQ(json(reports::balance_sheet(c, "2025-3-31", basis))["equity"],
              json(reports::balance_sheet(c, "2025-03-31", basis))["equity"]);
    EXPECT_EQ(json(reports::trial_balance(c, "2025-3-31", basis))["lines"],
              json(reports::trial_balance(c, "2025-03-31", basis))["lines"]);
    // sums_basis accepts the same one-digit months as the statements.
    EXPECT_EQ(reports::sums_basis(c, "2025-3-1", "2025-3-9", basis),
              reports::sums_basis(c, "2025-03-01", "2025-03-09", basis));
  }

  // Start after end: empty, not an error.
  reports::Pnl empty = reports::pnl(c, "2025-03-31", "2025-01-01", "accrual");
  // A reversed range gives empty sections and a zero net.
  EXPECT_TRUE(empty.income.lines.empty() && empty.cogs.lines.empty() && empty.expenses.lines.empty());
  EXPECT_EQ(empty.net, 0);
}

TEST(ReportsSums, RangeEndsAndBasisText) {
  db::Conn c = golden_book();
  // The golden book's checking account is looked up by its code.
  int64_t checking = id_of(c, "1000");
  // Both ends inclusive; no start reaches the first entry.
  EXPECT_EQ(reports::sums(c, "2024-06-15", "2024-07-10")[checking], 150'000);
  // A nullopt start sums everything up to and including the end date.
  EXPECT_EQ(reports::sums(c, std::nullopt, "2024-01-01")[checking], 1'000'000);
  // No entry touches checking in this window, and the account is absent from the map rather than
  // present with zero.
  EXPECT_EQ(reports::sums(c, "2024-01-02", "2024-06-14").count(checking), 0u);

  Sums accrual = reports::sums(c, std::nullopt, "2025-12-31");
  // Only the exact text "cash" selects the cash basis; a different case, an empty string or a
  // trailing space all fall back to accrual.
  for (const std::string basis : {"accrual", "Cash", "", "CASH", "cash "}) {
    SCOPED_TRACE(basis);
    EXPECT_EQ(reports::sums_basis(c, std::nullopt, "2025-12-31", basis), accrual);
  }
  EXPECT_NE(reports::sums_basis(c, std::nullopt, "2025-12-31", "cash"), accrual);
}

// Reads an account's total, treating a missing id as zero.
int64_t at(const Sums& s, int64_t id) {
  auto it = s.find(id);
  return it == s.end() ? 0 : it->second;
}

// The cash basis moves invoice payments onto the invoice's categories.
TEST(ReportsSums, CashSpreadsPayments) {
  // The category accounts are created after the chart is installed, so cat[2] gets the highest id
  // of the three.
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t ar = id_of(c, "1200");
  std::vector<int64_t> cat;
  for (int i = 0; i < 3; ++i)
    cat.push_back(add_account(c, "41" + std::to_string(i), "Income " + std::to_string(i), "income"));
  int64_t sales = id_of(c, "4000");

  // Lines listed out of id order: totals are read by category id.
  int64_t inv = add_invoice(c, 1001, "2025-05-01", {{cat[2], 100}, {cat[0], 100}, {cat[1], 100}});
  add_txn(c, checking, "2025-05-10", "Part payment", 100, "confirmed", ar, inv);
  Sums s = reports::sums_basis(c, std::nullopt, "2025-05-31", "cash");
  EXPECT_EQ(at(s, ar), 0);  // -100 posted, +100 moved off
  EXPECT_EQ(at(s, cat[0]), -33);
  EXPECT_EQ(at(s, cat[1]), -33);
  EXPECT_EQ(at(s, cat[2]), -34);  // the highest id takes the remainder

  // An unpaid invoice counts for nothing on the cash basis.
  add_invoice(c, 1002, "2025-05-02", {{sales, 5'000}});
  // A deposit in review is spread; an excluded one is not booked at all.
  int64_t inv3 = add_invoice(c, 1003, "2025-05-03", {{sales, 2'000}});
  // The review deposit's 2000 is spread onto sales. The excluded deposit appears neither here nor
  // in the accrual receivables total below.
  add_txn(c, checking, "2025-05-11", "Waiting", 2'000, "review", ar, inv3);
  add_txn(c, checking, "2025-05-12", "Excluded", 2'000, "excluded", ar, inv3);
  // An invoice whose lines add up to nothing leaves its payment on receivables.
  int64_t zero = add_invoice(c, 1004, "2025-05-04", {{sales, 500}, {cat[0], -500}});
  // The invoice lines sum to zero, so there is no share to spread by; the 700 stays on
  // receivables.
  add_txn(c, checking, "2025-05-13", "Odd payment", 700, "confirmed", ar, zero);
  // A deposit filed straight to income counts on both bases.
  add_txn(c, checking, "2025-05-14", "Cash sale", 900, "confirmed", sales);
  // A card payment touching receivables twice gives two payment rows.
  int64_t inv5 = add_invoice(c, 1005, "2025-05-05", {{cat[1], 1'000}});
  // One entry credits receivables twice, with -600 and -400, and the stripe_payments row below
  // ties that entry to inv5.
  int64_t e = ledger::post_entry(c, "2025-05-15", "Card payment", "stripe",
                                 {{coa::ensure(c, "1150", "Stripe balance", "asset", "stripe"), 1'000, ""},
                                  {ar, -600, ""},
                                  {ar, -400, ""}});
  // This raw row is what links the card entry to its invoice, so the entry is treated as a payment
  // of inv5.
  c.run(
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) VALUES (?1, 's', ?2, "
      "1000, 0, ?3)",
      inv5, "2025-05-15", e);

  s = reports::sums_basis(c, std::nullopt, "2025-05-31", "cash");
  // Invoice 1002 is unpaid and adds nothing. The 2000 comes from the review deposit on inv3 and
  // the 900 from the cash sale.
  EXPECT_EQ(at(s, sales), -2'000 - 900);
  // Only the zero-sum invoice's payment is left on receivables.
  EXPECT_EQ(at(s, ar), -700);
  EXPECT_EQ(at(s, cat[0]), -33);
  // cat[1] holds its -33 share of the first payment plus the full 1000 of the two card rows.
  EXPECT_EQ(at(s, cat[1]), -33 - 1'000);
  EXPECT_EQ(at(s, cat[2]), -34);

  Sums acc = reports::sums_basis(c, std::nullopt, "2025-05-31", "accrual");
  // On the accrual basis, invoices post directly: 5000 (#1002), 2000 (#1003), the +500 sales line
  // of #1004 and the cash sale of 900.
  EXPECT_EQ(at(acc, sales), -5'000 - 2'000 - 500 - 900);
  // The invoices debit 300, 5000, 2000, 0 and 1000. The confirmed, review and card payments credit
  // 100, 2000, 700 and 1000; the excluded deposit is not booked.
  EXPECT_EQ(at(acc, ar), 300 + 5'000 + 2'000 + 0 + 1'000 - 100 - 2'000 - 700 - 1'000);

  // A payment outside the range is not spread into it.
  s = reports::sums_basis(c, "2025-05-11", "2025-05-31", "cash");
  // The 2025-05-10 payment falls before the range start, so none of it reaches cat[2].
  EXPECT_EQ(at(s, cat[2]), 0);
  // The review deposit on 05-11 and the cash sale on 05-14 are both inside the range.
  EXPECT_EQ(at(s, sales), -2'000 - 900);
}

// Adds two sums account by account and then drops zero totals, so a result can be compared with a
// single wide query that also had its zeros removed.
Sums plus(Sums a, const Sums& b) {
  for (const auto& [id, v] : b) a[id] += v;
  return without_zeros(std::move(a));
}

// A range holding most of the journal is read differently (the whole less
// its tails, or one pass over everything on the cash basis) from a short one
// (the date index). Both must give the same sums: a wide range equals the sum
// of two short halves, on a book with every kind of payment.
TEST(ReportsSums, WideAndNarrowRangesAgree) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t savings = add_account(c, "1010", "Savings", "asset", "savings", 1);
  int64_t ar = id_of(c, "1200");
  std::vector<int64_t> income = {id_of(c, "4000"), id_of(c, "4900")};
  std::vector<int64_t> expense = {id_of(c, "6000"), id_of(c, "6200"), id_of(c, "5000")};
  // A fixed seed makes the generated book the same on every run.
  std::mt19937 rng(7);
  // Returns a value in [0, n).
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Day i counted from 2023-01-01, formatted as a canonical date.
  auto day = [](int i) {
    return util::ymd(
        util::Date{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} + std::chrono::days{i}});
  };
  const char* statuses[] = {"confirmed", "review", "excluded"};
  // Steps 1 to 4 days at a time over three years. Kind 0 makes an invoice, kind 1 a transfer
  // between savings and checking, kind 2 an income row, and kinds 3 to 5 an expense row.
  for (int i = 0; i < 3 * 365; i += 1 + pick(4)) {
    int kind = pick(6);
    if (kind == 0) {
      int64_t inv =
          add_invoice(c, 1000 + i, day(i), {{income[0], 100 + pick(5000)}, {income[1], 1 + pick(900)}});
      // 0 leaves the invoice unpaid, 1 adds a bank deposit with a random status and 2 adds a card
      // payment. Both payments land up to 39 days later, with amounts unrelated to the invoice
      // total.
      int paid = pick(3);
      if (paid == 1)
        add_txn(c, checking, day(i + pick(40)), "Pay", 77 + pick(3000), statuses[pick(3)], ar, inv);
      if (paid == 2) add_card_payment(c, inv, day(i + pick(40)), 500 + pick(900), 30);
    } else if (kind == 1) {
      // The negative amount on savings, with checking as its category, records money moving
      // between the two banks.
      add_txn(c, savings, day(i), "Move", -(100 + pick(500)), "confirmed", checking);
    } else {
      bool in = kind == 2;
      add_txn(c, checking, day(i), "Row", in ? 50 + pick(900) : -(50 + pick(900)), statuses[pick(3)],
              in ? std::optional<int64_t>(income[pick(2)]) : std::optional<int64_t>(expense[pick(3)]));
    }
  }
  // mid and after_mid are consecutive days, so the halves cover the wide range without overlap.
  // last falls after every generated date, the latest of which is 2026-02-07.
  const std::string first = "2023-01-01", mid = "2024-06-30", after_mid = "2024-07-01", last = "2026-02-28";
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    Sums wide = without_zeros(reports::sums_basis(c, first, last, basis));
    Sums halves =
        plus(reports::sums_basis(c, first, mid, basis), reports::sums_basis(c, after_mid, last, basis));
    EXPECT_EQ(wide, halves);
    // Nothing is dated before 2023-01-01, so an open start must equal the wide range.
    EXPECT_EQ(without_zeros(reports::sums_basis(c, std::nullopt, last, basis)), wide);
    EXPECT_TRUE(reports::balance_sheet(c, "2025-12-31", basis).balanced);
    reports::TrialBalance tb = reports::trial_balance(c, "2025-12-31", basis);
    EXPECT_EQ(tb.total_debit, tb.total_credit);
  }
}

TEST(ReportsFiscalYear, StartMonthSetting) {
  db::Conn c = fresh_books();
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  struct Case {
    std::optional<std::string> setting;
    std::string date;
    std::string start;
  } cases[] = {
      {"4", "2025-03-15", "2024-04-01"},   {"4", "2025-04-01", "2025-04-01"},
      {"+4", "2025-12-31", "2025-04-01"},  {"04", "2025-04-30", "2025-04-01"},
      {"13", "2025-03-15", "2025-01-01"},  {"0", "2025-03-15", "2025-01-01"},
      {"abc", "2025-03-15", "2025-01-01"}, {" 4", "2025-03-15", "2025-01-01"},
      {"++4", "2025-03-15", "2025-01-01"}, {"-4", "2025-03-15", "2025-01-01"},
      {"", "2025-03-15", "2025-01-01"},    {std::nullopt, "2025-03-15", "2025-01-01"},
      {"12", "2025-11-30", "2024-12-01"},  {"99999999999", "2025-03-15", "2025-01-01"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.setting.value_or("(absent)") + " " + tc.date);
    // The setting is deleted each time because a case that has no setting skips set_setting.
    c.run("DELETE FROM settings WHERE key = 'fiscal_year_start_month'");
    if (tc.setting) schema::set_setting(c, "fiscal_year_start_month", *tc.setting);
    EXPECT_EQ(util::ymd(reports::fiscal_year_start(c, util::parse_ymd(tc.date))), tc.start);
  }
}

// Section order: "Uncategorized" names last, then magnitude, ties in report order.
TEST(ReportsSection, OrderAndTotals) {
  // Fees and Tips tie at 300 and keep code order. Zero drops out, and Rent fails the predicate.
  // The lowercase "uncategorized" sorts by magnitude, while "Uncategorized income" goes last
  // despite having the largest magnitude.
  std::vector<reports::AcctInfo> accts = {
      {1, "4000", "Sales", "income", "", false},
      {2, "4100", "Refunds", "income", "", false},
      {3, "4200", "Fees", "income", "", false},
      {4, "4300", "Tips", "income", "", false},
      {5, "4900", "uncategorized", "income", "", false},
      {6, "4990", "Uncategorized income", "income", "uncat", false},
      {7, "4995", "Zero", "income", "", false},
      {8, "6000", "Rent", "expense", "", false},
  };
  // With sign -1, a credit of -500 on Sales shows as 500 and Refunds' debit of 800 shows as -800.
  Sums s = {{1, -500}, {2, 800}, {3, -300}, {4, 300}, {5, -400}, {6, -9'000}, {7, 0}, {8, 10'000}};
  reports::Section sec = reports::section(
      accts, s, [](const reports::AcctInfo& a) { return a.type == "income"; }, -1);
  std::vector<std::string> names;
  for (const auto& l : sec.lines) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Refunds", "Sales", "uncategorized", "Fees", "Tips",
                                             "Uncategorized income"}));
  EXPECT_EQ(sec.lines[0].amount, -800);  // a refund bigger than sales reads negative
  // The total is the sum of the signed line amounts: 500 - 800 + 300 - 300 + 400 + 9000 = 9100.
  EXPECT_EQ(sec.total, 500 - 800 + 300 - 300 + 400 + 9'000);
  EXPECT_EQ(json(sec.lines[0]),
            json::parse(R"j({"account_id":2,"amount":-800,"code":"4100","name":"Refunds"})j"));

  // Empty sums give no lines and a zero total, even though the predicate accepts every account.
  reports::Section none = reports::section(
      accts, {}, [](const reports::AcctInfo&) { return true; }, 1);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.total, 0);
}

TEST(ReportsBalanceSheet, PriorYearsLineAndYearProfit) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  // The opening balance gives equity its first line; the profit line makes the second.
  ledger::set_opening_balance(c, checking, 5'000, "2025-01-01");
  // Nothing before the fiscal year: no prior-years line, but the year's
  // profit line is always there, even at zero.
  reports::BalanceSheet b = reports::balance_sheet(c, "2025-06-30", "cash");
  ASSERT_EQ(b.equity.lines.size(), 2u);
  EXPECT_EQ(b.equity.lines.back().name, "Net profit this year");
  EXPECT_EQ(b.equity.lines.back().amount, 0);
  // The profit line belongs to no account, so its id serialises as null and its code as an empty
  // string.
  EXPECT_EQ(json(b.equity.lines.back())["account_id"], nullptr);
  EXPECT_EQ(json(b.equity.lines.back())["code"], "");
  EXPECT_TRUE(b.balanced);

  // With an April fiscal year, March's sale is last year's profit at April's end.
  schema::set_setting(c, "fiscal_year_start_month", "4");
  add_txn(c, checking, "2025-03-20", "Sale", 1'200, "confirmed", id_of(c, "4000"));
  add_txn(c, checking, "2025-04-02", "Rent", -200, "confirmed", id_of(c, "6350"));
  // At 2025-04-30 the fiscal year began on 2025-04-01. The March sale therefore moves to the
  // prior-years line, and April's rent stays in this year's profit.
  b = reports::balance_sheet(c, "2025-04-30", "accrual");
  ASSERT_EQ(b.equity.lines.size(), 3u);
  EXPECT_EQ(
      json(b.equity.lines[1]),
      json::parse(
          R"j({"account_id":null,"amount":1200,"code":"3900","name":"Retained earnings (prior years)"})j"));
  EXPECT_EQ(b.equity.lines[2].amount, -200);
  // Equity totals 6000, which is the checking balance of 5000 + 1200 - 200, so the sheet balances.
  EXPECT_EQ(b.equity.total, 5'000 + 1'200 - 200);
  EXPECT_TRUE(b.balanced);
}

TEST(ReportsTrialBalance, CodeOrderAndPriorYears) {
  db::Conn c = fresh_books();
  int64_t bank = add_account(c, "9", "Bank nine", "asset", "checking", 1);
  int64_t ten = add_account(c, "10", "Ten", "asset");
  int64_t blank = add_account(c, "", "No code", "liability");
  // This 2024 expense falls before the fiscal year that holds 2025-03-31. It appears only through
  // the retained-earnings line and not under its own name.
  int64_t old = add_account(c, "6100", "Old expense", "expense");
  int64_t eq = add_account(c, "3000", "Capital", "equity");
  ledger::post_entry(c, "2024-05-01", "", "opening", {{bank, 1'000, ""}, {eq, -1'000, ""}});
  ledger::post_entry(c, "2024-06-01", "", "bank", {{old, 300, ""}, {bank, -300, ""}});
  ledger::post_entry(c, "2025-02-01", "", "bank", {{ten, 50, ""}, {blank, -50, ""}});
  reports::TrialBalance tb = reports::trial_balance(c, "2025-03-31", "accrual");
  std::vector<std::string> codes;
  for (const auto& l : tb.lines) codes.push_back(l.code + ":" + l.name);
  // Codes sort as text, not as numbers: "" comes before "10", which comes before "3000", then
  // "3900", then "9".
  EXPECT_EQ(codes, (std::vector<std::string>{":No code", "10:Ten", "3000:Capital",
                                             "3900:Retained earnings (prior years' profit)", "9:Bank nine"}));
  EXPECT_EQ(json(tb.lines[3]), json::parse(R"j({"code":"3900","credit":0,"debit":300,
      "name":"Retained earnings (prior years' profit)","type":"equity"})j"));
  // Debits are bank 700 (1000 - 300), Ten 50 and the retained 300. Credits are Capital 1000 and No
  // code 50, which also add up to 1050.
  EXPECT_EQ(tb.total_debit, 700 + 50 + 300);
  EXPECT_EQ(tb.total_credit, tb.total_debit);
}

// An account's lines over a range, sorted in memory, are the lines the one
// grouping query gives, also for a line that meets two bank rows.
TEST(ReportsDetail, SameAsTheGroupingQuery) {
  // Reference implementation built from one query. Amounts are negated for income, liability and
  // equity accounts. A bank row joins unless it is the transfer's own account side, GROUP BY l.id
  // keeps one row per journal line, and results are listed newest first, then by line id
  // descending.
  auto grouped = [](db::Conn& c, int64_t account, const std::string& from, const std::string& to) {
    std::string type = c.one_str("SELECT type FROM accounts WHERE id = ?1", account).value();
    int64_t sign = type == "income" || type == "liability" || type == "equity" ? -1 : 1;
    db::Stmt st = c.query(
        "SELECT e.date, coalesce(t.description, e.memo), l.amount, t.id, b.name FROM journal_entries e "
        "JOIN journal_lines l ON l.entry_id = e.id "
        "LEFT JOIN bank_txns t ON t.entry_id = e.id AND (t.account_id != l.account_id OR e.source != "
        "'transfer') "
        "LEFT JOIN accounts b ON b.id = t.account_id "
        "WHERE l.account_id = ?1 AND e.date >= ?2 AND e.date <= ?3 "
        "GROUP BY l.id ORDER BY e.date DESC, l.id DESC",
        account, from, to);
    std::vector<reports::DetailLine> out;
    while (st.step()) out.push_back({st.str(0), st.str(1), st.i64(2) * sign, st.opt_i64(3), st.opt_str(4)});
    return out;
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    db::Conn c = fresh_books();
    random_book(c, seed);
    std::mt19937 rng(seed);
    std::vector<int64_t> accounts;
    for (db::Stmt st = c.query("SELECT DISTINCT account_id FROM journal_lines ORDER BY 1"); st.step();)
      accounts.push_back(st.i64(0));
    for (int joined = 0; joined < 2; ++joined) {
      // The second pass points a second non-transfer bank row at the first one's entry, so that
      // entry's lines each join two bank rows.
      if (joined == 1) {
        // A second bank row on an entry that is no transfer.
        c.run(
            "UPDATE bank_txns SET entry_id = (SELECT entry_id FROM bank_txns WHERE transfer_pair_id IS NULL "
            "AND entry_id IS NOT NULL ORDER BY id LIMIT 1) WHERE id = (SELECT id FROM bank_txns WHERE "
            "transfer_pair_id IS NULL AND entry_id IS NOT NULL ORDER BY id LIMIT 1 OFFSET 1)");
      }
      for (int round = 0; round < 6; ++round) {
        std::string from = random_date(rng), to = random_date(rng);
        // random_date can return non-canonical dates, and the reference compares date text, so
        // those rounds are skipped.
        if (from.size() != 10 || to.size() != 10) continue;  // the reference takes canonical dates only
        if (to < from) std::swap(from, to);
        // Round 0 spans every date written as text, since "" sorts before any digit and "~" after
        // all of them.
        if (round == 0) from = "", to = "~";
        SCOPED_TRACE(from + " .. " + to);
        for (int64_t account : accounts) {
          SCOPED_TRACE(account);
          EXPECT_EQ(json(reports::account_detail(c, account, from, to)), json(grouped(c, account, from, to)));
        }
      }
    }
  }
}

// A report line's drill lists lines that add up to its figure on both bases,
// whatever reaches the account: bank rows, invoices, their deposits and card
// payments, a card payout, a manual entry, opening balances.
TEST(ReportsDetail, LinesAddUpToTheStatementsFigures) {
  for (unsigned seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    db::Conn c = fresh_books();
    random_book(c, seed);
    // A card balance account is added so that the payout entry below moves 9000 from it to
    // checking.
    int64_t stripe = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
    ledger::post_entry(c, "2024-03-04", "Payout", "stripe", {{id_of(c, "1000"), 9'000, ""}, {stripe, -9'000, ""}});
    ledger::post_entry(c, "2024-05-06", "Owner's van", "manual",
                       {{id_of(c, "6200"), 45'000, ""}, {id_of(c, "3100"), -45'000, ""}});
    std::mt19937 rng(seed);
    for (const char* basis : {"cash", "accrual"}) {
      SCOPED_TRACE(basis);
      for (int round = 0; round < 5; ++round) {
        std::string from = random_date(rng), to = random_date(rng);
        if (from.size() != 10 || to.size() != 10) continue;
        if (to < from) std::swap(from, to);
        if (round == 0) from = "2023-01-01", to = "2025-12-31";
        SCOPED_TRACE(from + " .. " + to);
        auto expect_adds_up = [&](const reports::Section& section, const std::string& start,
                                  const std::string& end) {
          for (const reports::ReportLine& l : section.lines) {
            // Lines with no account, such as profit or prior-years lines, have nothing to drill
            // into and are skipped.
            if (!l.account_id) continue;
            int64_t sum = 0;
            for (const reports::DetailLine& d : reports::account_detail(c, *l.account_id, start, end, basis))
              sum += d.amount;
            EXPECT_EQ(sum, l.amount) << l.name;
          }
        };
        reports::Pnl p = reports::pnl(c, from, to, basis);
        for (const reports::Section* s : {&p.income, &p.cogs, &p.expenses}) expect_adds_up(*s, from, to);
        reports::BalanceSheet b = reports::balance_sheet(c, to, basis);
        for (const reports::Section* s : {&b.assets, &b.liabilities, &b.equity})
          expect_adds_up(*s, "0000-01-01", to);
      }
    }
  }
}

// On the cash basis a category's drill shows its share of each invoice
// payment, with the deposit behind it; invoices themselves are left out.
TEST(ReportsDetail, CashBasisShowsInvoicePaymentShares) {
  db::Conn c = golden_book();
  int64_t sales = id_of(c, "4000");
  // Each detail line is reduced to its date, description, amount, whether it has a bank row, and
  // the bank's name.
  auto shown = [&](const char* basis) {
    json out = json::array();
    for (const reports::DetailLine& d : reports::account_detail(c, sales, "2025-01-01", "2025-03-31", basis))
      out.push_back({d.date, d.description, d.amount, d.txn_id.has_value(), d.bank.value_or("")});
    return out;
  };
  // On the cash basis, sales shows payment shares: the card payment has no bank row, and the
  // deposit carries its Checking bank row.
  EXPECT_EQ(shown("cash"), json::parse(R"([["2025-03-05", "Card payment", 12000, false, ""],
                                           ["2025-02-20", "Deposit Acme", 20000, true, "Checking"]])"));
  EXPECT_EQ(shown("accrual"), json::parse(R"([["2025-03-28", "Invoice #1002", 25000, false, ""],
                                              ["2025-02-03", "Invoice #1001", 60000, false, ""]])"));
  // Receivables on the cash basis: every payment moved off it, nothing left.
  EXPECT_EQ(json(reports::account_detail(c, id_of(c, "1200"), "2025-01-01", "2025-03-31", "cash")), json::array());
}

}  // namespace
