#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "base/folders.hpp"
#include "base/util.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

struct Item {
  AppIndicator* indicator = nullptr;
  Activate on_activate;
};

std::map<std::string, std::unique_ptr<Item>>& items() {
  static auto* all = new std::map<std::string, std::unique_ptr<Item>>();
  return *all;
}

Item* find(const std::string& id) {
  auto it = items().find(id);
  return it == items().end() ? nullptr : it->second.get();
}

// The folder the tray host reads the icon from: the per-user runtime folder
// (private and cleared at logout), else the user's cache folder.
std::optional<fs::path> icon_folder(const std::string& app_id) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/') return fs::path(run) / app_id / "tray";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return fs::path(cache) / app_id / "tray";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".cache" / app_id / "tray";
  return std::nullopt;
}

// Writes <folder>/<name>.png; answers the folder, or nothing on any failure.
std::optional<fs::path> write_icon(const Spec& spec) {
  const Icon& icon = spec.icon;
  if (icon.size <= 0 || icon.rgba.size() != size_t(icon.size) * icon.size * 4) return std::nullopt;
  std::optional<fs::path> dir = icon_folder(spec.app_id);
  if (!dir) return std::nullopt;
  try {
    util::make_private_dirs(*dir);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::permissions(dir->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  GdkPixbuf* px = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                           icon.size, icon.size * 4, nullptr, nullptr);
  fs::path file = *dir / (spec.id + ".png");
  gboolean ok = gdk_pixbuf_save(px, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(px);
  return ok ? dir : std::nullopt;
}

void activated(GtkMenuItem* mi, gpointer p) {
  auto* item = static_cast<Item*>(p);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tlw-entry-id"));
  if (item->on_activate && id) item->on_activate(id);
}

GtkMenu* build_menu(Item* item, const std::vector<Entry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const Entry& e : entries) {
    GtkWidget* w;
    if (e.separator()) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(e.text.c_str());
      g_object_set_data_full(G_OBJECT(w), "tlw-entry-id", g_strdup(e.id.c_str()), g_free);
      gtk_widget_set_sensitive(w, e.enabled);
      g_signal_connect(w, "activate", G_CALLBACK(activated), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  // The indicator exports only the entries that are shown.
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

}  // namespace

void create(const Spec& spec) {
  if (find(spec.id)) throw util::Error("The status-bar item already exists");
  auto item = std::make_unique<Item>();
  item->on_activate = spec.on_activate;
  std::optional<fs::path> dir = write_icon(spec);
  // The icon is named by its full file path, not through an icon-theme
  // folder: with a theme folder set, the library's fallback status icon (used
  // when no tray host is running) reads past the end of the theme's search
  // path and crashes.
  std::string icon = dir ? (*dir / (spec.id + ".png")).string() : spec.app_id;
  item->indicator =
      app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!item->indicator) throw util::Error("The status-bar item could not be created");
  app_indicator_set_title(item->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(item->indicator, build_menu(item.get(), spec.menu));
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
  items().emplace(spec.id, std::move(item));
}

bool set_title(const std::string& id, const std::string& title) {
  Item* item = find(id);
  if (!item) return false;
  app_indicator_set_label(item->indicator, title.c_str(), title.c_str());
  return true;
}

bool set_menu(const std::string& id, const std::vector<Entry>& menu) {
  Item* item = find(id);
  if (!item) return false;
  app_indicator_set_menu(item->indicator, build_menu(item, menu));
  return true;
}

}  // namespace tray
