/*
 * Tests quotes against a fresh database for each test, set to a general company with the clock
 * fixed at 2026-03-15. Quotes take a number series of their own, stay out of the books, and change
 * status from open to accepted or declined. A quote whose expiry has passed is listed as expired.
 * Accepting a quote creates an invoice, dated today, in the invoice series. The fixture's helpers
 * fill QuoteIn and LineIn with defaults so each test states only what it checks. A JSON reader for
 * QuoteIn is tested last.
 */
#include "sales/quotes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

using invoices::LineIn;
using nlohmann::json;
using quotes::QuoteIn;

using testenv::error_of;

// A general company on 2026-03-15. Writes run as checked changes, so the
// books check sees every invoice an acceptance makes.
class QuotesTest : public ::testing::Test {
 protected:
  // The clock is fixed before anything is written, so every "today" below is 2026-03-15. The key
  // and foreign keys are set before migration, and the chart of accounts is installed before the
  // two income accounts are looked up; both lookups are dereferenced, so the general chart must
  // hold "Sales" and "Other income".
  void SetUp() override {
    testenv::set_local_time(2026, 3, 15);
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("quotes") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(c());
    coa::install(c(), "general");
    sales = *coa::find_by_name(c(), "Sales");
    other = *coa::find_by_name(c(), "Other income");
  }
  // Puts the real clock back so later tests don't run on the fixed date.
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }

  // The default dates bracket the fixed today, so a quote built with them is open.
  QuoteIn quote(const std::string& customer, std::vector<LineIn> lines,
                const std::string& issue = "2026-03-10", const std::string& expires = "2026-04-10") {
    QuoteIn q;
    q.customer = customer;
    q.issue_date = issue;
    q.expires_date = expires;
    q.lines = std::move(lines);
    return q;
  }
  // Fields follow LineIn's order (description, quantity, rate, category), and every line goes to
  // Sales unless a test builds its own LineIn.
  LineIn line(int64_t rate, double quantity = 1, const std::string& desc = "Work") {
    return LineIn{desc, quantity, rate, sales};
  }
  // With no id the quote is new; with an id it replaces that quote.
  int64_t save(const QuoteIn& q, std::optional<int64_t> id = std::nullopt) {
    return quotes::save(c(), id, q);
  }
  int64_t accept(int64_t id) { return quotes::accept(c(), id); }
  // Decline is wrapped in a transaction here, while save and accept are called as they are.
  void decline(int64_t id) {
    util::in_tx(c(), [&](db::Conn& tx) { quotes::decline(tx, id); });
  }
  std::string setting(const char* key) { return schema::get_setting(c(), key).value_or("(unset)"); }
  int64_t count(const char* sql) { return c().i64_or(-1, sql); }

  int64_t sales = 0, other = 0;

 private:
  std::unique_ptr<db::Conn> c_;
};

// Saving quote 1 moves the quote setting to 2, while accepting it moves only the invoice setting,
// to 1002.
TEST_F(QuotesTest, NumberingIsASeriesOfItsOwn) {
  EXPECT_EQ(quotes::next_number(c()), 1);
  int64_t first = save(quote("A", {line(100)}));
  EXPECT_EQ(quotes::get(c(), first).summary.number, 1);
  EXPECT_EQ(setting("quote_next_number"), "2");
  accept(first);  // the invoice takes the invoice series
  EXPECT_EQ(quotes::next_number(c()), 2);
  EXPECT_EQ(setting("invoice_next_number"), "1002");

  struct Case {
    const char* setting;
    int64_t highest;
    int64_t want;
  } cases[] = {{"100", 7, 100}, {"3", 7, 8}, {"next", 7, 8}, {"-4", 0, 1}};
  int64_t customer = invoices::upsert_customer(c(), "Numbering", "", "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    c().run("DELETE FROM quotes");
    schema::set_setting(c(), "quote_next_number", k.setting);
    // A highest of 0 means the table is left empty.
    if (k.highest)
      c().run(
          "INSERT INTO quotes(number, customer_id, issue_date, expires_date) VALUES (?1, ?2, '2026-03-01', "
          "'2026-03-01')",
          k.highest, customer);
    EXPECT_EQ(quotes::next_number(c()), k.want);
  }
  c().run("DELETE FROM quotes");
  schema::set_setting(c(), "quote_next_number", "100");
  save(quote("A", {line(100)}));
  // A save at number 100 moves the setting one past it.
  EXPECT_EQ(setting("quote_next_number"), "101");
}

// One month on from today, cut back to the last day of a short month: January 31 gives February 28
// in 2026 and February 29 in the leap year 2028, and December rolls into the next year.
TEST(QuotesExpiry, DefaultExpiryIsOneMonthOnClampedToTheMonthEnd) {
  struct Case {
    int year;
    unsigned month, day;
    const char* want;
  } cases[] = {
      {2026, 1, 31, "2026-02-28"},  {2028, 1, 31, "2028-02-29"},  {2026, 3, 31, "2026-04-30"},
      {2026, 12, 15, "2027-01-15"}, {2026, 12, 31, "2027-01-31"}, {2026, 3, 15, "2026-04-15"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    testenv::set_local_time(k.year, k.month, k.day);
    EXPECT_EQ(quotes::default_expiry(), k.want);
  }
  testenv::reset_clock();
}

// Each refusal is checked in turn, and the counts below show that none of them left a quote, a
// customer or a journal entry behind.
TEST_F(QuotesTest, SaveRefusalsWriteNothing) {
  struct Case {
    const char* what;
    QuoteIn q;
    const char* error;
  } cases[] = {
      {"blank customer", quote("  ", {line(100)}), "Who is this quote for? Enter a customer name."},
      {"bad issue date", quote("A", {line(100)}, "03/10/2026"), "Invalid date: 03/10/2026"},
      {"bad expiry", quote("A", {line(100)}, "2026-03-10", "2026-02-30"), "Invalid date: 2026-02-30"},
      {"expires first", quote("A", {line(100)}, "2026-03-10", "2026-03-09"),
       "The quote can't expire before its date"},
      {"line checks", quote("A", {line(-5)}), "Each line's price must be between $0 and $100,000,000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(error_of([&] { save(k.q); }), k.error);
  }
  // Editing an id that doesn't exist is refused in the same way.
  EXPECT_EQ(error_of([&] { save(quote("A", {line(100)}), 77); }), "Quote not found");
  EXPECT_EQ(count("SELECT count(*) FROM quotes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);
}

TEST_F(QuotesTest, ListShowsExpiredOpenQuotesAndTheirInvoice) {
  // Total 100 + 250 × 2 = 600; this quote expires today and so is still open.
  int64_t today = save(quote("A", {line(100), line(250, 2)}, "2026-03-01", "2026-03-15"));
  int64_t yesterday = save(quote("B", {line(100)}, "2026-03-01", "2026-03-14"));
  // The issue date is written without a leading zero and read back as 2026-03-14.
  int64_t same_day = save(quote("C", {line(100)}, "2026-3-14", "2026-03-14"));
  // The latest issue date comes first; of the two issued on 2026-03-01, the later-saved one comes
  // before the earlier.
  std::vector<quotes::QuoteSummary> all = quotes::list(c());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, same_day);
  EXPECT_EQ(all[0].issue_date, "2026-03-14");
  EXPECT_EQ(all[2].id, today);
  EXPECT_EQ(all[2].status, "open");
  EXPECT_EQ(all[2].total, 600);
  EXPECT_EQ(all[1].status, "expired");
  EXPECT_EQ(all[1].invoice_number, std::nullopt);
  EXPECT_EQ(json(all[1])["invoice_id"], nullptr);

  // An expired quote can still be edited, and is accepted like an open one.
  save(quote("B", {line(300)}, "2026-03-01", "2026-03-14"), yesterday);
  int64_t inv = accept(yesterday);
  quotes::QuoteDetail d = quotes::get(c(), yesterday);
  EXPECT_EQ(d.summary.status, "accepted");
  EXPECT_EQ(d.summary.invoice_id, inv);
  // The first invoice in a fresh book is numbered 1001.
  EXPECT_EQ(d.summary.invoice_number, 1001);
  EXPECT_EQ(error_of([&] { quotes::get(c(), 999); }), "Quote not found");
}

TEST_F(QuotesTest, EditReplacesAllLinesInTheOrderGiven) {
  QuoteIn q = quote("Harbor Cafe", {line(100, 1, "Old")});
  q.email = "a@harbor.test";
  int64_t id = save(q);
  // The padded, lower-case name finds the existing "Harbor Cafe" customer, and descriptions and
  // memo are trimmed.
  QuoteIn edited = quote(" harbor cafe ", {line(200, 1, " First "), line(300, 1.5, "Second")}, "2026-03-11");
  edited.memo = " Kitchen ";
  save(edited, id);
  quotes::QuoteDetail d = quotes::get(c(), id);
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines[0].description, "First");
  EXPECT_EQ(d.lines[1].amount, 450);
  EXPECT_EQ(d.summary.customer, "Harbor Cafe");
  // The edit gives no email, and the one saved first is kept.
  EXPECT_EQ(d.email, "a@harbor.test");
  EXPECT_EQ(d.memo, "Kitchen");
  // Editing keeps the quote's number and adds no new one.
  EXPECT_EQ(d.summary.number, 1);
  EXPECT_EQ(count("SELECT count(*) FROM quote_lines"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries"), 0);  // quotes stay out of the books
}

TEST_F(QuotesTest, AcceptTurnsTheQuoteIntoAnInvoiceDatedToday) {
  QuoteIn q = quote("Harbor Cafe", {line(5000, 2, "Tiles"), LineIn{"Fitting", 1, 12000, other}});
  q.address = "2 Pier Rd";
  int64_t plain = save(q);
  q.memo = "Kitchen work";
  int64_t with_memo = save(q);

  int64_t inv = accept(plain);
  invoices::Detail d = invoices::get(c(), inv);
  EXPECT_EQ(d.summary.issue_date, "2026-03-15");
  EXPECT_EQ(d.summary.due_date, "2026-04-14");  // 30 days without the setting
  // Total 5000 × 2 + 12000 = 22000, and the second line keeps its own income account.
  EXPECT_EQ(d.summary.total, 22000);
  EXPECT_EQ(d.summary.customer, "Harbor Cafe");
  EXPECT_EQ(d.address, "2 Pier Rd");
  // With no memo on the quote, the invoice memo names the quote number; with one, the number
  // follows it in brackets.
  EXPECT_EQ(d.memo, "Per quote #1");
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines[0].description, "Tiles");
  EXPECT_EQ(d.lines[0].quantity, 2);
  EXPECT_EQ(d.lines[1].category_id, other);
  // A non-zero entry id shows that the invoice was posted to the books.
  EXPECT_TRUE(c().one_i64("SELECT entry_id FROM invoices WHERE id = ?1", inv));

  // Terms of 14 days move the due date from 2026-03-15 to 2026-03-29.
  schema::set_setting(c(), "invoice_terms_days", "14");
  invoices::Detail second = invoices::get(c(), accept(with_memo));
  EXPECT_EQ(second.memo, "Kitchen work (per quote #2)");
  EXPECT_EQ(second.summary.due_date, "2026-03-29");

  // Once accepted there is no second invoice.
  EXPECT_EQ(error_of([&] { accept(plain); }), "This quote was already accepted or declined");
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 2);
  EXPECT_EQ(error_of([&] { save(q, plain); }), "Only an open quote can be edited");
  EXPECT_EQ(error_of([&] { accept(999); }), "Quote not found");
}

// Terms that aren't a number fall back to 30 days; negative or huge terms are refused, and then
// the quote stays open.
TEST_F(QuotesTest, TermsSetTheDueDate) {
  struct Case {
    const char* terms;
    const char* due;  // or the error
  } cases[] = {
      {"0", "2026-03-15"},
      {"14", "2026-03-29"},
      {"thirty", "2026-04-14"},
      {"-1", "The due date can't be before the invoice date"},
      {"9000000000000000000", "That date is out of range."},
      {"3000000", "That date is out of range."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.terms);
    schema::set_setting(c(), "invoice_terms_days", k.terms);
    int64_t id = save(quote("A", {line(100)}));
    std::string got;
    try {
      got = invoices::get(c(), accept(id)).summary.due_date;
    } catch (const util::Error& e) {
      got = e.what();
      EXPECT_EQ(quotes::get(c(), id).summary.status, "open");
    }
    EXPECT_EQ(got, k.due);
  }
}

// The refusal leaves no invoice, but the customer made by the save remains.
TEST_F(QuotesTest, AcceptInAClosedMonthLeavesTheQuoteOpen) {
  int64_t id = save(quote("A", {line(100)}));
  c().run("INSERT INTO closed_months(month) VALUES ('2026-03')");
  EXPECT_EQ(error_of([&] { accept(id); }),
            "March 2026 is closed. Reopen it on the Home screen to make changes.");
  EXPECT_EQ(quotes::get(c(), id).summary.status, "open");
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
}

TEST_F(QuotesTest, DeclineOnlyOpenQuotes) {
  int64_t open = save(quote("A", {line(100)}));
  int64_t accepted = save(quote("B", {line(100)}));
  accept(accepted);
  decline(open);
  EXPECT_EQ(quotes::get(c(), open).summary.status, "declined");
  const char* kRefusal = "Only an open quote can be marked declined";
  EXPECT_EQ(error_of([&] { decline(open); }), kRefusal);
  EXPECT_EQ(error_of([&] { decline(accepted); }), kRefusal);
  // An unknown id gets the same refusal as a quote that isn't open, not "not found".
  EXPECT_EQ(error_of([&] { decline(999); }), kRefusal);
  EXPECT_EQ(error_of([&] { accept(open); }), "This quote was already accepted or declined");
  EXPECT_EQ(error_of([&] { save(quote("A", {line(5)}), open); }), "Only an open quote can be edited");
}

TEST(QuotesJson, ReadsObjectsAndArrays) {
  // Quantity is left out of this line and read as 1.
  QuoteIn q = quotes::quote_in(json::parse(R"({"customer": "A", "issue_date": "2026-03-01",
      "expires_date": "2026-03-02", "lines": [{"description": "x", "rate": 5, "category_id": 3}]})"));
  EXPECT_EQ(q.expires_date, "2026-03-02");
  EXPECT_EQ(q.lines.at(0).quantity, 1);
  // The array form is positional: customer, two text fields, issue date, expiry, memo, then lines.
  QuoteIn arr = quotes::quote_in(json::parse(R"(["B", "", "", "2026-03-01", "2026-03-02", "m", []])"));
  EXPECT_EQ(arr.memo, "m");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(["B", "", "", "2026-03-01", "2026-03-02"])", "missing field 'lines'"},
      {R"({"customer": "A", "issue_date": "x", "lines": []})", "missing field 'expires_date'"},
      {R"({"customer": "A", "issue_date": "x", "expires_date": "y", "memo": null, "lines": []})",
       "'memo' must be text"},
      {R"(42)", "expected an object"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(error_of([&] { quotes::quote_in(json::parse(k.json)); }), k.error);
  }
}

}  // namespace
