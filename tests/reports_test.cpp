#include "reports/reports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "books/check.hpp"
#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using reports::Sums;

db::Conn fresh_books() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("reports") / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  schema::migrate(c);
  return c;
}

using testenv::error_of;

int64_t id_of(db::Conn& c, const std::string& code) {
  return c.one_i64("SELECT id FROM accounts WHERE code = ?1 ORDER BY id LIMIT 1", code).value();
}

int64_t add_account(db::Conn& c, const std::string& code, const std::string& name, const std::string& type,
                    const std::string& subtype = "", int is_bank = 0) {
  c.run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, ?5)", code, name,
        type, subtype, is_bank);
  return c.last_insert_rowid();
}

// A bank row booked through the ledger like an imported one.
int64_t add_txn(db::Conn& c, int64_t account, const std::string& date, const std::string& description,
                int64_t amount, const std::string& status, std::optional<int64_t> category,
                std::optional<int64_t> invoice = std::nullopt) {
  static int n = 0;
  c.run(
      "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
      "category_id, "
      "invoice_id) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7, ?8)",
      account, date, description, amount, "x" + std::to_string(++n), status, category, invoice);
  int64_t id = c.last_insert_rowid();
  ledger::repost(c, id);
  return id;
}

struct InvoiceLine {
  int64_t category;
  int64_t amount;
};

// An issued invoice and its posting: receivables debited, each category credited.
int64_t add_invoice(db::Conn& c, int64_t number, const std::string& date,
                    const std::vector<InvoiceLine>& lines) {
  c.run("INSERT INTO customers(name) VALUES (?1) ON CONFLICT DO NOTHING", "Acme Studio");
  int64_t customer = c.one_i64("SELECT id FROM customers WHERE name = 'Acme Studio'").value();
  c.run("INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (?1, ?2, ?3, ?3)", number,
        customer, date);
  int64_t invoice = c.last_insert_rowid();
  std::vector<ledger::Line> entry;
  int64_t total = 0;
  for (const InvoiceLine& l : lines) {
    c.run(
        "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) "
        "VALUES (?1, 'Work', 1, ?2, ?2, ?3)",
        invoice, l.amount, l.category);
    entry.push_back({l.category, -l.amount, ""});
    total += l.amount;
  }
  entry.insert(entry.begin(), {coa::find_subtype(c, "asset", "ar"), total, ""});
  int64_t e = ledger::post_entry(c, date, "Invoice #" + std::to_string(number), "invoice", entry);
  c.run("UPDATE invoices SET entry_id = ?1 WHERE id = ?2", e, invoice);
  return invoice;
}

// A card payment: gross off receivables, the fee to fees, the rest to the
// card-payment balance.
void add_card_payment(db::Conn& c, int64_t invoice, const std::string& date, int64_t gross, int64_t fee) {
  int64_t stripe = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  int64_t e = ledger::post_entry(c, date, "Card payment", "stripe",
                                 {{stripe, gross - fee, ""},
                                  {coa::find_subtype(c, "expense", "fees"), fee, ""},
                                  {coa::find_subtype(c, "asset", "ar"), -gross, ""}});
  static int n = 0;
  c.run(
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6)",
      invoice, "cs_" + std::to_string(++n), date, gross, fee, e);
}

// The small book behind the golden statements: a 2024 of trading, then the
// first quarter of 2025 with a part-paid invoice (bank and card), an unpaid
// one, a card purchase, ties and an uncategorized row.
db::Conn golden_book() {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t visa = add_account(c, "2000", "Visa", "liability", "credit_card", 1);
  int64_t ar = id_of(c, "1200");
  int64_t sales = id_of(c, "4000");
  int64_t other = id_of(c, "4900");

  ledger::set_opening_balance(c, checking, 1'000'000, "2024-01-01");
  add_txn(c, checking, "2024-06-15", "Market stall", 200'000, "confirmed", sales);
  add_txn(c, checking, "2024-07-10", "Landlord", -50'000, "confirmed", id_of(c, "6350"));
  add_txn(c, checking, "2024-09-01", "Old software", -12'000, "confirmed", id_of(c, "6250"));
  ledger::post_entry(c, "2025-01-05", "Draw from retained earnings", "opening",
                     {{id_of(c, "3100"), 30'000, ""}, {id_of(c, "3900"), -30'000, ""}});

  int64_t inv = add_invoice(c, 1001, "2025-02-03", {{sales, 60'000}, {other, 40'000}});
  add_txn(c, checking, "2025-02-20", "Deposit Acme", 33'333, "confirmed", ar, inv);
  add_card_payment(c, inv, "2025-03-05", 20'000, 610);
  add_txn(c, checking, "2025-03-08", "Deposit Acme (dup)", 5'000, "excluded", ar, inv);
  add_txn(c, visa, "2025-03-10", "Wholesale stock", -15'000, "confirmed", id_of(c, "5000"));
  add_txn(c, checking, "2025-03-12", "Unknown charge", -7'500, "review", std::nullopt);
  add_txn(c, checking, "2025-03-15", "Facebook ads", -7'500, "confirmed", id_of(c, "6000"));
  add_txn(c, checking, "2025-03-16", "Team lunch", -7'500, "confirmed", id_of(c, "6200"));
  add_invoice(c, 1002, "2025-03-28", {{sales, 25'000}});
  add_txn(c, checking, "2025-04-02", "After the quarter", 10'000, "confirmed", sales);
  return c;
}

fs::path golden_dir() { return fs::path(TLW_FIXTURES).parent_path() / "golden"; }

// Compares the statement's JSON text with its golden file in full. With
// TLW_UPDATE_GOLDEN set the file is written instead (review the diff).
void expect_golden(const std::string& name, const json& value) {
  std::string text = value.dump(2) + "\n";
  fs::path path = golden_dir() / (name + ".json");
  if (std::getenv("TLW_UPDATE_GOLDEN")) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), text) << "golden " << name;
}

TEST(ReportsGolden, StatementsOnBothBases) {
  db::Conn c = golden_book();
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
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
      for (const reports::PnlRow& r : m.rows) net += r.type == "income" ? r.amounts[i] : -r.amounts[i];
      EXPECT_EQ(net, p.net);
    }
    // Every expense row before every income row; no all-zero row.
    bool seen_income = false;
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
  reports::PnlByMonth m = reports::pnl_by_month(c, "2025-01-15", "2025-03-10", "accrual");
  EXPECT_EQ(m.months, (std::vector<std::string>{"Jan 2025", "Feb 2025", "Mar 2025"}));
  // 2025-03-10 cuts March: the card purchase and the card fee are in, the
  // later rows are not.
  json j = m;
  EXPECT_EQ(j["rows"], json::parse(R"j([["expense", "Cost of goods sold", [0, 0, 15000]],
      ["expense", "Bank & payment fees", [0, 0, 610]], ["income", "Sales", [0, 60000, 0]],
      ["income", "Other income", [0, 40000, 0]]])j"));

  reports::PnlByMonth none = reports::pnl_by_month(c, "2025-03-15", "2025-02-28", "cash");
  EXPECT_TRUE(none.months.empty());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(json(none), json::parse(R"j({"months":[],"rows":[]})j"));
}

TEST(ReportsDates, BadDatesAndLenientRanges) {
  db::Conn c = golden_book();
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
    reports::Pnl lenient = reports::pnl(c, "2025-1-1", "2025-3-31", basis);
    reports::Pnl canon = reports::pnl(c, "2025-01-01", "2025-03-31", basis);
    EXPECT_EQ(lenient.from, "2025-1-1");  // echoed as given
    EXPECT_EQ(lenient.net, canon.net);
    EXPECT_EQ(json(lenient)["income"], json(canon)["income"]);
    EXPECT_EQ(json(reports::balance_sheet(c, "2025-3-31", basis))["equity"],
              json(reports::balance_sheet(c, "2025-03-31", basis))["equity"]);
    EXPECT_EQ(json(reports::trial_balance(c, "2025-3-31", basis))["lines"],
              json(reports::trial_balance(c, "2025-03-31", basis))["lines"]);
    EXPECT_EQ(reports::sums_basis(c, "2025-3-1", "2025-3-9", basis),
              reports::sums_basis(c, "2025-03-01", "2025-03-09", basis));
  }

  // Start after end: empty, not an error.
  reports::Pnl empty = reports::pnl(c, "2025-03-31", "2025-01-01", "accrual");
  EXPECT_TRUE(empty.income.lines.empty() && empty.cogs.lines.empty() && empty.expenses.lines.empty());
  EXPECT_EQ(empty.net, 0);
}

TEST(ReportsSums, RangeEndsAndBasisText) {
  db::Conn c = golden_book();
  int64_t checking = id_of(c, "1000");
  // Both ends inclusive; no start reaches the first entry.
  EXPECT_EQ(reports::sums(c, "2024-06-15", "2024-07-10")[checking], 150'000);
  EXPECT_EQ(reports::sums(c, std::nullopt, "2024-01-01")[checking], 1'000'000);
  EXPECT_EQ(reports::sums(c, "2024-01-02", "2024-06-14").count(checking), 0u);

  Sums accrual = reports::sums(c, std::nullopt, "2025-12-31");
  for (const std::string basis : {"accrual", "Cash", "", "CASH", "cash "}) {
    SCOPED_TRACE(basis);
    EXPECT_EQ(reports::sums_basis(c, std::nullopt, "2025-12-31", basis), accrual);
  }
  EXPECT_NE(reports::sums_basis(c, std::nullopt, "2025-12-31", "cash"), accrual);
}

int64_t at(const Sums& s, int64_t id) {
  auto it = s.find(id);
  return it == s.end() ? 0 : it->second;
}

// The cash basis moves invoice payments onto the invoice's categories.
TEST(ReportsSums, CashSpreadsPayments) {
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
  add_txn(c, checking, "2025-05-11", "Waiting", 2'000, "review", ar, inv3);
  add_txn(c, checking, "2025-05-12", "Excluded", 2'000, "excluded", ar, inv3);
  // An invoice whose lines add up to nothing leaves its payment on receivables.
  int64_t zero = add_invoice(c, 1004, "2025-05-04", {{sales, 500}, {cat[0], -500}});
  add_txn(c, checking, "2025-05-13", "Odd payment", 700, "confirmed", ar, zero);
  // A deposit filed straight to income counts on both bases.
  add_txn(c, checking, "2025-05-14", "Cash sale", 900, "confirmed", sales);
  // A card payment touching receivables twice gives two payment rows.
  int64_t inv5 = add_invoice(c, 1005, "2025-05-05", {{cat[1], 1'000}});
  int64_t e = ledger::post_entry(c, "2025-05-15", "Card payment", "stripe",
                                 {{coa::ensure(c, "1150", "Stripe balance", "asset", "stripe"), 1'000, ""},
                                  {ar, -600, ""},
                                  {ar, -400, ""}});
  c.run(
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) VALUES (?1, 's', ?2, "
      "1000, 0, ?3)",
      inv5, "2025-05-15", e);

  s = reports::sums_basis(c, std::nullopt, "2025-05-31", "cash");
  EXPECT_EQ(at(s, sales), -2'000 - 900);
  EXPECT_EQ(at(s, ar), -700);
  EXPECT_EQ(at(s, cat[0]), -33);
  EXPECT_EQ(at(s, cat[1]), -33 - 1'000);
  EXPECT_EQ(at(s, cat[2]), -34);

  Sums acc = reports::sums_basis(c, std::nullopt, "2025-05-31", "accrual");
  EXPECT_EQ(at(acc, sales), -5'000 - 2'000 - 500 - 900);
  EXPECT_EQ(at(acc, ar), 300 + 5'000 + 2'000 + 0 + 1'000 - 100 - 2'000 - 700 - 1'000);

  // A payment outside the range is not spread into it.
  s = reports::sums_basis(c, "2025-05-11", "2025-05-31", "cash");
  EXPECT_EQ(at(s, cat[2]), 0);
  EXPECT_EQ(at(s, sales), -2'000 - 900);
}

Sums without_zeros(Sums s) {
  std::erase_if(s, [](const auto& kv) { return kv.second == 0; });
  return s;
}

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
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto day = [](int i) {
    return util::ymd(
        util::Date{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} + std::chrono::days{i}});
  };
  const char* statuses[] = {"confirmed", "review", "excluded"};
  for (int i = 0; i < 3 * 365; i += 1 + pick(4)) {
    int kind = pick(6);
    if (kind == 0) {
      int64_t inv =
          add_invoice(c, 1000 + i, day(i), {{income[0], 100 + pick(5000)}, {income[1], 1 + pick(900)}});
      int paid = pick(3);
      if (paid == 1)
        add_txn(c, checking, day(i + pick(40)), "Pay", 77 + pick(3000), statuses[pick(3)], ar, inv);
      if (paid == 2) add_card_payment(c, inv, day(i + pick(40)), 500 + pick(900), 30);
    } else if (kind == 1) {
      add_txn(c, savings, day(i), "Move", -(100 + pick(500)), "confirmed", checking);
    } else {
      bool in = kind == 2;
      add_txn(c, checking, day(i), "Row", in ? 50 + pick(900) : -(50 + pick(900)), statuses[pick(3)],
              in ? std::optional<int64_t>(income[pick(2)]) : std::optional<int64_t>(expense[pick(3)]));
    }
  }
  const std::string first = "2023-01-01", mid = "2024-06-30", after_mid = "2024-07-01", last = "2026-02-28";
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    Sums wide = without_zeros(reports::sums_basis(c, first, last, basis));
    Sums halves =
        plus(reports::sums_basis(c, first, mid, basis), reports::sums_basis(c, after_mid, last, basis));
    EXPECT_EQ(wide, halves);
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
    c.run("DELETE FROM settings WHERE key = 'fiscal_year_start_month'");
    if (tc.setting) schema::set_setting(c, "fiscal_year_start_month", *tc.setting);
    EXPECT_EQ(util::ymd(reports::fiscal_year_start(c, util::parse_ymd(tc.date))), tc.start);
  }
}

// Section order: "Uncategorized" names last, then magnitude, ties in report order.
TEST(ReportsSection, OrderAndTotals) {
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
  Sums s = {{1, -500}, {2, 800}, {3, -300}, {4, 300}, {5, -400}, {6, -9'000}, {7, 0}, {8, 10'000}};
  reports::Section sec = reports::section(
      accts, s, [](const reports::AcctInfo& a) { return a.type == "income"; }, -1);
  std::vector<std::string> names;
  for (const auto& l : sec.lines) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Refunds", "Sales", "uncategorized", "Fees", "Tips",
                                             "Uncategorized income"}));
  EXPECT_EQ(sec.lines[0].amount, -800);  // a refund bigger than sales reads negative
  EXPECT_EQ(sec.total, 500 - 800 + 300 - 300 + 400 + 9'000);
  EXPECT_EQ(json(sec.lines[0]),
            json::parse(R"j({"account_id":2,"amount":-800,"code":"4100","name":"Refunds"})j"));

  reports::Section none = reports::section(
      accts, {}, [](const reports::AcctInfo&) { return true; }, 1);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.total, 0);
}

TEST(ReportsBalanceSheet, PriorYearsLineAndYearProfit) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  ledger::set_opening_balance(c, checking, 5'000, "2025-01-01");
  // Nothing before the fiscal year: no prior-years line, but the year's
  // profit line is always there, even at zero.
  reports::BalanceSheet b = reports::balance_sheet(c, "2025-06-30", "cash");
  ASSERT_EQ(b.equity.lines.size(), 2u);
  EXPECT_EQ(b.equity.lines.back().name, "Net profit this year");
  EXPECT_EQ(b.equity.lines.back().amount, 0);
  EXPECT_EQ(json(b.equity.lines.back())["account_id"], nullptr);
  EXPECT_EQ(json(b.equity.lines.back())["code"], "");
  EXPECT_TRUE(b.balanced);

  // With an April fiscal year, March's sale is last year's profit at April's end.
  schema::set_setting(c, "fiscal_year_start_month", "4");
  add_txn(c, checking, "2025-03-20", "Sale", 1'200, "confirmed", id_of(c, "4000"));
  add_txn(c, checking, "2025-04-02", "Rent", -200, "confirmed", id_of(c, "6350"));
  b = reports::balance_sheet(c, "2025-04-30", "accrual");
  ASSERT_EQ(b.equity.lines.size(), 3u);
  EXPECT_EQ(
      json(b.equity.lines[1]),
      json::parse(
          R"j({"account_id":null,"amount":1200,"code":"3900","name":"Retained earnings (prior years)"})j"));
  EXPECT_EQ(b.equity.lines[2].amount, -200);
  EXPECT_EQ(b.equity.total, 5'000 + 1'200 - 200);
  EXPECT_TRUE(b.balanced);
}

TEST(ReportsTrialBalance, CodeOrderAndPriorYears) {
  db::Conn c = fresh_books();
  int64_t bank = add_account(c, "9", "Bank nine", "asset", "checking", 1);
  int64_t ten = add_account(c, "10", "Ten", "asset");
  int64_t blank = add_account(c, "", "No code", "liability");
  int64_t old = add_account(c, "6100", "Old expense", "expense");
  int64_t eq = add_account(c, "3000", "Capital", "equity");
  ledger::post_entry(c, "2024-05-01", "", "opening", {{bank, 1'000, ""}, {eq, -1'000, ""}});
  ledger::post_entry(c, "2024-06-01", "", "bank", {{old, 300, ""}, {bank, -300, ""}});
  ledger::post_entry(c, "2025-02-01", "", "bank", {{ten, 50, ""}, {blank, -50, ""}});
  reports::TrialBalance tb = reports::trial_balance(c, "2025-03-31", "accrual");
  std::vector<std::string> codes;
  for (const auto& l : tb.lines) codes.push_back(l.code + ":" + l.name);
  EXPECT_EQ(codes, (std::vector<std::string>{":No code", "10:Ten", "3000:Capital",
                                             "3900:Retained earnings (prior years' profit)", "9:Bank nine"}));
  EXPECT_EQ(json(tb.lines[3]), json::parse(R"j({"code":"3900","credit":0,"debit":300,
      "name":"Retained earnings (prior years' profit)","type":"equity"})j"));
  EXPECT_EQ(tb.total_debit, 700 + 50 + 300);
  EXPECT_EQ(tb.total_credit, tb.total_debit);
}

// --- the sums kept on a tracked connection ---

// A random book with every kind of row the reports read: deposits and card
// payments of invoices (some in review, some excluded), transfers, opening
// balances, a card account, an archived account and uncategorized rows.
void random_book(db::Conn& c, unsigned seed) {
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t savings = add_account(c, "1010", "Savings", "asset", "savings", 1);
  int64_t visa = add_account(c, "2000", "Visa", "liability", "credit_card", 1);
  int64_t old = add_account(c, "1020", "Old bank", "asset", "checking", 1);
  int64_t ar = id_of(c, "1200");
  std::vector<int64_t> income = {id_of(c, "4000"), id_of(c, "4900"), id_of(c, "4990")};
  std::vector<int64_t> expense = {id_of(c, "6000"), id_of(c, "6200"), id_of(c, "5000"), id_of(c, "6999")};
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto day = [](int i) {
    return util::ymd(
        util::Date{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} + std::chrono::days{i}});
  };
  ledger::set_opening_balance(c, checking, 500'000, "2023-01-01");
  ledger::set_opening_balance(c, visa, -20'000, "2023-02-01");
  const char* statuses[] = {"confirmed", "review", "excluded"};
  int64_t number = 1000;
  c.exec("BEGIN");
  for (int i = 0; i < 3 * 365; i += pick(3)) {
    int kind = pick(8);
    int64_t bank = pick(5) == 0 ? visa : pick(9) == 0 ? old : checking;
    if (kind == 0) {
      int64_t inv = add_invoice(c, ++number, day(i),
                                {{income[pick(2)], 100 + pick(5000)}, {income[pick(2)], -pick(300)}});
      int paid = pick(4);
      if (paid == 1)
        add_txn(c, checking, day(i + pick(40)), "Pay", 77 + pick(3000), statuses[pick(3)], ar, inv);
      if (paid == 2) add_card_payment(c, inv, day(i + pick(40)), 500 + pick(900), pick(40));
    } else if (kind == 1) {
      int64_t amount = 100 + pick(500);
      int64_t out = add_txn(c, savings, day(i), "Move", -amount, "review", std::nullopt);
      if (pick(2) == 0) {
        ledger::pair_transfer(c, out,
                              add_txn(c, checking, day(i + pick(3)), "Move", amount, "review", std::nullopt));
        // A pair whose category was lost still counts as filed.
        if (pick(4) == 0) c.run("UPDATE bank_txns SET category_id = NULL WHERE id = ?1", out);
      }
    } else if (kind == 2) {
      add_txn(c, bank, day(i), "Uncat", 50 + pick(900), "review", std::nullopt);
    } else {
      bool in = kind <= 4;
      add_txn(c, bank, day(i), "Row", in ? 50 + pick(900) : -(50 + pick(900)), statuses[pick(3)],
              in ? std::optional<int64_t>(income[pick(3)]) : std::optional<int64_t>(expense[pick(4)]));
    }
  }
  c.run("UPDATE accounts SET archived = 1 WHERE id = ?1", old);
  c.exec("COMMIT");
}

db::Conn open_again(db::Conn& c) {
  db::Conn o = db::Conn::open(c.path());
  o.key_raw_hex(testenv::test_key());
  o.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  return o;
}

// A random date text around the books' years; now and then one that is not
// canonical or lies outside them.
std::string random_date(std::mt19937& rng) {
  int y = 2022 + static_cast<int>(rng() % 5), m = 1 + static_cast<int>(rng() % 12),
      d = 1 + static_cast<int>(rng() % 28);
  if (rng() % 10 == 0) return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
  util::Date date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                  std::chrono::day{static_cast<unsigned>(d)}};
  if (rng() % 6 == 0) date = util::month_end(date);
  return util::ymd(date);
}

// A random book, and the same file on a second connection that keeps sums.
struct KeptPair {
  db::Conn plain;
  db::Conn kept;
};
KeptPair kept_pair(unsigned seed) {
  db::Conn plain = fresh_books();
  random_book(plain, seed);
  db::Conn kept = open_again(plain);
  check::track(kept);
  return {std::move(plain), std::move(kept)};
}

// Every report over random ranges, read directly on `plain` and from the
// sums kept on `kept`, on both bases.
void expect_same_reports(db::Conn& plain, db::Conn& kept, std::mt19937& rng, int rounds = 12) {
  ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
  for (int round = 0; round < rounds; ++round) {
    std::string from = random_date(rng), to = random_date(rng);
    if (round % 3 == 0 && to < from) std::swap(from, to);
    std::optional<std::string> open = round % 5 == 0 ? std::nullopt : std::optional<std::string>(from);
    SCOPED_TRACE(from + " .. " + to);
    for (const std::string basis : {"accrual", "cash"}) {
      SCOPED_TRACE(basis);
      EXPECT_EQ(without_zeros(reports::sums_basis(kept, open, to, basis)),
                without_zeros(reports::sums_basis(plain, open, to, basis)));
      EXPECT_EQ(json(reports::pnl(kept, from, to, basis)), json(reports::pnl(plain, from, to, basis)));
      EXPECT_EQ(json(reports::pnl_by_month(kept, from, to, basis)),
                json(reports::pnl_by_month(plain, from, to, basis)));
      EXPECT_EQ(json(reports::balance_sheet(kept, to, basis)),
                json(reports::balance_sheet(plain, to, basis)));
      EXPECT_EQ(json(reports::trial_balance(kept, to, basis)),
                json(reports::trial_balance(plain, to, basis)));
    }
    EXPECT_EQ(json(reports::cash_summary(kept, from, to)), json(reports::cash_summary(plain, from, to)));
    EXPECT_EQ(json(reports::cash_summary(kept, from, to, true)), json(reports::cash_summary(plain, from, to, true)));
    for (const std::string basis : {"accrual", "cash"}) {
      schema::set_setting(kept, "basis", basis);
      ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
      EXPECT_EQ(json(reports::dashboard(kept, to)), json(reports::dashboard(plain, to)));
      reports::Headline a = reports::headline(kept, to), b = reports::headline(plain, to);
      EXPECT_EQ(std::tuple(a.net, a.cash, a.review), std::tuple(b.net, b.cash, b.review));
    }
  }
  EXPECT_EQ(json(reports::bank_accounts(kept)), json(reports::bank_accounts(plain)));
}

// The reports as expect_same_reports finds them, and nothing they don't
// show differs either: the book kept on `kept` is the one a new reading of
// the books makes, as the stored form holds it.
void expect_same_book(db::Conn& plain, db::Conn& kept, std::mt19937& rng) {
  expect_same_reports(plain, kept, rng, 2);
  db::Conn fresh = open_again(plain);
  check::track(fresh);
  const reports::kept::Book* followed = reports::kept::book(kept, reports::kept::Build::kAlways);
  const reports::kept::Book* read = reports::kept::book(fresh, reports::kept::Build::kAlways);
  ASSERT_TRUE(followed && read);
  EXPECT_EQ(reports::kept::encode(*followed), reports::kept::encode(*read));
}

// The kept sums answer every report exactly as the direct reading does, and
// follow the books through this connection's changes, another connection's,
// and a change rolled back after they were read.
TEST(ReportsKept, SameAnswersAsTheDirectReading) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto [plain, kept] = kept_pair(seed);
    std::mt19937 rng(seed);
    int64_t checking = id_of(plain, "1000"), sales = id_of(plain, "4000");
    expect_same_reports(plain, kept, rng);

    // This connection's change.
    add_txn(kept, checking, "2024-05-05", "Kept", 12'345, "confirmed", sales);
    expect_same_reports(plain, kept, rng);

    // Another connection's.
    add_txn(plain, checking, "2024-05-06", "Plain", -2'222, "review", std::nullopt);
    expect_same_reports(plain, kept, rng);

    // Read inside a transaction that is then rolled back.
    kept.exec("BEGIN IMMEDIATE");
    add_txn(kept, checking, "2024-05-07", "Gone", 99'999, "confirmed", sales);
    ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
    kept.exec("ROLLBACK");
    expect_same_reports(plain, kept, rng);
  }
}

// The first dashboard of a process reads its statements together and counts
// the bank rows in the database: each figure equals the statement read on
// its own and the rows counted one by one.
TEST(ReportsKept, DashboardFiguresEqualTheirOwnReadings) {
  for (unsigned seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    db::Conn c = fresh_books();
    random_book(c, seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 10; ++round) {
      util::Date r = util::parse_ymd(random_date(rng));
      if (round % 3 == 0) r = util::month_end(r);  // the comparison then ends on the month's last day
      SCOPED_TRACE(util::ymd(r));
      util::Date first = util::month_start(r), prev = util::add_months(first, -1);
      util::Date prev_end = r == util::month_end(r) ? util::month_end(prev) : util::add_months(r, -1);
      util::Date oldest = util::add_months(first, -5);
      for (const std::string basis : {"accrual", "cash"}) {
        SCOPED_TRACE(basis);
        schema::set_setting(c, "basis", basis);
        reports::Dashboard d = reports::dashboard(c, util::ymd(r));
        reports::Pnl month = reports::pnl(c, util::ymd(first), util::ymd(util::month_end(r)), basis);
        EXPECT_EQ(std::tuple(d.revenue, d.cost_to_deliver, d.running, d.net),
                  std::tuple(month.income.total, month.cogs.total, month.expenses.total, month.net));
        std::vector<reports::ReportLine> spent = month.expenses.lines;
        spent.insert(spent.end(), month.cogs.lines.begin(), month.cogs.lines.end());
        std::stable_sort(spent.begin(), spent.end(),
                         [](const auto& a, const auto& b) { return a.amount > b.amount; });
        EXPECT_EQ(json(d.all_expenses), json(spent));
        reports::Pnl before = reports::pnl(c, util::ymd(prev), util::ymd(prev_end), basis);
        EXPECT_EQ(std::tuple(d.prev_revenue, d.prev_expenses, d.prev_net),
                  std::tuple(before.income.total, before.cogs.total + before.expenses.total, before.net));
        reports::PnlByMonth six =
            reports::pnl_by_month(c, util::ymd(oldest), util::ymd(util::month_end(r)), basis);
        ASSERT_EQ(d.series.size(), 6u);
        for (size_t k = 0; k < 6; ++k) {
          int64_t revenue = 0, expenses = 0;
          for (const reports::PnlRow& row : six.rows)
            (row.type == "income" ? revenue : expenses) += row.amounts[k];
          EXPECT_EQ(std::pair(d.series[k].revenue, d.series[k].expenses), std::pair(revenue, expenses)) << k;
        }
      }
    }
    reports::Dashboard d = reports::dashboard(c, std::string("2024-06-30"));
    EXPECT_EQ(d.review_count, c.one_i64("SELECT count(*) FROM bank_txns WHERE status = 'review'"));
    ASSERT_FALSE(d.accounts.empty());
    for (const reports::BankAccount& a : d.accounts) {
      SCOPED_TRACE(a.name);
      EXPECT_EQ(a.txn_count, c.one_i64("SELECT count(*) FROM bank_txns WHERE account_id = ?1", a.id));
      EXPECT_EQ(
          a.review_count,
          c.one_i64("SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND status = 'review'", a.id));
    }
  }
}

// An account's lines over a range, sorted in memory, are the lines the one
// grouping query gives, also for a line that meets two bank rows.
TEST(ReportsDetail, SameAsTheGroupingQuery) {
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
      if (joined == 1) {
        // A second bank row on an entry that is no transfer.
        c.run(
            "UPDATE bank_txns SET entry_id = (SELECT entry_id FROM bank_txns WHERE transfer_pair_id IS NULL "
            "AND entry_id IS NOT NULL ORDER BY id LIMIT 1) WHERE id = (SELECT id FROM bank_txns WHERE "
            "transfer_pair_id IS NULL AND entry_id IS NOT NULL ORDER BY id LIMIT 1 OFFSET 1)");
      }
      for (int round = 0; round < 6; ++round) {
        std::string from = random_date(rng), to = random_date(rng);
        if (from.size() != 10 || to.size() != 10) continue;  // the reference takes canonical dates only
        if (to < from) std::swap(from, to);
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
  auto shown = [&](const char* basis) {
    json out = json::array();
    for (const reports::DetailLine& d : reports::account_detail(c, sales, "2025-01-01", "2025-03-31", basis))
      out.push_back({d.date, d.description, d.amount, d.txn_id.has_value(), d.bank.value_or("")});
    return out;
  };
  EXPECT_EQ(shown("cash"), json::parse(R"([["2025-03-05", "Card payment", 12000, false, ""],
                                           ["2025-02-20", "Deposit Acme", 20000, true, "Checking"]])"));
  EXPECT_EQ(shown("accrual"), json::parse(R"([["2025-03-28", "Invoice #1002", 25000, false, ""],
                                              ["2025-02-03", "Invoice #1001", 60000, false, ""]])"));
  // Receivables on the cash basis: every payment moved off it, nothing left.
  EXPECT_EQ(json(reports::account_detail(c, id_of(c, "1200"), "2025-01-01", "2025-03-31", "cash")), json::array());
}

// The id of a random row the query lists (ordered), or nothing.
std::optional<int64_t> random_row(db::Conn& c, std::mt19937& rng, const std::string& sql) {
  int64_t n = c.i64_or(0, "SELECT count(*) FROM (" + sql + ")");
  if (n == 0) return std::nullopt;
  return c.one_i64(sql + " LIMIT 1 OFFSET ?1", static_cast<int64_t>(rng() % static_cast<uint64_t>(n)));
}

// One random change of the kinds a user makes, written on `c` the way the
// application writes it (and a few raw ones the sums must follow too). True
// when it changed an account's kind, after which everything is read again.
bool random_change(db::Conn& c, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto any = [&](const std::string& sql) { return random_row(c, rng, sql); };
  std::string date = "2024-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10));
  int64_t checking = id_of(c, "1000"), savings = id_of(c, "1010"), visa = id_of(c, "2000"),
          ar = id_of(c, "1200");
  std::vector<int64_t> categories = {id_of(c, "4000"), id_of(c, "4900"), id_of(c, "6000"), id_of(c, "6200")};
  const char* statuses[] = {"confirmed", "review", "excluded"};
  // Plain rows: no transfer, no invoice.
  const std::string plain_rows =
      "SELECT id FROM bank_txns WHERE transfer_pair_id IS NULL AND invoice_id IS NULL ORDER BY id";
  int kind = pick(17);
  switch (kind) {
    case 0:  // a new row filed
      add_txn(c, pick(3) ? checking : visa, date, "New", pick(2) ? 1234 + pick(99) : -(50 + pick(999)),
              statuses[pick(3)], pick(4) ? std::optional<int64_t>(categories[pick(4)]) : std::nullopt);
      break;
    case 1:  // filed again to another category, or excluded, or back to review
      if (auto id = any(plain_rows)) {
        c.run("UPDATE bank_txns SET category_id = ?1, status = ?2 WHERE id = ?3", categories[pick(4)],
              statuses[pick(3)], *id);
        ledger::repost(c, *id);
      }
      break;
    case 2:  // a row deleted
      if (auto id = any(plain_rows + "")) {
        ledger::delete_entry(c, c.i64_or(0, "SELECT entry_id FROM bank_txns WHERE id = ?1", *id));
        c.run("DELETE FROM bank_txns WHERE id = ?1", *id);
      }
      break;
    case 3:  // a paid invoice's lines edited: its payments are spread anew
      if (auto inv =
              any("SELECT DISTINCT invoice_id FROM (SELECT invoice_id FROM bank_txns WHERE invoice_id IS NOT "
                  "NULL UNION SELECT invoice_id FROM stripe_payments) ORDER BY invoice_id")) {
        int how = pick(3);
        if (how == 0)
          c.run(
              "UPDATE invoice_lines SET amount = amount + ?1, category_id = ?2 WHERE id = (SELECT min(id) "
              "FROM "
              "invoice_lines WHERE invoice_id = ?3)",
              100 + pick(900), categories[pick(2)], *inv);
        else if (how == 1)
          c.run(
              "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) "
              "VALUES (?1, 'More', 1, ?2, ?2, ?3)",
              *inv, 10 + pick(500), categories[pick(2)]);
        else
          c.run(
              "DELETE FROM invoice_lines WHERE id = (SELECT max(id) FROM invoice_lines WHERE invoice_id = "
              "?1)",
              *inv);
      }
      break;
    case 4:  // an invoice voided: its entry goes, payments on other dates stay
      if (auto inv = any("SELECT id FROM invoices WHERE entry_id IS NOT NULL ORDER BY id")) {
        ledger::delete_entry(c, c.i64_or(0, "SELECT entry_id FROM invoices WHERE id = ?1", *inv));
        c.run("UPDATE invoices SET status = 'void', entry_id = NULL WHERE id = ?1", *inv);
      }
      break;
    case 5:  // a deposit matched to an invoice, or taken off it
      if (pick(2) == 0) {
        auto inv = any("SELECT id FROM invoices ORDER BY id");
        auto id =
            any("SELECT id FROM bank_txns WHERE transfer_pair_id IS NULL AND amount > 0 AND account_id = " +
                std::to_string(checking) + " ORDER BY id");
        if (inv && id) {
          c.run("UPDATE bank_txns SET invoice_id = ?1, category_id = ?2, status = 'confirmed' WHERE id = ?3",
                *inv, ar, *id);
          ledger::repost(c, *id);
        }
      } else if (auto id = any("SELECT id FROM bank_txns WHERE invoice_id IS NOT NULL ORDER BY id")) {
        if (auto other = any("SELECT id FROM invoices ORDER BY id"); other && pick(2) == 0) {
          // The link alone moved: the same entry now pays another invoice.
          c.run("UPDATE bank_txns SET invoice_id = ?1 WHERE id = ?2", *other, *id);
        } else {
          c.run("UPDATE bank_txns SET invoice_id = NULL, category_id = NULL, status = 'review' WHERE id = ?1",
                *id);
          ledger::repost(c, *id);
        }
      }
      break;
    case 6:  // a card payment, or one moved to another invoice
      if (auto inv = any("SELECT id FROM invoices ORDER BY id")) {
        auto paid = any("SELECT id FROM stripe_payments ORDER BY id");
        if (pick(2) == 0 && paid)
          c.run("UPDATE stripe_payments SET invoice_id = ?1 WHERE id = ?2", *inv, *paid);
        else
          add_card_payment(c, *inv, date, 300 + pick(900), pick(30));
      }
      break;
    case 7:  // two rows paired as a transfer, or a pair undone
      if (pick(2) == 0) {
        int64_t amount = 100 + pick(500);
        ledger::pair_transfer(c, add_txn(c, savings, date, "Move", -amount, "review", std::nullopt),
                              add_txn(c, checking, date, "Move", amount, "review", std::nullopt));
      } else if (auto id = any("SELECT id FROM bank_txns WHERE transfer_pair_id IS NOT NULL ORDER BY id")) {
        ledger::unpair_transfer(c, *id);
      }
      break;
    case 8:  // a row's date changed, its entry moving with it
      if (auto id = any(plain_rows)) {
        c.run("UPDATE bank_txns SET date = ?1 WHERE id = ?2", date, *id);
        ledger::repost(c, *id);
      }
      break;
    case 9:  // an entry's date moved directly (a payment's among them)
      if (auto e = any("SELECT id FROM journal_entries ORDER BY id"))
        c.run("UPDATE journal_entries SET date = ?1 WHERE id = ?2", date, *e);
      break;
    case 10:  // an opening balance set again
      ledger::set_opening_balance(c, pick(2) ? checking : visa, pick(4) ? 1000 * pick(900) : 0,
                                  "2023-0" + std::to_string(1 + pick(3)) + "-01");
      break;
    case 11:  // an account archived or back
      c.run("UPDATE accounts SET archived = 1 - archived WHERE id = ?1",
            pick(2) ? savings : id_of(c, "1020"));
      break;
    case 12:  // a line moved to another account, or taken out
      if (auto l = any("SELECT l.id FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
                       "WHERE e.source = 'bank' ORDER BY l.id")) {
        if (pick(2) == 0)
          c.run("UPDATE journal_lines SET account_id = ?1 WHERE id = ?2", categories[pick(4)], *l);
        else
          c.run("DELETE FROM journal_lines WHERE id = ?1", *l);
      }
      break;
    case 14:    // a payee's rows filed at once, each entry posted again
    case 15: {  // or each entry's category line moved in place
      bool in_place = kind == 15;
      std::vector<std::pair<int64_t, int64_t>> rows;  // (row, entry)
      db::Stmt st = c.query(
          "SELECT id, entry_id FROM bank_txns WHERE description = ?1 AND transfer_pair_id IS NULL AND "
          "invoice_id IS NULL AND status != 'excluded' AND entry_id IS NOT NULL "
          "ORDER BY id LIMIT 200 OFFSET ?2",
          pick(2) ? "Uncat" : "Row", pick(20));
      while (st.step()) rows.emplace_back(st.i64(0), st.i64(1));
      int64_t category = categories[pick(4)];
      for (auto [id, entry] : rows) {
        c.run("UPDATE bank_txns SET category_id = ?1, status = 'confirmed' WHERE id = ?2", category, id);
        if (in_place)
          c.run(
              "UPDATE journal_lines SET account_id = ?1 WHERE entry_id = ?2 AND account_id != (SELECT "
              "account_id FROM bank_txns WHERE id = ?3)",
              category, entry, id);
        else
          ledger::repost(c, id);
      }
      break;
    }
    case 13:  // an expense category made the uncategorized kind, or back
      c.run("UPDATE accounts SET subtype = CASE subtype WHEN 'uncat' THEN '' ELSE 'uncat' END WHERE id = ?1",
            categories[2 + pick(2)]);
      return true;
    default:  // a row's note: nothing the sums read
      if (auto id = any("SELECT id FROM bank_txns ORDER BY id"))
        c.run("UPDATE bank_txns SET note = 'seen' WHERE id = ?1", *id);
      break;
  }
  return false;
}

// The kept sums follow every kind of change made on their own connection
// (brought up to date from what the change touched, not read again), one
// or a few at a time, committed one by one or together, and a rolled-back
// batch; every read equals the direct reading.
TEST(ReportsKept, FollowChangesOnTheirConnection) {
  for (unsigned seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(seed);
    auto [plain, kept] = kept_pair(seed);
    std::mt19937 rng(seed);
    ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      int batch = 1 + static_cast<int>(rng() % 3);
      bool together = rng() % 3 == 0, undo = together && rng() % 4 == 0;
      if (together) kept.exec("BEGIN IMMEDIATE");
      bool whole = false;
      for (int k = 0; k < batch; ++k) whole = random_change(kept, rng) || whole;
      // Followed, not read whole again: a read that keeps only on a repeat
      // still finds them.
      const reports::kept::Book* b = reports::kept::book(kept, reports::kept::Build::kRepeat);
      if (!whole) {
        EXPECT_NE(b, nullptr);
      }
      if (together) kept.exec(undo ? "ROLLBACK" : "COMMIT");
      expect_same_book(plain, kept, rng);
    }
  }
}

// Without a tracked connection nothing is kept; a narrow read over books
// unchanged since the last one is worth keeping, one after another
// connection's change is not (this connection's own are followed); a held
// read keeps them only when the same books were read before.
TEST(ReportsKept, WhenTheSumsAreKept) {
  db::Conn c = fresh_books();
  random_book(c, 4);
  db::Conn other = open_again(c);
  using reports::kept::Build;
  EXPECT_EQ(reports::kept::book(c, Build::kAlways), nullptr);
  check::track(c);
  EXPECT_EQ(reports::kept::book(c, Build::kRepeat), nullptr);
  EXPECT_NE(reports::kept::book(c, Build::kRepeat), nullptr);
  c.run("UPDATE bank_txns SET description = 'x' WHERE id = 1");
  EXPECT_NE(reports::kept::book(c, Build::kRepeat), nullptr);
  other.run("UPDATE bank_txns SET description = 'z' WHERE id = 1");
  EXPECT_EQ(reports::kept::book(c, Build::kRepeat), nullptr);
  EXPECT_NE(reports::kept::book(c, Build::kAlways), nullptr);

  // Held, changed books are read directly the first time, kept the second.
  other.run("UPDATE bank_txns SET description = 'y' WHERE id = 1");
  {
    reports::kept::Hold hold(c);
    EXPECT_EQ(reports::kept::book(c, Build::kAlways), nullptr);
  }
  {
    reports::kept::Hold hold(c);
    EXPECT_NE(reports::kept::book(c, Build::kRepeat), nullptr);
  }

  // Asked again after only this connection's change (a filing between two
  // dashboards): kept now, and followed from then on.
  other.run("UPDATE bank_txns SET description = 'w' WHERE id = 1");
  {
    reports::kept::Hold hold(c);
    EXPECT_EQ(reports::kept::book(c, Build::kAlways), nullptr);
  }
  c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = 2");
  {
    reports::kept::Hold hold(c);
    EXPECT_NE(reports::kept::book(c, Build::kAlways), nullptr);
  }
  c.run("UPDATE bank_txns SET status = 'review' WHERE id = 2");
  EXPECT_NE(reports::kept::book(c, Build::kRepeat), nullptr);
}

// A held read of books not kept starts reading them whole in the
// background; the next read that keeps them takes that book and follows this
// connection's changes made since, but not after another connection's
// commit. Every read equals the direct reading, and the book a new reading
// makes.
TEST(ReportsKept, ReadInTheBackgroundThenFollowed) {
  for (unsigned seed : {31u, 32u}) {
    SCOPED_TRACE(seed);
    db::Conn plain = fresh_books();
    plain.exec("PRAGMA journal_mode = WAL");  // as the store opens books: the reader blocks no write
    random_book(plain, seed);
    db::Conn kept = open_again(plain);
    check::track(kept, [&plain] { return open_again(plain); });
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      random_change(plain, rng);
      random_change(kept, rng);  // logged, but before the background reading
      {
        reports::kept::Hold hold(kept);
        EXPECT_EQ(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
      }
      for (int k = 0; k < 3; ++k) random_change(kept, rng);
      if (round % 3 == 2) random_change(plain, rng);
      expect_same_book(plain, kept, rng);
    }
  }
}

// --- the kept book stored in the file ---

int64_t stale(db::Conn& c) { return c.i64_or(-1, "SELECT stale FROM kept_book"); }

// A new tracked connection to the same file, as a new process opens it.
db::Conn tracked_again(db::Conn& c) {
  db::Conn o = open_again(c);
  check::track(o);
  return o;
}

// Whether the connection's first reading took the stored book: one that
// keeps only on a repeat returns nothing when it would have to read.
bool took_stored(db::Conn& c) { return reports::kept::book(c, reports::kept::Build::kRepeat) != nullptr; }

// Stored when a connection closes and taken by the next, round after round:
// each connection follows its own changes and stores its book (brought up to
// date from them), and another connection's change between two rounds makes
// it stale. Every report equals the direct reading.
TEST(ReportsKept, StoredBookAnswersAsTheDirectReading) {
  for (unsigned seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    auto [plain, kept] = kept_pair(seed);
    std::mt19937 rng(seed);
    ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
    reports::kept::save(kept);
    EXPECT_EQ(stale(plain), 0);
    int taken = 0;
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      db::Conn next = tracked_again(plain);
      bool current = stale(plain) == 0;
      EXPECT_EQ(took_stored(next), current);
      taken += current ? 1 : 0;
      expect_same_reports(plain, next, rng, 2);
      random_change(next, rng);
      random_change(next, rng);
      reports::kept::save(next);
      if (round % 2 == 1) {
        // Another connection's change; the connection that did not see it
        // stores nothing.
        random_change(plain, rng);
        int64_t after = stale(plain);
        reports::kept::save(next);
        EXPECT_EQ(stale(plain), after);
      }
    }
    EXPECT_GE(taken, 3);
  }
}

// Every write of what the kept book reads marks the stored book stale, by
// statement, cascade or another program; writes of nothing it reads don't.
TEST(ReportsKept, WritesMarkTheStoredBookStale) {
  db::Conn c = fresh_books();
  random_book(c, 7);
  int64_t inv = add_invoice(c, 9001, "2024-02-02", {{id_of(c, "4000"), 1000}});
  add_card_payment(c, inv, "2024-02-03", 500, 20);
  add_invoice(c, 9002, "2024-02-04", {{id_of(c, "4000"), 700}});
  struct Case {
    const char* what;
    const char* sql;
    int64_t stale;
    bool cascade = false;  // only where foreign keys are enforced
  };
  const Case cases[] = {
      {"account added", "INSERT INTO accounts(code, name, type) VALUES ('7777', 'New', 'expense')", 1},
      {"account kind", "UPDATE accounts SET subtype = 'uncat' WHERE code = '6000'", 1},
      {"account renamed", "UPDATE accounts SET name = 'Renamed' WHERE code = '6000'", 0},
      {"account archived", "UPDATE accounts SET archived = 1 WHERE code = '6000'", 0},
      {"account deleted",
       "DELETE FROM accounts WHERE id = (SELECT max(id) FROM accounts a WHERE "
       "NOT EXISTS (SELECT 1 FROM journal_lines WHERE account_id = a.id) AND "
       "NOT EXISTS (SELECT 1 FROM bank_txns WHERE a.id IN (account_id, category_id)) AND "
       "NOT EXISTS (SELECT 1 FROM invoice_lines WHERE category_id = a.id) AND "
       "NOT EXISTS (SELECT 1 FROM rules WHERE category_id = a.id))",
       1},
      {"entry added", "INSERT INTO journal_entries(date, source) VALUES ('2024-01-01', 'manual')", 1},
      {"entry's date", "UPDATE journal_entries SET date = '2024-01-02' WHERE id = 5", 1},
      {"entry's memo", "UPDATE journal_entries SET memo = 'x' WHERE id = 5", 0},
      {"entry deleted, its lines with it", "DELETE FROM journal_entries WHERE id = 5", 1},
      {"line added", "INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (5, 1, 0)", 1},
      {"line's amount", "UPDATE journal_lines SET amount = amount + 1 WHERE id = 9", 1},
      {"line's memo", "UPDATE journal_lines SET memo = 'x' WHERE id = 9", 0},
      {"line deleted", "DELETE FROM journal_lines WHERE id = 9", 1},
      {"bank row added",
       "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
       "SELECT account_id, date, 'x', 1, 'new-1', 'manual' FROM bank_txns LIMIT 1",
       1},
      {"bank row filed", "UPDATE bank_txns SET status = 'confirmed' WHERE status = 'review'", 1},
      {"bank row's category", "UPDATE bank_txns SET category_id = NULL WHERE id = 3", 1},
      {"bank row's note", "UPDATE bank_txns SET note = 'x', payee = 'y'", 0},
      {"bank row deleted",
       "DELETE FROM bank_txns WHERE id = (SELECT max(id) FROM bank_txns WHERE transfer_pair_id IS NULL "
       "AND id NOT IN (SELECT transfer_pair_id FROM bank_txns WHERE transfer_pair_id IS NOT NULL))",
       1},
      {"card payment moved", "UPDATE stripe_payments SET invoice_id = invoice_id", 1},
      {"card payment's fee", "UPDATE stripe_payments SET fee = fee + 1", 0},
      {"card payment deleted", "DELETE FROM stripe_payments", 1},
      {"invoice line's amount", "UPDATE invoice_lines SET amount = amount + 1 WHERE id = 1", 1},
      {"invoice line's text", "UPDATE invoice_lines SET description = 'x'", 0},
      {"invoice deleted, its lines with it", "DELETE FROM invoices WHERE number = 9002", 1, true},
      {"setting", "INSERT INTO settings VALUES ('basis', 'cash') ON CONFLICT DO UPDATE SET value = 'x'", 0},
  };
  db::Conn other = open_again(c);
  other.exec("PRAGMA foreign_keys = OFF");  // deletes of referenced rows, as a careless program makes
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (db::Conn* on : {&c, &other}) {
      if (k.cascade && on == &other) continue;
      on->exec("BEGIN IMMEDIATE; UPDATE kept_book SET stale = 0;");
      int64_t before = on->total_changes();
      on->exec(k.sql);
      EXPECT_GT(on->total_changes(), before);  // the case wrote something
      EXPECT_EQ(stale(*on), k.stale);
      on->exec("ROLLBACK");
    }
  }
}

// A file of the format before the stored book gains it when opened: the
// migration reads the books and stores them current.
TEST(ReportsKept, MigrationStoresTheBook) {
  db::Conn c = fresh_books();
  random_book(c, 8);
  // Back to the earlier format: no table, no triggers.
  std::vector<std::string> triggers;
  {
    db::Stmt st = c.query("SELECT name FROM sqlite_schema WHERE type = 'trigger'");
    while (st.step()) triggers.push_back(st.str(0));
  }
  ASSERT_FALSE(triggers.empty());
  for (const std::string& t : triggers) c.exec("DROP TRIGGER " + t);
  c.exec("DROP TABLE kept_book; DROP TABLE kept_book_sums; PRAGMA user_version = 4");
  {
    db::Conn opened = open_again(c);
    schema::migrate(opened);
    EXPECT_EQ(opened.i64_or(0, "PRAGMA user_version"), schema::kVersion);
  }
  EXPECT_EQ(stale(c), 0);
  db::Conn next = tracked_again(c);
  EXPECT_TRUE(took_stored(next));
  std::mt19937 rng(8);
  expect_same_reports(c, next, rng, 6);
}

// A stored form cut short is refused, and damaged bytes never read outside
// it (under the sanitizers); the whole form reads back to the same form.
TEST(ReportsKept, StoredFormCutOrDamagedIsRefused) {
  auto [plain, kept] = kept_pair(10);
  const reports::kept::Book* b = reports::kept::book(kept, reports::kept::Build::kAlways);
  ASSERT_NE(b, nullptr);
  std::string bytes = reports::kept::encode(*b);
  std::optional<reports::kept::Book> back = reports::kept::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(reports::kept::encode(*back), bytes);
  for (size_t n = 0; n < bytes.size(); n += 1 + n / 64)
    EXPECT_FALSE(reports::kept::decode(std::string_view(bytes).substr(0, n))) << n;
  std::mt19937 rng(10);
  for (int k = 0; k < 300; ++k) {
    std::string bad = bytes;
    bad[rng() % bad.size()] = static_cast<char>(rng());
    bad[rng() % bad.size()] ^= static_cast<char>(0x80);
    reports::kept::decode(bad);
  }
}

// The books check reads the books again and compares the stored book: a
// drifted sum, count or day is found and set aside, and the connection that
// took it answers from the books again.
TEST(ReportsKept, BooksCheckFindsADriftedStoredSum) {
  using reports::kept::Book;
  struct Case {
    const char* what;
    std::function<void(Book&)> damage;
    const char* found;  // in the problem's sentence
  };
  const Case cases[] = {
      {"a running sum",
       [](Book& b) {
         auto& s = b.accrual.begin()->second;
         s.through.back() += 1;
       },
       "basis"},
      {"a cash-basis sum", [](Book& b) { b.cash.begin()->second.through.front() -= 100; }, "cash basis"},
      {"money in on a day", [](Book& b) { b.cash_days.back().in += 1; }, "money in and out on"},
      {"a bank account's rows", [](Book& b) { b.bank.begin()->second.review += 1; }, "the bank rows of"},
      {"the waiting rows", [](Book& b) { b.uncategorized -= 1; }, "the bank rows' counts"},
      {"a date gone", [](Book& b) { b.dates.back() = "2099-01-01"; }, "the dates of the entries"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db::Conn c = fresh_books();
    random_book(c, 9);
    {
      db::Conn kept = tracked_again(c);
      ASSERT_NE(reports::kept::book(kept, reports::kept::Build::kAlways), nullptr);
      reports::kept::save(kept);
    }
    ASSERT_EQ(stale(c), 0);
    EXPECT_EQ(check::full(c).problems, std::vector<std::string>{});

    std::optional<Book> b;
    {
      db::Stmt st = c.query("SELECT book FROM kept_book_sums");
      ASSERT_TRUE(st.step());
      b = reports::kept::decode(st.blob(0));
    }
    ASSERT_TRUE(b);
    k.damage(*b);
    c.query("UPDATE kept_book_sums SET book = ?1").bind_blob(1, reports::kept::encode(*b)).run();

    db::Conn kept = tracked_again(c);
    EXPECT_TRUE(took_stored(kept));
    std::vector<std::string> problems = check::full(kept).problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], testing::StartsWith("the report sums saved with the books don't match them ("));
    EXPECT_THAT(problems[0], testing::HasSubstr(k.found));
    EXPECT_EQ(stale(c), 1);
    std::mt19937 rng(9);
    expect_same_reports(c, kept, rng, 2);
    EXPECT_EQ(check::full(kept).problems, std::vector<std::string>{});
  }
  // Bytes that are no stored book at all.
  db::Conn c = fresh_books();
  random_book(c, 9);
  c.exec("UPDATE kept_book SET stale = 0; UPDATE kept_book_sums SET book = x'0102'");
  std::vector<std::string> problems = check::full(c).problems;
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], testing::HasSubstr("(they can't be read)"));
  EXPECT_EQ(stale(c), 1);
}

}  // namespace
