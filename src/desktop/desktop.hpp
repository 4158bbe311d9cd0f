// The desktop shell's own logic: the status-bar item (its title and menus),
// the dock badge, the background status thread and the reminders posted as
// desktop notifications. Every figure comes from the commands "snapshot" and
// "close.status" through api::dispatch; nothing here opens a company's books.
//
// Failures of the item, the badge and the reminders are silent: nothing is
// shown or logged, and the next pass tries again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace app {
class App;
}
namespace store {
class Store;
}

namespace desktop {

// The status-bar item's identifier.
inline constexpr const char* kTrayId = "tlw-tray";
// Seconds between two passes of the status thread.
inline constexpr int kPassSeconds = 120;

using MenuEntry = tray::Entry;
using Menu = std::vector<MenuEntry>;

// An amount in dollars: "-" when cents < 0 (also "-$0"), "$", thousands
// separated by ",". whole: rounded half up away from zero; otherwise with
// "." and two digits of cents.
std::string money(int64_t cents, bool whole);

// The item's icon: 36 × 36 pixels, RGBA (5,184 bytes), black with the shape
// in the alpha channel.
std::vector<unsigned char> tray_icon();

// The menu before the first figures: Open Tallowmere, a separator, Quit.
Menu setup_menu();

// The seven entries of the status menu (amounts with cents).
Menu status_menu(const std::string& month, int64_t profit, int64_t cash, int64_t review);

// The four figures read from a snapshot answer: profit, cash and review as
// signed 64-bit integers (0 when missing or not an integer), month as text
// ("" when missing or not text).
struct Figures {
  std::string month;
  int64_t profit = 0;
  int64_t cash = 0;
  int64_t review = 0;
};
Figures figures(const nlohmann::json& snapshot);

// What the status logic needs of the desktop. The application's own is
// built on the window shell; tests record.
class Host {
 public:
  virtual ~Host() = default;
  // Any thread: the shared Store; throws its sentence when it cannot be opened.
  virtual std::shared_ptr<store::Store> store() = 0;
  // Any thread: hands f to the main thread; false when refused.
  virtual bool to_main(std::function<void()> f) = 0;
  // Main thread: the status-bar item's title and menu; false when there is no item.
  virtual bool set_title(const std::string& title) = 0;
  virtual bool set_menu(const Menu& menu) = 0;
  // Main thread: the dock badge; 0 removes it. Nothing when the window "main" does not exist.
  virtual void set_badge(int64_t count) = 0;
  // Any thread: posts a desktop notification; true when it was accepted.
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

// The snapshot answer, or nothing when the store cannot be opened, there is
// no company, or the command answers an error.
std::optional<nlohmann::json> snapshot(Host& h);

// Recomputes title, menu and badge from the snapshot and hands them to the
// main thread; returns without waiting. With no snapshot they keep what they
// show, except that with no company left the item goes back to no title,
// the setup menu and no badge. h must outlive the hand-over.
void refresh(Host& h);

// Posts the due reminders: from 08:00 local time, the Monday snapshot once a
// day (preference `snapshot_shown`) and, on days 1 to 3 of a month, the
// month-close reminder once a month (preference `close_nudge`). A refused
// notification leaves its preference unchanged, so the next pass retries.
void reminders(Host& h);

// One pass of the status thread: refresh, then reminders. Never throws.
void pass(Host& h);

// The application's parts, wired in by the program entry.
// The setup step (main thread): creates the item "tlw-tray" with the setup
// menu and starts the status thread. Throws when the item or the thread
// cannot be made, which stops the application.
void setup(app::App& a);
// `refresh_status`'s work, on a pool worker.
void refresh(app::App& a);

}  // namespace desktop
