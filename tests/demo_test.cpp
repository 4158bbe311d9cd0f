/*
 * Tests the sample-books generator. seeded() fixes the local date, makes fresh migrated books and
 * runs demo::seed inside util::in_tx; each test then reads accounts, bank rows, settings and
 * invoices back with SQL and compares them to exact values for that date. The Demo fixture resets
 * the clock after each test so a fixed date does not reach later ones. The last test reaches the
 * same generator through api dispatch of companies.create, where only a JSON true for sample makes
 * sample books.
 */
#include "bank/demo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/api.hpp"
#include "books/check.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

db::Conn new_books(const std::string& name) {
  db::Conn c = db::Conn::open((testenv::fresh_dir(name) / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  // foreign_keys makes the schema's references enforced; synchronous OFF skips waiting for the
  // disk, which these throwaway books do not need.
  c.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  schema::migrate(c);
  return c;
}

// Sample books made on the given local day, through the checked transaction
// companies.create uses.
db::Conn seeded(int year, unsigned month, unsigned day) {
  // The date must be set first, since books_start and which rows exist follow the current day.
  testenv::set_local_time(year, month, day);
  db::Conn c = new_books("demo");
  util::in_tx(c, [](db::Conn& tx) { demo::seed(tx); });
  return c;
}

// Amounts of one account's bank rows between two dates inclusive, in the order they were inserted;
// ISO dates compare correctly as text.
std::vector<int64_t> amounts(db::Conn& c, const std::string& account, const std::string& from,
                             const std::string& to) {
  std::vector<int64_t> out;
  db::Stmt st = c.query(
      "SELECT t.amount FROM bank_txns t JOIN accounts a ON a.id = t.account_id "
      "WHERE a.name = ?1 AND t.date >= ?2 AND t.date <= ?3 ORDER BY t.id",
      account, from, to);
  while (st.step()) out.push_back(st.i64(0));
  return out;
}

// An empty arg means no bind, so an empty string can't be bound through this helper; a missing row
// reads as -1.
int64_t count(db::Conn& c, const std::string& sql, const std::string& arg = "") {
  return arg.empty() ? c.i64_or(-1, sql) : c.i64_or(-1, sql, arg);
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override { testenv::home(); }
  // Undoes set_local_time so later tests run on the real clock.
  void TearDown() override { testenv::reset_clock(); }
};

// Only the month of the given date matters: day 30 of February clamps to the 28th in 2026 and to
// the 29th in the leap year 2028, while day 30 of April is kept.
TEST(DemoDay, ClampsToTheMonthsLastDay) {
  using std::chrono::day, std::chrono::month, std::chrono::year;
  struct Case {
    util::Date month;
    unsigned d;
    const char* want;
  } cases[] = {
      {util::Date{year(2026), month(2), day(1)}, 30, "2026-02-28"},
      {util::Date{year(2028), month(2), day(1)}, 30, "2028-02-29"},
      {util::Date{year(2026), month(2), day(1)}, 28, "2026-02-28"},
      {util::Date{year(2026), month(4), day(1)}, 30, "2026-04-30"},
      {util::Date{year(2026), month(1), day(1)}, 3, "2026-01-03"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(demo::day(tc.month, tc.d), tc.want);
  }
}

TEST_F(Demo, AccountsOpeningBalancesAndBooksStart) {
  db::Conn c = seeded(2026, 12, 15);
  // Books start five months before the current month: December 2026 gives July 2026, and the March
  // test gives October 2025.
  EXPECT_EQ(schema::get_setting(c, "books_start"), "2026-07-01");

  using Bank = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  std::vector<Bank> banks;
  db::Stmt st = c.query(
      "SELECT code, name, type, subtype, institution, last4 FROM accounts WHERE is_bank = 1 ORDER BY id");
  while (st.step()) banks.emplace_back(st.str(0), st.str(1), st.str(2), st.str(3), st.str(4), st.str(5));
  std::vector<Bank> want = {
      {"1000", "Business Checking", "asset", "checking", "Chase", "4821"},
      {"1001", "Business Savings", "asset", "savings", "Chase", "1180"},
      {"2000", "Business Gold Card", "liability", "credit_card", "American Express", "1003"},
      {"2001", "Spark Cash", "liability", "credit_card", "Capital One", "7741"},
  };
  EXPECT_EQ(banks, want);

  // Opening entries fall on the day before books_start and are made only for checking and savings;
  // the two cards have none.
  db::Stmt open = c.query(
      "SELECT e.date, a.name, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "JOIN accounts a ON a.id = l.account_id WHERE e.source = 'opening' AND a.is_bank = 1 ORDER BY e.id");
  std::vector<std::tuple<std::string, std::string, int64_t>> openings;
  while (open.step()) openings.emplace_back(open.str(0), open.str(1), open.i64(2));
  std::vector<std::tuple<std::string, std::string, int64_t>> want_open = {
      {"2026-06-30", "Business Checking", 2'500'000}, {"2026-06-30", "Business Savings", 1'000'000}};
  EXPECT_EQ(openings, want_open);
}

TEST_F(Demo, FirstMonthsDrawnAmounts) {
  db::Conn c = seeded(2026, 12, 15);
  auto on = [&](const std::string& account, const std::string& date) {
    return amounts(c, account, date, date);
  };
  // Days 3, 10, 17, 24 deposits; retail, card processor, late fees, utilities.
  EXPECT_EQ(on("Business Checking", "2026-07-03"), std::vector<int64_t>{268'050});
  EXPECT_EQ(on("Business Checking", "2026-07-10"), std::vector<int64_t>{281'108});
  EXPECT_EQ(on("Business Checking", "2026-07-17"), std::vector<int64_t>{271'513});
  EXPECT_EQ(on("Business Checking", "2026-07-24"), std::vector<int64_t>{286'128});
  EXPECT_EQ(on("Business Checking", "2026-07-12"), std::vector<int64_t>{81'951});
  EXPECT_EQ(on("Business Checking", "2026-07-15"), std::vector<int64_t>{179'903});
  EXPECT_EQ(on("Business Checking", "2026-07-20"), std::vector<int64_t>{31'169});
  EXPECT_EQ(on("Business Checking", "2026-07-06"), std::vector<int64_t>{-34'568});
  EXPECT_EQ(on("Business Savings", "2026-07-28"), std::vector<int64_t>{2'862});
  // Card table in its order, then the payment.
  EXPECT_EQ(amounts(c, "Business Gold Card", "2026-07-01", "2026-07-31"),
            (std::vector<int64_t>{-5'999, -2'899, -5'595, -7'849, -43'720, -16'877, -3'371, -5'154, 91'464}));
  // Here too 33,587 + 29,229 + 20,130 + 8,900 = 91,846 is paid back in one row.
  EXPECT_EQ(amounts(c, "Spark Cash", "2026-07-01", "2026-07-31"),
            (std::vector<int64_t>{-33'587, -29'229, -20'130, -8'900, 91'846}));
  // Each card payment appears again as a matching withdrawal from checking, on the 27th and the
  // 26th.
  EXPECT_EQ(on("Business Checking", "2026-07-27"), std::vector<int64_t>{-91'464});
  EXPECT_EQ(on("Business Checking", "2026-07-26"), std::vector<int64_t>{-91'846});
  EXPECT_EQ(on("Business Checking", "2026-08-03"), std::vector<int64_t>{267'552});
}

TEST_F(Demo, RowsUpToTodayTaxInNovemberAndTheReviewQueue) {
  db::Conn c = seeded(2026, 12, 15);
  // Five full months of 33 rows, November's property tax, and December's 18
  // rows up to the 15th (nine checking, four and two card rows, and the three
  // extra rows of days 4 to 6).
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns"), 5 * 33 + 1 + 18);
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE date > '2026-12-15'"), 0);
  // Every generated row is recorded as coming from a file import.
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE source != 'file'"), 0);
  EXPECT_EQ(c.one_str("SELECT group_concat(date) FROM bank_txns WHERE description LIKE '%PROPERTY TAX%'"),
            "2026-11-08");

  // Everything before this month is filed; the HOME DEPOT row of this month
  // waits for review.
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE status = 'review' AND date < '2026-12-01'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE status = 'review' AND description = ?1",
                  "THE HOME DEPOT #1234"),
            1);
  // Rows from earlier months already carry their categories.
  EXPECT_EQ(c.one_str("SELECT a.name FROM bank_txns t JOIN accounts a ON a.id = t.category_id "
                      "WHERE t.description = 'STATE FARM INSURANCE PPD' AND t.date = '2026-08-05'"),
            "Insurance");
  EXPECT_EQ(c.one_str("SELECT a.name FROM bank_txns t JOIN accounts a ON a.id = t.category_id "
                      "WHERE t.description = 'STOREDGE RETAIL DEPOSIT' AND t.date = '2026-09-12'"),
            "Merchandise sales");

  // Two invoices, their totals, and books that audit clean.
  db::Stmt inv = c.prepare(
      "SELECT c.name, i.issue_date, i.due_date, (SELECT sum(amount) FROM invoice_lines WHERE invoice_id = "
      "i.id) "
      "FROM invoices i JOIN customers c ON c.id = i.customer_id ORDER BY i.number");
  std::vector<std::tuple<std::string, std::string, std::string, int64_t>> invoices;
  while (inv.step()) invoices.emplace_back(inv.str(0), inv.str(1), inv.str(2), inv.i64(3));
  std::vector<std::tuple<std::string, std::string, std::string, int64_t>> want = {
      {"Bayview Movers", "2026-11-01", "2026-12-01", 240'000},
      {"Coastal Property Group", "2026-12-12", "2027-01-11", 55'500}};
  EXPECT_EQ(invoices, want);
  // audit lists problems found in the books; an empty list means they balance.
  EXPECT_EQ(check::audit(c), std::vector<std::string>{});
}

TEST_F(Demo, EarlyInTheMonthAndFebruary) {
  // On March 2: books start in October; no current-month extra row and no
  // HOME DEPOT row yet; February's day-30 fee falls on the 28th.
  db::Conn c = seeded(2026, 3, 2);
  EXPECT_EQ(schema::get_setting(c, "books_start"), "2025-10-01");
  // Only days 1 and 2 of March exist yet, one row each.
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE date >= '2026-03-01'"), 2);  // days 1 and 2
  EXPECT_EQ(count(c, "SELECT count(*) FROM bank_txns WHERE status = 'review'"), 0);
  // Day-30 items clamp to February's last day, as in the DemoDay cases.
  EXPECT_EQ(c.one_str("SELECT date FROM bank_txns WHERE description = 'MONTHLY SERVICE FEE' AND date LIKE "
                      "'2026-02%'"),
            "2026-02-28");
  EXPECT_EQ(c.one_str("SELECT date FROM bank_txns WHERE description = 'INTEREST PAYMENT' AND date LIKE "
                      "'2026-02%'"),
            "2026-02-28");
  // With books from October, the only November is in 2025, so the property tax falls there.
  EXPECT_EQ(c.one_str("SELECT group_concat(date) FROM bank_txns WHERE description LIKE '%PROPERTY TAX%'"),
            "2025-11-08");
}

TEST_F(Demo, SameDaySameBooks) {
  auto rows = [](db::Conn& c) {
    std::vector<std::tuple<std::string, std::string, std::string, int64_t>> out;
    db::Stmt st = c.prepare(
        "SELECT a.name, t.date, t.description, t.amount FROM bank_txns t JOIN accounts a ON a.id = "
        "t.account_id "
        "ORDER BY t.id");
    while (st.step()) out.emplace_back(st.str(0), st.str(1), st.str(2), st.i64(3));
    return out;
  };
  db::Conn a = seeded(2026, 5, 20);
  db::Conn b = seeded(2026, 5, 20);
  // Seeding twice on the same day must give identical rows, so the data depends only on the date.
  EXPECT_EQ(rows(a), rows(b));
  // Guards against two empty lists comparing equal.
  EXPECT_FALSE(rows(a).empty());
}

// companies.create with `sample`: only the JSON value true makes sample books.
TEST_F(Demo, CompaniesCreateSample) {
  testenv::set_local_time(2026, 12, 15);
  std::shared_ptr<store::Store> st = store::Store::open(testenv::fresh_dir("demo-store"));
  auto create = [&](const json& args) {
    // A failed call puts its message in error; a good one returns the new company's id, used to
    // get its connection.
    api::Answer a = api::dispatch(*st, "companies.create", args);
    EXPECT_TRUE(a.ok) << a.error;
    return st->conn(a.value["id"].get<std::string>());
  };
  db::Conn sample = create(
      {{"name", "Harbor Storage (sample)"}, {"industry", "general"}, {"sample", true}, {"basis", "accrual"}});
  EXPECT_EQ(schema::get_setting(sample, "books_start"), "2026-07-01");
  EXPECT_EQ(schema::get_setting(sample, "basis"), "accrual");
  // 184 rows, matching the seeded books on the same day.
  EXPECT_EQ(count(sample, "SELECT count(*) FROM bank_txns"), 184);
  EXPECT_EQ(count(sample, "SELECT count(*) FROM accounts WHERE name = 'Storage rent'"), 1);
  // The company list keeps the industry given at creation.
  EXPECT_EQ(st->companies().back().industry, "general");

  // The string "true" is not the JSON value true, so this company gets no sample rows and no bank
  // accounts.
  db::Conn plain = create({{"name", "Plain"}, {"industry", "self_storage"}, {"sample", "true"}});
  EXPECT_EQ(count(plain, "SELECT count(*) FROM bank_txns"), 0);
  EXPECT_EQ(count(plain, "SELECT count(*) FROM accounts WHERE is_bank = 1"), 0);
  // Plain books on this day start at the beginning of the year.
  EXPECT_EQ(schema::get_setting(plain, "books_start"), "2026-01-01");
}

}  // namespace
