#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "base/util.hpp"

namespace keyring {

namespace {

// Items are matched by their two attributes only, so an item made by another
// Secret Service client with the same attributes is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.tallowmere.app",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr const char* kService = "com.tallowmere.app";

// libsecret's synchronous calls each run a private main loop; one at a time
// keeps them from competing for the shared service proxy.
std::mutex& call_lock() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fail(GError* err) {
  std::string msg = (err && err->message && *err->message)
                        ? std::string(err->message)
                        : "error code " + std::to_string(err ? err->code : 0);
  g_clear_error(&err);
  throw util::Error("Keychain error: " + msg);
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string account(name);
  std::lock_guard<std::mutex> guard(call_lock());
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", kService,
                                                          "account", account.c_str(), nullptr);
  if (err) fail(err);
  if (!value) return std::nullopt;
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string text(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  const gchar* bad = nullptr;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &bad))
    throw util::Error("invalid utf-8 sequence at byte " + std::to_string(bad - text.data()));
  return text;
}

void set(std::string_view name, std::string_view value) {
  std::string account(name);
  std::string label = "Tallowmere: " + account;
  std::lock_guard<std::mutex> guard(call_lock());
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                        &err, "service", kService, "account", account.c_str(), nullptr);
  secret_value_unref(secret);
  if (err || !ok) fail(err);
}

bool remove(std::string_view name) {
  std::string account(name);
  std::lock_guard<std::mutex> guard(call_lock());
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", kService, "account",
                                                account.c_str(), nullptr);
  if (err) fail(err);
  return removed;
}

}  // namespace keyring
