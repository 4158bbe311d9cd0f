// Pay links: what is sent to make one, when it is refused, switching links
// off, and the commands that make, store and drop them, on a real company
// against a fake service.
#include "sales/stripe_links.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/api.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "sales/invoices.hpp"
#include "books/store.hpp"
#include "sales/stripe_client.hpp"
#include "stripe_fake.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

// Sent as the Bearer credential on each request; the tests compare the recorded Authorization
// header with "Bearer " followed by this key.
const std::string kKey = "sk_test_0123456789abcdef";
// Default reply to a payment-link request; the id "plink_1AbC" is the one later switch-off
// requests post to, as "/v1/payment_links/plink_1AbC".
const char* const kLink = R"({"id":"plink_1AbC","url":"https://buy.stripe.com/test_abc"})";

// The request sync makes for a link's checkout sessions.
std::string sessions_of(const std::string& link) {
  // The fake looks up the full target, query included, before falling back to the bare path, so
  // this string must match what sync sends character for character, parameter order included.
  return "GET /v1/checkout/sessions?payment_link=" + link +
         "&limit=100&expand[]=data.payment_intent.latest_charge.balance_transaction";
}

// Both "complete" and "paid" are needed for the session to be booked; with no payment_intent there
// is no charge, so the fee is 0 and the date comes from "created".
json paid_session(const std::string& id, int64_t amount) {
  // 2026-03-12 12:00 UTC
  return json{{"id", id},
              {"status", "complete"},
              {"payment_status", "paid"},
              {"amount_total", amount},
              {"created", 1773316800}};
}

// Each test gets a fresh store and company with the local clock fixed at 2026-03-15, and the fake
// already answers price and link requests, so create_link succeeds unless a test changes a reply.
class StripeLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // Fixes "today" so dates and invoice numbers come out the same on every run; TearDown puts the
    // clock back.
    testenv::set_local_time(2026, 3, 15);
    st_ = store::Store::open(testenv::fresh_dir("stripe_links"));
    api::Answer a =
        api::dispatch(*st_, "companies.create", {{"name", "Harbor Books"}, {"books_start", "2026-01-01"}});
    ASSERT_TRUE(a.ok) << a.error;
    company_ = a.value["id"];
    db::Conn c = conn();
    sales_ = *coa::find_by_name(c, "Sales");
    // set replaces the route's queue with one reply, and the fake never pops a last reply, so
    // every later request to the route gets it.
    fake.set("POST /v1/prices", 200, R"({"id":"price_9"})");
    fake.set("POST /v1/payment_links", 200, kLink);
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn conn() { return st_->conn(company_); }
  // Adds the fixture's company to every command, overwriting any "company" already in args.
  api::Answer run(std::string_view cmd, json args) {
    args["company"] = company_;
    return api::dispatch(*st_, cmd, args);
  }
  // Uses EXPECT rather than ASSERT, so a failed command is reported and the test goes on with
  // whatever value came back.
  json ok(std::string_view cmd, json args) {
    api::Answer a = run(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  // One line with no quantity field; the price sent for it equals the rate, e.g. rate 12550 gives
  // unit_amount "12550".
  json invoice(int64_t rate) {
    return json{{"customer", "Harbor Cafe"},
                {"issue_date", "2026-03-10"},
                {"due_date", "2026-04-09"},
                {"lines", json::array({{{"description", "Work"}, {"rate", rate}, {"category_id", sales_}}})}};
  }
  // In a fresh company the first saved invoice gets id 1 and number 1001, which link_pairs relies
  // on.
  int64_t save_invoice(int64_t rate) { return ok("invoices.save", {{"invoice", invoice(rate)}})["id"]; }
  // Returns an empty pair for an invoice that has no link; the tests compare with that pair to
  // show nothing is stored.
  std::pair<std::string, std::string> stored_link(int64_t id) {
    db::Stmt st = conn().query("SELECT pay_url, stripe_link_id FROM invoices WHERE id = ?1", id);
    EXPECT_TRUE(st.step());
    return {st.str(0), st.str(1)};
  }
  // Matches the whole target, so creating links ("/v1/payment_links") and switching one off
  // ("/v1/payment_links/<id>") are counted apart.
  std::vector<stripefake::Request> posts_to(const std::string& target) {
    std::vector<stripefake::Request> out;
    for (const auto& r : fake.seen())
      if (r.method == "POST" && r.target == target) out.push_back(r);
    return out;
  }

  // Declared before st_, so it is built before SetUp opens the store and outlives it; its
  // constructor points TLW_TEST_STRIPE_BASE at its own server.
  stripefake::Fake fake;
  std::shared_ptr<store::Store> st_;
  std::string company_;
  int64_t sales_ = 0;
};

// The link form expected for invoice 1 (#1001) priced as "price_9"; the pairs are compared as an
// encoded body, so their order matters; business is the name shown in the thank-you message.
stripe::Form link_pairs(const std::string& business, bool bank_debit) {
  stripe::Form f = {
      {"line_items[0][price]", "price_9"},
      {"line_items[0][quantity]", "1"},
      {"restrictions[completed_sessions][limit]", "1"},
      {"metadata[tlw_invoice]", "1"},
      {"metadata[tlw_invoice_number]", "1001"},
      {"payment_intent_data[description]", "Invoice #1001"},
      {"payment_intent_data[metadata][tlw_invoice_number]", "1001"},
      {"after_completion[type]", "hosted_confirmation"},
      {"after_completion[hosted_confirmation][custom_message]",
       "Thank you! Your payment for invoice #1001 is on its way to " + business + "."},
      {"payment_method_types[0]", "card"},
  };
  // Bank debit is added as the second payment method; the retry without it sends cards only.
  if (bank_debit) f.push_back({"payment_method_types[1]", "us_bank_account"});
  return f;
}

TEST_F(StripeLinksTest, MakesAPriceForTheBalanceAndAOneTimeLink) {
  int64_t id = save_invoice(12550);
  ASSERT_EQ(id, 1);
  db::Conn c = conn();
  // With no business_name setting, the product and thank-you text say "us" instead of a company
  // name.
  auto [url, link_id] = stripe::create_link(c, kKey, id);
  EXPECT_EQ(url, "https://buy.stripe.com/test_abc");
  EXPECT_EQ(link_id, "plink_1AbC");

  auto prices = posts_to("/v1/prices");
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(prices[0].auth, "Bearer " + kKey);
  EXPECT_EQ(prices[0].body, stripe::form::body({{"currency", "usd"},
                                                {"unit_amount", "12550"},
                                                {"product_data[name]", "Invoice #1001 from us"}}));
  auto links = posts_to("/v1/payment_links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, stripe::form::body(link_pairs("us", true)));
  // create_link only returns the url and id; storing them is the command's job, as
  // PaylinkCommandStoresTheLink shows.
  EXPECT_EQ(stored_link(id), std::make_pair(std::string(), std::string())) << "create_link only reads";
}

// Only a refusal that names "us_bank_account" is retried without bank debit; any other error is
// passed on with the prefix "Stripe: " and no second request.
TEST_F(StripeLinksTest, AsksAgainWithoutBankDebitOnlyWhenThatWasTheProblem) {
  struct Case {
    std::string first_error;
    size_t requests;
    std::string answer;
  } cases[] = {
      {R"({"error":{"message":"The payment method type \"us_bank_account\" is invalid."}})", 2,
       "https://buy.stripe.com/test_abc"},
      {R"({"error":{"message":"Your account cannot currently make live charges."}})", 1,
       "Stripe: Your account cannot currently make live charges."},
  };
  int64_t id = save_invoice(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_error);
    fake.clear_seen();
    // set and then on queue a 400 followed by a 200, so a retry gets the link and the 200 stays
    // for later requests.
    fake.set("POST /v1/payment_links", 400, c.first_error);
    fake.on("POST /v1/payment_links", 200, kLink);
    db::Conn db = conn();
    std::string got;
    try {
      got = stripe::create_link(db, kKey, id).first;
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.answer);
    auto links = posts_to("/v1/payment_links");
    ASSERT_EQ(links.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(links[0].body, stripe::form::body(link_pairs("us", true)));
      EXPECT_EQ(links[1].body, stripe::form::body(link_pairs("us", false)));
    }
  }
}

// Each case installs its own price and link replies; the invoice's state or the shape of the reply
// decides between a url and a refusal sentence.
TEST_F(StripeLinksTest, RefusalsAndOddAnswers) {
  // A rate of 1 shows that one cent owed still gets a link.
  int64_t cent = save_invoice(1);
  int64_t voided = save_invoice(4000);
  ok("invoices.void", {{"id", voided}});
  int64_t paid = save_invoice(3000);
  {
    db::Conn c = conn();
    // A recorded online payment of 3000 covers the whole invoice, so create_link treats it as paid
    // without any request.
    c.run(
        "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee) VALUES (?1, 'cs_x', "
        "'2026-03-11', 3000, 0)",
        paid);
  }
  struct Case {
    const char* name;
    int64_t invoice;
    std::string price, link, answer;
  } cases[] = {
      {"one cent owed", cent, R"({"id":"price_9"})", kLink, "https://buy.stripe.com/test_abc"},
      {"void", voided, R"({"id":"price_9"})", kLink, "This invoice was voided"},
      {"paid", paid, R"({"id":"price_9"})", kLink, "This invoice is already paid"},
      {"missing", 99, R"({"id":"price_9"})", kLink, "Invoice not found"},
      {"price id not text", cent, R"({"id":42})", kLink, "Stripe didn't return a price"},
      {"plain web link", cent, R"({"id":"price_9"})", R"({"id":"plink_1","url":"http://buy.stripe.com/x"})",
       "Stripe didn't return a pay link"},
      {"empty link", cent, R"({"id":"price_9"})", R"({"id":"plink_1","url":""})",
       "Stripe didn't return a pay link"},
      {"link without id", cent, R"({"id":"price_9"})", R"({"url":"https://x.test/p"})", "https://x.test/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set("POST /v1/prices", 200, c.price);
    fake.set("POST /v1/payment_links", 200, c.link);
    db::Conn db = conn();
    std::string got;
    try {
      got = stripe::create_link(db, kKey, c.invoice).first;
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.answer);
  }
}

// Of the four ids only "plink_1AbC" reaches the service: the empty id, a price id and an id
// carrying slashes send nothing, and the 500 reply to the real one does not escape as an
// exception.
TEST_F(StripeLinksTest, DeactivateSendsOnlyForLinkIdsAndNeverFails) {
  fake.set("POST /v1/payment_links/plink_1AbC", 500, "oops");
  stripe::deactivate_link(kKey, "");
  stripe::deactivate_link(kKey, "price_1");
  stripe::deactivate_link(kKey, "plink_1/../../account");
  stripe::deactivate_link(kKey, "plink_1AbC");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/payment_links/plink_1AbC");
  EXPECT_EQ(seen[0].body, "active=false");
}

TEST_F(StripeLinksTest, PaylinkCommandStoresTheLink) {
  int64_t id = save_invoice(12500);
  // With no key stored for the company, the command refuses before contacting the service, as the
  // empty seen() below confirms.
  EXPECT_EQ(run("invoices.paylink", {{"id", id}}).error,
            "Connect your Stripe account in Settings → Online payments to send pay links");
  EXPECT_EQ(api::dispatch(*st_, "invoices.paylink", {{"company", "nope"}, {"id", id}}).error,
            "Company not found: nope");
  EXPECT_TRUE(fake.seen().empty());

  // The key is kept in the store's secrets under "stripe-" plus the company id, the name the
  // commands look it up by.
  st_->secret_set("stripe-" + company_, kKey);
  ok("settings.set", {{"business_name", "Harbor Books"}});
  // The missing-id check is made only after the key is in place, so it is the error reported here.
  EXPECT_EQ(run("invoices.paylink", {}).error, "Missing 'id'");
  EXPECT_EQ(ok("invoices.paylink", {{"id", id}}), (json{{"url", "https://buy.stripe.com/test_abc"}}));
  EXPECT_EQ(stored_link(id),
            std::make_pair(std::string("https://buy.stripe.com/test_abc"), std::string("plink_1AbC")));
  // After settings.set the product name carries the business name, "Invoice #1001 from Harbor
  // Books".
  EXPECT_EQ(posts_to("/v1/prices").at(0).body,
            stripe::form::body({{"currency", "usd"},
                                {"unit_amount", "12500"},
                                {"product_data[name]", "Invoice #1001 from Harbor Books"}}));
  EXPECT_EQ(ok("invoices.get", {{"id", id}})["pay_url"], "https://buy.stripe.com/test_abc");

  // A second link would be one that sync no longer watches: refused before
  // anything is sent.
  fake.clear_seen();
  // A second link is refused from the stored stripe_link_id alone, and no request is made.
  EXPECT_EQ(run("invoices.paylink", {{"id", id}}).error, "This invoice already has a pay link");
  EXPECT_TRUE(fake.seen().empty());

  ok("invoices.void", {{"id", id}});
  EXPECT_EQ(run("invoices.paylink", {{"id", id}}).error, "This invoice was voided");
}

// Both invoices got "plink_1AbC", since the single queued link reply repeats, so their switch-offs
// post twice to the same target.
TEST_F(StripeLinksTest, EditingOrVoidingDropsTheLink) {
  st_->secret_set("stripe-" + company_, kKey);
  int64_t edited = save_invoice(12500);
  int64_t voided = save_invoice(8000);
  ok("invoices.paylink", {{"id", edited}});
  ok("invoices.paylink", {{"id", voided}});
  fake.clear_seen();

  ok("invoices.save", {{"id", edited}, {"invoice", invoice(13000)}});
  ok("invoices.void", {{"id", voided}});
  EXPECT_EQ(posts_to("/v1/payment_links/plink_1AbC").size(), 2u);
  for (int64_t id : {edited, voided})
    EXPECT_EQ(stored_link(id), std::make_pair(std::string(), std::string()));

  // Without a stored key the link is still cleared; nothing can be sent.
  ok("invoices.paylink", {{"id", edited}});
  st_->secret_delete("stripe-" + company_);
  fake.clear_seen();
  ok("invoices.save", {{"id", edited}, {"invoice", invoice(14000)}});
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(stored_link(edited), std::make_pair(std::string(), std::string()));

  // A new invoice has no link to drop.
  save_invoice(100);
  EXPECT_TRUE(fake.seen().empty());
}

// The link is made without the books lock; when the invoice changed in the
// meantime the new link is switched off and kept for sync, never stored.
TEST_F(StripeLinksTest, ALinkOvertakenByAChangeIsSwitchedOffAndKept) {
  // The switch-off replies 200 with "active":false, so the retired link is recorded with off_at
  // set.
  st_->secret_set("stripe-" + company_, kKey);
  fake.set("POST /v1/payment_links/plink_1AbC", 200, R"({"id":"plink_1AbC","active":false})");
  // Same customer and dates as invoice(), but the rate rises to 13000, so the total changes under
  // the link being made.
  const invoices::InvoiceIn bigger{
      "Harbor Cafe", "", "", "2026-03-10", "2026-04-09", "", {{"Work", 1, 13000, sales_}}};
  struct Case {
    const char* name;
    std::function<void(db::Conn&, int64_t)> meanwhile;
    std::string sentence;
  } cases[] = {
      {"edited", [&](db::Conn& c, int64_t id) { invoices::save(c, id, bigger); },
       "This invoice changed while its pay link was being made. Make the link again."},
      {"voided",
       [](db::Conn& c, int64_t id) { util::in_tx(c, [&](db::Conn& tx) { invoices::void_(tx, id); }); },
       "This invoice was voided"},
      {"given another link",
       [](db::Conn& c, int64_t id) {
         // Writes a link straight into the row, standing for a second paylink command that
         // finished first.
         c.run(
             "UPDATE invoices SET pay_url = 'https://buy.stripe.com/other', stripe_link_id = 'plink_Other' "
             "WHERE id = ?1",
             id);
       },
       "This invoice already has a pay link"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t id = save_invoice(12500);
    fake.clear_seen();
    // Holds the books lock so the command can make its link on the service but cannot write it
    // back until unlock.
    std::unique_lock<std::mutex> held(st_->lock);
    // launch::async puts the command on its own thread; without it the get() below could run it
    // here while the lock is still held.
    auto answer = std::async(std::launch::async, [&] { return run("invoices.paylink", {{"id", id}}); });
    // Polls every 5 ms for up to 2000 rounds, about ten seconds, until the link request has
    // arrived.
    for (int i = 0; i < 2000 && posts_to("/v1/payment_links").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(posts_to("/v1/payment_links").size(), 1u);
    {
      db::Conn c = conn();
      // The change goes through a plain connection, not through dispatch, so it does not wait for
      // the held lock.
      k.meanwhile(c, id);
    }
    // Once the lock is free the command sees the changed invoice and must give up on its link.
    held.unlock();
    EXPECT_EQ(answer.get().error, k.sentence);
    // In the "given another link" case the stored id is "plink_Other"; in the others it is empty.
    EXPECT_NE(stored_link(id).second, "plink_1AbC");
    EXPECT_EQ(posts_to("/v1/payment_links/plink_1AbC").size(), 1u) << "switched off";
    db::Conn c = conn();
    EXPECT_EQ(
        c.one_i64("SELECT off_at IS NOT NULL FROM stripe_retired_links WHERE link_id = 'plink_1AbC' AND "
                  "invoice_id = ?1",
                  id),
        1);
    // Every case retires the same link id, so the rows are cleared before the next case checks its
    // own.
    c.run("DELETE FROM stripe_retired_links");
  }
}

// A customer pays through the link, then the invoice is edited or voided
// before the next sync, with the service out of reach: the payment is still
// booked, on the edited invoice as usual and on the void one as the
// customer's credit, and the books stay sound.
TEST_F(StripeLinksTest, APaymentThroughARetiredLinkIsBookedBySync) {
  st_->secret_set("stripe-" + company_, kKey);
  // The first link request gets "plink_Edited"; the queued second reply, kept as the last one,
  // gives "plink_Voided".
  fake.set("POST /v1/payment_links", 200, R"({"id":"plink_Edited","url":"https://buy.stripe.com/e"})");
  fake.on("POST /v1/payment_links", 200, R"({"id":"plink_Voided","url":"https://buy.stripe.com/v"})");
  const int64_t edited = save_invoice(12500);
  const int64_t voided = save_invoice(8000);
  ok("invoices.paylink", {{"id", edited}});
  ok("invoices.paylink", {{"id", voided}});
  ASSERT_EQ(stored_link(voided).second, "plink_Voided");

  // Switching the links off fails: the service has no route for it here.
  ok("invoices.save", {{"id", edited}, {"invoice", invoice(13000)}});
  ok("invoices.void", {{"id", voided}});
  for (int64_t id : {edited, voided})
    EXPECT_EQ(stored_link(id), std::make_pair(std::string(), std::string()));

  // Fallback for any other link's session list; the two exact targets below take precedence over
  // it.
  fake.set("GET /v1/checkout/sessions", 200, R"({"data":[]})");
  fake.set(sessions_of("plink_Edited"), 200, json{{"data", {paid_session("cs_E", 12500)}}}.dump());
  fake.set(sessions_of("plink_Voided"), 200, json{{"data", {paid_session("cs_V", 8000)}}}.dump());
  fake.set("GET /v1/payouts", 200, R"({"data":[]})");
  // Collected 20500 is 12500 through the edited invoice's old link plus 8000 through the voided
  // one; there are no charges, so no fees.
  json first = ok("stripe.sync", json::object());
  EXPECT_EQ(first["payments"], 2);
  EXPECT_EQ(first["collected"], 20500);
  EXPECT_EQ(ok("stripe.sync", json::object())["payments"], 0) << "booked once";

  json e = ok("invoices.get", {{"id", edited}});
  EXPECT_EQ(e["status"], "partial");
  // The edited invoice is now 13000, so 13000 − 12500 leaves 500 still owed, hence "partial".
  EXPECT_EQ(e["balance"], 500);
  json v = ok("invoices.get", {{"id", voided}});
  EXPECT_EQ(v["status"], "void");
  db::Conn c = conn();
  EXPECT_EQ(c.one_str("SELECT e.memo FROM journal_entries e JOIN stripe_payments p ON p.entry_id = e.id "
                      "WHERE p.session_id = 'cs_V'"),
            "Online payment from Harbor Cafe \u00B7 Invoice #1002 was voided, kept as their credit");
  // Owed 13,000 less 12,500 paid, less the 8,000 credit.
  EXPECT_EQ(c.one_i64("SELECT sum(l.amount) FROM journal_lines l JOIN accounts a ON a.id = l.account_id "
                      "WHERE a.subtype = 'ar'"),
            -7500);
  EXPECT_EQ(c.one_i64("SELECT sum(l.amount) FROM journal_lines l JOIN accounts a ON a.id = l.account_id "
                      "WHERE a.subtype = 'stripe'"),
            20500);
  // The full check must find no problems after booking through two retired links.
  json report = ok("check.run", json::object());
  EXPECT_EQ(report["problems"], json::array()) << report.dump();
}

}  // namespace
