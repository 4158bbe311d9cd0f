/*
 * Tests month closing end to end. Loose month texts become labels and canonical "YYYY-MM" keys.
 * Closing is refused for months that are unfinished, malformed or still have rows in review, and
 * records the month's net profit. The tests also cover reopening, and the status list with its
 * states, streak and next month to close. The fixture gives each test freshly migrated, keyed
 * books with the general chart and one bank checking account, and books rows through the ledger so
 * the closed-month guard applies. Tests set the local clock and TearDown resets it, so no clock
 * setting leaks into the next test.
 */
#include "books/close.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "reports/reports.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

using testenv::error_of;

class Close : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("close") / "books.tlw").string()));
    c().key_raw_hex(testenv::test_key());
    // Foreign keys are switched on so ledger references are checked. Synchronous is off only to
    // speed up writes in tests.
    c().exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
    schema::migrate(c());
    coa::install(c(), "general");
    c().run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('1000', 'Checking', 'asset', "
        "'checking', 1)");
    // txn books every bank row against this checking account.
    checking_ = c().last_insert_rowid();
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }

  int64_t account(const std::string& code) {
    return c().one_i64("SELECT id FROM accounts WHERE code = ?1", code).value();
  }

  // A bank row, booked through the ledger.
  int64_t txn(const std::string& date, int64_t amount, const std::string& status = "confirmed",
              std::optional<int64_t> category = std::nullopt) {
    // external_id is "id1", "id2" and so on from the rows_ counter, so no two rows share one. A
    // missing category binds NULL.
    c().run(
        "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
        "category_id) "
        "VALUES (?1, ?2, 'Row', ?3, ?4, 'manual', ?5, ?6)",
        checking_, date, amount, "id" + std::to_string(++rows_), status, category);
    int64_t id = c().last_insert_rowid();
    // Reposting is where the closed-month guard applies. In a closed month this throws the closed
    // sentence (see LenientMonthIsStoredCanonicalAndGuarded).
    ledger::repost(c(), id);
    return id;
  }

  std::vector<std::string> closed_rows() {
    std::vector<std::string> out;
    db::Stmt st = c().prepare("SELECT month FROM closed_months ORDER BY month");
    while (st.step()) out.push_back(st.str(0));
    return out;
  }

  std::unique_ptr<db::Conn> c_;
  int64_t checking_ = 0;
  int rows_ = 0;
};

// A bare month label gets its month name, and "2026-9" is padded to "2026-09". Full dates keep
// their text as the label but still yield their month. Month 13, "March" and "" pass through both
// functions unchanged. Year 0999 is labelled without its leading zero.
TEST(CloseLabel, MonthTexts) {
  struct Case {
    std::string in, label, month;
  } cases[] = {
      {"2026-09", "September 2026", "2026-09"},
      {"2026-9", "September 2026", "2026-09"},
      {"2025-03-15", "2025-03-15", "2025-03"},
      {"2025-3-7", "2025-3-7", "2025-03"},
      {"2026-13", "2026-13", "2026-13"},
      {"March", "March", "March"},
      {"", "", ""},
      {"0999-12", "December 999", "0999-12"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(close_::label(tc.in), tc.label);
    EXPECT_EQ(close_::month_of(tc.in), tc.month);
  }
}

// A leniently written month names the same row as its canonical form, so
// closing "2025-3" protects March 2025 wherever it is checked.
TEST_F(Close, LenientMonthIsStoredCanonicalAndGuarded) {
  // On May 10, March is over and can be closed.
  testenv::set_local_time(2025, 5, 10);
  txn("2025-03-04", 1'000, "confirmed", account("4000"));
  // close answers the net: one confirmed 1,000 deposit categorised to income account 4000.
  EXPECT_EQ(close_::close(c(), "2025-3"), 1'000);
  EXPECT_EQ(closed_rows(), std::vector<std::string>{"2025-03"});

  const std::string sentence = "March 2025 is closed. Reopen it on the Home screen to make changes.";
  for (const std::string date : {"2025-03-15", "2025-3-7", "2025-03-31", "2025-03"}) {
    SCOPED_TRACE(date);
    EXPECT_TRUE(close_::is_closed(c(), date));
    EXPECT_EQ(error_of([&] { close_::guard(c(), date); }), sentence);
  }
  for (const std::string date : {"2025-04-01", "2025-02-28", "2024-03-15"}) {
    SCOPED_TRACE(date);
    EXPECT_FALSE(close_::is_closed(c(), date));
    // error_of answers "(no error)" when nothing throws.
    EXPECT_EQ(error_of([&] { close_::guard(c(), date); }), "(no error)");
  }
  // The ledger refuses a change dated in the month with the same sentence.
  EXPECT_EQ(error_of([&] { txn("2025-3-20", -50); }), sentence);

  close_::CloseStatus s = close_::status(c());
  // The list runs from the first row's month to the clock's month: March, April, May.
  ASSERT_EQ(s.months.size(), 3u);
  EXPECT_EQ(s.months[0].month, "2025-03");
  EXPECT_EQ(s.months[0].state, "closed");

  close_::reopen(c(), "2025-3");
  EXPECT_TRUE(closed_rows().empty());
  // Reopening a month that is no longer closed is silent.
  EXPECT_EQ(error_of([&] { close_::reopen(c(), "2025-03"); }), "(no error)");
}

TEST_F(Close, Refusals) {
  // January has two rows in review and one excluded. February has one in review and one confirmed.
  txn("2026-01-05", -100, "review");
  txn("2026-01-06", -200, "review");
  txn("2026-01-07", -300, "excluded");
  txn("2026-02-27", -400, "review");
  txn("2026-02-28", -500, "confirmed", account("6000"));
  // One minute before April, so March is still not over. Future months get the same refusal.
  testenv::set_local_time(2026, 3, 31, 23, 59);
  struct Case {
    std::string month, error;
  } cases[] = {
      {"2026-03", "March 2026 isn't over yet. You can close it from the 1st."},
      {"2026-04", "April 2026 isn't over yet. You can close it from the 1st."},
      {"2026-13", "Month should look like 2026-09"},
      {"March", "Month should look like 2026-09"},
      {"2026-03-01", "Month should look like 2026-09"},
      {"0000-01", "Month should look like 2026-09"},
      {"-2024-01", "Month should look like 2026-09"},
      {"1899-12", "Month should look like 2026-09"},
      {"2026-02", "1 transaction in February 2026 still needs you. Confirm them first."},
      {"2026-01", "2 transactions in January 2026 still need you. Confirm them first."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.month);
    // The excluded January row is not counted, so January reports 2 and takes the plural sentence.
    // February reports 1 and takes the singular sentence.
    EXPECT_EQ(error_of([&] { close_::close(c(), tc.month); }), tc.error);
  }
  EXPECT_TRUE(closed_rows().empty());
  // A text that is no month at all is refused on reopening too; a month that
  // reads but was never closed is reopened without a word.
  for (const std::string month : {"garbage", "", "2026-13", "2026-03-01"}) {
    SCOPED_TRACE("reopen " + month);
    EXPECT_EQ(error_of([&] { close_::reopen(c(), month); }), "Month should look like 2026-09");
  }
  EXPECT_EQ(error_of([&] { close_::reopen(c(), "2026-01"); }), "(no error)");
  // A row an older version stored for year 0000 can still be taken away.
  c().run("INSERT INTO closed_months(month, net) VALUES ('0000-01', 0)");
  close_::reopen(c(), "0000-01");
  EXPECT_TRUE(closed_rows().empty());

  // From the 1st the month is over.
  testenv::set_local_time(2026, 4, 1, 0, 1);
  // One minute into April is enough. March has no rows, so its net is 0.
  EXPECT_EQ(close_::close(c(), "2026-03"), 0);
  EXPECT_EQ(closed_rows(), std::vector<std::string>{"2026-03"});
}

// The month's net profit on the company's basis is recorded; closing again
// answers the net of now and leaves the row alone.
TEST_F(Close, RecordsNetProfitOnTheBasis) {
  testenv::set_local_time(2026, 6, 15);
  int64_t sales = account("4000");
  int64_t ar = coa::find_subtype(c(), "asset", "ar");
  // An unpaid invoice in February: income on the accrual basis only.
  ledger::post_entry(c(), "2026-02-10", "Invoice #1001", "invoice", {{ar, 40'000, ""}, {sales, -40'000, ""}});
  txn("2026-02-11", 12'000, "confirmed", sales);
  txn("2026-02-12", -2'500, "confirmed", account("6350"));

  auto net_of = [&](const std::string& month) {
    return c().one_i64("SELECT net FROM closed_months WHERE month = ?1", month);
  };
  // No basis setting: cash.
  EXPECT_EQ(close_::close(c(), "2026-02"), 9'500);
  EXPECT_EQ(net_of("2026-02"), 9'500);
  EXPECT_EQ(close_::close(c(), "2026-02"), 9'500);

  // post_entry books into closed February without being refused. Only the answer of the next close
  // changes, not the stored net.
  ledger::post_entry(c(), "2026-02-20", "Late sale", "bank", {{checking_, 500, ""}, {sales, -500, ""}});
  EXPECT_EQ(close_::close(c(), "2026-02"), 10'000);
  EXPECT_EQ(net_of("2026-02"), 9'500);

  schema::set_setting(c(), "basis", "accrual");
  // With basis set to accrual, the March invoice alone makes a net of 7,000. The cash report of
  // the same month shows 0.
  ledger::post_entry(c(), "2026-03-03", "Invoice #1002", "invoice", {{ar, 7'000, ""}, {sales, -7'000, ""}});
  EXPECT_EQ(close_::close(c(), "2026-03"), 7'000);
  EXPECT_EQ(net_of("2026-03"), 7'000);
  EXPECT_EQ(reports::pnl(c(), "2026-03-01", "2026-03-31", "cash").net, 0);
}

TEST_F(Close, ReopenForListsEachClosedMonthOnce) {
  testenv::set_local_time(2026, 7, 1);
  // Both months have no rows and close with a net of 0.
  close_::close(c(), "2026-03");
  close_::close(c(), "2026-05");
  // Two dates in March give one label. April was never closed, so it is not listed.
  EXPECT_EQ(close_::reopen_for(c(), {"2026-03-02", "2026-03-20", "2026-04-01"}),
            std::vector<std::string>{"March 2026"});
  EXPECT_EQ(closed_rows(), std::vector<std::string>{"2026-05"});
  // The lenient "2026-5-9" finds May too.
  EXPECT_EQ(close_::reopen_for(c(), {"2026-5-9", "2026-05-10"}), std::vector<std::string>{"May 2026"});
  EXPECT_TRUE(close_::reopen_for(c(), {}).empty());
  EXPECT_TRUE(closed_rows().empty());
}

TEST_F(Close, StatusAcrossTheYearBoundary) {
  txn("2025-11-05", -100);
  txn("2025-12-03", -200, "review");
  txn("2026-01-15", -300);
  txn("2026-01-16", -400, "excluded");
  txn("2026-02-01", -500, "review");
  testenv::set_local_time(2026, 2, 10);
  close_::close(c(), "2025-11");

  // November is closed, and December still has a row in review. January's excluded row is not
  // counted, leaving it ready. February is the clock's month, so it is in_progress despite its
  // review row. next_to_close skips December for January, and the streak is 0 because January is
  // not closed.
  EXPECT_EQ(json(close_::status(c())), json::parse(R"j({
    "months": [
      {"label": "November 2025", "month": "2025-11", "review": 0, "state": "closed", "txns": 1},
      {"label": "December 2025", "month": "2025-12", "review": 1, "state": "needs_review", "txns": 1},
      {"label": "January 2026", "month": "2026-01", "review": 0, "state": "ready", "txns": 1},
      {"label": "February 2026", "month": "2026-02", "review": 1, "state": "in_progress", "txns": 1}],
    "next_to_close": "2026-01", "streak": 0})j"));

  // January closed with December still in review: a streak of one.
  close_::close(c(), "2026-01");
  close_::CloseStatus s = close_::status(c());
  EXPECT_EQ(s.streak, 1);
  // After January closes, no month is ready to close, so next_to_close is empty.
  EXPECT_FALSE(s.next_to_close.has_value());
  EXPECT_EQ(json(s)["next_to_close"], nullptr);

  // A month past the clock's: the list still ends with the current month.
  testenv::set_local_time(2026, 4, 2);
  s = close_::status(c());
  ASSERT_EQ(s.months.size(), 6u);
  EXPECT_EQ(s.months[3].month, "2026-02");
  EXPECT_EQ(s.months[3].state, "needs_review");
  EXPECT_EQ(s.months[4].state, "ready");  // March: no rows, over, not closed
  EXPECT_EQ(s.months.back().state, "in_progress");
  EXPECT_EQ(s.streak, 0);
  EXPECT_EQ(s.next_to_close, "2026-03");
}

TEST_F(Close, StatusSpan) {
  testenv::set_local_time(2026, 1, 20);
  close_::CloseStatus s = close_::status(c());
  ASSERT_EQ(s.months.size(), 1u);
  EXPECT_EQ(s.months[0].month, "2026-01");
  EXPECT_EQ(s.months[0].state, "in_progress");
  EXPECT_EQ(s.streak, 0);
  EXPECT_FALSE(s.next_to_close.has_value());

  // A row dated ahead of the clock does not hide the current month.
  txn("2026-08-01", -100);
  // The list never goes past the clock's month, even when a row is dated later.
  s = close_::status(c());
  ASSERT_EQ(s.months.size(), 1u);
  EXPECT_EQ(s.months[0].month, "2026-01");

  // Three years of rows: 25 months, from 24 months back.
  txn("2023-01-10", -100);
  // The 2023 row would start the list earlier, but the list is capped at 24 months before the
  // clock's month.
  s = close_::status(c());
  ASSERT_EQ(s.months.size(), 25u);
  EXPECT_EQ(s.months.front().month, "2024-01");
  EXPECT_EQ(s.months.back().month, "2026-01");
}

TEST_F(Close, StreakCountsBackFromThePreviousMonth) {
  testenv::set_local_time(2026, 6, 5);
  txn("2026-02-10", -100);
  // Months are closed out of order. The streak counts back from May and stops at March, which is
  // ready but open, giving 2.
  close_::close(c(), "2026-04");
  close_::close(c(), "2026-05");
  close_::close(c(), "2026-02");
  close_::CloseStatus s = close_::status(c());
  EXPECT_EQ(s.months[1].state, "ready");  // March
  EXPECT_EQ(s.streak, 2);
  // Even though March is ready, next_to_close stays empty here, with April and May already closed.
  EXPECT_FALSE(s.next_to_close.has_value());
}

}  // namespace
