// Card-payment sync on a real company: paid sessions booked once, fees and
// methods, closed months, payouts stored once and matched to the right
// deposit, the download requests, and the sync and connect commands.
#include "sales/stripe_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/api.hpp"
#include "books/check.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "stripe_fake.hpp"
#include "sales/stripe_links.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

// Begins with "sk_test_", which connect accepts and reports as test mode.
const std::string kKey = "sk_test_0123456789abcdef";

// Noon UTC of a day, in Unix seconds: the same calendar day in every zone
// from UTC-11 to UTC+11.
int64_t noon(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Adding twelve hours to midnight UTC keeps unix_date in local time on the intended day, e.g.
  // noon(2026, 3, 2) gives "2026-03-02".
  return duration_cast<seconds>(sys_days(year{y} / month{m} / day{d}).time_since_epoch()).count() + 12 * 3600;
}

// Builds the expanded latest_charge: the fee sits under balance_transaction and the method under
// payment_method_details.type; both are json so tests can pass bad types.
json charge(json fee, json type, int64_t created, const std::string& id = "ch_1") {
  return json{{"id", id},
              {"created", created},
              {"balance_transaction", {{"fee", fee}}},
              {"payment_method_details", {{"type", type}}}};
}

// Without a charge, payment_intent is the bare string "pi_1", as an unexpanded intent would be, so
// sync finds no fee, method or charge date.
json session(const std::string& id, json amount, int64_t created, json charge_obj = nullptr) {
  json s = {{"id", id},
            {"status", "complete"},
            {"payment_status", "paid"},
            {"amount_total", amount},
            {"created", created}};
  s["payment_intent"] = charge_obj.is_null() ? json("pi_1") : json{{"latest_charge", charge_obj}};
  return s;
}

// Status defaults to "paid"; amount and arrival are in the units sync reads, cents and Unix
// seconds.
json payout(const std::string& id, json amount, int64_t arrival, const std::string& status = "paid") {
  return json{{"id", id}, {"status", status}, {"amount", amount}, {"arrival_date", arrival}};
}

class StripeSyncTest : public ::testing::Test {
 protected:
  // Adds a checking account and a credit card, both flagged as banks, and one invoice of 12500
  // issued 2026-02-10 as #1001.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 15);
    st_ = store::Store::open(testenv::fresh_dir("stripe_sync"));
    api::Answer a =
        api::dispatch(*st_, "companies.create", {{"name", "Harbor Books"}, {"books_start", "2026-01-01"}});
    ASSERT_TRUE(a.ok) << a.error;
    company_ = a.value["id"];
    // One connection kept for the fixture's lifetime; the helpers and stripe::apply all write
    // through it.
    c_ = std::make_unique<db::Conn>(st_->conn(company_));
    c_->run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('1000', 'Checking', 'asset', "
        "'checking', 1)");
    checking_ = c_->last_insert_rowid();
    c_->run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('2000', 'Visa', 'liability', "
        "'credit_card', 1)");
    card_ = c_->last_insert_rowid();
    sales_ = *coa::find_by_name(*c_, "Sales");
    invoice_ = new_invoice(12500, "2026-02-10");
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }
  int64_t new_invoice(int64_t rate, const std::string& issue) {
    invoices::InvoiceIn in{"Harbor Cafe", "", "", issue, "2026-04-30", "", {{"Work", 1, rate, sales_}}};
    // nullopt as the id makes save create a new invoice rather than edit one.
    return invoices::save(c(), std::nullopt, in);
  }
  // Imports a bank line and reposts it in one transaction so it gets its journal entry; the seq_
  // counter makes each external_id unique ("d1", "d2", …).
  int64_t deposit(int64_t account, const std::string& date, int64_t amount, const std::string& description) {
    return util::in_tx(c(), [&](db::Conn& tx) {
      tx.run(
          "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'file')",
          account, date, description, amount, "d" + std::to_string(++seq_));
      int64_t id = tx.last_insert_rowid();
      ledger::repost(tx, id);
      return id;
    });
  }
  // Gives -1 when the query yields no value, which no count test expects.
  int64_t count(const char* sql) { return c().i64_or(-1, sql); }
  // (account, amount, memo) of an entry's lines in order.
  std::vector<std::tuple<int64_t, int64_t, std::string>> lines_of(int64_t entry) {
    std::vector<std::tuple<int64_t, int64_t, std::string>> out;
    db::Stmt st = c().query(
        "SELECT account_id, amount, memo FROM journal_lines WHERE entry_id = ?1 ORDER BY id", entry);
    while (st.step()) out.emplace_back(st.i64(0), st.i64(1), st.str(2));
    return out;
  }
  // Id of the asset account with subtype "stripe", where gross payments land and payouts are drawn
  // from.
  int64_t stripe_balance() { return coa::find_subtype(c(), "asset", "stripe"); }
  // The summary apply returns, turned into json: counts, cent totals, the names of reopened
  // months, and items skipped for oversized amounts.
  json result(int64_t payments, int64_t collected, int64_t fees, int64_t matched,
              json reopened = json::array(), int64_t skipped = 0) {
    return json{{"payments", payments},       {"collected", collected}, {"fees", fees},
                {"payouts_matched", matched}, {"reopened", reopened},   {"skipped", skipped}};
  }

  std::shared_ptr<store::Store> st_;
  std::string company_;
  std::unique_ptr<db::Conn> c_;
  int64_t checking_ = 0, card_ = 0, sales_ = 0, invoice_ = 0;
  int seq_ = 0;
};

// The charge date (March 2), not the session date (March 1), is the booking date; the net 12500 −
// 393 = 12107 is the payout amount used in later tests.
TEST_F(StripeSyncTest, BooksAPaidSessionOnce) {
  stripe::Fetched f;
  f.sessions.emplace_back(invoice_,
                          session("cs_1", 12500, noon(2026, 3, 1), charge(393, "card", noon(2026, 3, 2))));
  EXPECT_EQ(json(stripe::apply(c(), f)), result(1, 12500, 393, 0));

  db::Stmt p =
      c().query("SELECT invoice_id, charge_id, date, gross, fee, method, entry_id FROM stripe_payments");
  ASSERT_TRUE(p.step());
  EXPECT_EQ(p.i64(0), invoice_);
  EXPECT_EQ(p.str(1), "ch_1");
  EXPECT_EQ(p.str(2), "2026-03-02");
  EXPECT_EQ(p.i64(3), 12500);
  EXPECT_EQ(p.i64(4), 393);
  EXPECT_EQ(p.str(5), "card");
  const int64_t entry = p.i64(6);
  db::Stmt e = c().query("SELECT date, memo, source FROM journal_entries WHERE id = ?1", entry);
  ASSERT_TRUE(e.step());
  EXPECT_EQ(e.str(0), "2026-03-02");
  EXPECT_EQ(e.str(1), "Invoice #1001 paid online \u00B7 Harbor Cafe");
  EXPECT_EQ(e.str(2), "stripe");
  const int64_t ar = coa::find_subtype(c(), "asset", "ar"), fees = coa::find_subtype(c(), "expense", "fees");
  using L = std::tuple<int64_t, int64_t, std::string>;
  // Gross into the Stripe balance against receivables, then the fee as an expense drawn back out
  // of the balance, which leaves 12107 on it.
  EXPECT_EQ(lines_of(entry), (std::vector<L>{{stripe_balance(), 12500, "Paid by card"},
                                             {ar, -12500, "Harbor Cafe"},
                                             {fees, 393, "Stripe card fee"},
                                             {stripe_balance(), -393, "Fee kept by Stripe"}}));
  EXPECT_EQ(invoices::get(c(), invoice_).summary.status, "paid");

  // Fetched again by the next sync: skipped.
  EXPECT_EQ(json(stripe::apply(c(), f)), result(0, 0, 0, 0));
  EXPECT_EQ(count("SELECT count(*) FROM stripe_payments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'stripe'"), 1);
}

// Each case shows how the fee, method, date and charge id are read or defaulted: us_bank_account
// is named "ACH", fees are clamped to 0…gross, non-numbers count as 0 or "card", and a non-text
// charge id is stored empty.
TEST_F(StripeSyncTest, FeeMethodAndDateFromWhatTheChargeCarries) {
  const int64_t created = noon(2026, 3, 3), charged = noon(2026, 3, 4);
  struct Case {
    const char* name;
    json charge_obj;
    int64_t gross, fee;
    std::string method, date, charge_id;
    size_t lines;
  } cases[] = {
      {"bank debit", charge(120, "us_bank_account", charged), 1000, 120, "ACH", "2026-03-04", "ch_1", 4},
      {"no charge", nullptr, 1000, 0, "card", "2026-03-03", "", 2},
      {"zero fee", charge(0, "link", charged), 1000, 0, "link", "2026-03-04", "ch_1", 2},
      {"fee above gross", charge(5000, "card", charged), 1000, 1000, "card", "2026-03-04", "ch_1", 4},
      {"negative fee", charge(-5, "card", charged), 1000, 0, "card", "2026-03-04", "ch_1", 2},
      {"fee not a number", charge("12", nullptr, charged), 1000, 0, "card", "2026-03-04", "ch_1", 2},
      {"charge without created", json{{"id", 7}, {"balance_transaction", {{"fee", 30}}}}, 1000, 30, "card",
       "2026-03-03", "", 4},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh invoice whose total equals the gross, so every case settles its own invoice.
    int64_t inv = new_invoice(k.gross, "2026-02-01");
    stripe::Fetched f;
    // Distinct session ids, so no case is dropped as already booked.
    const std::string sid = "cs_" + std::to_string(++n);
    f.sessions.emplace_back(inv, session(sid, k.gross, created, k.charge_obj));
    EXPECT_EQ(json(stripe::apply(c(), f)), result(1, k.gross, k.fee, 0));
    db::Stmt p = c().query(
        "SELECT fee, method, date, charge_id, entry_id FROM stripe_payments WHERE session_id = ?1", sid);
    ASSERT_TRUE(p.step());
    EXPECT_EQ(p.i64(0), k.fee);
    EXPECT_EQ(p.str(1), k.method);
    EXPECT_EQ(p.str(2), k.date);
    EXPECT_EQ(p.str(3), k.charge_id);
    auto lines = lines_of(p.i64(4));
    ASSERT_EQ(lines.size(), k.lines);
    // Only a nonzero fee adds the two fee lines, whose memo names the method, e.g. "Stripe ACH
    // fee".
    if (k.lines == 4) {
      EXPECT_EQ(std::get<2>(lines[2]), "Stripe " + k.method + " fee");
    }
  }
}

// Unpaid, open, zero or negative sessions are passed over silently; a malformed session or unknown
// invoice raises an error and rolls back every row of the sync, the good session and the payout
// included.
TEST_F(StripeSyncTest, UnpaidSessionsAreSkippedAndBadOnesUndoTheWholeSync) {
  const int64_t t = noon(2026, 3, 2);
  json unpaid = session("cs_u", 12500, t);
  unpaid["payment_status"] = "unpaid";
  json open = session("cs_o", 12500, t);
  open["status"] = "open";
  stripe::Fetched skipped;
  for (json s : {unpaid, open, session("cs_zero", 0, t), session("cs_neg", -5, t)})
    skipped.sessions.emplace_back(invoice_, s);
  EXPECT_EQ(json(stripe::apply(c(), skipped)), result(0, 0, 0, 0));

  json no_id = session("x", 12500, t);
  no_id["id"] = nullptr;
  struct Case {
    int64_t invoice;
    json bad;
    std::string sentence;
  } cases[] = {
      {invoice_, no_id, "Stripe session without an id"},
      {invoice_, session("cs_b", "12500", t), "Stripe session without an amount"},
      {invoice_, session("cs_b", 125.5, t), "Stripe session without an amount"},
      {invoice_, session("cs_b", 18446744073709551615ull, t), "Stripe session without an amount"},
      {999, session("cs_b", 100, t), "Invoice not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sentence);
    stripe::Fetched f;
    f.sessions.emplace_back(invoice_, session("cs_good", 12500, t));
    f.sessions.emplace_back(k.invoice, k.bad);
    f.payouts.push_back(payout("po_1", 500, t));
    EXPECT_EQ(testenv::error_of([&] { stripe::apply(c(), f); }), k.sentence);
    EXPECT_EQ(count("SELECT count(*) FROM stripe_payments"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM stripe_payouts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'stripe'"), 0);
  }
}

// A session with no real time of its own is booked today, not in 1970.
TEST_F(StripeSyncTest, PaymentWithoutATimeIsBookedToday) {
  // Missing, zero, negative or text times on both the session and the charge all lead to the fixed
  // today, 2026-03-15.
  struct Case {
    const char* name;
    json session_created, charge_created;
  } cases[] = {
      {"no time anywhere", nullptr, nullptr},
      {"zero times", 0, 0},
      {"negative time", -5, nullptr},
      {"text times", "2026-03-01", "yesterday"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t inv = new_invoice(1000, "2026-02-01");
    // The charge carries only an id, so any "created" on it comes from the case alone.
    json s = session("cs_t" + std::to_string(++n), 1000, 0, json{{"id", "ch_t"}});
    s.erase("created");
    if (!k.session_created.is_null()) s["created"] = k.session_created;
    if (!k.charge_created.is_null()) s["payment_intent"]["latest_charge"]["created"] = k.charge_created;
    stripe::Fetched f;
    f.sessions.emplace_back(inv, s);
    EXPECT_EQ(json(stripe::apply(c(), f)), result(1, 1000, 0, 0));
    EXPECT_EQ(
        c().one_str("SELECT date FROM stripe_payments WHERE session_id = ?1", s["id"].get<std::string>()),
        "2026-03-15");
  }
}

// Amounts past what the books hold are skipped and counted, never added up.
TEST_F(StripeSyncTest, AmountsBeyondTheMoneyLimitAreSkippedAndCounted) {
  const int64_t t = noon(2026, 3, 2);
  stripe::Fetched f;
  f.sessions.emplace_back(invoice_, session("cs_over", util::kMaxMoney + 1, t));
  f.sessions.emplace_back(invoice_, session("cs_max", INT64_MAX, t));
  f.sessions.emplace_back(invoice_, session("cs_ok", 12500, t, charge(INT64_MAX, "card", t)));
  f.payouts = {payout("po_max", INT64_MAX, t), payout("po_over", util::kMaxMoney + 1, t),
               payout("po_limit", util::kMaxMoney, t)};
  EXPECT_EQ(json(stripe::apply(c(), f)), result(1, 12500, 12500, 0, json::array(), 4));
  EXPECT_EQ(count("SELECT count(*) FROM stripe_payments"), 1);
  EXPECT_EQ(c().one_str("SELECT group_concat(stripe_id) FROM stripe_payouts"), "po_limit");
}

// Voided between download and booking: the payment is the customer's credit,
// never booked as if it paid an open invoice.
TEST_F(StripeSyncTest, PaymentForAnInvoiceVoidedMeanwhileIsTheCustomersCredit) {
  // The invoice is voided after the download, so the payment has no open invoice to settle.
  stripe::Fetched f;
  f.sessions.emplace_back(invoice_,
                          session("cs_1", 12500, noon(2026, 3, 1), charge(393, "card", noon(2026, 3, 2))));
  util::in_tx(c(), [&](db::Conn& tx) { invoices::void_(tx, invoice_); });
  EXPECT_EQ(json(stripe::apply(c(), f)), result(1, 12500, 393, 0));
  EXPECT_EQ(c().one_str("SELECT memo FROM journal_entries WHERE source = 'stripe'"),
            "Online payment from Harbor Cafe \u00B7 Invoice #1001 was voided, kept as their credit");
  EXPECT_EQ(invoices::get(c(), invoice_).summary.status, "void");
  // With the invoice voided, the 12500 credit to receivables stays as the customer's credit,
  // leaving the receivables balance at -12500.
  EXPECT_EQ(c().one_i64("SELECT sum(l.amount) FROM journal_lines l JOIN accounts a ON a.id = l.account_id "
                        "WHERE a.subtype = 'ar'"),
            -12500);
  EXPECT_TRUE(check::full(c()).problems.empty());
}

// The payment falls on 2026-02-20 in a closed February, so apply reopens that month and names it
// in "reopened".
TEST_F(StripeSyncTest, PaymentInAClosedMonthReopensIt) {
  c().run("INSERT INTO closed_months(month) VALUES ('2026-02')");
  stripe::Fetched f;
  f.sessions.emplace_back(invoice_, session("cs_1", 12500, noon(2026, 2, 20)));
  EXPECT_EQ(json(stripe::apply(c(), f)), result(1, 12500, 0, 0, {"February 2026"}));
  EXPECT_EQ(count("SELECT count(*) FROM closed_months"), 0);
  EXPECT_EQ(c().one_str("SELECT date FROM journal_entries WHERE source = 'stripe'"), "2026-02-20");
}

// Five deposits of 12107 are passed over: on the card, excluded, already paying an invoice, six
// days after arrival, and three days before; the "Transfer from STRIPE" deposit on March 8 is
// taken ahead of the plain one on March 5.
TEST_F(StripeSyncTest, PayoutsAreStoredOnceAndFiledToTheRightDeposit) {
  // Nearer deposits of the same amount that must never be taken.
  deposit(card_, "2026-03-04", 12107, "STRIPE card side");
  const int64_t excluded = deposit(checking_, "2026-03-04", 12107, "stripe excluded");
  util::in_tx(c(), [&](db::Conn& tx) {
    tx.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", excluded);
    ledger::repost(tx, excluded);
  });
  const int64_t pays_invoice = deposit(checking_, "2026-03-04", 12107, "stripe invoice");
  int64_t other = new_invoice(12107, "2026-03-01");
  util::in_tx(c(), [&](db::Conn& tx) { invoices::match_payment(tx, pays_invoice, other); });
  deposit(checking_, "2026-03-10", 12107, "STRIPE too late");
  deposit(checking_, "2026-03-01", 12107, "STRIPE too early");
  const int64_t plain = deposit(checking_, "2026-03-05", 12107, "DEPOSIT");
  const int64_t named = deposit(checking_, "2026-03-08", 12107, "Transfer from STRIPE");

  stripe::Fetched f;
  // Only po_1 is stored; the pending, zero, id-less and text-dated payouts are dropped without
  // counting as skipped.
  f.payouts = {
      payout("po_1", 12107, noon(2026, 3, 4)), payout("po_pending", 12107, noon(2026, 3, 4), "pending"),
      payout("po_zero", 0, noon(2026, 3, 4)), json{{"status", "paid"}, {"amount", 5}, {"arrival_date", 1}},
      payout("po_text_date", 12107, 0)};
  f.payouts.back()["arrival_date"] = "2026-03-04";
  EXPECT_EQ(json(stripe::apply(c(), f)), result(0, 0, 0, 1));
  EXPECT_EQ(count("SELECT count(*) FROM stripe_payouts"), 1);

  db::Stmt t = c().query(
      "SELECT category_id, status, suggestion_source, suggestion_reason FROM bank_txns WHERE id = ?1", named);
  ASSERT_TRUE(t.step());
  // The matched deposit is filed to the Stripe balance and confirmed, with "stripe" as the
  // suggestion's source.
  EXPECT_EQ(t.i64(0), stripe_balance());
  EXPECT_EQ(t.str(1), "confirmed");
  EXPECT_EQ(t.str(2), "stripe");
  EXPECT_EQ(t.str(3), "Stripe payout (arrived 2026-03-04)");
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE stripe_id = 'po_1'"), named);
  // Reposting the filed deposit credits the Stripe balance by 12107, cancelling the net the
  // payments left there.
  EXPECT_EQ(c().one_i64("SELECT count(*) FROM journal_lines WHERE entry_id = (SELECT entry_id FROM bank_txns "
                        "WHERE id = ?1) AND account_id = ?2 AND amount = -12107",
                        named, stripe_balance()),
            1);

  // The same payout again, and a second one the plain deposit fits.
  f.payouts.push_back(payout("po_2", 12107, noon(2026, 3, 4)));
  EXPECT_EQ(json(stripe::apply(c(), f)), result(0, 0, 0, 1));
  EXPECT_EQ(count("SELECT count(*) FROM stripe_payouts"), 2);
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE stripe_id = 'po_2'"), plain);
  EXPECT_EQ(json(stripe::apply(c(), f)), result(0, 0, 0, 0));
}

// A payout whose only fitting deposit lies in a closed month is stored with no deposit; a later
// apply, even with nothing fetched, matches it once the month is open.
TEST_F(StripeSyncTest, DepositInAClosedMonthWaitsForItToReopen) {
  const int64_t dep = deposit(checking_, "2026-02-27", 9000, "STRIPE");
  c().run("INSERT INTO closed_months(month) VALUES ('2026-02')");
  stripe::Fetched f;
  f.payouts = {payout("po_1", 9000, noon(2026, 2, 26))};
  EXPECT_EQ(json(stripe::apply(c(), f)), result(0, 0, 0, 0));
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts"), std::nullopt);

  c().run("DELETE FROM closed_months");
  // An empty Fetched still makes apply retry stored payouts that have no deposit yet.
  EXPECT_EQ(json(stripe::apply(c(), stripe::Fetched{})), result(0, 0, 0, 1));
  EXPECT_EQ(c().one_i64("SELECT bank_txn_id FROM stripe_payouts"), dep);
}

TEST_F(StripeSyncTest, UnixDate) {
  EXPECT_EQ(stripe::unix_date(noon(2026, 3, 2)), "2026-03-02");
  EXPECT_EQ(stripe::unix_date(noon(2024, 2, 29)), "2024-02-29");
  std::string epoch = stripe::unix_date(0);
  // The date is local, so the epoch reads as 1969-12-31 in zones west of UTC.
  EXPECT_TRUE(epoch == "1970-01-01" || epoch == "1969-12-31") << epoch;
  // Times past year 9999, as with INT64_MAX or 400,000,000,000 seconds, fall back to the fixed
  // today.
  EXPECT_EQ(stripe::unix_date(INT64_MAX), "2026-03-15");
  EXPECT_EQ(stripe::unix_date(400'000'000'000), "2026-03-15");  // past year 9999
}

// Adds the fake as a member, built before SetUp runs, so the sync tests that download have a
// service to reach.
class StripeSyncServiceTest : public StripeSyncTest {
 protected:
  stripefake::Fake fake;
};

// Only open invoices with a plain link id are asked about: the voided one and the id holding
// "&limit=1" send nothing, so just one sessions request and one payouts request are made.
TEST_F(StripeSyncServiceTest, FetchAsksForEachOpenLinkAndRecentPayouts) {
  const int64_t linked = invoice_;
  const int64_t odd = new_invoice(100, "2026-03-01");
  const int64_t voided = new_invoice(200, "2026-03-01");
  new_invoice(300, "2026-03-01");  // no link
  c().run("UPDATE invoices SET stripe_link_id = 'plink_Good1' WHERE id = ?1", linked);
  c().run("UPDATE invoices SET stripe_link_id = 'plink_x&limit=1' WHERE id = ?1", odd);
  util::in_tx(c(), [&](db::Conn& tx) { invoices::void_(tx, voided); });
  c().run("UPDATE invoices SET stripe_link_id = 'plink_Void1' WHERE id = ?1", voided);

  // Path-level reply, so the request for plink_Good1 gets both sessions, each paired with the
  // linked invoice's id.
  fake.set("GET /v1/checkout/sessions", 200,
           json{{"data", {session("cs_1", 12500, 1), session("cs_2", 1, 2)}}}.dump());
  fake.set("GET /v1/payouts", 200, json{{"data", {payout("po_1", 5, 3)}}}.dump());
  stripe::Fetched f = stripe::fetch(c(), kKey);
  ASSERT_EQ(f.sessions.size(), 2u);
  EXPECT_EQ(f.sessions[0].first, linked);
  EXPECT_EQ(f.sessions[1].second["id"], "cs_2");
  ASSERT_EQ(f.payouts.size(), 1u);

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/v1/checkout/sessions?payment_link=plink_Good1&limit=100"
            "&expand[]=data.payment_intent.latest_charge.balance_transaction");
  // 10368000 is 120 days × 86400 seconds, so payouts are asked for from 120 days before now.
  EXPECT_EQ(seen[1].target,
            "/v1/payouts?limit=100&status=paid&arrival_date[gte]=" + std::to_string(now - 10368000));
  EXPECT_EQ(seen[1].auth, "Bearer " + kKey);

  // Lists that are not lists add nothing; a failed request fails the fetch.
  fake.set("GET /v1/checkout/sessions", 200, R"({"data":{}})");
  fake.set("GET /v1/payouts", 200, R"({"object":"list"})");
  f = stripe::fetch(c(), kKey);
  EXPECT_TRUE(f.sessions.empty());
  EXPECT_TRUE(f.payouts.empty());
  fake.set("GET /v1/payouts", 401, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(testenv::error_of([&] { stripe::fetch(c(), kKey); }),
            "Stripe didn't accept this key. Check it in Settings → Online payments.");
}

// A retired link is fetched until nothing can come through it any more: it
// is asked to switch off again while it isn't, and forgotten two weeks after
// it is off with nothing pending.
TEST_F(StripeSyncServiceTest, RetiredLinksAreWatchedUntilNothingCanComeThroughThem) {
  // Watching ends only when the link is off and nothing is pending: day 15 the switch-off fails,
  // day 16 it succeeds, day 30 a debit is still unpaid, day 31 it is paid and booked, and the link
  // is dropped.
  const std::string sessions =
      "/v1/checkout/sessions?payment_link=plink_Old1&limit=100&expand[]=data.payment_intent.latest_charge."
      "balance_transaction";
  util::in_tx(c(), [&](db::Conn& tx) { stripe::retire_link(tx, invoice_, "plink_Old1", false); });
  json pending = session("cs_p", 12500, noon(2026, 3, 1));
  pending["payment_status"] = "unpaid";  // a bank debit still on its way
  fake.set("GET /v1/checkout/sessions", 200, json{{"data", {pending}}}.dump());
  fake.set("GET /v1/payouts", 200, R"({"data":[]})");
  // Counts requests for the retired link's session list in the current sync.
  auto asked = [&] {
    size_t n = 0;
    for (const auto& r : fake.seen()) n += r.target == sessions;
    return n;
  };
  struct Step {
    const char* name;
    unsigned day;        // of March 2026
    bool switch_off_ok;  // how the service answers a switch-off
    bool paid;           // the session has been paid by then
    size_t switch_offs;  // asked to switch off in this sync
    int64_t payments;    // booked by this sync
    bool still_watched;  // after this sync
  } steps[] = {
      {"service refuses the switch-off", 15, false, false, 1, 0, true},
      {"switched off now", 16, true, false, 1, 0, true},
      {"two weeks on, a debit still pending", 30, true, false, 0, 0, true},
      {"the debit settles", 31, true, true, 0, 1, false},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.name);
    // Moves the clock to the step's day in March 2026 before fetching.
    testenv::set_local_time(2026, 3, k.day);
    // Once set, the 200 stays for the later steps, so no further switch-off is needed after day
    // 16.
    if (k.switch_off_ok) fake.set("POST /v1/payment_links/plink_Old1", 200, R"({"active":false})");
    if (k.paid) pending["payment_status"] = "paid";
    fake.set("GET /v1/checkout/sessions", 200, json{{"data", {pending}}}.dump());
    fake.clear_seen();
    stripe::Fetched f = stripe::fetch(c(), kKey);
    EXPECT_EQ(asked(), 1u);
    size_t switch_offs = 0;
    for (const auto& r : fake.seen()) switch_offs += r.target == "/v1/payment_links/plink_Old1";
    EXPECT_EQ(switch_offs, k.switch_offs);
    EXPECT_EQ(stripe::apply(c(), f).payments, k.payments);
    EXPECT_EQ(stripe::retired_links(c()).size(), k.still_watched ? 1u : 0u);
  }
  fake.clear_seen();
  stripe::fetch(c(), kKey);
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(invoices::get(c(), invoice_).summary.status, "paid");
}

// Each refusal comes before any request; then a session created at 0 is dated by its charge (March
// 2) and the payout of 12107 arriving March 4 is filed to the March 5 deposit.
TEST_F(StripeSyncServiceTest, SyncCommandRecordsOnceAndAnswersTheResult) {
  api::Answer a = api::dispatch(*st_, "stripe.sync", {{"company", company_}});
  EXPECT_EQ(a.error, "Connect Stripe in Settings first");
  EXPECT_EQ(api::dispatch(*st_, "stripe.sync", {{"company", "nope"}}).error, "Company not found: nope");
  EXPECT_EQ(api::dispatch(*st_, "stripe.sync", json::object()).error, "Missing 'company'");
  EXPECT_TRUE(fake.seen().empty());

  st_->secret_set("stripe-" + company_, kKey);
  c().run("UPDATE invoices SET stripe_link_id = 'plink_Good1' WHERE id = ?1", invoice_);
  deposit(checking_, "2026-03-05", 12107, "STRIPE PAYOUT");
  fake.set("GET /v1/checkout/sessions", 200,
           json{{"data", {session("cs_1", 12500, 0, charge(393, "card", noon(2026, 3, 2)))}}}.dump());
  fake.set("GET /v1/payouts", 200, json{{"data", {payout("po_1", 12107, noon(2026, 3, 4))}}}.dump());
  for (json want : {result(1, 12500, 393, 1), result(0, 0, 0, 0)}) {
    a = api::dispatch(*st_, "stripe.sync", {{"company", company_}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, want);
    // nlohmann::json keeps object keys sorted, so "collected" comes first, right after the opening
    // brace.
    EXPECT_EQ(a.value.dump().find("\"collected\""), 1u) << "keys in alphabetical order";
  }
  EXPECT_EQ(count("SELECT count(*) FROM stripe_payments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM journal_entries WHERE source = 'stripe'"), 1);

  // Any failed download fails the whole command with the service's status code.
  fake.set("GET /v1/payouts", 500, "{}");
  EXPECT_EQ(api::dispatch(*st_, "stripe.sync", {{"company", company_}}).error,
            "Stripe returned an error (500)");
}

// Books caught up at the year's end: the first sync reaches back to the
// oldest card payment no payout has carried out yet, page by page, and files
// each deposit a payout explains however old; the next sync, with every
// payment carried out, asks for the last 120 days again.
TEST_F(StripeSyncServiceTest, CatchUpSyncFetchesPayoutsBackToTheOldestPaymentNotPaidOut) {
  testenv::set_local_time(2026, 12, 10);
  st_->secret_set("stripe-" + company_, kKey);
  const int64_t november = invoices::save(
      c(), std::nullopt,
      invoices::InvoiceIn{
          "Harbor Cafe", "", "", "2026-11-18", "2026-12-18", "", {{"Work", 1, 20000, sales_}}});
  c().run("UPDATE invoices SET stripe_link_id = 'plink_Feb1' WHERE id = ?1", invoice_);
  c().run("UPDATE invoices SET stripe_link_id = 'plink_Nov1' WHERE id = ?1", november);
  const std::string sessions = "GET /v1/checkout/sessions?payment_link=";
  const std::string expand = "&limit=100&expand[]=data.payment_intent.latest_charge.balance_transaction";
  fake.set(sessions + "plink_Feb1" + expand, 200,
           json{{"data", {session("cs_feb", 12500, 0, charge(393, "card", noon(2026, 2, 12)))}}}.dump());
  fake.set(sessions + "plink_Nov1" + expand, 200,
           json{{"data", {session("cs_nov", 20000, 0, charge(610, "card", noon(2026, 11, 20)))}}}.dump());
  const int64_t feb_deposit = deposit(checking_, "2026-02-16", 12107, "DEPOSIT");
  const int64_t nov_deposit = deposit(checking_, "2026-11-24", 19390, "DEPOSIT");

  // The service's paid payouts, newest first, a hundred a page; other money
  // of the account paid out in between pushes February onto a second page.
  std::vector<json> all = {payout("po_nov", 19390, noon(2026, 11, 23))};
  for (unsigned k = 0; k < 120; ++k) {
    using namespace std::chrono;
    // Counting back from June 28, k = 119 lands on March 1, so all 120 payouts fall between po_nov
    // and po_feb, keeping the list newest first.
    const year_month_day d{sys_days(year{2026} / month{6} / day{28}) - days{k}};
    all.push_back(
        payout("po_other" + std::to_string(k), 500 + k, noon(2026, unsigned(d.month()), unsigned(d.day()))));
  }
  all.push_back(payout("po_feb", 12107, noon(2026, 2, 15)));
  fake.answer("GET /v1/payouts", [&](const httplib::Request& req) {
    // Returns up to 100 payouts arriving on or after arrival_date[gte], starting after the id in
    // starting_after, and sets has_more when any are left over.
    const int64_t since = std::stoll(req.get_param_value("arrival_date[gte]"));
    const std::string after = req.get_param_value("starting_after");
    json page = json::array();
    bool more = false, started = after.empty();
    for (const json& p : all) {
      if (p["arrival_date"].get<int64_t>() < since) continue;
      if (!started) {
        // The payout named by starting_after is itself skipped; the page begins with the one after
        // it.
        started = p["id"] == after;
        continue;
      }
      if (page.size() == 100) {
        more = true;
        break;
      }
      page.push_back(p);
    }
    return json{{"data", page}, {"has_more", more}}.dump();
  });
  auto payout_targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.seen())
      if (r.target.starts_with("/v1/payouts")) out.push_back(r.target);
    return out;
  };

  api::Answer a = api::dispatch(*st_, "stripe.sync", {{"company", company_}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["payments"], 2);
  EXPECT_EQ(a.value["payouts_matched"], 2);
  EXPECT_EQ(payout_targets().size(), 2u);
  // Both deposits, filed a day after each payout's arrival, are matched: February's 12107 and
  // November's 20000 − 610 = 19390.
  for (int64_t dep : {feb_deposit, nov_deposit}) {
    EXPECT_EQ(c().one_i64("SELECT category_id FROM bank_txns WHERE id = ?1", dep), stripe_balance()) << dep;
    EXPECT_EQ(c().one_i64("SELECT count(*) FROM stripe_payouts WHERE bank_txn_id = ?1", dep), 1) << dep;
  }

  fake.clear_seen();
  a = api::dispatch(*st_, "stripe.sync", {{"company", company_}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, result(0, 0, 0, 0));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  // With every payment paid out, the next sync goes back to the usual 120 days and one page.
  EXPECT_EQ(payout_targets(),
            std::vector<std::string>{"/v1/payouts?limit=100&status=paid&arrival_date[gte]=" +
                                     std::to_string(now - 10368000)});
}

TEST_F(StripeSyncServiceTest, ConnectChecksTheKeyThenStoresIt) {
  fake.set("GET /v1/account", 200, R"({"settings":{"dashboard":{"display_name":"Harbor Cafe"}}})");
  // Removes the Stripe balance account so the check below shows that connect creates "1150 Stripe
  // balance".
  c().run("DELETE FROM accounts WHERE subtype = 'stripe'");
  struct Refused {
    std::string key, sentence;
  } refused[] = {
      {"pk_test_0123456789abcdef",
       "That doesn't look like a Stripe secret key. It starts with sk_ or rk_ (Developers → API keys in "
       "Stripe)."},
      {"sk_live_0123456789abcdef", "Stripe didn't accept this key. Check it in Settings → Online payments."},
  };
  fake.on("GET /v1/account", 200, R"({})");
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.key);
    // An sk_live key has the right form, so it is sent once and refused by the 401 installed here.
    if (r.key.starts_with("sk_live")) fake.set("GET /v1/account", 401, R"({"error":{"message":"Invalid"}})");
    api::Answer a = api::dispatch(*st_, "stripe.connect", {{"company", company_}, {"key", r.key}});
    EXPECT_EQ(a.error, r.sentence);
    EXPECT_EQ(st_->secret_get("stripe-" + company_), std::nullopt);
  }
  // The pk_ key is refused on its form alone; the single request is the sk_live one.
  EXPECT_EQ(fake.seen().size(), 1u) << "a key of the wrong form is never sent";

  fake.set("GET /v1/account", 200, R"({"settings":{"dashboard":{"display_name":"Harbor Cafe"}}})");
  // Surrounding spaces and the newline are trimmed before the key is checked and stored.
  api::Answer a = api::dispatch(*st_, "stripe.connect", {{"company", company_}, {"key", "  " + kKey + "\n"}});
  ASSERT_TRUE(a.ok) << a.error;
  // test_mode is true because the key starts with "sk_test_"; name comes from the account's
  // dashboard display_name.
  EXPECT_EQ(a.value, (json{{"name", "Harbor Cafe"}, {"test_mode", true}}));
  EXPECT_EQ(st_->secret_get("stripe-" + company_), kKey);
  EXPECT_EQ(schema::get_setting(c(), "stripe_account"), "Harbor Cafe");
  EXPECT_EQ(schema::get_setting(c(), "stripe_test_mode"), "1");
  EXPECT_EQ(
      c().one_str("SELECT code || ' ' || name FROM accounts WHERE type = 'asset' AND subtype = 'stripe'"),
      "1150 Stripe balance");
  EXPECT_EQ(fake.seen().back().auth, "Bearer " + kKey);
}

}  // namespace
