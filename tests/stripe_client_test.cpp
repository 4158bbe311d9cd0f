// The card-payment client: form encoding, the key check, the sentences made
// from the service's error answers, and the account check, against a fake
// service on loopback HTTPS.
#include "sales/stripe_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "stripe_fake.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

// The one sentence every rejected key gives, whether from `check_key_format` directly or from
// `verify` before it sends anything.
const std::string kKeySentence =
    "That doesn't look like a Stripe secret key. It starts with sk_ or rk_ (Developers → API keys in "
    "Stripe).";
// 27 bytes with a lowercase `sk_` prefix, inside the 20 to 255 byte range, so it passes the form
// check and is sent as the bearer token.
const std::string kLiveKey = "sk_live_0123456789abcdefXYZ";

// Letters, digits and `-._~` pass through, a space becomes `+`, and every other byte becomes `%`
// plus two uppercase hex digits, so the two UTF-8 bytes of é give `%C3%A9`.
TEST(StripeForm, EncodesByteByByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"}, {"Invoice #7 from us", "Invoice+%237+from+us"},
      {"a=b&c+d", "a%3Db%26c%2Bd"}, {"caf\xC3\xA9", "caf%C3%A9"},
      {"[0]/\n", "%5B0%5D%2F%0A"},  {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripe::form::enc(c.in), c.out);
  }
  // Keys are encoded like values, so the brackets in `product_data[name]` become `%5B` and `%5D`;
  // pairs are joined with `=` and `&`, and no pairs give an empty body.
  EXPECT_EQ(stripe::form::body({{"product_data[name]", "A B"}, {"unit_amount", "100"}}),
            "product_data%5Bname%5D=A+B&unit_amount=100");
  EXPECT_EQ(stripe::form::body({}), "");
}

// 401 and 429 give fixed sentences whatever the message; 403 appends the message, or nothing,
// after the trailing space; any other status gives `Stripe: ` plus the message only when it is a
// string, and otherwise names the status number.
TEST(StripeErrors, SentencePerStatus) {
  const json with_message = {{"error", {{"message", "No such price"}}}};
  const json no_message = {{"error", {{"type", "api_error"}}}};
  struct Case {
    json value;
    uint16_t status;
    std::string sentence;
  } cases[] = {
      {with_message, 401, "Stripe didn't accept this key. Check it in Settings → Online payments."},
      {with_message, 403,
       "This Stripe key isn't allowed to do that. Use a secret key, or a restricted key with Payment Links, "
       "Prices, Checkout Sessions and Payouts access. No such price"},
      {no_message, 403,
       "This Stripe key isn't allowed to do that. Use a secret key, or a restricted key with Payment Links, "
       "Prices, Checkout Sessions and Payouts access. "},
      {with_message, 429, "Stripe is busy. Try again in a minute."},
      {with_message, 400, "Stripe: No such price"},
      {no_message, 500, "Stripe returned an error (500)"},
      {json{{"error", {{"message", 12}}}}, 404, "Stripe returned an error (404)"},
      {json::array(), 409, "Stripe returned an error (409)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(stripe::stripe_error(c.value, c.status), c.sentence);
  }
}

// Accepted keys start with lowercase `sk_` or `rk_` and are 20 to 255 bytes, both ends included; a
// space, a hyphen, a `pk_` prefix, an uppercase prefix or a non-ASCII byte each reject it.
TEST(StripeKeys, FormIsCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"sk_test_" + std::string(11, 'a'), false},  // 19 bytes
      {"sk_test_" + std::string(12, 'a'), true},   // 20 bytes
      {"rk_live_" + std::string(247, 'a'), true},  // 255 bytes
      {"sk_live_" + std::string(248, 'a'), false}, {"sk_live_abc def0123456789", false},
      {"sk_live_abc-def0123456789", false},        {"pk_live_abcdef0123456789", false},
      {"SK_live_abcdef0123456789", false},         {"sk_live_abcdef012345678\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(testenv::error_of([&] { stripe::check_key_format(c.key); }),
              c.ok ? "(no error)" : kKeySentence);
  }
}

// Each test gets its own fake service, which records every request it receives.
class StripeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testenv::home(); }
  stripefake::Fake fake;
};

// The name falls back from the dashboard display name to the business profile name to the email,
// skipping empty or null ones, then to `your Stripe account`; a `_test_` key marks test mode. The
// last case shows a right-to-left override character dropped from the name.
TEST_F(StripeClientTest, VerifyNamesTheAccountAndTellsTestKeys) {
  struct Case {
    json account;
    std::string key, name;
    bool test_mode;
  } cases[] = {
      {{{"settings", {{"dashboard", {{"display_name", "Harbor Cafe"}}}}},
        {"business_profile", {{"name", "Harbor LLC"}}},
        {"email", "a@b.c"}},
       kLiveKey,
       "Harbor Cafe",
       false},
      {{{"settings", {{"dashboard", {{"display_name", ""}}}}},
        {"business_profile", {{"name", "Harbor LLC"}}},
        {"email", "a@b.c"}},
       "sk_test_0123456789abcdef",
       "Harbor LLC",
       true},
      {{{"business_profile", {{"name", nullptr}}}, {"email", "owner@harbor.test"}},
       "rk_test_0123456789abcdef",
       "owner@harbor.test",
       true},
      {{{"settings", {{"dashboard", {{"display_name", ""}}}}},
        {"business_profile", {{"name", ""}}},
        {"email", ""}},
       kLiveKey,
       "your Stripe account",
       false},
      {{{"settings", {{"dashboard", {{"display_name", "\u202Eefac robraH"}}}}}},
       kLiveKey,
       "efac robraH",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set("GET /v1/account", 200, c.account.dump());
    stripe::AccountInfo info = stripe::verify(c.key);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.test_mode, c.test_mode);
    // An `AccountInfo` converts to a JSON object holding exactly `name` and `test_mode`.
    EXPECT_EQ(json(info), (json{{"name", c.name}, {"test_mode", c.test_mode}}));
  }
  // Five cases made five requests, one per `verify`; the first shows the path gains `/v1` and the
  // key goes in a bearer header.
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/account");
  EXPECT_EQ(seen[0].auth, "Bearer " + kLiveKey);

  // `sk_live_short` is 13 bytes, under the minimum of 20, so it is rejected with nothing sent.
  fake.clear_seen();
  EXPECT_EQ(testenv::error_of([] { stripe::verify("sk_live_short"); }), kKeySentence);
  EXPECT_TRUE(fake.seen().empty());
}

// The status sentences need a body that parses as JSON: HTML or an empty body gives the
// unexpected-response sentence, even with status 200 or 502.
TEST_F(StripeClientTest, ErrorAnswersBecomeSentences) {
  struct Case {
    int status;
    std::string body, sentence;
  } cases[] = {
      {401, R"({"error":{"message":"Invalid API Key provided: sk_live_***"}})",
       "Stripe didn't accept this key. Check it in Settings → Online payments."},
      {403, R"({"error":{"message":"The provided key does not have access."}})",
       "This Stripe key isn't allowed to do that. Use a secret key, or a restricted key with Payment Links, "
       "Prices, Checkout Sessions and Payouts access. The provided key does not have access."},
      {429, R"({"error":{"message":"Too many requests"}})", "Stripe is busy. Try again in a minute."},
      {400, R"({"error":{"message":"Missing required param: currency."}})",
       "Stripe: Missing required param: currency."},
      {500, R"({})", "Stripe returned an error (500)"},
      {502, "<html><body>Bad gateway</body></html>", "Stripe sent an unexpected response"},
      {200, "<html>ok</html>", "Stripe sent an unexpected response"},
      {200, "", "Stripe sent an unexpected response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake.set("GET /v1/prices", c.status, c.body);
    EXPECT_EQ(testenv::error_of([] { stripe::get(kLiveKey, "/prices?limit=1"); }), c.sentence);
  }
}

// Whatever comes back, the program stays up, holds no more than the limit,
// follows no redirect and quotes only a short piece of it.
TEST_F(StripeClientTest, HostileAnswersAreBoundedAndNeverTrusted) {
  const std::string unexpected = "Stripe sent an unexpected response";
  // The fake's own address, used as a redirect target that would leak the key if followed.
  const std::string base = getenv("TLW_TEST_STRIPE_BASE");
  // 200,000 brackets opened and then closed: well-formed, but nested far deeper than the parser
  // accepts.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    const char* name;
    int status;
    std::string body;
    stripefake::Fake::Odd odd;
    std::string sentence;
  } cases[] = {
      {"redirect with the key to another place", 307, "{}", {base + "/v1/account", false}, unexpected},
      {"over 8 MB", 200, "\"" + std::string(9 << 20, 'a') + "\"", {}, unexpected},
      {"broken off", 200, R"({"data":[{"id":"cs_1"})", {"", true}, unexpected},
      {"nested 200,000 deep", 200, R"({"data":[)" + deep + "]}", {}, unexpected},
      {"nested deep in an error", 400, deep, {}, unexpected},
      {"6 MB message",
       400,
       R"({"error":{"message":")" + std::string(6 << 20, 'x') + "\"}}",
       {},
       "Stripe: " + std::string(200, 'x') + "\u2026"},
  };
  // Each case must end in the expected sentence instead of crashing or hanging: the 9 MiB body is
  // over the 8 MB limit, and the 6 MiB message is quoted as its first 200 bytes plus an ellipsis.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set("GET /v1/checkout/sessions", c.status, c.body, c.odd);
    EXPECT_EQ(testenv::error_of([] { stripe::get(kLiveKey, "/checkout/sessions?limit=1"); }), c.sentence);
  }
  // A request for `/v1/account` would mean the 307 was followed.
  for (const auto& r : fake.seen()) EXPECT_NE(r.target, "/v1/account") << "the redirect was followed";
}

// `currency` is sent after `unit_amount`, as given and not sorted, and the parsed JSON answer is
// returned.
TEST_F(StripeClientTest, PostSendsTheFormInOrder) {
  fake.set("POST /v1/prices", 200, R"({"id":"price_1"})");
  json answer = stripe::post(kLiveKey, "/prices", {{"unit_amount", "12500"}, {"currency", "usd"}});
  EXPECT_EQ(answer, (json{{"id", "price_1"}}));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/prices");
  EXPECT_EQ(seen[0].auth, "Bearer " + kLiveKey);
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "unit_amount=12500&currency=usd");
}

// No fixture here, so nothing answers at the address; the error must start with the fixed prefix
// and add some detail after it.
TEST(StripeReach, NoAnswerNamesTheService) {
  testenv::home();
  // Nothing listens on port 1 of the loopback host.
  setenv("TLW_TEST_STRIPE_BASE", "https://127.0.0.1:1", 1);
  std::string e = testenv::error_of([] { stripe::get(kLiveKey, "/account"); });
  unsetenv("TLW_TEST_STRIPE_BASE");
  // `rfind` from position 0 tests only whether the string starts with the prefix.
  EXPECT_EQ(e.rfind("Couldn't reach Stripe: ", 0), 0u) << e;
  EXPECT_GT(e.size(), std::string("Couldn't reach Stripe: ").size());
}

}  // namespace
