/*
 * Sends each request to the card service and turns its answers into JSON or user sentences. get
 * and post build the address with url_of and the body with form::body, then hand off to send. send
 * sets the key as bearer token, makes a fresh client, parses the body, and either returns it or
 * throws stripe_error's sentence. verify runs check_key_format before any request, then reads the
 * account name from /account.
 */
#include "sales/stripe_client.hpp"

#include <chrono>

namespace stripe {

namespace {

constexpr const char* kSecretPrefix = "sk_";
constexpr const char* kRestrictedPrefix = "rk_";
constexpr const char* kUnexpected = "Stripe sent an unexpected response";
// The largest real answer, a page of 100 checkout sessions with their
// charges expanded, is about 1 MB.
constexpr size_t kMaxAnswer = size_t{8} << 20;

std::string url_of(std::string_view path) {
  return http::base_url("https://api.stripe.com", "TLW_TEST_STRIPE_BASE") + "/v1" + std::string(path);
}

nlohmann::json send(http::Request req, std::string_view key) {
  req.bearer = std::string(key);
  http::Response res;
  try {
    res = client().send(req);
  } catch (const http::NoAnswer& e) {
    throw util::Error(std::string("Couldn't reach Stripe: ") + e.what());
  } catch (const http::Unexpected&) {
    throw util::Error(kUnexpected);
  }
  nlohmann::json value = util::parse_json(res.body);
  // The body is parsed before the status is looked at, so an error answer's message can be read. A
  // body that isn't JSON is refused as unexpected whatever the status.
  if (value.is_discarded()) throw util::Error(kUnexpected);
  util::drop_bidi_controls(value);
  if (res.status >= 200 && res.status <= 299) return value;
  throw util::Error(stripe_error(value, static_cast<uint16_t>(res.status)));
}

// The text at a JSON pointer when it is a non-empty string.
std::string text_at(const nlohmann::json& v, const char* pointer) {
  nlohmann::json::json_pointer p(pointer);
  if (!v.contains(p)) return "";
  const nlohmann::json& t = v.at(p);
  // A member that is a number, object or null reads as empty, the same as a missing one.
  return t.is_string() ? t.get<std::string>() : "";
}

bool key_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

}  // namespace

void to_json(nlohmann::json& j, const AccountInfo& a) {
  j = nlohmann::json{{"name", a.name}, {"test_mode", a.test_mode}};
}

http::Client client() { return http::Client(std::chrono::seconds(30), kMaxAnswer); }

nlohmann::json get(std::string_view key, std::string_view path) {
  http::Request req;
  req.method = "GET";
  req.url = url_of(path);
  return send(std::move(req), key);
}

nlohmann::json post(std::string_view key, std::string_view path, const Form& f) {
  http::Request req;
  req.method = "POST";
  req.url = url_of(path);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form::body(f);
  return send(std::move(req), key);
}

namespace form {

std::string enc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Widened to unsigned so bytes of UTF-8 sequences index kHex as 0x80..0xFF instead of going
    // negative: "é" (C3 A9) becomes "%C3%A9", and "a b&c" becomes "a+b%26c".
    auto b = static_cast<unsigned char>(ch);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string body(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    // The separator goes only between pairs, so one pair gives "k=v" with no leading or trailing
    // "&".
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

}  // namespace form

std::string stripe_error(const nlohmann::json& value, uint16_t status) {
  std::string message;
  nlohmann::json::json_pointer p("/error/message");
  // The message stays empty unless the answer is an object with a string at /error/message.
  if (value.is_object() && value.contains(p) && value.at(p).is_string())
    message = http::excerpt(value.at(p).get_ref<const std::string&>());
  switch (status) {
    case 401:
      return "Stripe didn't accept this key. Check it in Settings → Online payments.";
    case 403:
      return "This Stripe key isn't allowed to do that. Use a secret key, or a restricted key with Payment "
             "Links, Prices, Checkout Sessions and Payouts access. " +
             message;
    case 429:
      return "Stripe is busy. Try again in a minute.";
    default:
      // A 400 carrying "No such price" gives "Stripe: No such price", and a 500 without a message
      // gives "Stripe returned an error (500)". Only 403 adds the message to a fixed sentence.
      if (!message.empty()) return "Stripe: " + message;
      return "Stripe returned an error (" + std::to_string(status) + ")";
  }
}

void check_key_format(std::string_view key) {
  bool ok = key.size() >= 20 && key.size() <= 255 &&
            (key.starts_with(kSecretPrefix) || key.starts_with(kRestrictedPrefix));
  for (char ch : key) ok = ok && key_char(ch);
  if (!ok)
    throw util::Error(std::string("That doesn't look like a Stripe secret key. It starts with ") +
                      kSecretPrefix + " or " + kRestrictedPrefix + " (Developers → API keys in Stripe).");
}

AccountInfo verify(std::string_view key) {
  check_key_format(key);
  nlohmann::json account = get(key, "/account");
  AccountInfo info;
  for (const char* p : {"/settings/dashboard/display_name", "/business_profile/name", "/email"}) {
    info.name = text_at(account, p);
    if (!info.name.empty()) break;
  }
  if (info.name.empty()) info.name = "your Stripe account";
  // Test mode comes from the key text alone: "sk_test_…" holds "_test_", so it reads as test mode.
  // The account answer isn't consulted.
  info.test_mode = key.find("_test_") != std::string_view::npos;
  return info;
}

}  // namespace stripe
