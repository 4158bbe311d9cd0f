// The card-payment service client: every request to the service goes
// through get/post here, which answer the service's JSON or throw
// util::Error with the sentence the user reads. The secret key is always the
// caller's; nothing here stores it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"

namespace stripe {

// Request body pairs (key, value), sent in this order.
using Form = std::vector<std::pair<std::string, std::string>>;

// The connected account as the connection step reports it.
struct AccountInfo {
  std::string name;
  bool test_mode = false;
};
// {"name", "test_mode"}
void to_json(nlohmann::json& j, const AccountInfo& a);

// A new client for one request: 30-second limit, answers up to 8 MB.
// Throws the HTTP client's own text when none can be made.
http::Client client();

// GET <api>/v1<path> with the key as bearer token. Throws "Couldn't reach
// Stripe: <why>" when no answer came, "Stripe sent an unexpected response"
// for a body that is not JSON or nests too deep (whatever the status), a
// redirect, an answer over the limit or one cut short, stripe_error's
// sentence for a status outside 200-299.
nlohmann::json get(std::string_view key, std::string_view path);

// POST <api>/v1<path> with the form as an urlencoded body; as get.
nlohmann::json post(std::string_view key, std::string_view path, const Form& form);

namespace form {
// Form encoding of UTF-8 text byte by byte: letters, digits and "-._~" kept,
// blank as "+", every other byte as "%XX" (upper-case hex).
std::string enc(std::string_view text);
// "k=v&k=v" of the pairs in order, each side encoded; "" for no pairs.
std::string body(const Form& form);
}  // namespace form

// The sentence for an error answer: the fixed sentences of 401, 403 (with
// the service's message after it) and 429; otherwise "Stripe: <message>", or
// "Stripe returned an error (<status>)" when the answer carries no message.
// The message is quoted up to http::excerpt's length.
std::string stripe_error(const nlohmann::json& value, uint16_t status);

// Refuses, before anything is sent, a key that is not 20-255 bytes of ASCII
// letters, digits and "_" beginning "sk_" or "rk_": "That doesn't look like a
// Stripe secret key. It starts with sk_ or rk_ (Developers → API keys in
// Stripe)."
void check_key_format(std::string_view key);

// check_key_format, then GET /account: the account's display name (or
// business name, or e-mail, else "your Stripe account") and whether the key
// is a test-mode key. Throws the sentences above.
AccountInfo verify(std::string_view key);

}  // namespace stripe
