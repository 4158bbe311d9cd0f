// The status-bar item on Linux: an Ayatana AppIndicator (StatusNotifierItem
// over D-Bus) whose label is the item's title and whose GtkMenu is its menu.
// The tray host always opens the menu on a click. Items live for the
// process and are found again by their identifier.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tray {

// One menu entry; an entry with an empty id and text is a separator.
struct Entry {
  std::string id;
  std::string text;
  bool enabled = true;

  bool separator() const { return id.empty() && text.empty(); }
  bool operator==(const Entry&) const = default;
};

// A square RGBA image, rows from the top.
struct Icon {
  std::vector<unsigned char> rgba;
  int size = 0;
};

// Called with an entry's id when the user picks it.
using Activate = std::function<void(const std::string& id)>;

struct Spec {
  std::string id;       // the indicator's identifier
  std::string app_id;   // names the icon's folder; the fallback icon name
  Icon icon;            // written as a PNG the tray host reads, under $XDG_RUNTIME_DIR/<app_id>
  std::string tooltip;  // the indicator's title, which hosts show as its name
  std::vector<Entry> menu;
  Activate on_activate;
};

// Creates the item. An icon that cannot be written leaves the item with the
// application's own icon name. Throws util::Error "The status-bar item
// already exists" when the id is taken.
void create(const Spec& spec);

// Sets the title (the label beside the icon); false when no item has the id.
bool set_title(const std::string& id, const std::string& title);

// Replaces the whole menu; false when no item has the id.
bool set_menu(const std::string& id, const std::vector<Entry>& menu);

}  // namespace tray
