/*
 * Sends one LauncherEntry Update signal per call over a newly fetched session-bus reference,
 * carrying the count and whether it shows.
 */
#include "platform/badge.hpp"

#include <gio/gio.h>

namespace badge {

bool set(const std::string& desktop_file, int64_t count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Counts below 1 are sent as 0 with count-visible false, so both 0 and -3 hide the badge.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  std::string uri = "application://" + desktop_file;
  // A null destination broadcasts the signal. The result reports only whether it could be emitted,
  // not whether any dock received it.
  gboolean sent = g_dbus_connection_emit_signal(bus, nullptr, "/com/tallowmere/app/LauncherEntry",
                                                "com.canonical.Unity.LauncherEntry", "Update",
                                                g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  g_object_unref(bus);
  return sent;
}

}  // namespace badge
