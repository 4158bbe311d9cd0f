/*
 * Tests the invoices module: numbering, line checks, saving and editing invoices with their
 * journal entries, voiding, matching bank deposits as payments and undoing matches, status,
 * payment candidates and deposit suggestions, customer name matching, and reading an invoice from
 * JSON. The fixture makes a fresh keyed database on a clock pinned to 2026-03-15, migrates it,
 * installs the general chart, adds a checking account and a card account, and looks up the
 * receivable, income and expense accounts the tests post to. The helpers deposit, match, unmatch
 * and void_ wrap their writes in util::in_tx, while save calls invoices::save on the connection
 * directly. Most tests are tables of cases: SCOPED_TRACE labels each case, and exact error
 * messages are compared through error_of.
 */
#include "sales/invoices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "bank/categorize.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

using invoices::InvoiceIn;
using invoices::LineIn;
using nlohmann::json;
using LineRow = std::tuple<int64_t, int64_t, std::string>;  // account, amount, memo

// The refusal messages for edits, voids and unmatches that touch a closed month; several tests
// share them.
const char* const kClosedFebruary = "February 2026 is closed. Reopen it on the Home screen to make changes.";
const char* const kClosedMarch = "March 2026 is closed. Reopen it on the Home screen to make changes.";

using testenv::error_of;

// A general company on 2026-03-15 with a checking account and a card
// account. Every write runs as a checked change, so the books check holds
// each result to the invoice invariants.
class InvoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::set_local_time(2026, 3, 15);
    // The connection is held by pointer because it can be opened only in SetUp, once the fresh
    // file path exists.
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("invoices") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    // Foreign keys are enforced, so the direct inserts below must reference rows that exist, such
    // as the customer in the numbering test.
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(c());
    coa::install(c(), "general");
    // Both accounts are flagged as bank accounts. The card account is a liability, and
    // MatchRefusals uses it to show that such a deposit still can't pay an invoice.
    checking = account("1000", "Checking", "asset", "checking", 1);
    card = account("2000", "Card", "liability", "credit_card", 1);
    ar = coa::find_subtype(c(), "asset", "ar");
    // Each dereference assumes the general chart has an account by that exact name.
    sales = *coa::find_by_name(c(), "Sales");
    other = *coa::find_by_name(c(), "Other income");
    meals = *coa::find_by_name(c(), "Meals");
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }

  // Inserts an account directly and returns its rowid; is_bank is stored as given.
  int64_t account(const char* code, const char* name, const char* type, const char* subtype, int is_bank) {
    c().run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, ?5)", code,
            name, type, subtype, is_bank);
    return c().last_insert_rowid();
  }

  // The default dates put the issue date before the pinned today and the due date in April, so a
  // fresh invoice's status is open.
  InvoiceIn invoice(const std::string& customer, std::vector<LineIn> lines,
                    const std::string& issue = "2026-03-10", const std::string& due = "2026-04-09") {
    InvoiceIn in;
    in.customer = customer;
    in.issue_date = issue;
    in.due_date = due;
    in.lines = std::move(lines);
    return in;
  }
  LineIn line(int64_t rate, int64_t category = 0, double quantity = 1, const std::string& desc = "Work") {
    // A category of 0 means Sales, so no test can pass account id 0 through this helper.
    return LineIn{desc, quantity, rate, category ? category : sales};
  }

  int64_t save(const InvoiceIn& in, std::optional<int64_t> id = std::nullopt) {
    return invoices::save(c(), id, in);
  }
  // An invoice of one line to `customer`.
  int64_t bill(const std::string& customer, int64_t cents, const std::string& issue = "2026-03-10",
               const std::string& due = "2026-04-09") {
    // Returns the invoice id. With the default setting, the first bill in a test is number 1001.
    return save(invoice(customer, {line(cents)}, issue, due));
  }

  // A bank row as an import leaves it: in review, posted.
  int64_t deposit(const std::string& date, int64_t amount, int64_t acct = 0,
                  const std::string& desc = "DEPOSIT") {
    // Each row gets its own external_id, x1, x2 and so on from seq_; ledger::repost then posts the
    // row, and the bank_txns id is returned.
    return util::in_tx(c(), [&](db::Conn& tx) {
      tx.run(
          "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'file')",
          acct ? acct : checking, date, desc, amount, "x" + std::to_string(++seq_));
      int64_t id = tx.last_insert_rowid();
      ledger::repost(tx, id);
      return id;
    });
  }
  void match(int64_t txn, int64_t inv) {
    util::in_tx(c(), [&](db::Conn& tx) { invoices::match_payment(tx, txn, inv); });
  }
  void unmatch(int64_t txn) {
    util::in_tx(c(), [&](db::Conn& tx) { invoices::unmatch(tx, txn); });
  }
  void void_(int64_t inv) {
    util::in_tx(c(), [&](db::Conn& tx) { invoices::void_(tx, inv); });
  }

  std::optional<int64_t> entry_of(int64_t inv) {
    return c().one_i64("SELECT entry_id FROM invoices WHERE id = ?1", inv);
  }
  std::vector<LineRow> lines_of(int64_t entry) {
    std::vector<LineRow> out;
    db::Stmt st = c().query(
        "SELECT account_id, amount, memo FROM journal_lines WHERE entry_id = ?1 ORDER BY id", entry);
    while (st.step()) out.emplace_back(st.i64(0), st.i64(1), st.str(2));
    return out;
  }
  // Returns "(none)" when no entry has this id.
  std::string head_of(int64_t entry) {  // "date|memo|source"
    return c()
        .one_str("SELECT date || '|' || memo || '|' || source FROM journal_entries WHERE id = ?1", entry)
        .value_or("(none)");
  }
  invoices::Summary summary(int64_t inv) { return invoices::get(c(), inv).summary; }
  std::string setting(const char* key) { return schema::get_setting(c(), key).value_or("(unset)"); }
  // Months are written as YYYY-MM, for example "2026-02".
  void close_month(const char* month) { c().run("INSERT INTO closed_months(month) VALUES (?1)", month); }
  // The fallback of -1 makes a query that yields no value easy to tell from a count of zero.
  int64_t count(const char* sql) { return c().i64_or(-1, sql); }

  int64_t checking = 0, card = 0, ar = 0, sales = 0, other = 0, meals = 0;

 private:
  std::unique_ptr<db::Conn> c_;
  // Source of the distinct external_id suffixes; it only ever grows within a test.
  int seq_ = 0;
};

// ---------------------------------------------------------------------------
// Numbering

TEST_F(InvoicesTest, FirstInvoiceIsNumber1001AndAdvancesTheSetting) {
  // With no setting and no invoices, numbering starts at 1001.
  EXPECT_EQ(invoices::next_number(c()), 1001);
  int64_t first = bill("Harbor Cafe", 10000);
  int64_t second = bill("Harbor Cafe", 20000);
  EXPECT_EQ(summary(first).number, 1001);
  EXPECT_EQ(summary(second).number, 1002);
  EXPECT_EQ(setting("invoice_next_number"), "1003");
  // The voided invoice keeps 1001, and 1003 is still next: numbers are not reused.
  void_(first);  // a void invoice keeps its number
  EXPECT_EQ(invoices::next_number(c()), 1003);
}

// All the cases fit one rule: the next number is the larger of the setting (1001 when unset or
// unreadable) and the highest number used plus one. For example, "5" with 1005 gives max(5, 1006)
// = 1006; "" with 7 gives max(1001, 8) = 1001; "-3" with none gives max(-3, 1) = 1. A leading "+"
// reads, but a leading space, a trailing letter or an overflow does not.
TEST_F(InvoicesTest, NextNumberSettingMovesForwardButNeverOntoAUsedNumber) {
  struct Case {
    const char* setting;  // nullptr: unset
    int64_t highest;      // 0: no invoices
    int64_t want;
  } cases[] = {
      {nullptr, 0, 1001}, {"2000", 1005, 2000}, {"5", 1005, 1006},     {"abc", 1005, 1006},
      {"+1500", 0, 1500}, {" 1500", 0, 1001},   {"15x", 0, 1001},      {"99999999999999999999", 0, 1001},
      {"-3", 0, 1},       {"", 7, 1001},        {nullptr, 1005, 1006},
  };
  // The direct invoice inserts below need a real customer id because foreign keys are on.
  int64_t customer = invoices::upsert_customer(c(), "Numbering", "", "");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.setting ? k.setting : "(unset)") + " / " + std::to_string(k.highest));
    // Each case starts from no invoices and no setting, so earlier cases leave nothing behind.
    c().run("DELETE FROM invoices");
    c().run("DELETE FROM settings WHERE key = 'invoice_next_number'");
    if (k.setting) schema::set_setting(c(), "invoice_next_number", k.setting);
    if (k.highest)
      c().run(
          "INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (?1, ?2, '2026-03-01', "
          "'2026-03-01')",
          k.highest, customer);
    EXPECT_EQ(invoices::next_number(c()), k.want);
  }
}

// When the setting is ahead of every used number, save takes that number and moves the setting one
// past it.
TEST_F(InvoicesTest, SavingWithTheSettingAheadTakesItsNumber) {
  schema::set_setting(c(), "invoice_next_number", "2000");
  EXPECT_EQ(summary(bill("Harbor Cafe", 500)).number, 2000);
  EXPECT_EQ(setting("invoice_next_number"), "2001");
}

// ---------------------------------------------------------------------------
// Line checks

TEST_F(InvoicesTest, LineAmountsRoundHalfAwayFromZero) {
  // Traced: 333 × 1.5 = 499.5 → 500; 1 × 0.5 = 0.5 → 1; 0 × 3 = 0; 1,000,000 × 2 = 2,000,000.
  // Halves go up, away from zero.
  std::vector<LineIn> lines{line(333, sales, 1.5), line(1, sales, 0.5), line(0, sales, 3),
                            line(1000000, sales, 2)};
  EXPECT_EQ(invoices::validate_lines(c(), lines), (std::vector<int64_t>{500, 1, 0, 2000000}));
}

// Prices are in cents, so the top price of 10,000,000,000 is $100,000,000. Within a line the
// checks run in this order: description, price, category, then quantity. The 200-line cap is
// checked before any line, and the positive-total check after all of them.
TEST_F(InvoicesTest, LineRefusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const char* kPrice = "Each line's price must be between $0 and $100,000,000";
  const char* kCategory = "Each line needs a Money in category";
  const char* kQuantity = "Quantity must be more than zero";
  std::vector<LineIn> two_hundred(200, line(100));
  // Every field of these lines is invalid, so only a count check that runs first can produce the
  // expected message.
  std::vector<LineIn> too_many(201, LineIn{"", -1, -1, 999999});
  struct Case {
    const char* what;
    std::vector<LineIn> lines;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"no lines", {}, "Add at least one line"},
      {"200 lines", two_hundred, nullptr},
      {"201 lines fail before any line check", too_many, "That's a lot of lines. Keep it to 200 or fewer."},
      {"blank description", {LineIn{" \t ", 1, 100, sales}}, "Each line needs a description"},
      {"top price", {line(10'000'000'000)}, nullptr},
      {"price above the top", {line(10'000'000'001)}, kPrice},
      {"negative price", {line(-1)}, kPrice},
      {"zero price with another line", {line(0), line(5)}, nullptr},
      {"expense category", {line(100, meals)}, kCategory},
      {"no such account", {line(100, 999999)}, kCategory},
      {"quantity 1,000,000", {line(1, sales, 1'000'000)}, nullptr},
      {"quantity 1,000,000.5", {line(1, sales, 1'000'000.5)}, "Quantity must be 1,000,000 or less"},
      {"quantity 1e17", {line(1, sales, 1e17)}, "Quantity must be 1,000,000 or less"},
      {"quantity 0", {line(100, sales, 0)}, kQuantity},
      {"quantity -1", {line(100, sales, -1)}, kQuantity},
      {"quantity infinite", {line(100, sales, inf)}, kQuantity},
      {"quantity not a number", {line(100, sales, std::nan(""))}, kQuantity},
      {"all zero rates", {line(0), line(0)}, "The total must be more than zero"},
      {"amount rounds to zero", {line(100, sales, 0.001)}, "The total must be more than zero"},
      {"description before price", {LineIn{"", 1, -1, meals}}, "Each line needs a description"},
      {"price before category", {LineIn{"x", 1, -1, meals}}, kPrice},
      {"category before quantity", {LineIn{"x", 0, 1, meals}}, kCategory},
      {"first failing line decides", {line(100), line(100, meals), line(-1)}, kCategory},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Accepted cases expect the "(no error)" sentinel.
    EXPECT_EQ(error_of([&] { invoices::validate_lines(c(), k.lines); }), k.error ? k.error : "(no error)");
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(InvoicesTest, SaveRefusalsLeaveNothingBehind) {
  // The order of checks is customer, then dates, then lines, then the closed month. No refusal
  // leaves a customer, an invoice, an entry or an advanced number behind.
  close_month("2026-02");
  struct Case {
    const char* what;
    InvoiceIn in;
    const char* error;
  } cases[] = {
      {"blank customer", invoice(" \n", {line(100)}), "Who is this invoice for? Enter a customer name."},
      {"bad issue date", invoice("A", {line(100)}, "2026-13-01"), "Invalid date: 2026-13-01"},
      {"bad due date", invoice("A", {line(100)}, "2026-03-01", "soon"), "Invalid date: soon"},
      {"due before issue", invoice("A", {line(100)}, "2026-03-10", "2026-03-09"),
       "The due date can't be before the invoice date"},
      {"line check", invoice("A", {}), "Add at least one line"},
      {"closed month", invoice("A", {line(100)}, "2026-02-20", "2026-03-20"), kClosedFebruary},
      {"customer before dates", invoice("", {}, "bad", "bad"),
       "Who is this invoice for? Enter a customer name."},
      {"dates before lines", invoice("A", {}, "bad"), "Invalid date: bad"},
      {"lines before the closed month", invoice("A", {}, "2026-02-20", "2026-03-20"),
       "Add at least one line"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(error_of([&] { save(k.in); }), k.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
  EXPECT_EQ(setting("invoice_next_number"), "(unset)");
  // The same day is a valid due date, and dates are stored canonical.
  int64_t id = save(invoice("A", {line(100)}, "2026-3-5", "2026-03-05"));
  EXPECT_EQ(summary(id).issue_date, "2026-03-05");
  EXPECT_EQ(summary(id).due_date, "2026-03-05");
}

// Names are trimmed and compared without regard to case, so all three saves share one customer,
// which keeps its first spelling, ACME. An empty email or address keeps the stored value; a
// non-empty one is trimmed and replaces it.
TEST_F(InvoicesTest, CustomersAreFoundByNameIgnoringCase) {
  InvoiceIn first = invoice("ACME", {line(100)});
  first.email = "billing@acme.test";
  first.address = "1 Main St";
  save(first);
  InvoiceIn again = invoice("  acme  ", {line(200)});
  save(again);  // empty email and address keep the stored ones
  InvoiceIn moved = invoice("Acme", {line(300)});
  moved.email = " ap@acme.test ";
  save(moved);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
  EXPECT_EQ(c().one_str("SELECT name || '|' || email || '|' || address FROM customers"),
            "ACME|ap@acme.test|1 Main St");
}

// Traced: Sales gets 10,000 × 2 + 500 = 20,500, Other income gets 2,550 + 0, and the receivable is
// debited the total, 23,050. The memo and the line description are trimmed. The entry is dated on
// the issue date and has source "invoice".
TEST_F(InvoicesTest, PostsReceivableAgainstEachIncomeCategory) {
  InvoiceIn in = invoice("Harbor Cafe", {line(10000, sales, 2), line(2550, other),
                                         line(500, sales, 1, "  Delivery "), line(0, other)});
  in.memo = "  March work ";
  int64_t id = save(in);
  std::optional<int64_t> entry = entry_of(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(head_of(*entry), "2026-03-10|Invoice #1001 \u00B7 Harbor Cafe|invoice");
  // Receivable first with the customer, then one credit per category in id
  // order; the zero-rate line adds nothing.
  std::vector<LineRow> want{{ar, 23050, "Harbor Cafe"}, {sales, -20500, ""}, {other, -2550, ""}};
  // The credits are in account-id order, so the expected rows swap when Other income has the lower
  // id.
  if (other < sales) std::swap(want[1], want[2]);
  EXPECT_EQ(lines_of(*entry), want);

  invoices::Detail d = invoices::get(c(), id);
  EXPECT_EQ(d.memo, "March work");
  ASSERT_EQ(d.lines.size(), 4u);
  EXPECT_EQ(d.lines[2].description, "Delivery");
  EXPECT_EQ(d.lines[0].amount, 20000);
  EXPECT_EQ(d.lines[0].category, "Sales");
  EXPECT_EQ(d.summary.total, 23050);
}

// The zero-rate Other income line produces no journal line at all, not even one of 0.
TEST_F(InvoicesTest, CategoryWhoseLinesCancelGetsNoLine) {
  // Rates are never negative, so a zero sum comes only from zero amounts.
  int64_t id = save(invoice("A", {line(700, sales), line(0, other)}));
  EXPECT_EQ(lines_of(*entry_of(id)), (std::vector<LineRow>{{ar, 700, "A"}, {sales, -700, ""}}));
}

TEST_F(InvoicesTest, EditReplacesLinesAndRepostsTheEntry) {
  int64_t id = save(invoice("Harbor Cafe", {line(10000)}));
  InvoiceIn edited =
      invoice("Pier Bistro", {line(4000, other), line(1000, sales)}, "2026-03-12", "2026-03-30");
  // An edit returns the same invoice id.
  EXPECT_EQ(save(edited, id), id);
  // The old entry is replaced whole (its row id may be reused).
  int64_t new_entry = *entry_of(id);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 1);
  std::vector<LineRow> want{{ar, 5000, "Pier Bistro"}, {sales, -1000, ""}, {other, -4000, ""}};
  if (other < sales) std::swap(want[1], want[2]);
  EXPECT_EQ(lines_of(new_entry), want);
  EXPECT_EQ(count("SELECT count(*) FROM journal_lines"), 3);
  EXPECT_EQ(head_of(new_entry), "2026-03-12|Invoice #1001 \u00B7 Pier Bistro|invoice");
  invoices::Summary s = summary(id);
  EXPECT_EQ(s.number, 1001);
  EXPECT_EQ(s.total, 5000);
  EXPECT_EQ(s.customer, "Pier Bistro");
  EXPECT_EQ(invoices::get(c(), id).lines.size(), 2u);
  // An edit keeps number 1001 and does not advance the setting.
  EXPECT_EQ(setting("invoice_next_number"), "1002");
}

TEST_F(InvoicesTest, EditRefusals) {
  // paid_one gets a 2,500 partial payment below. The February invoice is billed before February is
  // closed, so it exists to be refused.
  int64_t paid_one = bill("A", 10000);
  int64_t voided = bill("B", 10000);
  void_(voided);
  match(deposit("2026-03-12", 2500), paid_one);
  int64_t february = bill("C", 10000, "2026-02-10", "2026-03-10");
  int64_t march = bill("D", 10000);
  close_month("2026-02");
  InvoiceIn fine = invoice("X", {line(100)});
  InvoiceIn into_february = invoice("X", {line(100)}, "2026-02-27", "2026-03-27");
  struct Case {
    const char* what;
    int64_t id;
    InvoiceIn in;
    std::string error;
  } cases[] = {
      {"no such invoice", 999, fine, "Invoice not found"},
      {"void", voided, fine, "This invoice was voided and can't be edited"},
      {"payment matched", paid_one, fine,
       "This invoice has a payment matched to it. Unmatch the payment before editing."},
      {"out of a closed month", february, fine, kClosedFebruary},
      {"into a closed month", march, into_february, kClosedFebruary},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(error_of([&] { save(k.in, k.id); }), k.error);
  }
  // No refused edit created the customer X, so the refusals come before the customer upsert or are
  // rolled back.
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE name = 'X'"), 0);
}

TEST_F(InvoicesTest, ExcludedDepositDoesNotBlockAnEdit) {
  int64_t id = bill("A", 10000);
  int64_t txn = deposit("2026-03-12", 10000);
  match(txn, id);
  // Excluding the matched deposit and reposting it lets the edit through below, so only a payment
  // that still counts blocks an edit.
  util::in_tx(c(), [&](db::Conn& tx) {
    tx.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", txn);
    ledger::repost(tx, txn);
  });
  EXPECT_EQ(save(invoice("A", {line(9000)}), id), id);
}

TEST_F(InvoicesTest, VoidRemovesTheEntryForGood) {
  int64_t id = bill("A", 10000);
  void_(id);
  EXPECT_EQ(entry_of(id), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
  EXPECT_EQ(summary(id).status, "void");
  EXPECT_EQ(summary(id).balance, 0);
  EXPECT_EQ(error_of([&] { save(invoice("A", {line(1)}), id); }),
            "This invoice was voided and can't be edited");
  // Voiding an invoice that is already void succeeds quietly.
  EXPECT_EQ(error_of([&] { void_(id); }), "(no error)");
  EXPECT_EQ(error_of([&] { void_(4242); }), "Invoice not found");
}

TEST_F(InvoicesTest, VoidRefusesPaymentsAndClosedMonths) {
  int64_t paid_one = bill("A", 10000);
  // A matched payment of even 100 cents blocks the void.
  match(deposit("2026-03-12", 100), paid_one);
  EXPECT_EQ(error_of([&] { void_(paid_one); }),
            "This invoice has a payment matched to it. Unmatch the payment before voiding.");
  int64_t march = bill("B", 10000);
  close_month("2026-03");
  EXPECT_EQ(error_of([&] { void_(march); }), kClosedMarch);
  // After the refused void, the entry is still there.
  EXPECT_TRUE(entry_of(march));
}

// ---------------------------------------------------------------------------
// Payments, status and detail

TEST_F(InvoicesTest, PartialThenFullPaymentThroughDeposits) {
  // The due date of 2026-03-20 is after the pinned today, so the unpaid invoice is open, not
  // overdue.
  int64_t id = bill("Harbor Cafe", 30000, "2026-03-10", "2026-03-20");
  EXPECT_EQ(summary(id).status, "open");
  int64_t first = deposit("2026-03-12", 10000);
  match(first, id);
  invoices::Summary s = summary(id);
  EXPECT_EQ(std::tie(s.paid, s.balance, s.status),
            std::make_tuple(int64_t{10000}, int64_t{20000}, std::string("partial")));
  // A match confirms the bank row, files it to the receivable account, and records the invoice as
  // the suggestion's source and reason.
  EXPECT_EQ(c().one_str("SELECT status || '|' || category_id || '|' || suggestion_source || '|' || "
                        "suggestion_reason FROM bank_txns WHERE id = ?1",
                        first),
            "confirmed|" + std::to_string(ar) + "|invoice|Payment for invoice #1001 (Harbor Cafe)");

  int64_t over = deposit("2026-03-14", 20001);
  // The balance is 20,000 cents, so 20,001 is refused; the message shows the balance in dollars,
  // 200.00.
  EXPECT_EQ(error_of([&] { match(over, id); }),
            "This deposit is more than the 200.00 still owed on invoice #1001");
  int64_t rest = deposit("2026-03-14", 20000);
  match(rest, id);
  s = summary(id);
  EXPECT_EQ(std::tie(s.paid, s.balance, s.status),
            std::make_tuple(int64_t{30000}, int64_t{0}, std::string("paid")));
  // Receivables are cleared: the invoice's debit and the two deposits cancel.
  EXPECT_EQ(c().i64_or(-1, "SELECT sum(amount) FROM journal_lines WHERE account_id = ?1", ar), 0);

  // Matching the same deposit again leaves its own amount out of what is paid.
  EXPECT_EQ(error_of([&] { match(rest, id); }), "(no error)");
  // Moving past the due date doesn't turn a paid invoice overdue.
  testenv::set_local_time(2026, 4, 30);
  EXPECT_EQ(summary(id).status, "paid");
}

// Today is 2026-03-15, so a due date of 03-14 is overdue and 03-15 is not. Void wins over
// everything. Paid at or above the total is paid, even when overdue; otherwise a past due date is
// overdue, and any payment is partial.
TEST_F(InvoicesTest, StatusFollowsPaymentsAndTheCalendar) {
  struct Case {
    const char* stored;
    int64_t total, paid;
    const char* due;
    const char* want;
  } cases[] = {
      {"open", 100, 0, "2026-03-15", "open"},     {"open", 100, 0, "2026-03-14", "overdue"},
      {"open", 100, 40, "2026-03-16", "partial"}, {"open", 100, 40, "2026-03-14", "overdue"},
      {"open", 100, 100, "2026-01-01", "paid"},   {"open", 100, 150, "2026-01-01", "paid"},
      {"void", 100, 100, "2026-01-01", "void"},   {"void", 100, 0, "2026-04-01", "void"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.stored) + " " + std::to_string(k.paid) + " due " + k.due);
    EXPECT_EQ(invoices::status_of(k.stored, k.total, k.paid, k.due), k.want);
  }
}

TEST_F(InvoicesTest, MatchRefusals) {
  int64_t id = bill("A", 10000);
  int64_t voided = bill("B", 10000);
  void_(voided);
  int64_t good = deposit("2026-03-12", 5000);
  // A negative amount is a withdrawal.
  int64_t withdrawal = deposit("2026-03-12", -5000);
  int64_t card_refund = deposit("2026-03-12", 5000, card);
  const char* kDeposit = "Only a deposit into a bank account can pay an invoice";
  struct Case {
    const char* what;
    int64_t txn, inv;
    const char* error;
  } cases[] = {
      {"no such transaction", 999, id, "Transaction not found"},
      {"withdrawal", withdrawal, id, kDeposit},
      {"card account", card_refund, id, kDeposit},
      {"no such invoice", good, 999, "Invoice not found"},
      {"void invoice", good, voided, "This invoice was voided"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(error_of([&] { match(k.txn, k.inv); }), k.error);
  }
  // No refused match recorded a payment.
  EXPECT_EQ(summary(id).paid, 0);
}

TEST_F(InvoicesTest, MatchingMovesADepositOutOfATransferAndOffAnotherInvoice) {
  int64_t savings = account("1001", "Savings", "asset", "savings", 1);
  int64_t in = deposit("2026-03-12", 5000);
  int64_t out = deposit("2026-03-12", -5000, savings);
  // The two deposits are paired as a transfer before one of them is matched.
  util::in_tx(c(), [&](db::Conn& tx) { ledger::pair_transfer(tx, in, out); });
  int64_t first = bill("A", 10000);
  int64_t second = bill("B", 10000);
  match(in, first);
  // Matching one side of a transfer sends the other side back to review with no pair and no
  // category.
  EXPECT_EQ(
      c().one_str("SELECT status || '|' || coalesce(transfer_pair_id, '-') || '|' || coalesce(category_id, "
                  "'-') FROM bank_txns WHERE id = ?1",
                  out),
      "review|-|-");
  match(in, second);
  // Matching the same deposit to a second invoice moves its payment off the first.
  EXPECT_EQ(summary(first).paid, 0);
  EXPECT_EQ(summary(second).paid, 5000);
}

TEST_F(InvoicesTest, DetailListsDepositsAndCardPaymentsByDate) {
  int64_t id = bill("Harbor Cafe", 50000);
  int64_t a = deposit("2026-03-14", 10000, 0, "ACH HARBOR");
  int64_t b = deposit("2026-03-12", 5000, 0, "CHECK 114");
  int64_t excluded = deposit("2026-03-11", 1000);
  match(a, id);
  match(b, id);
  match(excluded, id);
  c().run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", excluded);
  // Traced: paid = 10,000 + 5,000 (still counted while back in review) + 3,000 + 2,000 card
  // payments = 20,000. The excluded 1,000 doesn't count, which leaves a balance of 30,000.
  c().run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", b);
  // Card payments recorded by the sync (written here without their entries).
  c().run(
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, method) VALUES "
      "(?1, 's1', '2026-03-14', 3000, 320, ''), (?1, 's2', '2026-03-10', 2000, 88, 'ACH')",
      id);
  invoices::Detail d = invoices::get(c(), id);
  EXPECT_EQ(d.summary.paid, 20000);
  EXPECT_EQ(d.summary.balance, 30000);
  json payments = d.payments;
  // Payments are listed by date. Card payment rows carry txn_id 0, show the fee in dollars (320
  // cents as 3.20), and read "card" when the method is empty.
  EXPECT_EQ(payments, json::parse(R"([
    {"txn_id": 0, "date": "2026-03-10", "amount": 2000, "account": "Stripe",
     "description": "Paid online by ACH \u00b7 0.88 fee", "in_review": false},
    {"txn_id": )" + std::to_string(b) +
                                  R"(, "date": "2026-03-12", "amount": 5000, "account": "Checking",
     "description": "CHECK 114", "in_review": true},
    {"txn_id": )" + std::to_string(a) +
                                  R"(, "date": "2026-03-14", "amount": 10000, "account": "Checking",
     "description": "ACH HARBOR", "in_review": false},
    {"txn_id": 0, "date": "2026-03-14", "amount": 3000, "account": "Stripe",
     "description": "Paid online by card \u00b7 3.20 fee", "in_review": false}])"));
  json whole = d;
  for (const char* key : {"id", "number", "customer", "issue_date", "due_date", "total", "paid", "balance",
                          "status", "pay_url", "email", "address", "memo", "lines", "payments"}) {
    EXPECT_TRUE(whole.contains(key)) << key;
  }
  // The JSON form has exactly these 15 keys: the summary and detail fields, all at one level.
  EXPECT_EQ(whole.size(), 15u);
  EXPECT_EQ(error_of([&] { invoices::get(c(), 999); }), "Invoice not found");
}

TEST_F(InvoicesTest, ListIsHighestNumberFirstWithVoidBalanceZero) {
  int64_t a = bill("A", 100);
  int64_t b = bill("B", 200);
  void_(a);
  // Highest number first; the void invoice shows a balance of 0 even though it billed 100.
  std::vector<invoices::Summary> all = invoices::list(c());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, b);
  EXPECT_EQ(all[1].id, a);
  EXPECT_EQ(all[1].balance, 0);
  EXPECT_EQ(all[0].balance, 200);
}

// ---------------------------------------------------------------------------
// Candidates and suggestions

TEST_F(InvoicesTest, CandidatesWithinTheWindowExactFirst) {
  int64_t id = bill("A", 10000, "2026-03-10", "2026-03-20");
  int64_t too_early = deposit("2026-03-02", 10000);
  int64_t week_before = deposit("2026-03-03", 4000);
  int64_t near_due = deposit("2026-03-19", 3000);
  int64_t exact_late = deposit("2026-04-30", 10000);
  int64_t too_big = deposit("2026-03-20", 10001);
  int64_t withdrawal = deposit("2026-03-20", -500);
  (void)too_early, (void)too_big, (void)withdrawal;
  std::vector<invoices::Candidate> got = invoices::candidates(c(), id);
  // The test expects the exact-amount deposit first, even though it is weeks after the due date,
  // then near_due before week_before.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].txn_id, exact_late);
  EXPECT_TRUE(got[0].exact);
  EXPECT_EQ(got[1].txn_id, near_due);
  EXPECT_EQ(got[2].txn_id, week_before);
  EXPECT_FALSE(got[2].exact);
  EXPECT_EQ(got[1].category, std::nullopt);  // in review, not filed yet

  // 25 more small deposits in the window fill the list to its cap of 20.
  for (int k = 0; k < 25; ++k) deposit("2026-03-12", 100 + k);
  EXPECT_EQ(invoices::candidates(c(), id).size(), 20u);

  match(exact_late, id);  // paid: nothing more is offered
  // Once the invoice is fully paid, no candidates are offered; an unknown invoice is refused.
  EXPECT_TRUE(invoices::candidates(c(), id).empty());
  EXPECT_EQ(error_of([&] { invoices::candidates(c(), 999); }), "Invoice not found");
}

// A deposit that brought a card payout in must not also pay an invoice.
TEST_F(InvoicesTest, PayoutDepositIsNotOfferedAndMatchingReleasesThePayout) {
  int64_t id = bill("A", 10000, "2026-03-10", "2026-03-20");
  int64_t payout_deposit = deposit("2026-03-12", 10000);
  // The payout row ties this deposit to a card payout.
  c().run(
      "INSERT INTO stripe_payouts(stripe_id, arrival_date, amount, bank_txn_id) "
      "VALUES ('po_1', '2026-03-12', 10000, ?1)",
      payout_deposit);
  EXPECT_TRUE(invoices::candidates(c(), id).empty());
  // Nor suggested when it comes back to review (excluded, then restored).
  EXPECT_EQ(invoices::suggest_for_deposit(c(), payout_deposit, "2026-03-12", 10000, "a"), std::nullopt);

  match(payout_deposit, id);  // by hand, the owner's word wins
  // Matching by hand detaches the deposit from the payout by clearing bank_txn_id.
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE stripe_id = 'po_1'"), std::nullopt);
  EXPECT_EQ(summary(id).status, "paid");
}

TEST_F(InvoicesTest, SureAndUnsureDepositSuggestions) {
  int64_t harbor = bill("Harbor Cafe", 25000, "2026-03-01", "2026-03-31");
  int64_t pier = bill("Pier Bistro LLC", 25000, "2026-03-02", "2026-03-20");
  // Issued on 03-14, after the 03-13 deposit, so this invoice is never suggested for it.
  bill("Future Co", 25000, "2026-03-14", "2026-03-15");  // issued after the deposits
  int64_t txn = deposit("2026-03-13", 25000);
  struct Case {
    const char* text;
    int64_t want;
    const char* reason;
    bool sure;
  } cases[] = {
      {"ach harbor cafe downtown", harbor, "Payment for invoice #1001 (Harbor Cafe)", true},
      {"pier bistro payment", pier, "Payment for invoice #1002 (Pier Bistro LLC)", true},
      {"harbor and pier", pier, "Payment for invoice #1002 (Pier Bistro LLC)? Same amount", false},
      {"mobile deposit", pier, "Payment for invoice #1002 (Pier Bistro LLC)? Same amount", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::optional<invoices::Suggestion> s =
        invoices::suggest_for_deposit(c(), txn, "2026-03-13", 25000, k.text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->invoice_id, k.want);
    EXPECT_EQ(s->reason, k.reason);
    EXPECT_EQ(s->sure, k.sure);
  }
  // No suggestion when the amount differs by a cent, or when the deposit is dated before both
  // invoices were issued.
  EXPECT_EQ(invoices::suggest_for_deposit(c(), txn, "2026-03-13", 24999, "harbor"), std::nullopt);
  EXPECT_EQ(invoices::suggest_for_deposit(c(), txn, "2026-02-28", 25000, "harbor"), std::nullopt);

  // A part payment leaves the rest as the balance a later deposit must equal;
  // the deposit itself does not count against its own invoice.
  match(deposit("2026-03-13", 10000), harbor);
  std::optional<invoices::Suggestion> rest =
      invoices::suggest_for_deposit(c(), txn, "2026-03-13", 15000, "harbor cafe");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->invoice_id, harbor);
  // Once txn pays Pier, asking again for txn still sees Pier's full 25,000, so Pier is suggested
  // as sure.
  match(txn, pier);
  std::optional<invoices::Suggestion> self =
      invoices::suggest_for_deposit(c(), txn, "2026-03-13", 25000, "pier");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->invoice_id, pier);
  EXPECT_TRUE(self->sure);
}

// A deposit dated before an invoice is issued pays it only in the place of
// a later deposit of its amount that took an earlier invoice of the same
// customer and could have paid this one: a statement imported late.
TEST_F(InvoicesTest, EarlierDepositPaysALaterInvoiceOnlyInAnotherDepositsPlace) {
  struct Case {
    const char* name;
    const char* april_customer;  // of the invoice the later deposit took
    const char* later_deposit;
    bool proposed;
  } cases[] = {
      {"the customer's later deposit took April's invoice", "Green Acres", "2026-05-12", true},
      {"another customer's deposit took it", "Blue Pond", "2026-05-12", false},
      {"the later deposit came before May's invoice", "Green Acres", "2026-04-25", false},
  };
  int64_t amount = 92000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Amounts of 91,999, 91,998 and 91,997 keep each case's invoices and deposits apart from the
    // earlier cases' ones.
    --amount;  // each case on its own amount, below those before it
    int64_t april = bill(k.april_customer, amount, "2026-04-01", "2026-05-01");
    int64_t may = bill("Green Acres", amount, "2026-05-01", "2026-05-31");
    match(deposit(k.later_deposit, amount), april);
    int64_t early = deposit("2026-04-20", amount);
    std::optional<invoices::Suggestion> s =
        invoices::suggest_for_deposit(c(), early, "2026-04-20", amount, "deposit");
    // Zero stands for no suggestion on either side of the comparison.
    EXPECT_EQ(s ? s->invoice_id : 0, k.proposed ? may : 0);
    std::vector<invoices::Candidate> offered = invoices::candidates(c(), may);
    // The hand-picked candidates agree with the suggestion: they offer exactly the early deposit
    // only when it is proposed.
    EXPECT_EQ(offered.size() == 1 && offered[0].txn_id == early, k.proposed);
  }
}

TEST_F(InvoicesTest, HeldBalancesFollowReportedPayments) {
  int64_t harbor = bill("Harbor Cafe", 25000, "2026-03-01", "2026-03-31");
  int64_t pier = bill("Pier Bistro LLC", 25000, "2026-03-02", "2026-03-20");
  // OpenBalances holds the open balances read once from the database; paid() then adjusts the held
  // balances without writing anything.
  invoices::OpenBalances open(c());
  auto suggested = [&](int64_t amount, std::optional<int64_t> own = std::nullopt) {
    std::optional<invoices::Suggestion> s = open.suggest("2026-03-13", amount, "harbor cafe", own);
    return s ? std::make_pair(s->invoice_id, s->sure) : std::make_pair(int64_t{0}, false);
  };
  EXPECT_EQ(suggested(25000), std::make_pair(harbor, true));
  // Harbor's held balance drops to 0, so the next 25,000 goes to Pier, unsure because the text
  // doesn't name it.
  open.paid(harbor, 25000);
  EXPECT_EQ(suggested(25000), std::make_pair(pier, false));
  // The deposit that paid it is left out of its own invoice's payments.
  EXPECT_EQ(suggested(25000, harbor), std::make_pair(harbor, true));
  // A negative payment adds back: Harbor holds 15,000 again. Pier still holds 25,000.
  open.paid(harbor, -15000);
  open.paid(999, 15000);  // not held: nothing changes
  EXPECT_EQ(suggested(15000), std::make_pair(harbor, true));
  EXPECT_EQ(suggested(25000), std::make_pair(pier, false));
}

TEST(InvoicesNames, NameInMatchesSignificantWords) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  } cases[] = {
      {"Harbor Cafe", "harbor cafe downtown", true},
      {"The Storage Company LLC", "the storage company llc", false},
      {"Al's Co", "al's co", false},
      {"Bay Tools", "ebay purchase", true},
      {"", "anything", false},
      {"ÉCOLE Étoile", "paiement école", true},
      {"Müller-Lüdenscheid GmbH", "sepa lüdenscheid", true},
      {"Harbor Cafe", "HARBOR", false},
      {"Inc 42nd Street", "42nd", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " / " + k.text);
    // Per these cases, name words are looked for in lowercase text: an uppercase text fails,
    // accented capitals in the name still match their lowercase forms, and an empty name never
    // matches.
    EXPECT_EQ(invoices::name_in(k.name, k.text), k.want);
  }
}

// ---------------------------------------------------------------------------
// Unmatching

TEST_F(InvoicesTest, UnmatchSendsTheDepositBackAndNeverSuggestsItAgain) {
  int64_t id = bill("Harbor Cafe", 25000);
  int64_t txn = deposit("2026-03-13", 25000, 0, "HARBOR CAFE ACH");
  match(txn, id);
  unmatch(txn);
  // Unmatching clears invoice_id, sets no_invoice_match to 1, and returns the deposit to review.
  EXPECT_EQ(c().one_str("SELECT coalesce(invoice_id, '-') || '|' || no_invoice_match || '|' || status FROM "
                        "bank_txns WHERE id = ?1",
                        txn),
            "-|1|review");
  EXPECT_EQ(summary(id).paid, 0);
  EXPECT_EQ(summary(id).status, "open");
  // With the flag set, the automatic suggestion no longer offers an invoice.
  EXPECT_EQ(categorize::suggest(c(), txn).invoice_id, std::nullopt);
  // Still offered by hand, and matching by hand clears the flag.
  ASSERT_EQ(invoices::candidates(c(), id).size(), 1u);
  match(txn, id);
  // Matching by hand resets the flag to 0.
  EXPECT_EQ(c().i64_or(-1, "SELECT no_invoice_match FROM bank_txns WHERE id = ?1", txn), 0);
}

TEST_F(InvoicesTest, UnmatchRefusals) {
  int64_t id = bill("A", 25000);
  int64_t free_one = deposit("2026-03-13", 100);
  int64_t matched = deposit("2026-03-13", 200);
  match(matched, id);
  close_month("2026-03");
  EXPECT_EQ(error_of([&] { unmatch(999); }), "Transaction not found");
  EXPECT_EQ(error_of([&] { unmatch(free_one); }), "This deposit isn't matched to an invoice");
  // A closed month blocks the unmatch, and the 200 stays paid.
  EXPECT_EQ(error_of([&] { unmatch(matched); }), kClosedMarch);
  EXPECT_EQ(summary(id).paid, 200);
}

// ---------------------------------------------------------------------------
// Reading records

TEST(InvoicesJson, ReadsObjectsAndArrays) {
  // Unknown keys such as "extra" are ignored, and a line can be an object or an array; the array
  // line here gives quantity 2.5 second and category 4 fourth. A missing quantity defaults to 1
  // and a missing email to empty.
  InvoiceIn in = invoices::invoice_in(json::parse(R"({"customer": "A", "issue_date": "2026-03-01",
      "due_date": "2026-03-02", "extra": 1, "lines": [{"description": "x", "rate": 5, "category_id": 3},
      ["y", 2.5, 7, 4]]})"));
  EXPECT_EQ(in.email, "");
  ASSERT_EQ(in.lines.size(), 2u);
  EXPECT_EQ(in.lines[0].quantity, 1);
  EXPECT_EQ(in.lines[1].quantity, 2.5);
  EXPECT_EQ(in.lines[1].category_id, 4);
  InvoiceIn arr =
      invoices::invoice_in(json::parse(R"(["B", "e", "a", "2026-03-01", "2026-03-02", "m", []])"));
  EXPECT_EQ(arr.customer, "B");
  EXPECT_EQ(arr.memo, "m");

  struct Case {
    const char* json;
    // Line numbers in the messages count from 1, and a rate must be a whole number of cents.
    const char* error;
  } cases[] = {
      {R"({"issue_date": "x", "due_date": "y", "lines": []})", "missing field 'customer'"},
      {R"({"customer": 5, "issue_date": "x", "due_date": "y", "lines": []})", "'customer' must be text"},
      {R"({"customer": "A", "issue_date": "x", "due_date": "y"})", "missing field 'lines'"},
      {R"({"customer": "A", "issue_date": "x", "due_date": "y", "lines": {}})", "'lines' must be a list"},
      {R"({"customer": "A", "issue_date": "x", "due_date": "y", "lines": [{"description": "d", "rate": 1.5,
          "category_id": 1}]})",
       "line 1: 'rate' must be a whole number"},
      {R"({"customer": "A", "issue_date": "x", "due_date": "y", "lines": [{"description": "d", "rate": 1,
          "category_id": 1, "quantity": "2"}]})",
       "line 1: 'quantity' must be a number"},
      {R"({"customer": "A", "issue_date": "x", "due_date": "y", "lines": [{"description": "d", "rate": 1,
          "category_id": 1}, {"rate": 1, "category_id": 1}]})",
       "line 2: missing field 'description'"},
      {R"("text")", "expected an object"},
      {R"(["A", "", "", "x", "y", "", [], 8])", "expected at most 7 values, found 8"},
      {R"(["A", "", "", "x"])", "missing field 'due_date'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(error_of([&] { invoices::invoice_in(json::parse(k.json)); }), k.error);
  }
}

}  // namespace
