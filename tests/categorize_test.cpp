/*
 * Tests how categorize proposes a category, transfer, payout or invoice for a bank row, how those
 * proposals are written back, and how the review queue is re-filed. Each test starts from fresh
 * books: one company with a checking and a card account, and the local clock pinned to 2026-03-20
 * so that date windows give fixed results. Rows enter through import::add_rows, which already
 * files them, so a test either reads the stored status, category and reason, or calls
 * categorize::suggest again. categorize::apply, refresh_review and CatchUp then check that sure
 * proposals are confirmed only with auto_confirm, and in what order rows are filed.
 */
#include "bank/categorize.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "bank/import.hpp"
#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/store.hpp"
#include "sales/stripe.hpp"
#include "testenv.hpp"

using api::json;

namespace {

// A company with a checking and a card account, and the clock at 20 March
// 2026.
class Books : public ::testing::Test {
 protected:
  // company_ is still empty while companies.create runs, so ok() sends no company argument for
  // that call. Once the id is stored, every later command carries it. The connection is opened
  // last, after the accounts it will see exist.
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

  // EXPECT_TRUE records a failed command but does not stop the test, so the caller still gets
  // a.value back and the test goes on from there.
  json ok(std::string_view cmd, json args) {
    if (!company_.empty()) args["company"] = company_;
    api::Answer a = api::dispatch(*st_, cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  db::Conn& c() { return *conn_; }
  // Relies on the name being in the company's chart, since the optional from find_by_name is
  // dereferenced directly.
  int64_t account(const char* name) { return *coa::find_by_name(c(), name); }

  // One new bank row through the import path (filed there with auto_confirm).
  int64_t add(int64_t acct, const char* date, const char* description, int64_t amount,
              bool auto_confirm = false) {
    import::Row row{date, description, amount, "t:" + std::to_string(++rows_)};
    // The shared counter gives each row a distinct "t:N" id, so import never treats two test rows
    // as the same line. at(0) throws if the import added no row.
    return import::add_rows(c(), acct, {row}, "csv", auto_confirm).new_ids.at(0);
  }
  // The user's own filing of a row.
  void file(int64_t id, int64_t category) {
    // Writes the user's choice directly, bypassing categorize: a confirmed row with no suggestion
    // left on it. ledger::repost then rebuilds the row's entry from the category just written, so
    // the UPDATE must come first.
    c().run(
        "UPDATE bank_txns SET category_id = ?2, status = 'confirmed', suggestion_source = '', "
        "suggestion_reason = '' WHERE id = ?1",
        id, category);
    ledger::repost(c(), id);
  }
  // Shares rows_ with add(), so payout stripe ids and row ids never collide. The payout has no
  // bank_txn_id, so it is free to be matched.
  int64_t payout(const char* arrival, int64_t amount) {
    c().run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
            "po_" + std::to_string(++rows_), arrival, amount);
    return c().last_insert_rowid();
  }
  std::string status(int64_t id) { return *c().one_str("SELECT status FROM bank_txns WHERE id = ?1", id); }
  // The result is an optional: a row with no category_id reads back as nullopt, and tests compare
  // it against an id.
  std::optional<int64_t> category(int64_t id) {
    return c().one_i64("SELECT category_id FROM bank_txns WHERE id = ?1", id);
  }

  // Shared store opened on the fresh directory. conn_ is a connection to this company's books
  // inside it.
  std::shared_ptr<store::Store> st_;
  std::string company_;
  int64_t checking_ = 0, card_ = 0;
  // Held in an optional because the connection can only be made in SetUp, after the company id
  // exists.
  std::optional<db::Conn> conn_;
  // Counter for unique import ids and payout ids. It only grows within a test.
  int rows_ = 0;
};

// Checks source, reason and sureness together. Tests check category_id, transfer_with and
// payout_id separately where they matter.
void expect(const categorize::Suggestion& s, std::string_view source, std::string_view reason, bool sure) {
  EXPECT_EQ(s.source, source);
  EXPECT_EQ(s.reason, reason);
  EXPECT_EQ(s.sure, sure);
}

// Rule text matches case-insensitively inside the description. Here "Blue Bottle Coffee" (18
// characters) beats "coffee" (6), and the longer rule gives a sure proposal with a reason naming
// the rule and its account.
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
  // "coffee" and "COFFEE" are both 6 characters long, so the tie goes to the later-inserted rule,
  // Office.
  EXPECT_EQ(categorize::suggest(c(), t).category_id, office);

  // An "in" rule never files money out; a rule to the row's own account never matches.
  c().run("DELETE FROM rules");
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('bottle', 'in', ?1)", meals);
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('blue', 'any', ?1)", checking_);
  // The row is -450 (money out), so the 'in' rule cannot apply, and 'blue' points at checking_,
  // the row's own account. With no rule left, suggest must fall through to another source.
  EXPECT_NE(categorize::suggest(c(), t).source, "rule");
}

// The payee comes from the description: "NOODLE BAR 1" becomes "Noodle Bar" in the reason. Three
// matching filings give a sure proposal.
TEST_F(Books, HistoryCountsSamePayeeAndSign) {
  const int64_t meals = account("Meals"), travel = account("Travel");
  const char* desc = "NOODLE BAR 1";
  for (int k = 0; k < 3; ++k) file(add(checking_, "2026-03-01", desc, -1000 - k), meals);
  const int64_t t = add(checking_, "2026-03-05", desc, -1500);
  categorize::Suggestion s = categorize::suggest(c(), t);
  expect(s, "history", "Same as your last 3 charges from Noodle Bar", true);
  EXPECT_EQ(s.category_id, meals);

  // A Travel filing dated 03-02 is newer than the three Meals filings, which breaks the run. The
  // majority still proposes Meals, but as 3 of 4 and not sure.
  file(add(checking_, "2026-03-02", desc, -2000), travel);
  expect(categorize::suggest(c(), t), "history", "You usually file Noodle Bar under Meals (3 of 4)", false);

  // Money in from the same payee has no history; one charge gives the singular.
  const int64_t in = add(checking_, "2026-03-06", "QUILL SHOP", -700);
  file(in, account("Office, software & supplies"));
  // A single earlier filing gives the singular "charge" and is not enough to be sure.
  expect(categorize::suggest(c(), add(checking_, "2026-03-07", "QUILL SHOP", -800)), "history",
         "Same as your last 1 charge from Quill Shop", false);
  // The same payee with a positive amount ignores the filed charge, because history only counts
  // rows of the same sign.
  EXPECT_NE(categorize::suggest(c(), add(checking_, "2026-03-07", "QUILL SHOP", 800)).source, "history");
}

// A bank's word for a check, deposit or withdrawal names no one: the rows
// share that word as their payee, so two checks filed alike would file every
// later check. The history still proposes, and the row waits for the user.
TEST_F(Books, HistoryOfABanksWordAloneIsNeverSure) {
  const int64_t cogs = account("Cost of goods sold");
  struct Case {
    const char* description;
    int64_t amount;
    const char* payee;
    bool sure;
  } cases[] = {
      {"CHECK 1043", -6420, "Check", false},
      {"CHECK #1043", -6420, "Check", false},
      {"Check 1043 03/02", -6420, "Check", false},
      {"check 1043", -6420, "Check", false},
      {"CHK 1043", -6420, "Chk", false},
      {"CK#1043", -6420, "Ck", false},
      {"DEPOSIT", 6420, "Deposit", false},
      {"WITHDRAWAL 0042", -6420, "Withdrawal", false},
      // A payee named beside the number learns as any other.
      {"CHECK 1044 ACME SUPPLY", -6420, "Check Acme Supply", true},
      {"chk #88 harbor properties 03/01", -6420, "Chk Harbor Properties", true},
  };
  // Each case's filings happen inside its own db::Tx, so one case's rows do not count as history
  // for the next. The two filed rows differ by one cent (for example -6420 and -6421), and the
  // third row is imported with auto_confirm.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    db::Tx tx(c());
    for (int n = 0; n < 2; ++n) file(add(checking_, "2026-03-01", k.description, k.amount - n), cogs);
    const int64_t t = add(checking_, "2026-03-05", k.description, k.amount, true);
    const std::string reason = std::string("Same as your last 2 charges from ") + k.payee;
    expect(categorize::suggest(c(), t), "history", reason, k.sure);
    // Whether or not the proposal is sure, the category and reason are stored. Only the status
    // differs: confirmed for sure cases, review otherwise.
    EXPECT_EQ(status(t), k.sure ? "confirmed" : "review");
    EXPECT_EQ(category(t), cogs);
    EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", t), reason);
  }
}

// The retailer's checks, end to end: two filed by the user, the third
// proposed from them and left to review on import and on every refresh.
TEST_F(Books, ChecksImportedAfterTwoFiledWaitInReview) {
  // Builds a minimal OFX statement with one CHECK transaction per pair. The name doubles as FITID
  // and NAME, so each check is a distinct row and its description is the check text.
  auto ofx = [](std::vector<std::pair<std::string, std::string>> rows) {
    std::string text = "<OFX><BANKTRANLIST>";
    for (const auto& [name, amount] : rows) {
      text += "<STMTTRN><TRNTYPE>CHECK<DTPOSTED>20260310<TRNAMT>" + amount + "<FITID>" + name + "<NAME>" +
              name + "</STMTTRN>";
    }
    return text + "</BANKTRANLIST></OFX>";
  };
  auto row_of = [&](const char* description) {
    return *c().one_i64("SELECT id FROM bank_txns WHERE description = ?1", description);
  };
  const int64_t cogs = account("Cost of goods sold");
  // Two checks are imported and then filed by the user through txns.categorize, which gives the
  // bank word "Check" two matching filings.
  json first = ok("import.commit", {{"account_id", checking_},
                                    {"text", ofx({{"CHECK 1041", "-1542.30"}, {"CHECK 1042", "-1635.75"}})}});
  EXPECT_EQ(first["imported"], 2);
  ok("txns.categorize", {{"ids", {row_of("CHECK 1041"), row_of("CHECK 1042")}}, {"category_id", cogs}});

  // The third check is proposed from history, but a bank word alone is never sure, so nothing is
  // auto-filed and one row goes to review.
  json later = ok("import.commit", {{"account_id", checking_}, {"text", ofx({{"CHECK 1043", "-64.20"}})}});
  EXPECT_EQ(later["auto_filed"], 0);
  EXPECT_EQ(later["to_review"], 1);
  const int64_t refund = row_of("CHECK 1043");
  auto expect_waiting = [&](const std::string& reason) {
    EXPECT_EQ(status(refund), "review");
    EXPECT_EQ(category(refund), cogs);
    EXPECT_EQ(c().one_str("SELECT suggestion_source FROM bank_txns WHERE id = ?1", refund), "history");
    EXPECT_EQ(c().one_str("SELECT suggestion_reason FROM bank_txns WHERE id = ?1", refund), reason);
  };
  expect_waiting("Same as your last 2 charges from Check");

  // Another check filed by the user re-files the queue; a full pass agrees.
  ok("import.commit", {{"account_id", checking_}, {"text", ofx({{"CHECK 1044", "-980.00"}})}});
  // No explicit refresh is called here. Filing the fourth check through the API updates the
  // waiting row's reason from 2 to 3 charges.
  ok("txns.categorize", {{"ids", {row_of("CHECK 1044")}}, {"category_id", cogs}});
  expect_waiting("Same as your last 3 charges from Check");
  // A full refresh then finds nothing to change: it returns 0 and leaves the row exactly as the
  // API left it.
  EXPECT_EQ(categorize::refresh_review_all(c(), true), 0);
  expect_waiting("Same as your last 3 charges from Check");
}

TEST_F(Books, EmptyPayeeHasNoHistory) {
  const int64_t a = add(checking_, "2026-03-01", "X", -100);
  const int64_t b = add(checking_, "2026-03-02", "Y", -100);
  // Clearing the payee on both rows leaves nothing to match history on. "X" and "Y" also hit no
  // rule or keyword, so the source is none.
  c().run("UPDATE bank_txns SET payee = '' WHERE id IN (?1, ?2)", a, b);
  file(a, account("Meals"));
  EXPECT_EQ(categorize::suggest(c(), b).source, "none");
}

// Keyword proposals are never sure, and category_id is set exactly when the source is not none.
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
  // Each case is a new row on the same date, and earlier cases are not filed, so no history builds
  // up between them.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    categorize::Suggestion s =
        categorize::suggest(c(), add(checking_, "2026-03-03", k.description, k.amount));
    expect(s, k.source, k.reason, false);
    EXPECT_EQ(s.category_id.has_value(), std::string_view(k.source) != "none");
  }
}

// Pairing wants the opposite amount on another account in review. 03-02 to 03-06 is four days and
// pairs; 03-08 is six days away and is passed over.
TEST_F(Books, TransferPairsRowsInReviewWithinFiveDays) {
  const int64_t out = add(checking_, "2026-03-02", "PAYMENT TO VISA", -10000);
  const int64_t near = add(card_, "2026-03-06", "THANKS", 10000);
  add(card_, "2026-03-08", "THANKS 2", 10000);  // six days away
  categorize::Suggestion s = categorize::suggest(c(), out);
  expect(s, "transfer", "Looks like a transfer with Visa", false);
  EXPECT_EQ(s.transfer_with, near);
  EXPECT_FALSE(s.category_id);
  // The pairing holds from both sides: the card row points back at the checking row. A transfer
  // carries transfer_with and no category.
  EXPECT_EQ(categorize::suggest(c(), near).transfer_with, out);

  c().run("UPDATE bank_txns SET description = 'AUTOPAY' WHERE id = ?1", near);
  // With the other side's description changed to 'AUTOPAY', the same pair becomes a sure proposal.
  EXPECT_TRUE(categorize::suggest(c(), out).sure);
}

// The four cases settle the card row in different ways: confirmed, excluded, matched to a payout,
// or dated in a closed month. Each runs inside a db::Tx.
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
  // Proves the pair exists before any case runs, so a later "none" comes from the case's change
  // and not from a missing match.
  ASSERT_TRUE(categorize::suggest(c(), out).transfer_with);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db::Tx tx(c());
    c().run(k.sql, other);
    EXPECT_EQ(categorize::suggest(c(), out).source, "none");
  }
}

// A rule matching 'deposit' exists, but on checking the payout arriving two days earlier comes
// first. It is sure and filed to the asset account of subtype stripe.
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
  // The same deposit on the card account is not matched to the payout, so the rule decides.
  EXPECT_EQ(categorize::suggest(c(), on_card).source, "rule");
}

TEST_F(Books, PayoutFiledOnlyWithAutoConfirm) {
  const int64_t po = payout("2026-03-02", 12107);
  // Imported without auto_confirm, the payout proposal is only recorded: the row stays in review
  // and the payout is not linked.
  const int64_t dep = add(checking_, "2026-03-03", "DEPOSIT", 12107, false);
  EXPECT_EQ(status(dep), "review");
  EXPECT_EQ(c().one_str("SELECT suggestion_source FROM bank_txns WHERE id = ?1", dep), "stripe");
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE id = ?1", po), std::nullopt);

  // apply with auto_confirm returns true because it wrote the filing: the row is confirmed and the
  // payout's bank_txn_id now points at it.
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
  // The description names the customer and the amount equals the 40000 invoice line, which gives a
  // sure match filed to accounts receivable.
  const int64_t dep = add(checking_, "2026-03-09", "HARBOR LIGHTS DEPOSIT", 40000);
  categorize::Suggestion s = categorize::suggest(c(), dep);
  EXPECT_EQ(s.source, "invoice");
  EXPECT_EQ(s.invoice_id, inv["id"].get<int64_t>());
  EXPECT_EQ(s.category_id, coa::find_subtype(c(), "asset", "ar"));
  EXPECT_TRUE(s.sure);

  c().run("UPDATE bank_txns SET no_invoice_match = 1 WHERE id = ?1", dep);
  // Once the row is flagged no_invoice_match, the invoice is skipped and the money-in keyword
  // fallback answers.
  EXPECT_EQ(categorize::suggest(c(), dep).source, "keyword");
}

TEST_F(Books, MissingRowIsAnError) {
  try {
    // An unknown row id throws util::Error from the row query. FAIL() is reached only if nothing
    // was thrown.
    categorize::suggest(c(), 999);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
  }
}

TEST_F(Books, ApplyConfirmsOnlySureProposalsWithAutoConfirm) {
  const int64_t meals = account("Meals");
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('noodle', 'out', ?1)", meals);
  // Imported without auto_confirm, the sure rule still writes its category, but the row waits in
  // review.
  const int64_t t = add(checking_, "2026-03-02", "NOODLE BAR", -1200, false);
  EXPECT_EQ(status(t), "review");
  EXPECT_EQ(category(t), meals);

  // The same proposal again writes nothing.
  const auto entry = c().one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", t);
  // total_changes counts rows written on the connection, so an equal count after apply(false)
  // shows it wrote nothing. The entry id is also unchanged, so no repost happened.
  const int64_t before = c().total_changes();
  EXPECT_FALSE(categorize::apply(c(), t, false));
  EXPECT_EQ(c().total_changes(), before);
  EXPECT_EQ(c().one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", t), entry);

  // The same sure proposal with auto_confirm writes the confirmation and returns true.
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
  // The card row was proposed as the other side of the transfer and is booked against checking_
  // while it waits.
  EXPECT_EQ(category(in), checking_);
  // Confirming one side confirms both, links them through transfer_pair_id and gives each the same
  // reason.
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
  // Nothing is left in review, so a second pass confirms nothing.
  EXPECT_EQ(categorize::refresh_review(c(), true), 0);
}

// A pass in parts of one row leaves stale what the pass at once leaves: a
// row it passed and that a later part's filing reaches (the payee's history
// changed by a confirmation), though the parts in between logged changes.
TEST_F(Books, PassInPartsKeepsWhatLaterPartsReachBehind) {
  const int64_t meals = account("Meals");
  // Three filed charges make NOODLE BAR history sure for money out. `passed` is money in, so that
  // history does not settle it, but a later confirmation of the same payee changes the history it
  // was judged on.
  for (int k = 0; k < 3; ++k) file(add(checking_, "2026-02-01", "NOODLE BAR", -1000 - k), meals);
  const int64_t passed = add(checking_, "2026-03-01", "NOODLE BAR", 500);
  add(checking_, "2026-03-02", "QUILL SHOP", -700);
  const int64_t confirmed = add(checking_, "2026-03-03", "NOODLE BAR", -100);
  // Filed by the pass's second part, which logs that change.
  c().run("INSERT INTO rules(match_text, direction, category_id) VALUES ('quill', 'any', ?1)", meals);
  // As a build before the review log left the books.
  std::vector<std::string> drops;
  {
    // The trigger names are gathered first and the statement is closed at the end of its block
    // before any DROP runs, so the schema is not changed while it is being read.
    db::Stmt st = c().query("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'review_*'");
    while (st.step()) drops.push_back("DROP TRIGGER " + st.str(0));
  }
  for (const std::string& sql : drops) c().exec(sql);
  c().exec("DROP TABLE review_log; DROP TABLE review_stale; DROP TABLE review_state;");
  std::unique_ptr<categorize::CatchUp> up = categorize::CatchUp::for_books(c());
  ASSERT_TRUE(up);
  // Steps the pass until step returns false, one part at a time.
  while (up->step(c(), true, true, 1)) {
  }
  EXPECT_EQ(status(confirmed), "confirmed");
  // Only `passed` is left stale: `confirmed` was filed, and the QUILL SHOP row's filing by the new
  // rule does not reach back to it.
  EXPECT_EQ(c().one_i64("SELECT group_concat(txn) FROM review_stale"), passed);
}

// One import files its rows in one pass: a deposit sees which invoices the
// earlier ones took, and a pass over the review queue sees a deposit let go
// of its invoice.
TEST_F(Books, OnePassSeesInvoicesEarlierDepositsTookOrLetGo) {
  // Each call saves an invoice for 40000 to Sales. Saved in this order, they become #1001 for
  // Harbor Lights and #1002 for Pier Studio.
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
  // Three deposits with the same text and amount, filed in one import. The first takes Harbor by
  // name, the second takes Pier by amount alone (a reason ending in a question), and the third
  // finds no free invoice and gets the sale fallback.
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
  // The 03-09 deposit now matches the payout that arrived on 03-08, which frees Harbor for the
  // 03-16 deposit and Pier for the 03-17 one. The count of 2 equals the sure proposals here: the
  // payout and the named invoice.
  EXPECT_EQ(categorize::refresh_review(c(), true), 2);
  expect_rows({{std::nullopt, "Stripe payout (arrived 2026-03-08)"},
               {harbor, "Payment for invoice #1001 (Harbor Lights LLC)"},
               {pier, "Payment for invoice #1002 (Pier Studio)? Same amount"}});
}

TEST_F(Books, OneImportCountsTheHistoryItConfirms) {
  const int64_t meals = account("Meals");
  for (int k = 0; k < 2; ++k) file(add(checking_, "2026-03-01", "NOODLE BAR", -1000 - k), meals);
  // Two matching filings exist before the import. The first imported row is confirmed with 2
  // charges, and the second counts that confirmation, giving 3.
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
  // Both checking rows are dated 03-05 and can each pair with the card row on 03-07. The lower id
  // is filed first and takes it, so the other stays in review.
  categorize::refresh_review(c(), true);
  EXPECT_EQ(c().one_i64("SELECT transfer_pair_id FROM bank_txns WHERE id = ?1", card), first);
  EXPECT_EQ(status(second), "review");
}

// The cases bound the window from the deposit's side. A deposit two days before arrival matches
// and three days before does not. Five days after matches and six does not, across the end of
// February 2027: 02-24 to 03-01 is five days, 02-23 to 03-01 is six.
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
    // Each payout is inserted inside a db::Tx, so earlier cases' payouts cannot match later
    // deposits.
    db::Tx tx(c());
    const int64_t po = payout(k.arrival, 12107);
    auto found = stripe::payout_for_deposit(c(), k.deposit, 12107);
    EXPECT_EQ(found.has_value(), k.found);
    if (found) {
      // A match returns the payout id with its arrival date.
      EXPECT_EQ(*found, std::make_pair(po, std::string(k.arrival)));
    }
    // An amount one cent off never matches, even with the date inside the window.
    EXPECT_FALSE(stripe::payout_for_deposit(c(), k.deposit, 12108));
  }
}

}  // namespace
