#include "reports/reports_kept.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "books/check.hpp"
#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "report_books.hpp"
#include "reports/reports.hpp"
#include "reports/reports_dashboard.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;
using reports::Sums;
using report_books::add_card_payment;
using report_books::add_invoice;
using report_books::add_txn;
using report_books::fresh_books;
using report_books::id_of;
using report_books::random_book;
using report_books::random_date;
using report_books::without_zeros;

db::Conn open_again(db::Conn& c) {
  db::Conn o = db::Conn::open(c.path());
  o.key_raw_hex(testenv::test_key());
  o.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  return o;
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
  c.exec("ALTER TABLE bank_txns DROP COLUMN other_date");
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
