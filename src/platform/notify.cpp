/*
 * Posts freedesktop notifications over the session bus, sending an application name and a
 * desktop-entry hint kept under a mutex. Each post copies that identity, then asks the server for
 * its capabilities to decide whether to escape the body. It then calls Notify synchronously. Both
 * calls are bounded by kTimeoutMs.
 */
#include "platform/notify.hpp"

#include <gio/gio.h>

#include <mutex>
#include <string_view>

namespace notify {

namespace {

std::mutex identity_lock;
std::string identity_name = "Tallowmere";
std::string identity_entry = "com.tallowmere.app";

// Milliseconds, used as the D-Bus call timeout. One post can wait this long twice, once for
// GetCapabilities and once for Notify.
constexpr int kTimeoutMs = 10000;

// Whether the server reads markup in bodies. One that can't say is taken to
// read it: its escaped text shows "&amp;" at worst, where markup could
// change what the user reads.
bool reads_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      nullptr);
  if (!reply) return true;
  const gchar** caps = nullptr;
  // The ^a&s format borrows the strings from the reply, so only the array is freed, and the reply
  // is released after the loop.
  g_variant_get(reply, "(^a&s)", &caps);
  bool markup = false;
  for (const gchar** c = caps; c && *c; ++c) markup = markup || std::string_view(*c) == "body-markup";
  g_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

std::string markup_escaped(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

void init(const std::string& app_name, const std::string& desktop_entry) {
  std::lock_guard<std::mutex> guard(identity_lock);
  identity_name = app_name;
  identity_entry = desktop_entry;
}

bool post(const std::string& title, const std::string& body) {
  std::string name, entry;
  {
    // Copies are taken under the lock, so an init from another thread cannot change the strings
    // during the bus calls.
    std::lock_guard<std::mutex> guard(identity_lock);
    name = identity_name;
    entry = identity_entry;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Bodies carry names the user typed (companies), never markup of ours.
  const std::string text = reads_markup(bus) ? markup_escaped(body) : body;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
  // The arguments are the name, replaces_id 0 for a new notification, an empty icon, the summary,
  // the body, no actions, the hints, and -1 for the server's default expiry.
  GVariant* args = g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", title.c_str(), text.c_str(),
                                 nullptr, &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace notify
