#include "bank/categorize.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "books/check.hpp"
#include "books/coa.hpp"
#include "bank/import.hpp"
#include "books/ledger.hpp"
#include "reports/reports.hpp"
#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "sales/stripe.hpp"
#include "testenv.hpp"

using api::json;

namespace {

TEST(NormalizePayee, Table) {
  struct Case {
    const char* description;
    const char* payee;
  } cases[] = {
      {"SQ *BLUE BOTTLE COFFEE #123 OAKLAND CA", "Blue Bottle Coffee Oakland"},
      {"POS DEBIT 4415 SHELL OIL 57444", "Shell Oil"},
      {"TST* JOE'S PIZZA 01/02 XXXX1234 SEATTLE WA", "Joe's Pizza Seattle"},
      {"PURCHASE AUTHORIZED ON 03/14 TARGET T-1234", "Target T-"},
      {"ACH DEBIT GUSTO PAYROLL PPD ID: 99887766", "Gusto Payroll"},
      {"Online Transfer REF 12345ABC to savings", "Online Transfer"},
      {"PAYPAL *EBAY https://ebay.example/x 555", "Ebay"},
      {"AMAZON.COM*AB12CD www.amazon.com/bill WA", "Amazon Ab12cd"},
      {"CHECKCARD 0314 A1 BIG RED DOG HOUSE SHOP", "A1 Big Red Dog"},
      {"blue bottle ca", "Blue Bottle"},
      {"Bottle CA", "Bottle Ca"},
      {"  CAFÉ ÉCLAIR_PARIS  ", "Café Éclair Paris"},
      {"STRAẞE ÖL", "Straße Öl"},
      {"FOO REF 1\nBAR", "Foo Ref Bar"},
      {"", ""},
      {"   ", ""},
      {"  #123 4567 ** ", "#123 4567 **"},
      {"SQ *", "SQ *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(categorize::normalize_payee(c.description), c.payee);
  }
}

// A reference that mixes letters with a run of digits changes from row to row
// and must not make a payee of its own; names that differ in a word stay apart.
TEST(NormalizePayee, ReferencesDoNotMakeNewPayees) {
  struct Case {
    const char* description;
    const char* payee;
  } cases[] = {
      {"SQUARE INC DEPOSIT SQ00074", "Square Inc Deposit"},
      {"SQUARE INC DEPOSIT SQ00111", "Square Inc Deposit"},
      {"Square Inc Deposit sq01234 CA", "Square Inc Deposit"},
      {"SQUARE INC PAYROLL SQ00074", "Square Inc Payroll"},
      {"SHOPIFY PAYOUT SP12345678 ON 03/14", "Shopify Payout On"},
      {"AMAZON MKTPL*RT4567890 AMZN.COM/BILL WA", "Amazon Mktpl Amzn /bill"},
      {"AMAZON MKTPL*HX1234567 AMZN.COM/BILL WA", "Amazon Mktpl Amzn /bill"},
      {"PAYPAL TRANSFER 1043XJ2287", "Paypal Transfer"},
      // Short runs and names glued to a number are words.
      {"B2B SUPPLY INC", "B2b Supply Inc"},
      {"B2C SUPPLY INC", "B2c Supply Inc"},
      {"WALMART.COM8009256278 BENTONVILLE", "Walmart.com8009256278 Bentonville"},
      {"7-ELEVEN 35461 DALLAS TX", "7-eleven Dallas"},
      // Nothing else names the payee: the reference stays.
      {"SQ00074", "Sq00074"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(categorize::normalize_payee(c.description), c.payee);
  }
}

TEST(NormalizePayee, MalformedUtf8IsReadAsReplacementCharacters) {
  // U+FFFD is no letter: a word of it alone is dropped like noise.
  EXPECT_EQ(categorize::normalize_payee("CAF\xC3 BAR \xFF"), "Caf\xEF\xBF\xBD Bar");
  EXPECT_EQ(categorize::normalize_payee(" \xFF "), "\xEF\xBF\xBD");
}

// ASCII text takes a short way through the case mapping; a letter outside
// ASCII sends the same text through the full Unicode mapping, which must
// agree on every ASCII character.
TEST(CaseMapping, AsciiTextMapsAsUnicodeDoes) {
  std::string every;
  for (int ch = 0; ch < 128; ++ch) every += static_cast<char>(ch);
  std::vector<std::string> texts = {"", every, "SQ *BLUE BOTTLE COFFEE #123 OAKLAND CA", "Istanbul IZMIR"};
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    std::string t(rng() % 40, ' ');
    for (char& ch : t) ch = static_cast<char>(rng() % 128);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(categorize::lower(t) + "\u00e9", categorize::lower(t + "\u00c9"));
    EXPECT_EQ(categorize::haystack(t, t) + "\u00e9", categorize::haystack(t, t + "\u00c9"));
  }
  // The first letter upper-cased, the state dropped, as for other text.
  EXPECT_EQ(categorize::normalize_payee("zebra yak ca"), "Zebra Yak");
  EXPECT_EQ(categorize::normalize_payee("\u00e9cole yak ca"), "\u00c9cole Yak");
}

// A company with a checking and a card account, and the clock at 20 March
// 2026.
class Books : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
    st_ = store::Store::open(testenv::fresh_dir("categorize"));
    company_ = ok("companies.create", {{"name", "Test Co"}})["id"].get<std::string>();
    checking_ = ok("bank.create", {{"company", company_}, {"name", "Checking"}, {"kind", "checking"}})["id"];
    card_ = ok("bank.create", {{"company", company_}, {"name", "Visa"}, {"kind", "credit_card"}})["id"];
    conn_.emplace(st_->conn(company_));
  }
  void TearDown() override { testenv::reset_clock(); }

  json ok(std::string_view cmd, json args) {
    if (!company_.empty()) args["company"] = company_;
    api::Answer a = api::dispatch(*st_, cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  db::Conn& c() { return *conn_; }
  int64_t account(const char* name) { return *coa::find_by_name(c(), name); }

  // One new bank row through the import path (filed there with auto_confirm).
  int64_t add(int64_t acct, const char* date, const char* description, int64_t amount,
              bool auto_confirm = false) {
    import::Row row{date, description, amount, "t:" + std::to_string(++rows_)};
    return import::add_rows(c(), acct, {row}, "csv", auto_confirm).new_ids.at(0);
  }
  // The user's own filing of a row.
  void file(int64_t id, int64_t category) {
    c().run(
        "UPDATE bank_txns SET category_id = ?2, status = 'confirmed', suggestion_source = '', "
        "suggestion_reason = '' WHERE id = ?1",
        id, category);
    ledger::repost(c(), id);
  }
  int64_t payout(const char* arrival, int64_t amount) {
    c().run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
            "po_" + std::to_string(++rows_), arrival, amount);
    return c().last_insert_rowid();
  }
  std::string status(int64_t id) { return *c().one_str("SELECT status FROM bank_txns WHERE id = ?1", id); }
  std::optional<int64_t> category(int64_t id) {
    return c().one_i64("SELECT category_id FROM bank_txns WHERE id = ?1", id);
  }

  std::shared_ptr<store::Store> st_;
  std::string company_;
  int64_t checking_ = 0, card_ = 0;
  std::optional<db::Conn> conn_;
  int rows_ = 0;
};

void expect(const categorize::Suggestion& s, std::string_view source, std::string_view reason, bool sure) {
  EXPECT_EQ(s.source, source);
  EXPECT_EQ(s.reason, reason);
  EXPECT_EQ(s.sure, sure);
}

TEST_F(Books, RulesLongestThenNewestWithDirectionAndOwnAccount) {
  const int64_t meals = account("Meals"), travel = account("Travel"),
                office = account("Office, software & supplies");
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('coffee', 'any', ?1)", travel);
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('Blue Bottle Coffee', 'any', ?1)",
          meals);
  const int64_t t = add(checking_, "2026-03-02", "SQ *BLUE BOTTLE COFFEE #12 OAKLAND CA", -450);
  categorize::Suggestion s = categorize::suggest(c(), t);
  expect(s, "rule", "Your rule: \"Blue Bottle Coffee\" \u2192 Meals", true);
  EXPECT_EQ(s.category_id, meals);

  // Same length: the newer rule wins.
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('COFFEE', 'any', ?1)", office);
  c().run("DELETE FROM rules WHERE match_text = 'Blue Bottle Coffee'");
  EXPECT_EQ(categorize::suggest(c(), t).category_id, office);

  // An "in" rule never files money out; a rule to the row's own account never matches.
  c().run("DELETE FROM rules");
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('bottle', 'in', ?1)", meals);
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('blue', 'any', ?1)", checking_);
  EXPECT_NE(categorize::suggest(c(), t).source, "rule");
}

TEST_F(Books, HistoryCountsSamePayeeAndSign) {
  const int64_t meals = account("Meals"), travel = account("Travel");
  const char* desc = "NOODLE BAR 1";
  for (int k = 0; k < 3; ++k) file(add(checking_, "2026-03-01", desc, -1000 - k), meals);
  const int64_t t = add(checking_, "2026-03-05", desc, -1500);
  categorize::Suggestion s = categorize::suggest(c(), t);
  expect(s, "history", "Same as your last 3 charges from Noodle Bar", true);
  EXPECT_EQ(s.category_id, meals);

  file(add(checking_, "2026-03-02", desc, -2000), travel);
  expect(categorize::suggest(c(), t), "history", "You usually file Noodle Bar under Meals (3 of 4)", false);

  // Money in from the same payee has no history; one charge gives the singular.
  const int64_t in = add(checking_, "2026-03-06", "QUILL SHOP", -700);
  file(in, account("Office, software & supplies"));
  expect(categorize::suggest(c(), add(checking_, "2026-03-07", "QUILL SHOP", -800)), "history",
         "Same as your last 1 charge from Quill Shop", false);
  EXPECT_NE(categorize::suggest(c(), add(checking_, "2026-03-07", "QUILL SHOP", 800)).source, "history");
}

TEST_F(Books, EmptyPayeeHasNoHistory) {
  const int64_t a = add(checking_, "2026-03-01", "X", -100);
  const int64_t b = add(checking_, "2026-03-02", "Y", -100);
  c().run("UPDATE bank_txns SET payee = '' WHERE id IN (?1, ?2)", a, b);
  file(a, account("Meals"));
  EXPECT_EQ(categorize::suggest(c(), b).source, "none");
}

TEST_F(Books, KeywordsFallbackAndNone) {
  struct Case {
    const char* description;
    int64_t amount;
    const char* source;
    const char* reason;
  } cases[] = {
      {"UBER EATS 8812", -2500, "keyword", "Looks like meals"},
      {"UBER TRIP", -2500, "keyword", "Looks like travel"},
      {"T-MOBILE AUTOPAY BILL", -8000, "keyword", "Looks like utilities & phone"},
      {"EXXONMOBIL 4411", -4000, "keyword", "Looks like vehicle & fuel"},
      {"STRIPE FEE MARCH", -300, "keyword", "Looks like bank & payment fees"},
      {"STRIPE PAYMENTS", 300, "keyword", "Looks like sales"},
      {"APPLE.COM/BILL", -999, "keyword", "Looks like office, software & supplies"},
      // Shipping & postage is hidden in this chart: the row is passed over.
      {"USPS PO 1234", -900, "none", "New payee \u2014 what is this?"},
      {"INTEREST PAYMENT", -900, "none", "New payee \u2014 what is this?"},
      {"ZZZ UNKNOWN", 900, "keyword", "Money in \u2014 probably a sale. Is that right?"},
      {"ZZZ UNKNOWN", -900, "none", "New payee \u2014 what is this?"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    categorize::Suggestion s =
        categorize::suggest(c(), add(checking_, "2026-03-03", k.description, k.amount));
    expect(s, k.source, k.reason, false);
    EXPECT_EQ(s.category_id.has_value(), std::string_view(k.source) != "none");
  }
}

TEST_F(Books, TransferPairsRowsInReviewWithinFiveDays) {
  const int64_t out = add(checking_, "2026-03-02", "PAYMENT TO VISA", -10000);
  const int64_t near = add(card_, "2026-03-06", "THANKS", 10000);
  add(card_, "2026-03-08", "THANKS 2", 10000);  // six days away
  categorize::Suggestion s = categorize::suggest(c(), out);
  expect(s, "transfer", "Looks like a transfer with Visa", false);
  EXPECT_EQ(s.transfer_with, near);
  EXPECT_FALSE(s.category_id);
  EXPECT_EQ(categorize::suggest(c(), near).transfer_with, out);

  c().run("UPDATE bank_txns SET description = 'AUTOPAY' WHERE id = ?1", near);
  EXPECT_TRUE(categorize::suggest(c(), out).sure);
}

TEST_F(Books, TransferNeverTakesSettledRows) {
  const int64_t out = add(checking_, "2026-03-10", "TO SAVINGS", -5000);
  const int64_t other = add(card_, "2026-03-11", "FROM CHECKING", 5000);
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"filed by the user", "UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1"},
      {"excluded", "UPDATE bank_txns SET status = 'excluded' WHERE id = ?1"},
      {"a payout's deposit",
       "INSERT INTO stripe_payouts(stripe_id, arrival_date, amount, bank_txn_id) VALUES ('po_x', "
       "'2026-03-11', 5000, ?1)"},
      {"in a closed month", "INSERT INTO closed_months(month) SELECT '2026-03' WHERE ?1 > 0"},
  };
  ASSERT_TRUE(categorize::suggest(c(), out).transfer_with);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db::Tx tx(c());
    c().run(k.sql, other);
    EXPECT_EQ(categorize::suggest(c(), out).source, "none");
  }
}

TEST_F(Books, PayoutComesFirstForBankDepositsOnly) {
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('deposit', 'any', ?1)",
          account("Other income"));
  const int64_t po = payout("2026-03-02", 250000);
  const int64_t dep = add(checking_, "2026-03-04", "DEPOSIT", 250000);
  categorize::Suggestion s = categorize::suggest(c(), dep);
  expect(s, "stripe", "Stripe payout (arrived 2026-03-02)", true);
  EXPECT_EQ(s.payout_id, po);
  EXPECT_EQ(s.category_id, coa::find_subtype(c(), "asset", "stripe"));

  const int64_t on_card = add(card_, "2026-03-04", "DEPOSIT", 250000);
  EXPECT_EQ(categorize::suggest(c(), on_card).source, "rule");
}

TEST_F(Books, PayoutFiledOnlyWithAutoConfirm) {
  const int64_t po = payout("2026-03-02", 12107);
  const int64_t dep = add(checking_, "2026-03-03", "DEPOSIT", 12107, false);
  EXPECT_EQ(status(dep), "review");
  EXPECT_EQ(c().one_str("SELECT suggestion_source FROM bank_txns WHERE id = ?1", dep), "stripe");
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE id = ?1", po), std::nullopt);

  EXPECT_TRUE(categorize::apply(c(), dep, true));
  EXPECT_EQ(status(dep), "confirmed");
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE id = ?1", po), dep);
}

TEST_F(Books, InvoiceSuggestionUnlessNoInvoiceMatch) {
  json inv =
      ok("invoices.save",
         {{"invoice",
           {{"customer", "Harbor Lights LLC"},
            {"issue_date", "2026-03-01"},
            {"due_date", "2026-03-31"},
            {"lines", {{{"description", "Work"}, {"rate", 40000}, {"category_id", account("Sales")}}}}}}});
  const int64_t dep = add(checking_, "2026-03-09", "HARBOR LIGHTS DEPOSIT", 40000);
  categorize::Suggestion s = categorize::suggest(c(), dep);
  EXPECT_EQ(s.source, "invoice");
  EXPECT_EQ(s.invoice_id, inv["id"].get<int64_t>());
  EXPECT_EQ(s.category_id, coa::find_subtype(c(), "asset", "ar"));
  EXPECT_TRUE(s.sure);

  c().run("UPDATE bank_txns SET no_invoice_match = 1 WHERE id = ?1", dep);
  EXPECT_EQ(categorize::suggest(c(), dep).source, "keyword");
}

TEST_F(Books, MissingRowIsAnError) {
  try {
    categorize::suggest(c(), 999);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
  }
}

TEST_F(Books, ApplyConfirmsOnlySureProposalsWithAutoConfirm) {
  const int64_t meals = account("Meals");
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('noodle', 'out', ?1)", meals);
  const int64_t t = add(checking_, "2026-03-02", "NOODLE BAR", -1200, false);
  EXPECT_EQ(status(t), "review");
  EXPECT_EQ(category(t), meals);

  // The same proposal again writes nothing.
  const auto entry = c().one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", t);
  const int64_t before = c().total_changes();
  EXPECT_FALSE(categorize::apply(c(), t, false));
  EXPECT_EQ(c().total_changes(), before);
  EXPECT_EQ(c().one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", t), entry);

  EXPECT_TRUE(categorize::apply(c(), t, true));
  EXPECT_EQ(status(t), "confirmed");
  // Not sure (a keyword): stays in review even with auto_confirm.
  const int64_t k = add(checking_, "2026-03-02", "STARBUCKS", -500, true);
  EXPECT_EQ(status(k), "review");
  EXPECT_EQ(category(k), meals);
}

TEST_F(Books, SureTransferPairsBothWithOneReason) {
  const int64_t out = add(checking_, "2026-03-02", "ONLINE PAYMENT VISA", -10000);
  const int64_t in = add(card_, "2026-03-03", "PAYMENT RECEIVED", 10000);
  // Without auto_confirm the proposal waits, booked as uncategorized.
  EXPECT_EQ(status(out), "review");
  EXPECT_EQ(category(in), checking_);
  EXPECT_TRUE(categorize::apply(c(), out, true));
  for (int64_t id : {out, in}) {
    EXPECT_EQ(status(id), "confirmed");
    EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", id),
              id == out ? "Looks like a transfer with Visa" : "Looks like a transfer with Visa");
  }
  EXPECT_EQ(c().one_i64("SELECT transfer_pair_id FROM bank_txns WHERE id = ?1", out), in);
}

TEST_F(Books, RefreshReviewFilesOldestFirstAndCounts) {
  const int64_t a = add(checking_, "2026-03-05", "XFER TO VISA", -2000);
  const int64_t b = add(card_, "2026-03-05", "XFER FROM CHK", 2000);
  const int64_t c1 = add(checking_, "2026-03-01", "NOODLE BAR", -100);
  const int64_t c2 = add(checking_, "2026-03-09", "NOODLE BAR", -200);
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('noodle', 'any', ?1)",
          account("Meals"));
  // a and b pair in one call (counted once); the two rule rows are confirmed.
  EXPECT_EQ(categorize::refresh_review(c(), true), 3);
  for (int64_t id : {a, b, c1, c2}) EXPECT_EQ(status(id), "confirmed");
  EXPECT_EQ(categorize::refresh_review(c(), true), 0);
}

// A pass in parts of one row leaves stale what the pass at once leaves: a
// row it passed and that a later part's filing reaches (the payee's history
// changed by a confirmation), though the parts in between logged changes.
TEST_F(Books, PassInPartsKeepsWhatLaterPartsReachBehind) {
  const int64_t meals = account("Meals");
  for (int k = 0; k < 3; ++k) file(add(checking_, "2026-02-01", "NOODLE BAR", -1000 - k), meals);
  const int64_t passed = add(checking_, "2026-03-01", "NOODLE BAR", 500);
  add(checking_, "2026-03-02", "QUILL SHOP", -700);
  const int64_t confirmed = add(checking_, "2026-03-03", "NOODLE BAR", -100);
  // Filed by the pass's second part, which logs that change.
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('quill', 'any', ?1)", meals);
  // As a build before the review log left the books.
  std::vector<std::string> drops;
  {
    db::Stmt st = c().query("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'review_*'");
    while (st.step()) drops.push_back("DROP TRIGGER " + st.str(0));
  }
  for (const std::string& sql : drops) c().exec(sql);
  c().exec("DROP TABLE review_log; DROP TABLE review_stale; DROP TABLE review_state;");
  std::unique_ptr<categorize::CatchUp> up = categorize::CatchUp::for_books(c());
  ASSERT_TRUE(up);
  while (up->step(c(), true, true, 1)) {
  }
  EXPECT_EQ(status(confirmed), "confirmed");
  EXPECT_EQ(c().one_i64("SELECT group_concat(txn) FROM review_stale"), passed);
}

// One import files its rows in one pass: a deposit sees which invoices the
// earlier ones took, and a pass over the review queue sees a deposit let go
// of its invoice.
TEST_F(Books, OnePassSeesInvoicesEarlierDepositsTookOrLetGo) {
  auto bill = [&](const char* customer) {
    return ok("invoices.save",
              {{"invoice",
                {{"customer", customer},
                 {"issue_date", "2026-03-01"},
                 {"due_date", "2026-03-31"},
                 {"lines",
                  {{{"description", "Work"}, {"rate", 40000}, {"category_id", account("Sales")}}}}}}})["id"]
        .get<int64_t>();
  };
  const int64_t harbor = bill("Harbor Lights LLC");
  const int64_t pier = bill("Pier Studio");
  const std::vector<int64_t> ids = import::add_rows(c(), checking_,
                                                    {{"2026-03-09", "HARBOR LIGHTS DEPOSIT", 40000, "d:1"},
                                                     {"2026-03-16", "HARBOR LIGHTS DEPOSIT", 40000, "d:2"},
                                                     {"2026-03-17", "HARBOR LIGHTS DEPOSIT", 40000, "d:3"}},
                                                    "csv", false)
                                       .new_ids;
  struct Want {
    std::optional<int64_t> invoice;
    const char* reason;
  };
  auto expect_rows = [&](const std::vector<Want>& want) {
    for (size_t k = 0; k < ids.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(c().one_i64("SELECT invoice_id FROM bank_txns WHERE id = ?1", ids[k]), want[k].invoice);
      EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", ids[k]), want[k].reason);
    }
  };
  const char* sale = "Money in \u2014 probably a sale. Is that right?";
  expect_rows({{harbor, "Payment for invoice #1001 (Harbor Lights LLC)"},
               {pier, "Payment for invoice #1002 (Pier Studio)? Same amount"},
               {std::nullopt, sale}});

  // Filed again, each deposit still holds its own invoice.
  categorize::refresh_review(c(), false);
  expect_rows({{harbor, "Payment for invoice #1001 (Harbor Lights LLC)"},
               {pier, "Payment for invoice #1002 (Pier Studio)? Same amount"},
               {std::nullopt, sale}});

  // The first deposit turns out to be a card payout: the next one, which
  // names the customer, takes its invoice over and leaves the other free.
  payout("2026-03-08", 40000);
  EXPECT_EQ(categorize::refresh_review(c(), true), 2);
  expect_rows({{std::nullopt, "Stripe payout (arrived 2026-03-08)"},
               {harbor, "Payment for invoice #1001 (Harbor Lights LLC)"},
               {pier, "Payment for invoice #1002 (Pier Studio)? Same amount"}});
}

TEST_F(Books, OneImportCountsTheHistoryItConfirms) {
  const int64_t meals = account("Meals");
  for (int k = 0; k < 2; ++k) file(add(checking_, "2026-03-01", "NOODLE BAR", -1000 - k), meals);
  const std::vector<int64_t> ids = import::add_rows(c(), checking_,
                                                    {{"2026-03-05", "NOODLE BAR", -1500, "n:1"},
                                                     {"2026-03-06", "NOODLE BAR", -1600, "n:2"}},
                                                    "csv", true)
                                       .new_ids;
  EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", ids[0]),
            "Same as your last 2 charges from Noodle Bar");
  EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", ids[1]),
            "Same as your last 3 charges from Noodle Bar");
}

TEST_F(Books, RefreshReviewKeepsIdOrderWithinADay) {
  // Two checking rows on one day could each pair with the card row; the
  // lower id is filed first and takes it.
  const int64_t first = add(checking_, "2026-03-05", "TRANSFER A", -2000);
  const int64_t second = add(checking_, "2026-03-05", "TRANSFER B", -2000);
  const int64_t card = add(card_, "2026-03-07", "PAYMENT", 2000);
  categorize::refresh_review(c(), true);
  EXPECT_EQ(c().one_i64("SELECT transfer_pair_id FROM bank_txns WHERE id = ?1", card), first);
  EXPECT_EQ(status(second), "review");
}

TEST_F(Books, PayoutWindowSeenFromTheDeposit) {
  struct Case {
    const char* arrival;
    const char* deposit;
    bool found;
  } cases[] = {
      {"2026-03-04", "2026-03-06", true},  {"2026-03-03", "2026-03-01", true},
      {"2026-03-04", "2026-03-01", false}, {"2027-02-23", "2027-03-01", false},
      {"2027-02-24", "2027-03-01", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.arrival) + " / " + k.deposit);
    db::Tx tx(c());
    const int64_t po = payout(k.arrival, 12107);
    auto found = stripe::payout_for_deposit(c(), k.deposit, 12107);
    EXPECT_EQ(found.has_value(), k.found);
    if (found) {
      EXPECT_EQ(*found, std::make_pair(po, std::string(k.arrival)));
    }
    EXPECT_FALSE(stripe::payout_for_deposit(c(), k.deposit, 12108));
  }
}

// The incremental refresh against the pass over every waiting row: two
// companies built alike take the same random changes (new rows, the user's
// filings, confirmations, exclusions, restores, unpairing, rules, payouts,
// invoices, renamed or archived accounts, the auto-confirm setting, refreshes
// skipped), one refreshed each way; their answers and every table must match.
class RefreshEquivalence : public ::testing::Test {
 protected:
  struct Book {
    std::string company;
    int64_t checking = 0, savings = 0, card = 0;
    std::optional<db::Conn> conn;
  };

  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
    st_ = store::Store::open(testenv::fresh_dir("refresh-equivalence"));
    for (Book* b : {&fast_, &full_}) {
      const char* name = b == &fast_ ? "Fast Co" : "Full Co";
      b->company = ok("companies.create", {{"name", name}})["id"].get<std::string>();
      b->checking =
          ok("bank.create", {{"company", b->company}, {"name", "Checking"}, {"kind", "checking"}})["id"];
      b->savings =
          ok("bank.create", {{"company", b->company}, {"name", "Savings"}, {"kind", "savings"}})["id"];
      b->card = ok("bank.create", {{"company", b->company}, {"name", "Visa"}, {"kind", "credit_card"}})["id"];
      b->conn.emplace(st_->conn(b->company));
    }
  }
  void TearDown() override { testenv::reset_clock(); }

  json ok(std::string_view cmd, json args) {
    api::Answer a = api::dispatch(*st_, cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }

  // Every row of every table but the refresh's own log (and the books
  // check's stamp), as text; the times rows were made at are left out (the
  // two books are built a moment apart).
  static std::string dump(db::Conn& c) {
    std::string out;
    std::vector<std::string> tables;
    {
      db::Stmt st = c.query(
          "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
          "AND name NOT LIKE 'review_%' AND name != 'check_stamp' ORDER BY name");
      while (st.step()) tables.push_back(st.str(0));
    }
    for (const std::string& t : tables) {
      std::string cols;
      {
        db::Stmt st = c.query(
            "SELECT name FROM pragma_table_info(?1) WHERE name NOT IN ('created_at', 'closed_at') ORDER BY "
            "cid",
            t);
        while (st.step()) cols += (cols.empty() ? "\"" : ", \"") + st.str(0) + "\"";
      }
      db::Stmt rows = c.prepare("SELECT " + cols + " FROM \"" + t + "\" ORDER BY rowid");
      while (rows.step()) {
        out += t + ":";
        for (int i = 0; i < rows.columns(); ++i)
          out += " " + (rows.is_null(i) ? std::string("NULL") : rows.str(i));
        out += "\n";
      }
    }
    return out;
  }

  // The first line where the two books' dumps differ, or nothing.
  static std::string first_difference(db::Conn& fast, db::Conn& full) {
    const std::string a = dump(fast), b = dump(full);
    if (a == b) return "";
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return "\nincremental: " + a.substr(line, a.find('\n', at) - line) +
           "\nfull:        " + b.substr(line, b.find('\n', at) - line);
  }

  // The user files a row under a category.
  static void file_by_user(db::Conn& c, int64_t id, int64_t category) {
    ledger::unpair_transfer(c, id);
    c.run(
        "UPDATE bank_txns SET category_id = ?2, invoice_id = NULL, status = 'confirmed', "
        "suggestion_source = 'you', suggestion_reason = 'Filed by you' WHERE id = ?1",
        id, category);
    ledger::repost(c, id);
  }

  static void exclude(db::Conn& c, int64_t id) {
    ledger::unpair_transfer(c, id);
    c.run("UPDATE bank_txns SET status = 'excluded', invoice_id = NULL WHERE id = ?1", id);
    c.run("UPDATE stripe_payouts SET bank_txn_id = NULL WHERE bank_txn_id = ?1", id);
    ledger::repost(c, id);
  }

  // What one command does: a refusal takes back all it wrote. Answers the
  // error text and a separator.
  static std::string refusal_of(db::Conn& c, const std::function<void()>& f) {
    c.exec("SAVEPOINT step");
    std::string e = testenv::error_of(f);
    if (e != "(no error)") c.exec("ROLLBACK TO step");
    c.exec("RELEASE step");
    return e + "|";
  }

  // As a build before the review log left the books.
  static void make_older(db::Conn& c) {
    std::vector<std::string> drops;
    {
      db::Stmt st = c.query(
          "SELECT type, name FROM sqlite_schema WHERE name GLOB 'review_*' AND type IN ('trigger', 'table') "
          "ORDER BY type = 'table'");
      while (st.step()) drops.push_back("DROP " + st.str(0) + " " + st.str(1));
    }
    for (const std::string& sql : drops) c.exec(sql);
  }

  // The rows the books check would audit, as pairs of kind and id.
  static std::string touched(db::Conn& c) {
    std::string out, lists;
    for (int kind : {1, 2, 3, 4, 6, 7, 8, 9}) {
      lists += std::string(lists.empty() ? "" : " UNION ALL ") + "SELECT " + std::to_string(kind) +
               " AS kind, id FROM temp.tlw_touched_" + std::to_string(kind);
    }
    db::Stmt st = c.query("SELECT DISTINCT kind, id FROM (" + lists + ") WHERE id IS NOT NULL ORDER BY 1, 2");
    while (st.step()) out += st.str(0) + ":" + st.str(1) + " ";
    return out;
  }

  // Random rows, categories and dates of one book, drawn alike on both books
  // from a generator each replays.
  struct Picks {
    db::Conn& c;
    std::mt19937 r;
    size_t draw(size_t n) { return static_cast<size_t>(r() % n); }
    std::optional<int64_t> any_row(const char* where) {
      return c.one_i64(std::string("SELECT id FROM bank_txns WHERE ") + where +
                           " ORDER BY id LIMIT 1 OFFSET ?1 % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                           where + "))",
                       static_cast<int64_t>(r() % 1000));
    }
    int64_t any_category() {
      return *c.one_i64(
          "SELECT id FROM accounts WHERE type IN ('income', 'expense') ORDER BY id LIMIT 1 OFFSET ?1 % "
          "(SELECT count(*) FROM accounts WHERE type IN ('income', 'expense'))",
          static_cast<int64_t>(r() % 1000));
    }
    std::string date() {
      char d[11];
      std::snprintf(d, sizeof d, "2026-0%zu-%02zu", 1 + draw(3), 1 + draw(28));
      return std::string(d);
    }
    // A rule filing to a category, or now and then to one of the bank accounts.
    void add_rule(const int64_t (&accounts)[3]) {
      static const char* kTexts[] = {"coffee", "shell", "acme", "transfer", "pizza", "checking"};
      c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
            kTexts[draw(std::size(kTexts))], draw(4) == 0 ? accounts[draw(3)] : any_category());
    }
    // A month closed one time in `one_in`, else reopened.
    void close_or_reopen_month(size_t one_in) {
      if (draw(one_in) == 0)
        c.run("INSERT OR IGNORE INTO closed_months(month) VALUES (substr(?1, 1, 7))", date());
      else
        c.run("DELETE FROM closed_months WHERE month = substr(?1, 1, 7)", date());
    }
    // An open invoice a deposit may pay.
    void add_invoice();
  };

  std::shared_ptr<store::Store> st_;
  Book fast_, full_;
};

// An open invoice of the newest customer: one line of `amount` in `category`.
void add_open_invoice(db::Conn& c, const char* issued, const char* due, int64_t amount, int64_t category) {
  c.run(
      "INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES ((SELECT "
      "coalesce(max(number), 0) + 1 FROM invoices), (SELECT max(id) FROM customers), ?1, ?2)",
      issued, due);
  c.run(
      "INSERT INTO invoice_lines(invoice_id, description, rate, amount, category_id) "
      "VALUES (?1, 'Work', ?2, ?2, ?3)",
      c.last_insert_rowid(), amount, category);
}

void RefreshEquivalence::Picks::add_invoice() {
  c.run("INSERT OR IGNORE INTO customers(name) VALUES ('Acme Widgets')");
  add_open_invoice(c, "2026-01-10", "2026-02-10", draw(2) ? 25000 : 4200, any_category());
}

TEST_F(RefreshEquivalence, RandomChangesGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE",
                           "SHELL OIL 4415",
                           "GUSTO PAYROLL",
                           "ACME WIDGETS",
                           "ONLINE TRANSFER TO SAVINGS",
                           "AUTOPAY VISA",
                           "CAF\xC3\x89 \xC3\x89"
                           "CLAIR",
                           "STRIPE TRANSFER",
                           "JOE'S PIZZA",
                           "Home Depot"};
  // Some rules take only some rows of a payee, so that a pass confirms
  // rows between others of the same payee.
  const char* kRuleTexts[] = {"coffee",
                              "shell",
                              "acme widgets 1",
                              "transfer",
                              "\xC3\xA9"
                              "clair",
                              "pizza 2",
                              "o",
                              "coffee 0",
                              "oil 4415 1"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, -999, 25000, -25000, 7700};
  const char* kDirections[] = {"any", "in", "out"};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int serial = static_cast<int>(seed) * 1000;  // ids stay unique across seeds
    bool auto_confirm = true;
    std::optional<db::Tx> fast_tx, full_tx;
    fast_tx.emplace(*fast_.conn);
    full_tx.emplace(*full_.conn);
    for (int step = 0; step < 130; ++step) {
      const size_t op = pick(14);
      const int salt = ++serial;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        // Both books draw the same numbers: the generator is replayed.
        std::mt19937 r(seed * 100003u + static_cast<unsigned>(salt));
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        auto any_row = [&](const char* where) {
          return c.one_i64(
              std::string("SELECT id FROM bank_txns WHERE ") + where +
                  " ORDER BY id LIMIT 1 OFFSET abs(?1) % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                  where + "))",
              static_cast<int64_t>(r()));
        };
        auto any_category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type IN ('income', 'expense') AND subtype != 'uncat' ORDER BY "
              "id "
              "LIMIT 1 OFFSET ?1 % (SELECT count(*) FROM accounts WHERE type IN ('income', 'expense') AND "
              "subtype != 'uncat')",
              static_cast<int64_t>(r()));
        };
        switch (op) {
          case 0:
          case 1:
          case 2: {  // a statement of a few rows
            std::vector<import::Row> rows;
            const size_t n = 1 + draw(10);
            for (size_t k = 0; k < n; ++k) {
              char date[11];
              std::snprintf(date, sizeof date, "2026-02-%02zu", 1 + draw(20));
              rows.push_back(import::Row{
                  date, std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3)),
                  kAmounts[draw(std::size(kAmounts))],
                  "x:" + std::to_string(salt) + ":" + std::to_string(k)});
            }
            import::add_rows(c, accounts[draw(3)], rows, "csv", auto_confirm);
            break;
          }
          case 3:
          case 4: {  // the user files a row under a category
            if (auto id = any_row("status != 'excluded'")) file_by_user(c, *id, any_category());
            break;
          }
          case 5: {  // confirm what a row waits with
            if (auto id = any_row("status = 'review' AND category_id IS NOT NULL")) {
              if (c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1", *id) > 0)
                ledger::repost(c, *id);
            }
            break;
          }
          case 6: {  // exclude, or restore with a fresh suggestion
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) exclude(c, *id);
            } else if (auto id = any_row("status = 'excluded'")) {
              c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
              categorize::apply(c, *id, false);
            }
            break;
          }
          case 7: {  // unpair a transfer
            if (auto id = any_row("transfer_pair_id IS NOT NULL")) ledger::unpair_transfer(c, *id);
            break;
          }
          case 8: {  // a new rule, or one taken away
            if (draw(3) == 0) {
              c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            } else {
              c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, ?2, ?3)",
                    kRuleTexts[draw(std::size(kRuleTexts))], kDirections[draw(3)], any_category());
            }
            break;
          }
          case 9: {  // a card payout arrives
            char date[11];
            std::snprintf(date, sizeof date, "2026-02-%02zu", 1 + draw(20));
            c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                  "po_" + std::to_string(salt), date, kAmounts[draw(std::size(kAmounts))]);
            break;
          }
          case 10: {  // an open invoice of a deposit's amount
            c.run("INSERT OR IGNORE INTO customers(name) VALUES (?1)",
                  draw(2) ? "Acme Widgets" : "Joe's Pizza");
            add_open_invoice(c, "2026-01-15", "2026-02-15", draw(2) ? 25000 : 4200, any_category());
            break;
          }
          case 11: {  // an account renamed or archived, and back
            const int64_t category = any_category();
            if (draw(2) == 0) {
              c.run("UPDATE accounts SET archived = 1 - archived WHERE id = ?1", category);
            } else {
              c.run("UPDATE accounts SET name = name || ' x' WHERE id = ?1", category);
            }
            break;
          }
          case 12:
            if (b == &fast_) auto_confirm = !auto_confirm;
            break;
          default:
            break;  // just a refresh
        }
      }
      // Some commands leave the queue as it is; the next refresh catches up.
      if (op != 13 && pick(4) == 0) continue;
      const int64_t fast = categorize::refresh_review(*fast_.conn, auto_confirm);
      const int64_t full = categorize::refresh_review_all(*full_.conn, auto_confirm);
      ASSERT_EQ(fast, full) << "step " << step << " op " << op;
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << "step " << step << " op " << op << d;
    }
    fast_tx->commit();
    full_tx->commit();
  }
}

// New books log from the start, as refreshed under their setting; an import
// leaves in the log nothing, and in the stale list only the waiting rows its
// filings reach, none of the rows it filed itself.
TEST_F(RefreshEquivalence, NewBooksLogFromTheStartAndImportsLeaveTheirRowsFiled) {
  db::Conn& c = *fast_.conn;
  EXPECT_EQ(c.one_i64("SELECT auto_confirm FROM review_state"), 1);
  const std::vector<import::Row> rows = {{"2026-02-02", "ACME SUPPLY 1", -1500, "a:1"},
                                         {"2026-02-03", "ACME SUPPLY 2", -2500, "a:2"},
                                         {"2026-02-04", "ACME SUPPLY 3", 900, "a:3"}};
  import::add_rows(c, fast_.checking, rows, "csv", true);
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_log"), 0);
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_stale"), 0);
  // Two rows filed by hand: the payee's history confirms its next charge,
  // which reaches the payee's waiting deposit.
  for (const char* ext : {"a:1", "a:2"})
    file_by_user(c, *c.one_i64("SELECT id FROM bank_txns WHERE external_id = ?1", ext),
                 *c.one_i64("SELECT min(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
  categorize::refresh_review(c, true);
  import::add_rows(c, fast_.checking, {{"2026-02-05", "ACME SUPPLY 4", -700, "a:4"}}, "csv", true);
  EXPECT_EQ(c.one_str("SELECT status FROM bank_txns WHERE external_id = 'a:4'"), "confirmed");
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_log"), 0);
  EXPECT_EQ(c.one_str("SELECT group_concat(t.external_id) FROM review_stale s JOIN bank_txns t ON t.id = s.txn"),
            "a:3");
}

// The shape of a business's books: few payees, a long confirmed history and
// hundreds of rows of a payee waiting at once. The fast book files with the
// history counts the filer holds (imports store each row filed, and the
// refresh is the incremental one); the reference book imports the old way
// and refreshes every waiting row, counting each row's history by query.
// Few categories, so that a payee's history often ties.
TEST_F(RefreshEquivalence, FewPayeesLongHistoryGiveTheSameBooks) {
  const char* kPayees[] = {"ALPHA SUPPLY #", "BETA FOODS #", "GAMMA RIDES #", "DELTA PARTS #", "EPSILON CAFE #"};
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    bool auto_confirm = seed == 1;
    for (int step = 0; step < 25; ++step) {
      // The first steps import history; rules file the first three payees.
      const unsigned op = step < 3 ? 0 : rng() % 10;
      const unsigned salt = rng();
      std::string answers[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const bool fast = b == &fast_;
        db::Tx tx(c);
        std::mt19937 r(salt);
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        // One of three categories, so that counts tie.
        auto category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' ORDER BY id LIMIT 1 "
              "OFFSET ?1",
              static_cast<int64_t>(draw(3)));
        };
        auto waiting_of = [&](size_t payee) {
          return c.one_i64(
              "SELECT id FROM bank_txns WHERE payee = ?1 AND status = 'review' ORDER BY date DESC, id DESC "
              "LIMIT 1 OFFSET ?2 % max(1, (SELECT count(*) FROM bank_txns WHERE payee = ?1 AND status = "
              "'review'))",
              categorize::normalize_payee(kPayees[payee]), static_cast<int64_t>(draw(50)));
        };
        auto refresh = [&] {
          answers[k] += std::to_string(fast ? categorize::refresh_review(c, auto_confirm)
                                            : categorize::refresh_review_all(c, auto_confirm)) +
                        "|";
        };
        switch (op) {
          case 0:
          case 1:
          case 9: {  // a statement of many rows of the few payees; or one under the other setting (turned
                     // there and back before the next refresh)
            if (step == 0) {
              for (size_t p = 0; p < 3; ++p)
                c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
                      categorize::lower(std::string(kPayees[p]).substr(0, 5)), category());
            }
            std::vector<import::Row> rows;
            const size_t n = step < 3 ? 400 : 50 + draw(150);
            for (size_t i = 0; i < n; ++i) {
              char date[11];
              std::snprintf(date, sizeof date, "202%zu-%02zu-%02zu", 4 + draw(2), 1 + draw(12), 1 + draw(28));
              // Now and then money in, whose history is apart.
              const int64_t amount = (draw(8) == 0 ? 1 : -1) * static_cast<int64_t>(100 + draw(5000));
              rows.push_back(import::Row{date, kPayees[draw(std::size(kPayees))] + std::to_string(draw(9999)),
                                         amount, "h:" + std::to_string(salt) + ":" + std::to_string(i)});
            }
            const import::ImportResult result =
                import::add_rows(c, b->checking, rows, "csv", op == 9 ? !auto_confirm : auto_confirm, fast);
            answers[k] += json(result).dump() + "|";
            if (op == 9) refresh();
            break;
          }
          case 2:
          case 3:
          case 4: {  // the user files a waiting row of a payee
            if (auto id = waiting_of(draw(std::size(kPayees)))) file_by_user(c, *id, category());
            refresh();
            break;
          }
          case 5: {  // or a confirmed one under another category
            if (auto id = c.one_i64("SELECT id FROM bank_txns WHERE status = 'confirmed' ORDER BY id LIMIT 1 "
                                    "OFFSET ?1 % (SELECT count(*) FROM bank_txns WHERE status = 'confirmed')",
                                    static_cast<int64_t>(draw(100'000))))
              file_by_user(c, *id, category());
            refresh();
            break;
          }
          case 6:  // a rule taken away: its payee's rows fall to their history
            c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            refresh();
            break;
          case 7:  // the setting turned
            if (fast) auto_confirm = !auto_confirm;
            refresh();
            break;
          default: {  // a category archived or brought back
            c.run("UPDATE accounts SET archived = 1 - archived WHERE id = ?1", category());
            refresh();
            break;
          }
        }
        ASSERT_NO_FATAL_FAILURE(tx.commit());
        ++k;
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << "step " << step << " op " << op << d;
    }
  }
}

// Books made before the review log, opened: its first pass runs in parts,
// each in a transaction of its own, as between commands. Left alone, the
// parts give the books one full refresh gives. With commands between them,
// each command's refresh gives what the full refresh gives on the same books:
// both books take the same parts and commands, and after each refresh the
// reference takes the other book's review log, which its full refresh
// doesn't keep alike. A few payees with history, transfers and deposits for
// open invoices, under both settings.
TEST_F(RefreshEquivalence, OlderBooksCaughtUpInPartsGiveTheSameBooks) {
  const char* kPayees[] = {"ALPHA SUPPLY #", "BETA FOODS #", "GAMMA RIDES #", "ONLINE TRANSFER #", "ACME WIDGETS #"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, -999, 25000, -25000};
  // The opened books' pass, a part at a time as the program runs it: the
  // same pass goes on only while nothing else was written.
  struct Opened {
    std::unique_ptr<categorize::CatchUp> up;
    int64_t changes = -1, version = -1;
    bool part(db::Conn& c, bool auto_confirm, size_t rows) {
      const bool undisturbed = c.total_changes() == changes && c.one_i64("PRAGMA data_version") == version;
      db::Tx tx(c);
      const bool more = up->step(c, auto_confirm, undisturbed, rows);
      tx.commit();
      changes = c.total_changes();
      version = *c.one_i64("PRAGMA data_version");
      return more;
    }
  };
  auto review_tables = [](db::Conn& from, db::Conn& to) {
    db::Tx tx(to);
    to.exec("DELETE FROM review_log; DELETE FROM review_stale; DELETE FROM review_state;");
    for (const char* table : {"review_log", "review_stale", "review_state"}) {
      std::string cols;
      {
        db::Stmt st = from.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
        while (st.step()) cols += (cols.empty() ? "" : ", ") + st.str(0);
      }
      db::Stmt rows = from.query(std::string("SELECT ") + cols + " FROM " + table);
      while (rows.step()) {
        std::string values;
        for (int i = 0; i < rows.columns(); ++i) {
          values += i ? ", " : "";
          values += rows.is_null(i) ? "NULL" : "'" + rows.str(i) + "'";
        }
        to.exec(std::string("INSERT INTO ") + table + "(" + cols + ") VALUES (" + values + ")");
      }
    }
    tx.commit();
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    bool auto_confirm = seed != 2;
    int step = 0;
    // One command on both books, the generator replayed on each.
    auto command = [&](unsigned op, bool refresh) {
      const unsigned salt = rng();
      int64_t answers[2] = {0, 0};
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        std::mt19937 r(salt);
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        auto any_row = [&](const char* where) {
          return c.one_i64(std::string("SELECT id FROM bank_txns WHERE ") + where +
                               " ORDER BY id LIMIT 1 OFFSET ?1 % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                               where + "))",
                           static_cast<int64_t>(draw(100'000)));
        };
        auto category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' ORDER BY id LIMIT 1 "
              "OFFSET ?1",
              static_cast<int64_t>(draw(3)));
        };
        db::Tx tx(c);
        switch (op % 8) {
          case 0:
          case 1: {  // a statement of the few payees
            std::vector<import::Row> rows;
            const size_t n = 10 + draw(60);
            for (size_t i = 0; i < n; ++i) {
              char date[11];
              std::snprintf(date, sizeof date, "2025-%02zu-%02zu", 1 + draw(12), 1 + draw(28));
              rows.push_back(import::Row{date, kPayees[draw(std::size(kPayees))] + std::to_string(draw(99)),
                                         kAmounts[draw(std::size(kAmounts))],
                                         "o:" + std::to_string(salt) + ":" + std::to_string(i)});
            }
            const int64_t accounts[] = {b->checking, b->savings, b->card};
            import::add_rows(c, accounts[draw(3)], rows, "csv", auto_confirm);
            break;
          }
          case 2:  // the user files a waiting row
            if (auto id = any_row("status = 'review'")) file_by_user(c, *id, category());
            break;
          case 3:  // confirms what one waits with
            if (auto id = any_row("status = 'review' AND category_id IS NOT NULL")) {
              c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1", *id);
              ledger::repost(c, *id);
            }
            break;
          case 4:  // excludes a row, or unpairs a transfer
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) exclude(c, *id);
            } else if (auto id = any_row("transfer_pair_id IS NOT NULL")) {
              ledger::unpair_transfer(c, *id);
            }
            break;
          case 5:  // a rule made or taken away
            if (draw(3) == 0) {
              c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            } else {
              c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
                    categorize::lower(std::string(kPayees[draw(3)]).substr(0, 4)), category());
            }
            break;
          case 6: {  // an open invoice a deposit may pay
            c.run("INSERT OR IGNORE INTO customers(name) VALUES ('Acme Widgets')");
            add_open_invoice(c, "2025-01-10", "2025-02-10", draw(2) ? 25000 : 4200, category());
            break;
          }
          default:
            if (b == &fast_) auto_confirm = !auto_confirm;
            break;
        }
        if (refresh)
          answers[b == &fast_ ? 0 : 1] = b == &fast_ ? categorize::refresh_review(c, auto_confirm)
                                                     : categorize::refresh_review_all(c, auto_confirm);
        tx.commit();
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      if (refresh) review_tables(*fast_.conn, *full_.conn);
    };
    auto same = [&](const char* what) {
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << what << " at step " << step << d;
    };
    // History, filed as the older build filed it.
    for (; step < 8; ++step) {
      ASSERT_NO_FATAL_FAILURE(command(step < 3 ? 0 : rng() % 7, true));
      ASSERT_NO_FATAL_FAILURE(same("history"));
    }

    // Opened and left alone.
    for (Book* b : {&fast_, &full_}) make_older(*b->conn);
    {
      Opened opened{categorize::CatchUp::for_books(*fast_.conn)};
      ASSERT_TRUE(opened.up);
      while (opened.part(*fast_.conn, auto_confirm, 1 + rng() % 8)) {
      }
      db::Tx tx(*full_.conn);
      categorize::refresh_review_all(*full_.conn, auto_confirm);
      tx.commit();
      ASSERT_NO_FATAL_FAILURE(same("left alone"));
      EXPECT_FALSE(categorize::CatchUp::for_books(*fast_.conn));
      // What it left stale is filed by the next refresh.
      review_tables(*fast_.conn, *full_.conn);
      ASSERT_NO_FATAL_FAILURE(command(rng() % 7, true));
      ASSERT_NO_FATAL_FAILURE(same("the refresh after the parts"));
    }

    // Opened again as older books, with commands between the parts.
    for (Book* b : {&fast_, &full_}) make_older(*b->conn);
    Opened opened[2] = {{categorize::CatchUp::for_books(*fast_.conn)},
                        {categorize::CatchUp::for_books(*full_.conn)}};
    bool more = true;
    for (; step < 60; ++step) {
      const unsigned event = rng() % 6;
      if (event < 3) {  // a part on each
        const size_t rows = 1 + rng() % 8;
        more = opened[0].part(*fast_.conn, auto_confirm, rows);
        EXPECT_EQ(opened[1].part(*full_.conn, auto_confirm, rows), more) << "step " << step;
      } else {  // a command, with its refresh or (as some commands) without
        ASSERT_NO_FATAL_FAILURE(command(rng(), event != 5));
      }
      ASSERT_NO_FATAL_FAILURE(same(event < 3 ? "part" : "command"));
    }
    while (more) {
      more = opened[0].part(*fast_.conn, auto_confirm, 8);
      opened[1].part(*full_.conn, auto_confirm, 8);
    }
    ASSERT_NO_FATAL_FAILURE(same("the last part"));
    ASSERT_NO_FATAL_FAILURE(command(7, true));  // the setting turned, and a refresh
    ASSERT_NO_FATAL_FAILURE(same("the refresh after"));
  }
}

// Older books opened by a command: without another click, they become the
// books a full refresh gives.
TEST_F(RefreshEquivalence, OlderBooksOpenedAreFiledWithoutAClick) {
  for (Book* b : {&fast_, &full_}) {
    db::Conn& c = *b->conn;
    db::Tx tx(c);
    c.run("INSERT INTO rules(match_text, direction, category_id) VALUES ('alpha', 'any', ?1)",
          *c.one_i64("SELECT min(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
    std::vector<import::Row> rows;
    for (int i = 0; i < 300; ++i) {
      char date[11];
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      rows.push_back(import::Row{date, i % 3 ? "BETA FOODS #" + std::to_string(i) : "ALPHA SUPPLY", -100 - i,
                                 "w:" + std::to_string(i)});
    }
    import::add_rows(c, b->checking, rows, "csv", true);
    // Two filed by hand: the history the other rows of the payee follow.
    for (int i : {1, 2})
      file_by_user(c, *c.one_i64("SELECT id FROM bank_txns WHERE external_id = ?1", "w:" + std::to_string(i)),
                   *c.one_i64("SELECT max(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
    make_older(c);
    tx.commit();
  }
  {
    db::Tx tx(*full_.conn);
    categorize::refresh_review_all(*full_.conn, true);
    tx.commit();
  }
  api::close_books(*st_);  // as the program starts
  ok("dashboard", {{"company", fast_.company}});
  std::string d = "not yet";
  for (int i = 0; i < 3000 && !d.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d = first_difference(*fast_.conn, *full_.conn);
  }
  EXPECT_EQ(d, "");
  EXPECT_FALSE(categorize::CatchUp::for_books(*fast_.conn));
  // The report sums kept on the connection followed what the pass filed.
  for (const char* cmd : {"dashboard", "reports.pnl"}) {
    json args = {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"month", "2025-06-01"}};
    args["company"] = fast_.company;
    const json fast = ok(cmd, args);
    args["company"] = full_.company;
    EXPECT_EQ(fast, ok(cmd, args)) << cmd;
  }
}

// A row not yet booked gets its filing and its entry in one write, and a
// booked one its filing and new entry before its old entry goes; two books
// built alike take the same random statements, filings, rules, invoices,
// payouts, exclusions and closed months, one filing each row that way
// with the connection's kept statements, and one writing the filing and then
// reposting with every statement compiled afresh. Every table, the review
// log, the rows the books check would audit and every refusal must match.
class OneWriteFiling : public RefreshEquivalence {};

TEST_F(OneWriteFiling, RandomStatementsGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE", "SHELL OIL 4415",  "GUSTO PAYROLL", "ACME WIDGETS",
                           "ONLINE TRANSFER",        "STRIPE TRANSFER", "JOE'S PIZZA",   "PAYMENT FROM ACME"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 25000, -25000, 7700};
  for (Book* b : {&fast_, &full_}) {
    b->conn->set_statement_cache(b == &fast_);
    categorize::refresh_review(*b->conn, false);  // makes the review log
    check::track(*b->conn);
  }
  auto log = [](db::Conn& c) {
    return testenv::rows_text(
        c, "SELECT kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log ORDER BY seq");
  };
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    db::Tx fast_tx(*fast_.conn), full_tx(*full_.conn);
    for (int step = 0; step < 100; ++step) {
      const unsigned op = rng() % 11, salt = rng();
      std::string errors[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        Picks pick{c, std::mt19937(salt)};
        auto draw = [&](size_t n) { return pick.draw(n); };
        auto any_row = [&](const char* where) { return pick.any_row(where); };
        auto any_category = [&] { return pick.any_category(); };
        auto date = [&] { return pick.date(); };
        const bool auto_confirm = draw(3) != 0;
        auto command = [&](const std::function<void()>& f) { errors[k] += refusal_of(c, f); };
        auto file_new = [&](categorize::Filer& filer, const char* which = "entry_id IS NULL ORDER BY date, id") {
          std::vector<int64_t> ids;
          db::Stmt st = c.query(std::string("SELECT id FROM bank_txns WHERE status = 'review' AND ") + which);
          while (st.step()) ids.push_back(st.i64(0));
          for (int64_t id : ids) {
            if (c.one_str("SELECT status FROM bank_txns WHERE id = ?1", id) == "review")
              command([&] { filer.apply(id, auto_confirm); });
          }
        };
        categorize::Filer filer(c, b == &fast_);
        switch (op) {
          case 0:
          case 1:
          case 2:
          case 3: {  // a statement's rows stored, then filed by date
            const size_t n = 1 + draw(8);
            for (size_t i = 0; i < n; ++i) {
              std::string description =
                  std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3));
              c.run(
                  "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'csv')",
                  accounts[draw(3)], date(), description, categorize::normalize_payee(description),
                  kAmounts[draw(std::size(kAmounts))], "s" + std::to_string(salt) + ":" + std::to_string(i));
            }
            file_new(filer);
            break;
          }
          case 4:
            if (auto id = any_row("status = 'review' AND entry_id IS NOT NULL")) {
              const int64_t category = any_category();
              command([&] { file_by_user(c, *id, category); });
            }
            break;
          case 5:
            pick.add_rule(accounts);
            break;
          case 6:
            pick.close_or_reopen_month(3);
            break;
          case 7:  // excluded, or restored and filed again
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) {
                command([&] { exclude(c, *id); });
              }
            } else if (auto id = any_row("status = 'excluded'")) {
              c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
              file_new(filer);
            }
            break;
          case 8:
            pick.add_invoice();
            break;
          case 9:  // booked rows filed again, as a pass over the queue does; newest first, the
                   // first one's entry is often the newest
            file_new(filer, draw(2) ? "entry_id IS NOT NULL ORDER BY date, id"
                                    : "entry_id IS NOT NULL ORDER BY entry_id DESC");
            break;
          default:  // a card payout arrives
            c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                  "po_" + std::to_string(salt), date(), kAmounts[draw(std::size(kAmounts))]);
            break;
        }
        ++k;
      }
      ASSERT_EQ(errors[0], errors[1]) << "step " << step << " op " << op;
      ASSERT_EQ(log(*fast_.conn), log(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(touched(*fast_.conn), touched(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(dump(*fast_.conn), dump(*full_.conn)) << "step " << step << " op " << op;
      if (step % 20 == 19) {
        ASSERT_EQ(check::audit(*fast_.conn), check::audit(*full_.conn)) << "step " << step;
      }
    }
    fast_tx.commit();
    full_tx.commit();
  }
}

// An import stores each new row as it files it, most in one INSERT already
// filed; two books built alike take the same random statements (held ids,
// made-up ids and near matches from other sources, deposits that pay
// invoices or card payouts, transfers with the other accounts, closed
// months, refused files) between filings, rules and exclusions, one
// importing that way and one storing every row first and filing it after.
// Every answer, table, refusal and touched row must match, and the next
// refresh of the queue (which reads what the imports logged) must do the
// same on both. The fast book keeps report sums, which must read as the
// tables do.
class FiledImport : public RefreshEquivalence {};

TEST_F(FiledImport, RandomStatementsGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE", "SHELL OIL 4415",  "GUSTO PAYROLL", "ACME WIDGETS",
                           "ONLINE TRANSFER",        "STRIPE TRANSFER", "JOE'S PIZZA",   "PAYMENT FROM ACME"};
  const char* kSources[] = {"csv", "csv", "ofx", "sync", "manual"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 25000, -25000, 7700};
  for (Book* b : {&fast_, &full_}) {
    categorize::refresh_review(*b->conn, false);  // makes the review log
    check::track(*b->conn);
  }
  auto stale = [](db::Conn& c) {
    std::string out;
    db::Stmt st = c.query("SELECT txn FROM review_stale ORDER BY txn");
    while (st.step()) out += st.str(0) + " ";
    return out;
  };
  // The waiting rows the review log tells the next refresh to look at, as
  // the refresh reads it before its first filing: a row changed (kind 8)
  // reaches itself, its payees' history (2), the transfers near its old and
  // new amount and date (4), every deposit (8), everything (16); any other
  // kind reaches what its columns name. The same set, however logged.
  auto reaches = [](db::Conn& c) {
    std::set<std::string> out;
    db::Stmt st =
        c.query("SELECT kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log");
    while (st.step()) {
      auto col = [&](int i) { return st.is_null(i) ? std::string("-") : st.str(i); };
      if (st.i64(0) == 1) out.insert("own " + col(1));
      if (st.i64(0) != 8) {
        if (st.i64(0) != 1) out.insert(col(0) + " " + col(2) + " " + col(3) + " " + col(4));
        continue;
      }
      const int64_t flags = st.i64(8);
      out.insert("own " + col(1));
      if (flags & 16) out.insert("all");
      for (int side : {0, 3}) {
        if ((flags & 2) && !st.is_null(4 + side)) out.insert("payee " + col(4 + side));
        if ((flags & 4) && !st.is_null(3 + side)) out.insert("near " + col(2 + side) + " " + col(3 + side));
      }
      if (flags & 8) out.insert("deposits");
    }
    return out;
  };
  // The reports on the fast book's kept sums and on a connection that reads
  // the tables.
  db::Conn plain = st_->conn(fast_.company);
  auto reports_of = [](db::Conn& c) {
    json out = json::array();
    for (const char* basis : {"accrual", "cash"}) {
      schema::set_setting(c, "basis", basis);
      out.push_back(json(reports::dashboard(c, "2026-02-14")));
      out.push_back(json(reports::pnl(c, "2026-01-15", "2026-03-10", basis)));
      out.push_back(json(reports::balance_sheet(c, "2026-02-20", basis)));
    }
    const reports::Headline h = reports::headline(c, "2026-03-05");
    out.push_back({h.net, h.cash, h.review});
    out.push_back(json(reports::bank_accounts(c)));
    return out;
  };
  ASSERT_NE(reports::kept::book(*fast_.conn, reports::kept::Build::kAlways), nullptr);
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The setting stays, as in use: a pass under the other one files every row.
    const bool auto_confirm = seed % 2 == 1;
    for (int step = 0; step < 60; ++step) {
      const unsigned op = rng() % 14, salt = rng();
      std::string answers[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        db::Tx tx(c);
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        Picks pick{c, std::mt19937(salt)};
        auto draw = [&](size_t n) { return pick.draw(n); };
        auto any_row = [&](const char* where) { return pick.any_row(where); };
        auto any_category = [&] { return pick.any_category(); };
        auto date = [&] { return pick.date(); };
        auto command = [&](const std::function<void()>& f) { answers[k] += refusal_of(c, f); };
        switch (op) {
          case 0:
          case 1:
          case 2:
          case 3:
          case 4: {  // a statement
            std::vector<import::Row> rows;
            const size_t n = 1 + draw(25);
            for (size_t i = 0; i < n; ++i) {
              import::Row row{date(),
                              std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3)),
                              kAmounts[draw(std::size(kAmounts))], std::nullopt};
              if (draw(2) == 0) row.external_id = "id" + std::to_string(draw(40));
              if (draw(60) == 0) row.date = "2026-02-30";
              rows.push_back(std::move(row));
            }
            const char* source = kSources[draw(std::size(kSources))];
            const int64_t account = accounts[draw(3)];
            // Often the user files a row next, whose refresh reads what the
            // import logged before anything else is logged.
            const bool refresh = draw(2) == 0;
            command([&] {
              import::ImportResult result =
                  import::add_rows(c, account, rows, source, auto_confirm, b == &fast_);
              answers[k] += json(result).dump() + json(result.new_ids).dump();
              if (refresh) answers[k] += std::to_string(categorize::refresh_review(c, auto_confirm));
            });
            if (refresh) answers[k] += stale(c);
            break;
          }
          case 5:
            if (auto id = any_row("status != 'excluded'")) {
              const int64_t category = any_category();
              command([&] { file_by_user(c, *id, category); });
            }
            break;
          case 6:
            pick.add_rule(accounts);
            break;
          case 7:  // seldom closed: reopening a month makes the next refresh file every row
            pick.close_or_reopen_month(4);
            break;
          case 8:  // excluded, or restored and filed again
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) command([&] { exclude(c, *id); });
            } else if (auto id = any_row("status = 'excluded'")) {
              command([&] {
                c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
                categorize::apply(c, *id, auto_confirm);
              });
            }
            break;
          case 9:
            pick.add_invoice();
            break;
          case 10:  // card payouts arrive, of amounts deposits have
            for (int n = 0; n < 6; ++n) {
              const int64_t deposits[] = {1500, 4200, 25000, 7700};
              c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                    "po_" + std::to_string(salt) + "_" + std::to_string(n), date(), deposits[draw(4)]);
            }
            break;
          case 11:
            if (auto id = any_row("transfer_pair_id IS NOT NULL"))
              command([&] { ledger::unpair_transfer(c, *id); });
            break;
          default:  // the next filing command's refresh reads what was logged
            command([&] { answers[k] += std::to_string(categorize::refresh_review(c, auto_confirm)); });
            answers[k] += stale(c);
            break;
        }
        ASSERT_NO_FATAL_FAILURE(tx.commit());
        ++k;
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      ASSERT_EQ(reaches(*fast_.conn), reaches(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(touched(*fast_.conn), touched(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(dump(*fast_.conn), dump(*full_.conn)) << "step " << step << " op " << op;
      if (op <= 4 || step % 10 == 9) {
        ASSERT_NE(reports::kept::book(*fast_.conn, reports::kept::Build::kAlways), nullptr);
        ASSERT_EQ(reports_of(*fast_.conn), reports_of(plain)) << "step " << step << " op " << op;
      }
    }
  }
}

}  // namespace
