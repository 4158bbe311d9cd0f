/*
 * Tests the ledger's posting rules against a fresh, keyed book for each test. The fixture builds a
 * new book with the general chart of accounts and three bank accounts. Each test inserts bank_txns
 * rows directly, then drives ledger::post_entry, repost, pair_transfer, unpair_transfer,
 * set_opening_balance and delete_entry, and reads the results back through small SQL helpers.
 * Refusals are checked twice: by their exact message, and by a snapshot() string that must not
 * change across the call. Two randomised tests feed the same operations to two books and require
 * identical rows and errors: one pairs cached with uncached statements, the other pairs repost
 * with deleting and posting afresh.
 */
#include "books/ledger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "books/close.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

using LineRow = std::tuple<int64_t, int64_t, std::string>;  // account, amount, memo

// Refusal messages are compared word for word, so these must match the closing guard's text
// exactly.
const char* const kClosedMarch = "March 2026 is closed. Reopen it on the Home screen to make changes.";
const char* const kClosedFebruary = "February 2026 is closed. Reopen it on the Home screen to make changes.";

using testenv::error_of;

// A general company with a checking, a savings and a card account.
class LedgerTest : public ::testing::Test {
 protected:
  // Foreign keys are switched on so the database itself refuses lines against an account id that
  // does not exist, such as 9999 below. The fixed accounts are looked up by subtype or name in the
  // installed chart.
  void SetUp() override {
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("ledger") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(c());
    coa::install(c(), "general");
    checking = bank("1000", "Checking", "asset", "checking");
    savings = bank("1001", "Savings", "asset", "savings");
    card = bank("2000", "Card", "liability", "credit_card");
    uncat_in = coa::find_subtype(c(), "income", "uncat");
    uncat_out = coa::find_subtype(c(), "expense", "uncat");
    meals = *coa::find_by_name(c(), "Meals");
    ar = coa::find_subtype(c(), "asset", "ar");
    opening = coa::find_subtype(c(), "equity", "opening");
  }

  db::Conn& c() { return *c_; }

  // Adds a bank account (is_bank = 1) to the chart and answers its new id.
  int64_t bank(const char* code, const char* name, const char* type, const char* subtype) {
    c().run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, 1)", code, name,
            type, subtype);
    return c().last_insert_rowid();
  }

  // The counter makes each row's external_id unique ("x1", "x2", …). By default a row is in review
  // with no category.
  int64_t txn(int64_t account, const std::string& date, int64_t amount, const std::string& desc,
              const std::string& status = "review", std::optional<int64_t> category = std::nullopt) {
    c().run(
        "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
        "category_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7)",
        account, date, desc, amount, "x" + std::to_string(++seq_), status, category);
    return c().last_insert_rowid();
  }

  // Empty when the row has no entry_id, as for excluded rows after a repost.
  std::optional<int64_t> entry_of(int64_t txn_id) {
    return c().one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", txn_id);
  }

  std::vector<LineRow> lines(int64_t entry) {
    std::vector<LineRow> out;
    db::Stmt st = c().query(
        "SELECT account_id, amount, memo FROM journal_lines WHERE entry_id = ?1 ORDER BY id", entry);
    while (st.step()) out.emplace_back(st.i64(0), st.i64(1), st.str(2));
    return out;
  }

  std::string entry_head(int64_t entry) {  // "date|memo|source"
    return c()
        .one_str("SELECT date || '|' || memo || '|' || source FROM journal_entries WHERE id = ?1", entry)
        .value_or("(none)");
  }

  // In SQL, || gives NULL if any part is NULL, so suggestion_source and suggestion_reason must be
  // non-NULL (empty counts) or the whole state reads "(none)".
  std::string row_state(int64_t txn_id) {  // "status|category|pair|source|reason"
    return c()
        .one_str(
            "SELECT status || '|' || coalesce(category_id, '-') || '|' || coalesce(transfer_pair_id, '-') || "
            "'|' "
            "|| suggestion_source || '|' || suggestion_reason FROM bank_txns WHERE id = ?1",
            txn_id)
        .value_or("(none)");
  }

  // -1 is returned when the query yields no value at all, so it cannot be mistaken for a count of
  // 0.
  int64_t count(const char* sql) { return c().i64_or(-1, sql); }

  // Everything a refused call must leave as it was.
  std::string snapshot() {
    return c()
        .one_str(
            "SELECT (SELECT group_concat(id || status || coalesce(category_id, '') || "
            "coalesce(transfer_pair_id, '') "
            "|| coalesce(entry_id, ''), ';') FROM bank_txns) || '#' || (SELECT group_concat(entry_id || ':' "
            "|| "
            "account_id || ':' || amount, ';') FROM journal_lines)")
        .value_or("");
  }

  // Marks the month closed by inserting it directly; close_::guard is expected to refuse dates in
  // it.
  void close_month(const char* month) { c().run("INSERT INTO closed_months(month) VALUES (?1)", month); }

  // Ids of the fixture's accounts, filled in by SetUp; the uncat pair, ar and opening are found by
  // subtype.
  int64_t checking = 0, savings = 0, card = 0, uncat_in = 0, uncat_out = 0, meals = 0, ar = 0, opening = 0;

 private:
  std::unique_ptr<db::Conn> c_;
  int seq_ = 0;
};

TEST_F(LedgerTest, PostEntryRefusalsWriteNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::string date;
    std::vector<ledger::Line> lines;
    std::string error;
  } cases[] = {
      {"no lines", "2026-03-01", {}, "A journal entry needs at least two lines"},
      {"one line, even unbalanced",
       "2026-03-01",
       {{meals, 5, ""}},
       "A journal entry needs at least two lines"},
      {"three lines off by 5",
       "2026-03-01",
       {{meals, 10, ""}, {ar, -10, ""}, {ar, 5, ""}},
       "Journal entry doesn't balance (off by 5 cents)"},
      {"credit-heavy",
       "2026-03-01",
       {{meals, 10, ""}, {ar, -17, ""}},
       "Journal entry doesn't balance (off by -7 cents)"},
      // 64-bit wrap-around would make these look balanced.
      {"sum past 64 bits",
       "2026-03-01",
       {{meals, kMax, ""}, {ar, kMax, ""}, {ar, 2, ""}},
       "Journal entry doesn't balance (off by 18446744073709551616 cents)"},
      {"balance checked before date",
       "nope",
       {{meals, 1, ""}, {ar, 2, ""}},
       "Journal entry doesn't balance (off by 3 cents)"},
      {"no such day", "2026-02-30", {{meals, 100, ""}, {ar, -100, ""}}, "Invalid date: 2026-02-30"},
      {"not a date", "03/04/2026", {{meals, 100, ""}, {ar, -100, ""}}, "Invalid date: 03/04/2026"},
  };
  // After every refusal, neither table may hold a row, so nothing was written before the error.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(error_of([&] { ledger::post_entry(c(), tc.date, "m", "bank", tc.lines); }), tc.error);
    EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM journal_lines"), 0);
  }
}

// "2026-3-4" is stored as "2026-03-04". Lines come back in the order given, memos included, and
// the entry sums to zero.
TEST_F(LedgerTest, PostEntryStoresCanonicalDateAndLinesInOrder) {
  const int64_t e = ledger::post_entry(c(), "2026-3-4", "Memo", "invoice",
                                       {{ar, 300, "first"}, {meals, -100, ""}, {uncat_in, -200, "third"}});
  EXPECT_EQ(entry_head(e), "2026-03-04|Memo|invoice");
  EXPECT_EQ(lines(e),
            (std::vector<LineRow>{{ar, 300, "first"}, {meals, -100, ""}, {uncat_in, -200, "third"}}));
  EXPECT_EQ(ledger::unbalanced_entries(c()), 0);
  // An account that does not exist is refused by the database.
  EXPECT_NE(error_of([&] {
              ledger::post_entry(c(), "2026-03-04", "", "bank", {{ar, 1, ""}, {9999, -1, ""}});
            }),
            "(no error)");
}

// counter is the account the entry's second line must hit. A review row with no category goes to
// uncategorized by sign, and 0 counts as income. A review row whose category is a bank account
// (savings) still books as uncategorized. Any category that is not a bank account, such as Meals
// or receivables, books directly, even in review.
TEST_F(LedgerTest, RepostBooksEachRowByItsState) {
  struct Case {
    const char* what;
    int64_t account;
    int64_t amount;
    const char* status;
    std::optional<int64_t> category;
    int64_t counter;  // 0: no entry
  };
  const Case cases[] = {
      {"deposit without category", checking, 1500, "review", std::nullopt, uncat_in},
      {"payment without category", checking, -1500, "review", std::nullopt, uncat_out},
      {"zero counts as income", checking, 0, "review", std::nullopt, uncat_in},
      {"confirmed without category", checking, -300, "confirmed", std::nullopt, uncat_out},
      {"suggested transfer in review", checking, -4000, "review", savings, uncat_out},
      {"confirmed to another bank account", checking, -4000, "confirmed", savings, savings},
      {"suggested category in review", checking, -2500, "review", meals, meals},
      {"confirmed category", checking, -2500, "confirmed", meals, meals},
      {"deposit paying an invoice", checking, 9000, "confirmed", ar, ar},
      {"card purchase", card, -2500, "confirmed", meals, meals},
      {"card refund without category", card, 700, "review", std::nullopt, uncat_in},
      {"excluded", checking, -2500, "excluded", meals, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const int64_t id = txn(tc.account, "2026-03-05", tc.amount, tc.what, tc.status, tc.category);
    ledger::repost(c(), id);
    // Reposting twice must leave one entry per row; the orphan query below confirms no leftover
    // entry.
    ledger::repost(c(), id);  // a second repost replaces, never adds
    std::optional<int64_t> e = entry_of(id);
    if (tc.counter == 0) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(entry_head(*e), std::string("2026-03-05|") + tc.what + "|bank");
    EXPECT_EQ(lines(*e), (std::vector<LineRow>{{tc.account, tc.amount, ""}, {tc.counter, -tc.amount, ""}}));
  }
  // 12 cases minus the excluded one gives 11 entries. Each one must still be linked from a row.
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 11);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries e WHERE NOT EXISTS "
                  "(SELECT 1 FROM bank_txns b WHERE b.entry_id = e.id)"),
            0);
}

// Excluding a booked row and reposting deletes its entry and clears entry_id.
TEST_F(LedgerTest, ExcludingRemovesTheEntry) {
  const int64_t id = txn(checking, "2026-03-05", -2500, "Lunch", "confirmed", meals);
  ledger::repost(c(), id);
  c().run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", id);
  ledger::repost(c(), id);
  EXPECT_FALSE(entry_of(id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
}

// Categorizing a row to its own account is refused. So is an unknown id. Clearing the
// uncategorized expense account's subtype makes the lookup for a negative review row fail, and
// none of these writes an entry.
TEST_F(LedgerTest, RepostRefusals) {
  const int64_t own = txn(checking, "2026-03-05", -100, "Self", "confirmed", checking);
  EXPECT_EQ(error_of([&] { ledger::repost(c(), own); }),
            "A transaction can't be categorized to its own account");
  EXPECT_EQ(error_of([&] { ledger::repost(c(), 4242); }), "Transaction 4242 not found");
  const int64_t plain = txn(checking, "2026-03-05", -100, "Coffee");
  c().run("UPDATE accounts SET subtype = '' WHERE id = ?1", uncat_out);
  EXPECT_EQ(error_of([&] { ledger::repost(c(), plain); }), "Missing expense account of kind 'uncat'");
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
}

// The transfer entry takes the earlier date (03-03 of 03-03 and 03-04), and its memo is "Transfer:
// " plus the description of the row passed first. Each line carries its own row's description.
// Each row becomes confirmed, with the other's account as category and the other's id as pair. Row
// a's existing suggestion_reason survives.
TEST_F(LedgerTest, PairingBooksOneTransferEntry) {
  const int64_t a = txn(checking, "2026-03-04", 20000, "From savings");
  const int64_t b = txn(savings, "2026-03-03", -20000, "To checking", "review", meals);
  c().run("UPDATE bank_txns SET suggestion_reason = 'kept' WHERE id = ?1", a);
  ledger::repost(c(), a);
  ledger::repost(c(), b);
  ledger::pair_transfer(c(), a, b);

  ASSERT_TRUE(entry_of(a).has_value());
  EXPECT_EQ(entry_of(a), entry_of(b));
  const int64_t e = *entry_of(a);
  EXPECT_EQ(entry_head(e), "2026-03-03|Transfer: From savings|transfer");
  EXPECT_EQ(lines(e),
            (std::vector<LineRow>{{checking, 20000, "From savings"}, {savings, -20000, "To checking"}}));
  EXPECT_EQ(row_state(a),
            "confirmed|" + std::to_string(savings) + "|" + std::to_string(b) + "|transfer|kept");
  EXPECT_EQ(row_state(b), "confirmed|" + std::to_string(checking) + "|" + std::to_string(a) + "|transfer|");
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 1);

  // Reposting either side rebuilds the same single entry.
  ledger::repost(c(), b);
  EXPECT_EQ(entry_of(a), entry_of(b));
  EXPECT_EQ(entry_head(*entry_of(b)), "2026-03-03|Transfer: To checking|transfer");
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 1);
}

// The three refusals are: two rows on the same account, amounts that are not exact opposites
// (20000 against -19999), and a missing id. Each must leave rows and lines as they were.
TEST_F(LedgerTest, PairingRefusalsChangeNothing) {
  const int64_t a = txn(checking, "2026-03-04", 20000, "In");
  const int64_t same = txn(checking, "2026-03-04", -20000, "Out same account");
  const int64_t off = txn(savings, "2026-03-04", -19999, "Out a cent short");
  for (int64_t id : {a, same, off}) ledger::repost(c(), id);
  const std::string before = snapshot();
  EXPECT_EQ(error_of([&] { ledger::pair_transfer(c(), a, same); }),
            "A transfer must be between two different accounts");
  EXPECT_EQ(error_of([&] { ledger::pair_transfer(c(), a, off); }),
            "Transfer amounts must match (one in, one out)");
  EXPECT_EQ(error_of([&] { ledger::pair_transfer(c(), a, 777); }), "Transaction 777 not found");
  EXPECT_EQ(snapshot(), before);
}

// Unpairing from either side clears category, pair, source and reason on both rows. It also gives
// each row its own uncategorized entry, by its sign, so no transfer entry remains.
TEST_F(LedgerTest, UnpairingReturnsBothRowsToReview) {
  const int64_t a = txn(checking, "2026-03-04", 20000, "In");
  const int64_t b = txn(savings, "2026-03-03", -20000, "Out");
  ledger::pair_transfer(c(), a, b);
  ledger::unpair_transfer(c(), b);
  EXPECT_EQ(row_state(a), "review|-|-||");
  EXPECT_EQ(row_state(b), "review|-|-||");
  ASSERT_TRUE(entry_of(a) && entry_of(b));
  EXPECT_NE(entry_of(a), entry_of(b));
  EXPECT_EQ(lines(*entry_of(a)), (std::vector<LineRow>{{checking, 20000, ""}, {uncat_in, -20000, ""}}));
  EXPECT_EQ(lines(*entry_of(b)), (std::vector<LineRow>{{savings, -20000, ""}, {uncat_out, 20000, ""}}));
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'transfer'"), 0);
  // An unpaired row is left alone.
  const std::string before = snapshot();
  // Row a is no longer paired, so unpairing it is a no-op rather than an error.
  ledger::unpair_transfer(c(), a);
  EXPECT_EQ(snapshot(), before);
}

// Pairing a with s releases b: b goes back to review with its own uncategorized entry. That leaves
// two entries, b's and the a–s transfer dated 03-04.
TEST_F(LedgerTest, PairingWithANewPartnerReleasesTheOld) {
  const int64_t a = txn(checking, "2026-03-04", -5000, "Card payment");
  const int64_t b = txn(card, "2026-03-05", 5000, "Payment thanks");
  const int64_t s = txn(savings, "2026-03-06", 5000, "Deposit");
  ledger::pair_transfer(c(), a, b);
  ledger::pair_transfer(c(), a, s);
  EXPECT_EQ(row_state(b), "review|-|-||");
  EXPECT_EQ(lines(*entry_of(b)), (std::vector<LineRow>{{card, 5000, ""}, {uncat_in, -5000, ""}}));
  EXPECT_EQ(entry_of(a), entry_of(s));
  EXPECT_EQ(entry_head(*entry_of(a)), "2026-03-04|Transfer: Card payment|transfer");
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 2);
}

// Once b is excluded, the pair no longer counts as a transfer. b loses its entry, and a books as
// an ordinary bank row against its category (savings), with source "bank".
TEST_F(LedgerTest, PairWhoseOtherSideIsExcludedBooksAsBankRow) {
  const int64_t a = txn(checking, "2026-03-04", -5000, "To savings");
  const int64_t b = txn(savings, "2026-03-04", 5000, "From checking");
  ledger::pair_transfer(c(), a, b);
  c().run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b);
  ledger::repost(c(), b);
  ledger::repost(c(), a);
  EXPECT_FALSE(entry_of(b).has_value());
  ASSERT_TRUE(entry_of(a).has_value());
  EXPECT_EQ(entry_head(*entry_of(a)), "2026-03-04|To savings|bank");
  EXPECT_EQ(lines(*entry_of(a)), (std::vector<LineRow>{{checking, -5000, ""}, {savings, 5000, ""}}));
}

// The amounts now differ by a cent (-5000 against 4999), so repost refuses the pair rather than
// booking it.
TEST_F(LedgerTest, MismatchedPairIsRefusedOnRepost) {
  const int64_t a = txn(checking, "2026-03-04", -5000, "To savings");
  const int64_t b = txn(savings, "2026-03-04", 5000, "From checking");
  ledger::pair_transfer(c(), a, b);
  c().run("UPDATE bank_txns SET amount = 4999 WHERE id = ?1", b);
  EXPECT_EQ(error_of([&] { ledger::repost(c(), a); }), "Transfer amounts don't match");
}

// The transfer entry sits in February (the earlier date, 02-27), so any change that would delete
// or rebuild it is refused, even when started from the open March row.
TEST_F(LedgerTest, ClosedMonthRefusedThroughEitherSide) {
  // March is open, February closed; every call must leave the books as they were.
  const int64_t march = txn(checking, "2026-03-02", -5000, "To savings");
  const int64_t feb = txn(savings, "2026-02-27", 5000, "From checking");
  const int64_t march_b = txn(savings, "2026-03-03", 5000, "Other deposit");
  ledger::pair_transfer(c(), march, feb);  // transfer entry dated in February
  ledger::repost(c(), march_b);
  close_month("2026-02");
  const std::string before = snapshot();
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"unpair from the open side", [&] { ledger::unpair_transfer(c(), march); }},
      {"unpair from the closed side", [&] { ledger::unpair_transfer(c(), feb); }},
      {"repost the open side", [&] { ledger::repost(c(), march); }},
      {"repair the open side elsewhere", [&] { ledger::pair_transfer(c(), march, march_b); }},
      {"repair, other argument order", [&] { ledger::pair_transfer(c(), march_b, march); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(error_of(tc.call), kClosedFebruary);
    EXPECT_EQ(snapshot(), before);
  }
}

// Pairing would date the shared entry 02-27 in closed February, in either argument order. After
// reopening, the same pairing books it there.
TEST_F(LedgerTest, PairingIntoAClosedMonthRefused) {
  const int64_t march = txn(checking, "2026-03-02", -5000, "To savings");
  const int64_t feb = txn(savings, "2026-02-27", 5000, "From checking");
  ledger::repost(c(), march);
  ledger::repost(c(), feb);
  close_month("2026-02");
  const std::string before = snapshot();
  EXPECT_EQ(error_of([&] { ledger::pair_transfer(c(), march, feb); }), kClosedFebruary);
  EXPECT_EQ(error_of([&] { ledger::pair_transfer(c(), feb, march); }), kClosedFebruary);
  EXPECT_EQ(snapshot(), before);
  // Once reopened the same pairing goes through.
  c().run("DELETE FROM closed_months");
  ledger::pair_transfer(c(), feb, march);
  EXPECT_EQ(entry_head(*entry_of(march)), "2026-02-27|Transfer: From checking|transfer");
}

// The refused repost keeps the uncategorized entry. The row's manual status and category edit is
// then reverted by hand, because snapshot() includes them.
TEST_F(LedgerTest, RepostInClosedMonthRefused) {
  const int64_t id = txn(checking, "2026-03-15", -2500, "Lunch");
  ledger::repost(c(), id);
  close_month("2026-03");
  const std::string before = snapshot();
  c().run("UPDATE bank_txns SET status = 'confirmed', category_id = ?1 WHERE id = ?2", meals, id);
  EXPECT_EQ(error_of([&] { ledger::repost(c(), id); }), kClosedMarch);
  EXPECT_EQ(lines(*entry_of(id)), (std::vector<LineRow>{{checking, -2500, ""}, {uncat_out, 2500, ""}}));
  c().run("UPDATE bank_txns SET status = 'review', category_id = NULL WHERE id = ?1", id);
  EXPECT_EQ(snapshot(), before);
}

// A second call replaces the first (999 on 2025-12-31), leaving one entry per account dated
// 2026-01-01. The account takes the amount and opening equity takes its negation. Setting a
// balance of 0 deletes checking's entry, so the count drops from 3 to 2.
TEST_F(LedgerTest, OpeningBalances) {
  struct Case {
    const char* what;
    int64_t account;
    int64_t amount;
  } cases[] = {{"bank", checking, 125000}, {"card owed", card, -50000}, {"overdrawn bank", savings, -100}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ledger::set_opening_balance(c(), tc.account, 999, "2025-12-31");
    ledger::set_opening_balance(c(), tc.account, tc.amount, "2026-1-1");
    std::optional<int64_t> e = c().one_i64(
        "SELECT e.id FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
        "WHERE e.source = 'opening' AND l.account_id = ?1",
        tc.account);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(entry_head(*e), "2026-01-01|Opening balance|opening");
    EXPECT_EQ(lines(*e), (std::vector<LineRow>{{tc.account, tc.amount, ""}, {opening, -tc.amount, ""}}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'opening'"), 3);
  ledger::set_opening_balance(c(), checking, 0, "2026-01-01");
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'opening'"), 2);
  EXPECT_EQ(ledger::unbalanced_entries(c()), 0);
}

// The bad date is reported before any month check. A new entry on 03-10 is refused because March
// is closed. Replacing checking's February entry from April is refused because the old entry would
// be deleted.
TEST_F(LedgerTest, OpeningBalanceRefusals) {
  ledger::set_opening_balance(c(), checking, 125000, "2026-02-01");
  close_month("2026-02");
  close_month("2026-03");
  const std::string before = snapshot();
  EXPECT_EQ(error_of([&] { ledger::set_opening_balance(c(), checking, 1, "2026-13-01"); }),
            "Invalid date: 2026-13-01");
  EXPECT_EQ(error_of([&] { ledger::set_opening_balance(c(), savings, 1, "2026-03-10"); }), kClosedMarch);
  // The old entry is in a closed month, so it cannot be replaced from an open one.
  EXPECT_EQ(error_of([&] { ledger::set_opening_balance(c(), checking, 0, "2026-04-01"); }), kClosedFebruary);
  EXPECT_EQ(snapshot(), before);
}

// Deleting an entry removes its lines and clears the row's entry_id; deleting it again is not an
// error.
TEST_F(LedgerTest, DeleteEntryDetachesRows) {
  const int64_t id = txn(checking, "2026-03-05", -2500, "Lunch", "confirmed", meals);
  ledger::repost(c(), id);
  const int64_t e = *entry_of(id);
  ledger::delete_entry(c(), e);
  EXPECT_FALSE(entry_of(id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM journal_lines"), 0);
  ledger::delete_entry(c(), e);  // already gone: no error
}

// Adding a 1-cent line to the only entry leaves exactly one entry whose lines don't sum to zero.
TEST_F(LedgerTest, UnbalancedEntriesCountsBrokenBooks) {
  ledger::post_entry(c(), "2026-03-05", "", "bank", {{meals, 100, ""}, {ar, -100, ""}});
  EXPECT_EQ(ledger::unbalanced_entries(c()), 0);
  c().run("INSERT INTO journal_lines(entry_id, account_id, amount) SELECT id, ?1, 1 FROM journal_entries",
          meals);
  EXPECT_EQ(ledger::unbalanced_entries(c()), 1);
}

// An unknown account id throws rather than answering false.
TEST_F(LedgerTest, IsBankAccount) {
  EXPECT_TRUE(ledger::is_bank_account(c(), card));
  EXPECT_FALSE(ledger::is_bank_account(c(), meals));
  EXPECT_NE(error_of([&] { ledger::is_bank_account(c(), 9999); }), "(no error)");
}

// The connection's kept statements against statements compiled afresh: two
// books built alike take the same random postings, pairings, exclusions,
// closed months and opening balances; every row and every refusal match.
// Books for the randomised tests: three bank accounts, and categories
// (Meals, receivables, the savings account, uncategorized out and in).
struct RandomBook {
  // accounts holds checking, savings and card in that order; categories holds Meals, receivables,
  // savings, uncategorized expense, uncategorized income.
  std::unique_ptr<db::Conn> c;
  int64_t accounts[3] = {};
  int64_t categories[5] = {};
};

// The statement cache is set before migrating, so every statement this book runs goes through the
// chosen mode.
RandomBook random_book(const char* name, bool cached) {
  RandomBook b;
  b.c = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir(name) / "books.tlw").string()));
  db::Conn& c = *b.c;
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON");
  c.set_statement_cache(cached);
  schema::migrate(c);
  coa::install(c, "general");
  const char* banks[3][4] = {{"1000", "Checking", "asset", "checking"},
                             {"1001", "Savings", "asset", "savings"},
                             {"2000", "Card", "liability", "credit_card"}};
  for (int i = 0; i < 3; ++i) {
    c.run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, 1)", banks[i][0],
          banks[i][1], banks[i][2], banks[i][3]);
    b.accounts[i] = c.last_insert_rowid();
  }
  b.categories[0] = *coa::find_by_name(c, "Meals");
  b.categories[1] = coa::find_subtype(c, "asset", "ar");
  b.categories[2] = b.accounts[1];  // a bank account as a category
  b.categories[3] = coa::find_subtype(c, "expense", "uncat");
  b.categories[4] = coa::find_subtype(c, "income", "uncat");
  return b;
}

// Picks the row at offset r() % count in id order. With 7 rows and r() = 23, the offset is 2, the
// third row. With no rows the query answers 0, and callers then see "Transaction 0 not found" in
// both books alike.
int64_t random_row(db::Conn& c, std::mt19937& r) {
  return c.i64_or(0,
                  "SELECT id FROM bank_txns ORDER BY id LIMIT 1 OFFSET ?1 % max(1, (SELECT count(*) FROM bank_txns))",
                  static_cast<int64_t>(r()));
}

// Months 01 to 03 and days 01 to 28 always form a valid date; the 11-byte buffer holds the 10
// characters plus the terminator.
std::string random_date(std::mt19937& r) {
  char date[11];
  std::snprintf(date, sizeof date, "2026-0%u-%02u", 1 + static_cast<unsigned>(r() % 3),
                1 + static_cast<unsigned>(r() % 28));
  return date;
}

// Closes the date's month one time in three, else reopens it.
void close_or_reopen(db::Conn& c, std::mt19937& r, const std::string& date) {
  // INSERT OR IGNORE makes closing an already closed month a no-op.
  if (r() % 3 == 0)
    c.run("INSERT OR IGNORE INTO closed_months(month) VALUES (substr(?1, 1, 7))", date);
  else
    c.run("DELETE FROM closed_months WHERE month = substr(?1, 1, 7)", date);
}

// dump sorts each table by its first column, so the two books compare row by row, ids included.
TEST(LedgerCache, RandomPostingsGiveTheSameBooks) {
  auto dump = [](db::Conn& c) {
    std::string out;
    for (const char* sql : {"SELECT id, status, category_id, transfer_pair_id, entry_id FROM bank_txns",
                            "SELECT id, date, memo, source FROM journal_entries",
                            "SELECT id, entry_id, account_id, amount, memo FROM journal_lines",
                            "SELECT month FROM closed_months"}) {
      out += testenv::rows_text(c, std::string(sql) + " ORDER BY 1");
    }
    return out;
  };
  // Amounts of both signs and -999; no zero here.
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 0 - 999};
  const char* kStatuses[] = {"review", "confirmed", "excluded"};
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBook fast = random_book("ledger-cache-on", true), plain = random_book("ledger-cache-off", false);
    // Each book runs all 300 steps of a seed inside one transaction.
    db::Tx fast_tx(*fast.c), plain_tx(*plain.c);
    std::mt19937 rng(seed);
    for (int step = 0; step < 300; ++step) {
      // op and salt come from the shared generator once per step. Each book then reseeds its own r
      // from salt, so both draw the same numbers as long as they take the same path.
      const unsigned op = rng() % 10, salt = rng();
      std::string errors[2];
      int k = 0;
      for (RandomBook* b : {&fast, &plain}) {
        db::Conn& c = *b->c;
        std::mt19937 r(salt);
        auto any_row = [&] { return random_row(c, r); };
        const std::string date = random_date(r);
        errors[k++] = error_of([&] {
          switch (op) {
            case 0:
            case 1:
            case 8:
            case 9: {  // a new row, posted
              std::optional<int64_t> category;
              // Two times in three the row gets Meals, receivables or savings; otherwise no
              // category.
              if (r() % 3 != 0) category = b->categories[r() % 3];
              c.run(
                  "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
                  "category_id) VALUES (?1, ?2, 'ROW', ?3, ?4, 'manual', ?5, ?6)",
                  b->accounts[r() % 3], date, kAmounts[r() % std::size(kAmounts)], "x" + std::to_string(step),
                  kStatuses[r() % 3], category);
              ledger::repost(c, c.last_insert_rowid());
              break;
            }
            case 2: {  // a row changes state
              const int64_t id = any_row();
              c.run("UPDATE bank_txns SET status = ?2 WHERE id = ?1", id, kStatuses[r() % 3]);
              ledger::repost(c, id);
              break;
            }
            case 3:
              ledger::pair_transfer(c, any_row(), any_row());
              break;
            case 4:
              ledger::unpair_transfer(c, any_row());
              break;
            case 5:
              close_or_reopen(c, r, date);
              break;
            case 6:
              ledger::set_opening_balance(c, b->accounts[r() % 3], kAmounts[r() % std::size(kAmounts)], date);
              break;
            case 7:
              ledger::delete_entry(c, c.i64_or(0, "SELECT max(id) FROM journal_entries"));
              break;
          }
        });
      }
      // Both books must fail with the same message, or both succeed, and then hold identical
      // tables.
      ASSERT_EQ(errors[0], errors[1]) << "step " << step;
      ASSERT_EQ(dump(*fast.c), dump(*plain.c)) << "step " << step;
    }
    // More than 20 entries shows the steps really posted, so the comparison was not between two
    // empty books.
    EXPECT_GT(fast.c->i64_or(0, "SELECT count(*) FROM journal_entries"), 20);
  }
}

// A repost whose entry would come out as the row's entry already is keeps
// it. Two books take the same random rows, filings, confirmations, new
// reasons, pairings and closed months; one reposts with ledger::repost, the
// other deletes and posts afresh every time (transfers and excluded rows go
// through ledger::repost in both). The rows, every row's booking and every
// refusal must match; only entry and line ids may differ.
TEST(LedgerKeep, RandomRefilingsBookAsPostingAfresh) {
  // Books a row the way repost would, but always by deleting any old entry and posting a new one.
  // Excluded rows and live transfers (the partner not excluded and pointing back) still go through
  // ledger::repost. The row's date and the old entry's date are both guarded before anything is
  // deleted, so a closed month refuses the whole repost.
  auto afresh = [](db::Conn& c, int64_t id) {
    const ledger::Txn t = ledger::load(c, id);
    bool transfer = false;
    if (t.transfer_pair_id) {
      const ledger::Txn other = ledger::load(c, *t.transfer_pair_id);
      transfer = other.status != "excluded" && other.transfer_pair_id == t.id;
    }
    if (t.status == "excluded" || transfer) return ledger::repost(c, id);
    close_::guard(c, t.date);
    if (t.entry_id) {
      if (auto day = c.one_str("SELECT date FROM journal_entries WHERE id = ?1", *t.entry_id))
        close_::guard(c, *day);
      ledger::delete_entry(c, *t.entry_id);
    }
    // A review row filed under a bank account counts as uncategorized. For example, amount -1500
    // in review with savings as category books against uncategorized expense.
    const int64_t category = !t.category_id || (t.status == "review" && ledger::is_bank_account(c, *t.category_id))
                                 ? ledger::uncategorized_for(c, t.amount)
                                 : *t.category_id;
    // Same message as repost's own refusal, so errors[0] and errors[1] can match.
    if (category == t.account_id) throw util::Error("A transaction can't be categorized to its own account");
    const int64_t entry =
        ledger::post_entry(c, t.date, t.description, "bank", {{t.account_id, t.amount, ""}, {category, -t.amount, ""}});
    c.run("UPDATE bank_txns SET entry_id = ?1 WHERE id = ?2", entry, id);
  };
  // Each row and its booking, without the ids entries and lines were given.
  auto booked = [](db::Conn& c) {
    std::string out = testenv::rows_text(
        c,
        "SELECT t.id, t.status, t.category_id, t.transfer_pair_id, t.suggestion_reason, e.date, e.memo, e.source, "
        "(SELECT group_concat(account_id || ':' || amount || ':' || memo, ' ') FROM "
        "(SELECT * FROM journal_lines WHERE entry_id = e.id ORDER BY id)) "
        "FROM bank_txns t LEFT JOIN journal_entries e ON e.id = t.entry_id ORDER BY t.id");
    out += "entries " + std::to_string(c.i64_or(0, "SELECT count(*) FROM journal_entries")) + " lines " +
           std::to_string(c.i64_or(0, "SELECT count(*) FROM journal_lines")) + "\n";
    return out;
  };
  // Includes 0, which books as income.
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 0};
  const char* kStatuses[] = {"review", "confirmed", "excluded"};
  int64_t kept = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBook keeping = random_book("ledger-keep", true), fresh = random_book("ledger-afresh", true);
    db::Tx keeping_tx(*keeping.c), fresh_tx(*fresh.c);
    std::mt19937 rng(seed);
    for (int step = 0; step < 300; ++step) {
      const unsigned op = rng() % 10, salt = rng();
      std::string errors[2];
      int k = 0;
      for (RandomBook* b : {&keeping, &fresh}) {
        db::Conn& c = *b->c;
        std::mt19937 r(salt);
        // In the keeping book, a repost counts as kept when the row's entry id is the same before
        // and after.
        auto repost = [&](int64_t id) {
          if (b == &fresh) return afresh(c, id);
          const std::optional<int64_t> was = c.one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", id);
          ledger::repost(c, id);
          if (was && was == c.one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", id)) ++kept;
        };
        auto any_row = [&] { return random_row(c, r); };
        const std::string date = random_date(r);
        errors[k++] = error_of([&] {
          switch (op) {
            case 0:
            case 1: {  // a new row, posted
              std::optional<int64_t> category;
              // Here any of the five categories can be drawn, uncategorized accounts included.
              if (r() % 3 != 0) category = b->categories[r() % 5];
              c.run(
                  "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
                  "category_id) VALUES (?1, ?2, 'ROW', ?3, ?4, 'manual', ?5, ?6)",
                  b->accounts[r() % 3], date, kAmounts[r() % std::size(kAmounts)], "x" + std::to_string(step),
                  kStatuses[r() % 3], category);
              repost(c.last_insert_rowid());
              break;
            }
            case 2: {  // filed under another category, or none
              const int64_t id = any_row();
              std::optional<int64_t> category;
              if (r() % 4 != 0) category = b->categories[r() % 5];
              c.run("UPDATE bank_txns SET category_id = ?2 WHERE id = ?1", id, category);
              repost(id);
              break;
            }
            case 3:
            case 4: {  // a new status or reason (often the same booking), or the bank's new date, amount or text
              const int64_t id = any_row();
              switch (r() % 6) {
                case 0:
                case 1:
                  c.run("UPDATE bank_txns SET status = ?2 WHERE id = ?1", id, kStatuses[r() % 3]);
                  break;
                case 2:
                  // A new reason alone should not change the booking, so these steps favour the
                  // kept path.
                  c.run("UPDATE bank_txns SET suggestion_reason = ?2 WHERE id = ?1", id, "r" + std::to_string(salt));
                  break;
                case 3:
                  c.run("UPDATE bank_txns SET date = ?2 WHERE id = ?1", id, date);
                  break;
                case 4:
                  c.run("UPDATE bank_txns SET amount = ?2 WHERE id = ?1", id, kAmounts[r() % std::size(kAmounts)]);
                  break;
                default:
                  c.run("UPDATE bank_txns SET description = ?2 WHERE id = ?1", id, r() % 2 ? "ROW" : "ROW 2");
                  break;
              }
              repost(id);
              break;
            }
            case 5:
              ledger::pair_transfer(c, any_row(), any_row());
              break;
            case 6:
              ledger::unpair_transfer(c, any_row());
              break;
            case 7:
              close_or_reopen(c, r, date);
              break;
            // Ops 8 and 9. The row is skipped when there are none (id 0); otherwise repost must
            // refuse the own-account category in both books.
            default:  // the row's own account as its category
              if (const int64_t id = any_row()) {
                c.run("UPDATE bank_txns SET category_id = account_id, status = 'confirmed' WHERE id = ?1", id);
                repost(id);
              }
              break;
          }
        });
      }
      ASSERT_EQ(errors[0], errors[1]) << "step " << step << " op " << op;
      ASSERT_EQ(booked(*keeping.c), booked(*fresh.c)) << "step " << step << " op " << op;
    }
    // Whatever was kept or rebuilt, every entry in the keeping book must still balance.
    EXPECT_EQ(ledger::unbalanced_entries(*keeping.c), 0);
  }
  // Summed over all four seeds.
  EXPECT_GT(kept, 20);  // the kept path was taken
}

}  // namespace
