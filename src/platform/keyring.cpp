#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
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

// Set once the user has turned down an unlock prompt: no call asks again
// until ask_again, so a page's many first calls don't raise it again and again.
std::atomic<bool> turned_down{false};

[[noreturn]] void locked() {
  turned_down = true;
  throw util::Error(
      "Your keyring is locked, so Tallowmere can't use the keys it keeps there. Choose Try again and "
      "unlock it when your desktop asks.");
}

[[noreturn]] void fail(GError* err) {
  // What libsecret answers when it asked to unlock the collection and was
  // turned down.
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    g_clear_error(&err);
    locked();
  }
  std::string msg = (err && err->message && *err->message)
                        ? std::string(err->message)
                        : "error code " + std::to_string(err ? err->code : 0);
  g_clear_error(&err);
  throw util::Error("Keychain error: " + msg);
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

struct FreeItems {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

Owned<SecretService> service() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (err || !s) fail(err);
  return Owned<SecretService>(s);
}

// Asks the desktop once to unlock `item`'s collection. libsecret's own
// lookup answers a turned-down prompt as a missing item, which read as lost
// books' key and sent every later call to ask again.
void unlock(SecretService* svc, SecretItem* item) {
  if (turned_down) locked();
  GList one = {item, nullptr, nullptr};
  GList* done = nullptr;
  GError* err = nullptr;
  gint n = secret_service_unlock_sync(svc, &one, nullptr, &done, &err);
  g_list_free_full(done, g_object_unref);
  if (err) fail(err);
  if (n == 0) locked();
}

}  // namespace

void ask_again() { turned_down = false; }

std::optional<std::string> get(std::string_view name) {
  std::string account(name);
  std::lock_guard<std::mutex> guard(call_lock());
  Owned<SecretService> svc = service();
  GHashTable* attrs =
      secret_attributes_build(schema(), "service", kService, "account", account.c_str(), nullptr);
  GError* err = nullptr;
  std::unique_ptr<GList, FreeItems> items(
      secret_service_search_sync(svc.get(), schema(), attrs, SECRET_SEARCH_NONE, nullptr, &err));
  g_hash_table_unref(attrs);
  if (err) fail(err);
  if (!items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items->data);
  // The item's Locked property may be older than the lock, so a refused
  // read counts as locked too.
  auto load = [item]() -> SecretValue* {
    GError* e = nullptr;
    if (secret_item_load_secret_sync(item, nullptr, &e)) return secret_item_get_secret(item);
    if (!g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) fail(e);
    g_clear_error(&e);
    return nullptr;
  };
  SecretValue* value = secret_item_get_locked(item) ? nullptr : load();
  if (!value) {
    unlock(svc.get(), item);
    value = load();
    if (!value) locked();
  }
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
  GError* err = nullptr;
  if (turned_down) {
    // Storing into a locked collection asks to unlock it; not again.
    Owned<SecretService> svc = service();
    Owned<SecretCollection> col(secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &err));
    if (err) fail(err);
    if (col && secret_collection_get_locked(col.get())) locked();
  }
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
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
