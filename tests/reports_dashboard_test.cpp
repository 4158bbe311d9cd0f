/*
 * Tests the dashboard, the cash summary, account detail, the bank account list and the merging of
 * several companies' dashboards. Most tests build a book with `build`, which places rows around a
 * March 2026 reference month. They then check the results either against golden JSON files or
 * against figures the test works out itself from the journal. The `Dash` fixture pins local time
 * to 2026-03-20 before each test and resets the clock afterwards, so "today" always means that
 * day. `combine` is tested on dashboards assembled by hand with `figures`, with no database.
 */
#include "reports/reports_dashboard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "bank/demo.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each call gets its own fresh directory, keys the file with the test key and migrates the schema.
// Foreign keys are on so cascades behave as in use, and synchronous writes are off to keep tests
// quick.
db::Conn fresh_books() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("dash") / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  schema::migrate(c);
  return c;
}

using testenv::error_of;

// Looks up an account id by its chart code. The installed chart must contain that code.
int64_t code(db::Conn& c, const std::string& code) {
  return c.one_i64("SELECT id FROM accounts WHERE code = ?1", code).value();
}

// A bank row booked through the ledger as an imported and filed one would be.
int64_t add_txn(db::Conn& c, int64_t account, const std::string& date, const std::string& description,
                int64_t amount, const std::string& status, std::optional<int64_t> category) {
  // The counter spans every call in the process, so each row gets its own external id ("d1", "d2",
  // ...), even across tests.
  static int n = 0;
  c.run(
      "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
      "category_id) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7)",
      account, date, description, amount, "d" + std::to_string(++n), status, category);
  int64_t id = c.last_insert_rowid();
  // The row is inserted first and then reposted by its id, so the bank row exists before its
  // journal entry is built from it.
  ledger::repost(c, id);
  return id;
}

// The issue date and due date are the same, and the customer is the same on every invoice. The id
// returned by `save_in` is passed back so payments can be matched to it.
int64_t add_invoice(db::Conn& c, const std::string& date, const std::vector<invoices::LineIn>& lines) {
  invoices::InvoiceIn in;
  in.customer = "Acme Studio";
  in.issue_date = date;
  in.due_date = date;
  in.lines = lines;
  return invoices::save_in(c, std::nullopt, in);
}

// Ids that the golden `account_detail` and `bank_accounts` checks need, plus the receivable (1200)
// and sales (4000) accounts.
struct Ids {
  int64_t checking, savings, visa, old, ar, sales;
};

// The small book behind the golden figures. Reference month March 2026
// (reference day the 20th): seven spending categories with a tie between a
// running cost and a cost to deliver, two invoices paid in March (one in
// part, after the 20th), a transfer, a card payment, rows in review, an
// uncategorized one, an excluded one; spending of 300.00, 0.00 and -50.00 in
// the three months before; a savings opening balance inside February; an
// archived checking account; April rows after the month.
Ids build(db::Conn& c) {
  // All account codes used below (4000, 6350, 5100, ...) come from this chart.
  coa::install(c, "general");
  Ids id{};
  id.checking = demo::bank(c, "Checking", "asset", "checking", "First Bank", "1234");
  id.savings = demo::bank(c, "Savings", "asset", "savings", "First Bank", "5678");
  id.visa = demo::bank(c, "Visa", "liability", "credit_card", "Card Co", "9012");
  id.old = demo::bank(c, "Old Checking", "asset", "checking", "", "");
  id.ar = code(c, "1200");
  id.sales = code(c, "4000");
  // Gives checking an external link and a last sync time, so the bank account list has a synced
  // account to show.
  c.run("UPDATE accounts SET external_id = 'bridge-1', last_sync = '2026-03-19T08:00:00' WHERE id = ?1",
        id.checking);

  // Amounts are in cents: 10,000.00 in checking, 200.00 in the old account, 120.00 owed on the
  // card. The savings opening is dated 2026-02-10, inside February.
  ledger::set_opening_balance(c, id.checking, 1'000'000, "2025-10-01");
  ledger::set_opening_balance(c, id.old, 20'000, "2025-10-01");
  ledger::set_opening_balance(c, id.visa, -12'000, "2025-10-01");
  ledger::set_opening_balance(c, id.savings, 500'000, "2026-02-10");

  add_txn(c, id.checking, "2025-10-15", "Market stall", 150'000, "confirmed", id.sales);
  add_txn(c, id.checking, "2025-11-03", "Landlord", -120'000, "confirmed", code(c, "6350"));
  add_txn(c, id.old, "2025-11-20", "Old fee", -2'000, "confirmed", code(c, "6050"));
  // December's spending of 300.00.
  add_txn(c, id.checking, "2025-12-05", "Printer", -30'000, "confirmed", code(c, "6250"));
  add_txn(c, id.checking, "2026-01-20", "Fair stand", 50'000, "confirmed", id.sales);
  // A refund of 50.00 filed to the advertising category, which counts as -50.00 of February
  // spending.
  add_txn(c, id.checking, "2026-02-14", "Ad refund", 5'000, "confirmed", code(c, "6000"));
  // Invoice total 80,000: 60,000 to sales plus 20,000 to code 4900.
  int64_t first = add_invoice(c, "2026-02-20",
                              {{"Design", 1, 60'000, id.sales}, {"Licence", 1, 20'000, code(c, "4900")}});

  // The deposit of 80,000 pays the first invoice in full.
  invoices::match_payment(
      c, add_txn(c, id.checking, "2026-03-10", "Deposit Acme", 80'000, "review", std::nullopt), first);
  // Of this 100,000 invoice, only 40,000 is paid, on the 25th. The remaining 60,000 is
  // `owed_to_you`.
  int64_t second = add_invoice(c, "2026-03-05", {{"Build", 1, 100'000, id.sales}});
  invoices::match_payment(
      c, add_txn(c, id.checking, "2026-03-25", "Deposit Acme part", 40'000, "review", std::nullopt), second);
  // March spending in seven categories. Rent is 120,000 and card stock is 45,000, then ads (6000)
  // and contract labor (5100) tie at 30,000 each.
  add_txn(c, id.checking, "2026-03-01", "Landlord", -120'000, "confirmed", code(c, "6350"));
  add_txn(c, id.visa, "2026-03-08", "Wholesale stock", -45'000, "confirmed", code(c, "5000"));
  add_txn(c, id.checking, "2026-03-12", "Facebook ads", -30'000, "confirmed", code(c, "6000"));
  add_txn(c, id.checking, "2026-03-13", "Fitter", -30'000, "confirmed", code(c, "5100"));
  add_txn(c, id.checking, "2026-03-14", "Team lunch", -8'000, "confirmed", code(c, "6200"));
  add_txn(c, id.checking, "2026-03-15", "Power", -12'000, "confirmed", code(c, "6600"));
  // Dated the 28th, after the reference day, but still inside the month.
  add_txn(c, id.checking, "2026-03-28", "Insurer", -5'000, "confirmed", code(c, "6150"));
  add_txn(c, id.checking, "2026-03-16", "Unknown charge", -7'500, "review", std::nullopt);
  // Filed to 4990, so it counts as uncategorized alongside the row above that has no category at
  // all.
  add_txn(c, id.checking, "2026-03-17", "Mystery deposit", 2'500, "confirmed", code(c, "4990"));
  add_txn(c, id.checking, "2026-03-18", "Duplicate", -9'999, "excluded", std::nullopt);
  add_txn(c, id.savings, "2026-03-21", "Interest", 300, "review", code(c, "4900"));
  // Pairs a 200.00 move from checking to savings as a transfer, both rows in review.
  ledger::pair_transfer(
      c, add_txn(c, id.checking, "2026-03-19", "To savings", -20'000, "review", std::nullopt),
      add_txn(c, id.savings, "2026-03-19", "From checking", 20'000, "review", std::nullopt));
  // A card payment of 100.00 from checking onto the card, paired as a transfer.
  ledger::pair_transfer(
      c, add_txn(c, id.checking, "2026-03-22", "Card payment", -10'000, "review", std::nullopt),
      add_txn(c, id.visa, "2026-03-22", "Payment thanks", 10'000, "review", std::nullopt));

  // April rows and an April invoice of 25,000 that the March figures must leave out.
  add_txn(c, id.checking, "2026-04-02", "After the month", 10'000, "confirmed", id.sales);
  add_invoice(c, "2026-04-05", {{"Later", 1, 25'000, id.sales}});
  // Archived only after its rows and opening balance are booked.
  c.run("UPDATE accounts SET archived = 1 WHERE id = ?1", id.old);
  return id;
}

// The golden files sit in a `golden` directory next to the fixtures directory.
fs::path golden_dir() { return fs::path(TLW_FIXTURES).parent_path() / "golden"; }

// Compares the JSON text with its golden file in full. With
// TLW_UPDATE_GOLDEN set the file is written instead (review the diff).
void expect_golden(const std::string& name, const json& value) {
  // The comparison is on exact text, so key order, the two-space indentation and the final newline
  // all matter.
  std::string text = value.dump(2) + "\n";
  fs::path path = golden_dir() / (name + ".json");
  if (std::getenv("TLW_UPDATE_GOLDEN")) {
    // Binary mode keeps the bytes identical across platforms, avoiding newline translation.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed `ASSERT` returns only from this helper. The calling test carries on with the next
  // comparison.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), text) << "golden " << name;
}

class Dash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets up the test home environment; the local date is fixed to 2026-03-20 below.
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
  }
  // Resets the clock so later tests are not left on the pinned date.
  void TearDown() override { testenv::reset_clock(); }
};

TEST_F(Dash, GoldenMoneyViews) {
  db::Conn c = fresh_books();
  Ids id = build(c);
  // The range starts and ends mid-month, so its first and last months are partial.
  expect_golden("dashboard_cash_summary", reports::cash_summary(c, "2025-12-15", "2026-04-10"));
  // The Visa range starts in 2025 so it covers the card's opening balance.
  expect_golden("dashboard_account_detail",
                json{{"checking_march", reports::account_detail(c, id.checking, "2026-03-01", "2026-03-31")},
                     {"savings", reports::account_detail(c, id.savings, "2026-01-01", "2026-12-31")},
                     {"receivables", reports::account_detail(c, id.ar, "2026-01-01", "2026-12-31")},
                     {"sales", reports::account_detail(c, id.sales, "2026-01-01", "2026-12-31")},
                     {"visa", reports::account_detail(c, id.visa, "2025-01-01", "2026-12-31")}});
  expect_golden("dashboard_bank_accounts", reports::bank_accounts(c));
}

TEST_F(Dash, GoldenDashboardOnBothBases) {
  db::Conn c = fresh_books();
  build(c);
  // The setting is changed in the same book before each read. Both bases must produce the same
  // spelt-out figures below.
  for (const std::string basis : {"accrual", "cash"}) {
    SCOPED_TRACE(basis);
    schema::set_setting(c, "basis", basis);
    reports::Dashboard d = reports::dashboard(c, std::string("2026-03-20"));
    expect_golden("dashboard_" + basis, d);
    // The figures the golden files pin down, spelt out.
    EXPECT_EQ(d.avg_monthly_spend, 25'000);  // (300.00 + 0.00 - 50.00) over the one month that spent
    EXPECT_EQ(d.owed_to_you, 60'000);        // the rest of the March invoice; April's not yet
    // -12,000 opening, -45,000 stock and +10,000 payment give a balance of -47,000 on the card,
    // shown as 47,000 owed.
    EXPECT_EQ(d.cards_owed, 47'000);
    EXPECT_EQ(d.review_count, 2);
    EXPECT_EQ(d.uncategorized_count, 2);  // no category, and filed to Uncategorized income
    ASSERT_EQ(d.top_expenses.size(), 5u);
    // After rent (120,000) and wholesale stock (45,000), the 30,000 tie lists advertising before
    // contract labor.
    EXPECT_EQ(d.top_expenses[2].name, "Advertising & marketing");
    EXPECT_EQ(d.top_expenses[3].name, "Contract labor");
    EXPECT_EQ(d.all_expenses.size(), 8u);
    // The headline must agree with the dashboard on net, cash and review count.
    reports::Headline h = reports::headline(c, std::string("2026-03-20"));
    EXPECT_EQ(h.net, d.net);
    EXPECT_EQ(h.cash, d.cash);
    EXPECT_EQ(h.review, d.review_count);
  }
}

// Books with indexes on the bank rows' category and on the lines' amounts
// by account give the same figures (read from those indexes).
TEST_F(Dash, SameFiguresWithMoreIndexes) {
  db::Conn c = fresh_books();
  build(c);
  // Collects every figure as one JSON value, so one comparison covers the dashboard, the bank list
  // and the headline cash.
  auto figures = [&] {
    return json{{"dashboard", reports::dashboard(c, std::string("2026-03-20"))},
                {"banks", reports::bank_accounts(c)},
                {"cash", reports::headline(c, std::string("2026-03-20")).cash}};
  };
  json before = figures();
  // An extra index can change which index a query reads from, but the results must stay the same.
  c.exec("CREATE INDEX bt_category_test ON bank_txns(category_id, status, transfer_pair_id)");
  EXPECT_EQ(figures(), before);
  c.exec("CREATE INDEX jl_amount_test ON journal_lines(account_id, amount)");
  EXPECT_EQ(figures(), before);
}

// The dashboard without a month reads today's month.
TEST_F(Dash, DefaultMonthIsToday) {
  db::Conn c = fresh_books();
  build(c);
  // With no month given, the dashboard reads the fixture's pinned day, 2026-03-20.
  EXPECT_EQ(json(reports::dashboard(c, std::nullopt)),
            json(reports::dashboard(c, std::string("2026-03-20"))));
}

// The cash summary over many ranges equals the month-by-month reading of the
// journal it replaces: per entry its net on the bank asset accounts, opening
// balances neither in nor out, each month's end the balance through its
// last day.
TEST_F(Dash, CashSummaryMatchesMonthByMonthReading) {
  db::Conn c = fresh_books();
  Ids id = build(c);
  // One journal line, flattened with its entry's date and whether the entry is an opening balance.
  struct Line {
    int64_t entry;
    std::string date;
    bool opening;
    int64_t account, amount;
  };
  std::vector<Line> lines;
  db::Stmt st = c.query(
      "SELECT e.id, e.date, e.source = 'opening', l.account_id, l.amount FROM journal_entries e "
      "JOIN journal_lines l ON l.entry_id = e.id");
  while (st.step()) lines.push_back({st.i64(0), st.str(1), st.i64(2) != 0, st.i64(3), st.i64(4)});
  // Cash means the three asset bank accounts, the archived one included. The card is a liability
  // and is left out.
  auto is_cash = [&](int64_t a) { return a == id.checking || a == id.savings || a == id.old; };

  // The ranges cover a single month, mid-month spans, a single day (the savings opening date), a
  // span far wider than the data, a reversed range, and dates without leading zeros.
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"2025-10-01", "2025-10-31"}, {"2025-09-20", "2025-11-05"}, {"2025-12-15", "2026-04-10"},
      {"2026-02-10", "2026-02-10"}, {"2026-03-01", "2026-03-31"}, {"2020-01-01", "2030-12-31"},
      {"2026-03-20", "2026-03-05"}, {"2026-1-5", "2026-3-9"}};
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(from + " .. " + to);
    reports::CashSummary s = reports::cash_summary(c, from, to);
    // From and to are echoed as given, even unpadded.
    EXPECT_EQ(s.from, from);
    EXPECT_EQ(s.to, to);
    util::Date f = util::parse_ymd(from), t = util::parse_ymd(to);
    size_t k = 0;
    int64_t in_sum = 0, out_sum = 0, later_openings = 0;
    // Months run from the first of `from`'s month through `to`. `k` indexes the matching summary
    // month.
    for (util::Date m = util::month_start(f); m <= t; m = util::add_months(m, 1), ++k) {
      // Each month's window is clipped to the requested range.
      std::string lo = util::ymd(std::max(m, f)), hi = util::ymd(std::min(util::month_end(m), t));
      std::map<int64_t, int64_t> nets;
      int64_t end = 0, opening = 0;
      for (const Line& l : lines) {
        if (!is_cash(l.account)) continue;
        // The end balance counts every line from the start of the books through the window's last
        // day, openings included.
        if (l.date <= hi) end += l.amount;
        // Lines are netted per entry first, so an entry whose cash lines cancel, such as a move
        // between two cash accounts, counts as neither in nor out.
        if (l.date >= lo && l.date <= hi && !l.opening) nets[l.entry] += l.amount;
        if (l.date >= lo && l.date <= hi && l.opening) opening += l.amount;
      }
      int64_t in = 0, out = 0;
      // A positive net adds to money in, and a negative net adds its size to money out. A zero net
      // adds nothing.
      for (const auto& [e, net] : nets) (net > 0 ? in : out) += net > 0 ? net : -net;
      ASSERT_LT(k, s.months.size());
      SCOPED_TRACE(s.months[k].label);
      EXPECT_EQ(s.months[k].money_in, in);
      EXPECT_EQ(s.months[k].money_out, out);
      EXPECT_EQ(s.months[k].end, end);
      // An opening dated inside a month is part of its start. For example, February's start
      // includes the savings 500,000 opening from the 10th.
      EXPECT_EQ(s.months[k].start, end - in + out);
      EXPECT_EQ(s.months[k].opening, opening);
      // A month starts where the one before ended, plus what opening balances brought.
      if (k > 0) {
        EXPECT_EQ(s.months[k].start, s.months[k - 1].end + opening);
        later_openings += opening;
      }
      in_sum += in;
      out_sum += out;
    }
    EXPECT_EQ(s.months.size(), k);
    EXPECT_EQ(s.money_in, in_sum);
    EXPECT_EQ(s.money_out, out_sum);
    if (k > 0) {
      // The period's own figures add up: the later openings are in its start.
      EXPECT_EQ(s.start, s.months.front().start + later_openings);
      EXPECT_EQ(s.start + s.money_in - s.money_out, s.end);
      EXPECT_EQ(s.end, s.months.back().end);
    }
  }
}

// Covers empty results and bad dates passed to the cash summary.
TEST_F(Dash, CashSummaryEmptyCasesAndBadDates) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t visa = demo::bank(c, "Visa", "liability", "credit_card", "", "");
  add_txn(c, visa, "2026-03-08", "Stock", -4'500, "confirmed", code(c, "5000"));
  // Only a card: nothing is cash.
  json none = reports::cash_summary(c, "2026-01-01", "2026-03-31");
  EXPECT_EQ(none, (json{{"from", "2026-01-01"},
                        {"to", "2026-03-31"},
                        {"start", 0},
                        {"money_in", 0},
                        {"money_out", 0},
                        {"end", 0},
                        {"opening", 0},
                        {"months", json::array()}}));

  int64_t checking = demo::bank(c, "Checking", "asset", "checking", "", "");
  // There is now cash, so the empty result below comes from the range itself. From 03-15, the
  // first month would begin 03-01, which is after 02-28.
  ledger::set_opening_balance(c, checking, 90'000, "2026-01-01");
  // `to` before the first day of `from`'s month: no months at all.
  EXPECT_TRUE(reports::cash_summary(c, "2026-03-15", "2026-02-28").months.empty());

  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  // The error names `from`, checked before `to`. So 2026-13-01 is reported rather than 2026-99-99,
  // and an empty `from` gives "Invalid date: ".
  for (const Case& k :
       {Case{"2026-13-01", "2026-99-99", "Invalid date: 2026-13-01"},
        Case{"2026-01-01", "March", "Invalid date: March"}, Case{"", "2026-01-01", "Invalid date: "}}) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(error_of([&] { reports::cash_summary(c, k.from, k.to); }), k.error);
  }
}

TEST_F(Dash, AccountDetailEdges) {
  db::Conn c = fresh_books();
  Ids id = build(c);
  // No account has this id.
  EXPECT_EQ(error_of([&] { reports::account_detail(c, 987'654, "2026-01-01", "2026-12-31"); }),
            "Account not found");
  // Texts that are no dates are compared as they are, not refused.
  EXPECT_TRUE(reports::account_detail(c, id.checking, "zzz", "2026-12-31").empty());
  // "" and "~" bound every digit-led date as text, so the rows match the widest real range.
  EXPECT_EQ(reports::account_detail(c, id.checking, "", "~").size(),
            reports::account_detail(c, id.checking, "0000-01-01", "9999-12-31").size());
  // A date typed without leading zeros is read as the date it names.
  EXPECT_EQ(json(reports::account_detail(c, id.checking, "2026-3-1", "2026-3-31")),
            json(reports::account_detail(c, id.checking, "2026-03-01", "2026-03-31")));
}

// The comparison period runs from the first of the month before to the
// reference day's twin there (clamped), or to its end when the reference day
// is the last of its month.
TEST_F(Dash, ComparisonPeriod) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  schema::set_setting(c, "basis", "accrual");
  int64_t checking = demo::bank(c, "Checking", "asset", "checking", "", "");
  int64_t sales = code(c, "4000");
  // The amounts are powers of two, so each sum shows exactly which sales fell in the comparison
  // window.
  for (const auto& [date, cents] : std::vector<std::pair<std::string, int64_t>>{{"2025-12-15", 1},
                                                                                {"2025-12-31", 2},
                                                                                {"2026-02-28", 4},
                                                                                {"2026-03-29", 8},
                                                                                {"2026-03-30", 16},
                                                                                {"2026-03-31", 32}})
    add_txn(c, checking, date, "Sale", cents, "confirmed", sales);
  struct Case {
    const char* month;
    int64_t prev_revenue;
    const char* label;
  };
  // Jan 15 compares to Dec 1..15, giving 1. Jan 31 is the last day, so all of December counts:
  // 1+2=3. Mar 30 clamps to Feb 28, giving 4. Apr 29 compares to Mar 1..29, giving 8. Apr 30 takes
  // all of March: 8+16+32=56. Apr 3 catches nothing.
  for (const Case& k : {Case{"2026-01-15", 1, "January 2026"}, Case{"2026-01-31", 3, "January 2026"},
                        Case{"2026-03-30", 4, "March 2026"}, Case{"2026-04-29", 8, "April 2026"},
                        Case{"2026-04-30", 56, "April 2026"}, Case{"2026-4-3", 0, "April 2026"}}) {
    SCOPED_TRACE(k.month);
    reports::Dashboard d = reports::dashboard(c, std::string(k.month));
    EXPECT_EQ(d.prev_revenue, k.prev_revenue);
    EXPECT_EQ(d.month_label, k.label);
  }
  // March revenue is 8+16+32 = 56, even though the reference day is the 2nd.
  EXPECT_EQ(reports::dashboard(c, std::string("2026-03-02")).revenue, 56);  // the whole month, past the day
}

TEST_F(Dash, EmptyBooksAndJanuaryStrips) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  // With an empty book, a January reference still yields month strips that reach back into the
  // previous year.
  reports::Dashboard d = reports::dashboard(c, std::string("2026-01-09"));
  EXPECT_FALSE(d.has_data);
  EXPECT_EQ(d.from, "2026-01-01");
  EXPECT_EQ(d.to, "2026-01-31");
  std::vector<std::string> series, strip;
  for (const reports::MonthPoint& p : d.series) {
    series.push_back(p.label);
    EXPECT_EQ(p.revenue, 0);
    EXPECT_EQ(p.expenses, 0);
  }
  for (const reports::MonthStatus& m : d.months) strip.push_back(m.label);
  EXPECT_EQ(series, (std::vector<std::string>{"Aug", "Sep", "Oct", "Nov", "Dec", "Jan"}));
  EXPECT_EQ(strip, (std::vector<std::string>{"October", "November", "December", "January"}));
  EXPECT_TRUE(d.top_expenses.empty());
  EXPECT_TRUE(d.accounts.empty());
  json j = d;
  for (const char* key : {"cash", "cards_owed", "revenue", "net", "owed_to_you", "avg_monthly_spend",
                          "prev_net", "review_count", "uncategorized_count"})
    EXPECT_EQ(j[key], 0) << key;
  // The dashboard's JSON has exactly 23 keys and no `all_expenses` key.
  EXPECT_EQ(j.size(), 23u);
  EXPECT_FALSE(j.contains("all_expenses"));
}

TEST_F(Dash, BadReferenceDates) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  // 2026-02-30 has a valid shape but names no real day. Both entry points give the same message.
  for (const char* month : {"2026-13-01", "March", "2026-02-30", ""}) {
    SCOPED_TRACE(month);
    EXPECT_EQ(error_of([&] { reports::dashboard(c, std::string(month)); }),
              std::string("Invalid date: ") + month);
    EXPECT_EQ(error_of([&] { reports::headline(c, std::string(month)); }),
              std::string("Invalid date: ") + month);
  }
}

// Spending in the three months before the reference month: the sum over the
// months that spent anything.
TEST_F(Dash, AverageSpend) {
  struct Case {
    std::vector<int64_t> spent;  // oldest first; the reference month last
    int64_t average;
  };
  db::Conn c = fresh_books();
  coa::install(c, "general");
  schema::set_setting(c, "basis", "accrual");
  int64_t checking = demo::bank(c, "Checking", "asset", "checking", "", "");
  int64_t rent = code(c, "6350");
  // Months Sep..Nov 2025 before a December reference; spending is booked as
  // minus the wanted amount (a refund when negative).
  const std::vector<Case> cases = {
      {{30'000, 0, -5'000}, 25'000}, {{0, -100, 0}, 0}, {{100, 200, 0}, 150}, {{100, 100, 101}, 100}};
  // Each case gets its own year, from 2030 onward, so rows from earlier cases never fall in its
  // three months.
  int year = 2030;
  for (const Case& k : cases) {
    SCOPED_TRACE(year);
    for (size_t m = 0; m < 3; ++m) {
      // A zero means the month gets no row at all.
      if (k.spent[m] == 0) continue;
      util::Date day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(9 + m)},
                     std::chrono::day{10}};
      add_txn(c, checking, util::ymd(day), "Rent", -k.spent[m], "confirmed", rent);
    }
    EXPECT_EQ(reports::dashboard(c, std::to_string(year) + "-12-05").avg_monthly_spend, k.average);
    ++year;
  }
}

// A dashboard built by hand, with every figure scaled by `base`. Sums after combining then show
// which companies contributed.
reports::Dashboard figures(int64_t base, std::vector<reports::ReportLine> expenses,
                           std::vector<std::string> accounts) {
  reports::Dashboard d;
  d.month_label = "March 2026";
  d.from = "2026-03-01";
  d.to = "2026-03-31";
  d.cash = base;
  d.net = -base;
  d.avg_monthly_spend = base / 10;
  d.review_count = 1;
  // Series point `k` carries `base + k` and `k`. Month strip entry `k` carries `k` and `base`.
  for (int k = 0; k < 6; ++k) d.series.push_back({"M" + std::to_string(k), base + k, k});
  for (int k = 0; k < 4; ++k) d.months.push_back({"L" + std::to_string(k), k, base});
  // Sorted largest first and stably, like the dashboard, keeping the first five as top expenses.
  std::stable_sort(
      expenses.begin(), expenses.end(),
      [](const reports::ReportLine& a, const reports::ReportLine& b) { return a.amount > b.amount; });
  d.all_expenses = expenses;
  d.top_expenses.assign(expenses.begin(), expenses.begin() + std::min<size_t>(5, expenses.size()));
  for (const std::string& name : accounts) {
    reports::BankAccount a;
    a.name = name;
    // A placeholder company that `combine` must replace with the company's name.
    a.company = "stale";
    d.accounts.push_back(a);
  }
  return d;
}

reports::ReportLine line(int64_t id, const std::string& name, int64_t amount) {
  // The account code is the id written as text.
  return {id, std::to_string(id), name, amount};
}

TEST_F(Dash, CombineCompanies) {
  // No companies means no dashboard.
  EXPECT_FALSE(reports::combine({}).has_value());

  reports::Dashboard a = figures(1'000,
                                 {line(1, "Rent", 900), line(2, "Wages", 800), line(3, "Travel", 700),
                                  line(4, "Meals", 600), line(5, "Fuel", 500), line(6, "Software", 400)},
                                 {"Checking"});
  // The combined `has_data` is true when any company has data. Here only the second does.
  a.has_data = false;
  reports::Dashboard b = figures(20'000, {line(7, "Software", 450), line(8, "Rent", 100)}, {"Main", "Card"});
  b.has_data = true;

  // One company: its own figures, accounts tagged, lines untouched.
  reports::Dashboard one = reports::combine({{"Harbor Co", a}}).value();
  EXPECT_EQ(one.accounts.at(0).company, "Harbor Co");
  EXPECT_EQ(json(one.top_expenses), json(a.top_expenses));
  EXPECT_EQ(one.cash, 1'000);

  reports::Dashboard both = reports::combine({{"Harbor Co", a}, {"Pier Ltd", b}}).value();
  // The results are 1,000 + 20,000 for cash, and 100 + 2,000 for average spend.
  EXPECT_EQ(both.cash, 21'000);
  EXPECT_EQ(both.net, -21'000);
  EXPECT_EQ(both.avg_monthly_spend, 2'100);
  EXPECT_EQ(both.review_count, 2);
  EXPECT_TRUE(both.has_data);
  EXPECT_EQ(both.month_label, "March 2026");
  // Point 5's revenue is (1,000 + 5) + (20,000 + 5) = 21,010. The labels are the first company's.
  EXPECT_EQ(both.series.at(5).revenue, 21'010);
  EXPECT_EQ(both.series.at(5).label, "M5");
  EXPECT_EQ(both.months.at(3).txns, 21'000);
  EXPECT_EQ(both.months.at(3).review, 6);
  // Software is sixth at Harbor Co, yet 400 + 450 puts it first.
  json top = both.top_expenses;
  // Lines are merged by name across companies, so the account id becomes null and the code empty.
  // Rent becomes 900 + 100.
  EXPECT_EQ(top, json::parse(R"([
    {"account_id": null, "amount": 1000, "code": "", "name": "Rent"},
    {"account_id": null, "amount": 850, "code": "", "name": "Software"},
    {"account_id": null, "amount": 800, "code": "", "name": "Wages"},
    {"account_id": null, "amount": 700, "code": "", "name": "Travel"},
    {"account_id": null, "amount": 600, "code": "", "name": "Meals"}])"));
  std::vector<std::pair<std::string, std::string>> tagged;
  for (const reports::BankAccount& x : both.accounts) tagged.emplace_back(*x.company, x.name);
  EXPECT_EQ(tagged, (std::vector<std::pair<std::string, std::string>>{
                        {"Harbor Co", "Checking"}, {"Pier Ltd", "Main"}, {"Pier Ltd", "Card"}}));

  // Strips of different lengths add over their common start.
  b.series.resize(2);
  reports::Dashboard shorter = reports::combine({{"Harbor Co", a}, {"Pier Ltd", b}}).value();
  EXPECT_EQ(shorter.series.size(), 6u);
  EXPECT_EQ(shorter.series.at(1).revenue, 21'002);
  EXPECT_EQ(shorter.series.at(2).revenue, 1'002);
}

}  // namespace
