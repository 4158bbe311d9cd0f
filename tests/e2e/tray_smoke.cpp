// The status-bar item, its menu and the reminders on a private session bus,
// with a fake tray host (org.kde.StatusNotifierWatcher reading the item and
// its dbusmenu) and a fake notification server.
//
//   desktop_tray_smoke DBUS_RUN_SESSION
//
// The driver makes a private HOME and runs the phase under dbus-run-session
// with a bus of no activatable services, its output in a file and in a
// process group of its own, which is killed afterwards: nothing is left
// behind holding the test's output. The phase sets the clock to Monday
// 1 June 2026, 09:00, makes books, then runs the application's own start-up.
// The fake host waits for the item's title and menu and both notifications,
// then clicks "Quit"; the application must end with status 0.
// Exits 77 (skipped) without a display or without dbus-run-session.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "desktop/desktop.hpp"
#include "lib/app.hpp"
#include "lib/state.hpp"
#include "platform/assets.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the desktop application's tray item and reminders against a fake tray host and notification
// server, then checks what those fakes received. The driver makes a throwaway home and bus
// configuration and re-executes this same binary with "--phase" under dbus-run-session. It then
// waits for that process group, prints its log and kills the group. The phase makes the books,
// starts the Fakes thread, runs the application until the host clicks "Quit" or something gives
// up, and only then reads what the fakes recorded. Three timeouts nest so each outer one can
// report the inner: the host's 90 s, the phase's 150 s watchdog and the driver's 200 s wait.
int failures = 0;
// Stays null until the application's setup step runs, so a give-up before then does nothing.
app::App* the_app = nullptr;  // set by the setup step, for the host's give-up

// Ends the application from any thread with a status the phase reports.
void give_up(int status) {
  // The quit is queued for the application's main thread because give_up is called from the Fakes
  // thread.
  app::App::run_on_main([status] {
    if (the_app) the_app->quit(status);
  });
}

// Prints one result line and counts failures; the detail is shown only for a failure, and phase
// turns any nonzero count into exit status 1.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::cout << (ok ? "ok    " : "FAIL  ") << what;
  if (!ok && !detail.empty()) std::cout << "  [" << detail << "]";
  std::cout << std::endl;
  if (!ok) ++failures;
}

// ---------------------------------------------------------------------------
// What the application should show for the books made below.

const std::string kTitle = "-$50";
// Each entry is a top-level menu item as read_menu writes it: "label|enabled", "label|disabled" or
// "-" for a separator. The figures follow from make_books: 2500.00 + 1234.56 − 49.50 = 3685.06 in
// the bank, and −49.50 is the only row dated in the fixed clock's month, shown whole as the title
// "-$50". The two rows give the count of 2.
const std::vector<std::string> kMenu = {"Profit \u00b7 June   -$49.50|disabled",
                                        "Cash in the bank   $3,685.06|disabled",
                                        "Needs you: 2 transactions|enabled",
                                        "-",
                                        "Open Tallowmere|enabled",
                                        "-",
                                        "Quit|enabled"};
// One notification as the fake server records it: the sending app name, the "desktop-entry" hint
// (empty if absent), the summary and the body.
struct Note {
  std::string app, entry, title, body;
};
// Compared in order of arrival with what Notify stored. The fake server reports "body-markup", so
// the company name typed in make_books is expected with <, > and & escaped.
const std::vector<Note> kNotes = {{"Tallowmere", "com.tallowmere.app", "Tallowmere \u00b7 Monday snapshot",
                                   "Profit so far: -$50 \u00b7 Cash: $3,685 \u00b7 2 need you"},
                                  {"Tallowmere", "com.tallowmere.app", "Time to close the month",
                                   // The company's name as typed, escaped for a server that reads markup.
                                   "Close May for Smoke &lt;b&gt;Test&lt;/b&gt; &amp; Co in about two "
                                   "minutes and keep your streak going."}};

// Sends one command to the shared store's API and returns its value; a refused command throws, and
// main reports the exception as a failure.
json run(const std::string& cmd, const json& args) {
  api::Answer a = api::dispatch(*lib::shared_store(), cmd, args);
  if (!a.ok) throw std::runtime_error(cmd + ": " + a.error);
  return a.value;
}

// Creates one company, one bank account with an opening balance and two confirmed rows. These are
// the only data behind kTitle, kMenu and kNotes.
void make_books() {
  std::string id =
      run("companies.create", {{"name", "Smoke <b>Test</b> & Co"}, {"books_start", "2026-01-01"}})["id"];
  int64_t bank = run("bank.create", {{"company", id},
                                     {"name", "Checking"},
                                     {"kind", "checking"},
                                     {"opening_balance", "2500.00"},
                                     {"confirmed", true}})["id"];
  // One row falls before the clock's month and one inside it, so the cash total counts both while
  // the month's profit counts only the second.
  for (auto [date, amount] : {std::pair{"2026-05-20", "1234.56"}, std::pair{"2026-06-01", "-49.50"}}) {
    run("txns.add", {{"company", id},
                     {"account_id", bank},
                     {"date", date},
                     {"amount", amount},
                     {"description", "Row"},
                     {"confirmed", true}});
  }
}

// ---------------------------------------------------------------------------
// The fake tray host and notification server, on a connection and a main
// loop of their own in a thread of their own.

const char* const kWatcherXml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)";

// Only Notify records anything; the other methods exist so the application can ask the server's
// capabilities and identity.
const char* const kNotifyXml = R"(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
 </interface>
</node>)";

// The fake tray host and notification server on their own bus connection, served from one thread
// and main loop. The public fields are written only on that thread; phase reads them after stop()
// has joined it, so the join orders those accesses.
class Fakes {
 public:
  // What the host saw.
  std::string item_sender, item_path, id, tooltip, label;
  std::vector<std::string> menu;
  std::vector<Note> notes;
  bool clicked_quit = false;
  bool timed_out = false;

  // Blocks until main() has either registered and owned both names or failed; a failure throws
  // before the application starts.
  void start() {
    thread_ = std::thread([this] { main(); });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return ready_ != 0; });
    if (ready_ < 0) throw std::runtime_error("the fake tray host could not start");
  }

  // Quitting the loop from this thread is allowed by GLib; after the host clicks Quit the loop
  // keeps running, so the fakes still answer until this is called.
  void stop() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Runs on the Fakes thread. The new context is pushed as thread default before the connection is
  // made, so the connection's method calls and the poll timer are dispatched here and not on the
  // application's loop.
  void main() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A private connection to the session bus, not the shared one, so the fake names and their
    // dispatch stay apart from the application's own connection. Without DBUS_SESSION_BUS_ADDRESS
    // the start fails.
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &err)
                   : nullptr;
    // Both objects are registered before their names are owned, so a caller that finds a name also
    // finds its object. Any failing step stops the chain and marks start-up as failed.
    bool ok = bus_ && serve(kWatcherXml, "/StatusNotifierWatcher") &&
              serve(kNotifyXml, "/org/freedesktop/Notifications") && own("org.kde.StatusNotifierWatcher") &&
              own("org.freedesktop.Notifications");
    if (err) g_error_free(err);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Set under the mutex and followed by notify_all, which start() waits for. This also makes
      // loop_ visible to stop() on the other thread.
      ready_ = ok ? 1 : -1;
    }
    cv_.notify_all();
    if (ok) {
      // The host gives up 90 s after start, well inside the phase's 150 s watchdog.
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      // The host polls every 200 ms rather than reacting to signals; poll decides on each tick
      // whether to continue.
      GSource* tick = g_timeout_source_new(200);
      g_source_set_callback(
          tick, [](gpointer self) -> gboolean { return static_cast<Fakes*>(self)->poll(); }, this, nullptr);
      g_source_attach(tick, ctx);
      g_source_unref(tick);
      g_main_loop_run(loop_);
    }
    // Cleanup runs on both paths; on failure the loop was never run.
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_unref(ctx);
  }

  // Registers the first interface of the given introspection XML at the path, with this object as
  // user data. Returns false if the XML does not parse or registration fails.
  bool serve(const char* xml, const char* path) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!info) return false;
    // One static table serves both objects, so it outlives every registration. Method calls go to
    // call(); no property can be set.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv,
           gpointer self) { static_cast<Fakes*>(self)->call(sender, method, params, inv); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          // Any other property, in practice RegisteredStatusNotifierItems, reads as an empty
          // string array.
          if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    guint reg =
        g_dbus_connection_register_object(bus_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    return reg != 0;
  }

  // Asks the bus daemon for the name and succeeds only if this connection becomes its primary
  // owner; any other reply or a failed call returns false.
  bool own(const char* name) {
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;  // primary owner
  }

  // Handles every method on both fake objects. Methods not named here, such as
  // RegisterStatusNotifierHost and CloseNotification, get an empty reply.
  void call(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string m = method;
    // The item's registration sets the state poll waits for. item_sender is the caller's bus name,
    // so later property and menu calls go straight to the application's connection.
    if (m == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      item_sender = sender;
      // The argument may be a bus name or an object path. Only a value starting with '/' is used
      // as the path; otherwise the item is looked for at /StatusNotifierItem.
      item_path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant *actions = nullptr, *hints = nullptr;
      // Summary and body are borrowed from params and copied into std::string by push_back; the
      // '@' parts are new references and are released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                    &hints, &timeout);
      const char* entry = nullptr;
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      notes.push_back({app, entry ? entry : "", summary, body});
      g_variant_unref(actions);
      g_variant_unref(hints);
      // The returned id is the count of notifications so far, so the first is 1 and each later one
      // is one higher.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(notes.size())));
    } else if (m == "GetCapabilities") {
      // Reporting body-markup is what makes the application send an escaped body, as kNotes
      // expects.
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tallowmere", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  // A synchronous call to the registered item's connection with a 5 s timeout; returns null on any
  // error or reply type mismatch.
  GVariant* item_call(const char* path, const char* iface, const char* method, GVariant* args,
                      const char* type) {
    return g_dbus_connection_call_sync(bus_, item_sender.c_str(), path, iface, method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  // Reads the item's properties and its menu; clicks "Quit" once all is seen.
  gboolean poll() {
    // Once late, the host stops waiting for the full state. It still clicks Quit if it can find
    // it, or else ends the application with status 4.
    bool late = std::chrono::steady_clock::now() > deadline_;
    if (item_sender.empty()) {
      if (!late) return G_SOURCE_CONTINUE;
      timed_out = true;
      give_up(4);
      return G_SOURCE_REMOVE;
    }
    std::string menu_path;
    // Each tick reads the item's properties again, so values sent after registration are picked
    // up. A failed call leaves the last values and an empty menu path.
    if (GVariant* all = item_call(item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                  g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})")) {
      GVariant* props = g_variant_get_child_value(all, 0);
      const char* s = nullptr;
      if (g_variant_lookup(props, "Id", "&s", &s)) id = s;
      if (g_variant_lookup(props, "Title", "&s", &s)) tooltip = s;
      if (g_variant_lookup(props, "XAyatanaLabel", "&s", &s)) label = s;
      if (g_variant_lookup(props, "Menu", "&o", &s)) menu_path = s;
      g_variant_unref(props);
      g_variant_unref(all);
    }
    int quit_id = read_menu(menu_path);
    // The label, the whole menu and at least two notifications must all be seen. For example, with
    // the menu right but only one notification yet, the host keeps polling.
    bool seen = label == kTitle && menu == kMenu && notes.size() >= kNotes.size();
    if ((seen || late) && quit_id >= 0) {
      GVariant* r = item_call(menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), "()");
      clicked_quit = r != nullptr;
      // Records whether the click came from seeing everything or only from the deadline.
      timed_out = !seen;
      if (r) g_variant_unref(r);
      return G_SOURCE_REMOVE;
    }
    if (late) {
      timed_out = true;
      give_up(4);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // The menu's entries as "text|enabled" or "-"; answers the id of "Quit".
  int read_menu(const std::string& path) {
    if (path.empty()) return -1;
    GVariant* r = item_call(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return -1;
    // The reply is (revision, (id, properties, children)); index 1 is the root layout and its
    // index 2 holds the children, each boxed in a variant.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    int quit_id = -1;
    menu.clear();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 cid = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &cid);
      props = g_variant_get_child_value(child, 1);
      const char *type = nullptr, *text = nullptr;
      // Absent "enabled" or "visible" properties count as true; hidden entries are left out of the
      // list entirely.
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &text);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) {
        if (g_strcmp0(type, "separator") == 0) {
          menu.push_back("-");
        } else {
          menu.push_back(std::string(text ? text : "") + (enabled ? "|enabled" : "|disabled"));
          // If several entries are labelled "Quit", the last one's id is clicked.
          if (g_strcmp0(text, "Quit") == 0) quit_id = cid;
        }
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return quit_id;
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

// Joins the menu entries with " / " for a failure's detail line.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " / ") + s;
  return out;
}

// Runs inside the private bus session. It fixes the clock and makes the books before starting the
// fakes and the application, then checks the recordings after the application has ended and the
// fakes are stopped.
int phase() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  // std::tm counts years from 1900 and months from zero.
  tm.tm_mday = 1;  // Monday 1 June 2026
  tm.tm_hour = 9;
  // −1 lets mktime decide from local rules whether daylight time applies.
  tm.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Every reading of the application's clock returns this same instant for the whole run.
  util::set_clock([now] { return now; });
  make_books();

  Fakes fakes;
  fakes.start();
  app::Desktop parts;
  // The setup hook records the application so give_up can reach it, then runs the normal desktop
  // start-up.
  parts.setup = [](app::App& a) {
    the_app = &a;
    desktop::setup(a);
  };
  parts.refresh = [](app::App& a) { desktop::refresh(a); };
  // Whatever the host sees, the loop ends: the host clicks "Quit" or the
  // watchdog gives up with a status the test reports.
  std::thread([] {
    // The 150 s watchdog ends the whole process with status 3 if the application's loop never
    // returns, which is still inside the driver's 200 s wait.
    std::this_thread::sleep_for(std::chrono::seconds(150));
    std::cout << "FAIL  the application did not end; stopped by the test" << std::endl;
    std::fflush(nullptr);
    std::_Exit(3);
  }).detach();
  char prog[] = "tallowmere";
  char* argv[] = {prog, nullptr};
  // Returns only when the application's loop ends, with the status passed to quit: 0 from the
  // menu's Quit or 4 from the host's give-up.
  int status = app::run(1, argv, {assets::embedded(), &assets::configuration()}, parts);
  // After this join the fakes' fields are stable to read.
  fakes.stop();

  check(!fakes.item_sender.empty(), "the item registers with the tray host");
  check(fakes.id == "tlw-tray", "its id is tlw-tray", fakes.id);
  check(fakes.tooltip == "Tallowmere", "its title (tooltip) is Tallowmere", fakes.tooltip);
  check(fakes.label == kTitle, "its label is this month's profit in whole dollars", fakes.label);
  check(fakes.menu == kMenu, "its menu shows the figures", joined(fakes.menu));
  check(fakes.notes.size() == kNotes.size(), "two notifications arrive", std::to_string(fakes.notes.size()));
  // Compares only the notifications that arrived; a missing one is already reported by the count
  // check.
  for (size_t i = 0; i < kNotes.size() && i < fakes.notes.size(); ++i) {
    const Note& got = fakes.notes[i];
    const Note& want = kNotes[i];
    check(got.app == want.app && got.entry == want.entry && got.title == want.title && got.body == want.body,
          "notification \"" + want.title + "\" has the exact text",
          got.app + " | " + got.entry + " | " + got.title + " | " + got.body);
  }
  check(fakes.clicked_quit && !fakes.timed_out, "the host clicks Quit once everything is shown");
  check(status == 0, "Quit ends the application with status 0", std::to_string(status));
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Driver

int wait_exit(pid_t pid, int seconds) {
  // Polls every 100 ms, so the wait lasts about the given seconds. It returns the exit code, 128
  // plus the signal number for a killed child, or −1 if the child has not ended.
  for (int i = 0; i < seconds * 10; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// Points home, the XDG data, cache and config directories and the runtime directory under the
// temporary directory, creating each. The phase inherits them through fork and exec.
void private_home(const fs::path& dir) {
  const std::pair<const char*, const char*> vars[] = {{"HOME", "home"},
                                                      {"XDG_DATA_HOME", "home/.local/share"},
                                                      {"XDG_CACHE_HOME", "home/.cache"},
                                                      {"XDG_CONFIG_HOME", "home/.config"},
                                                      {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [var, sub] : vars) {
    fs::create_directories(dir / sub);
    setenv(var, (dir / sub).c_str(), 1);
  }
  // The runtime directory is made owner-only, with every other permission bit cleared.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("TLW_KEY_HEX", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The memory backend keeps GSettings from writing into the home.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Cleared so the phase can only use the bus that dbus-run-session starts.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A session bus that activates nothing: no accessibility bus or other
// daemon can outlive the test.
void write_bus_config(const fs::path& file, const fs::path& socket_dir) {
  // The configuration names no service directories, and its policy lets any client send to and own
  // any name, which the fake host needs.
  std::ofstream(file)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir="
      << socket_dir.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Returns 77 to skip, 1 on failure and 0 only when the phase exited 0. The temporary directory is
// removed afterwards either way.
int driver(const std::string& self, const std::string& dbus_run_session) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::cout << "skipped: no display" << std::endl;
    return 77;
  }
  if (dbus_run_session.empty() || !fs::exists(dbus_run_session)) {
    std::cout << "skipped: no dbus-run-session" << std::endl;
    return 77;
  }
  char tmpl[] = "/tmp/tlw-tray-XXXXXX";
  // mkdtemp replaces the X characters in place and creates the directory.
  const char* made = mkdtemp(tmpl);
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = made;
  private_home(dir);
  fs::create_directories(dir / "bus");
  write_bus_config(dir / "bus.conf", dir / "bus");
  fs::path log = dir / "phase.log";
  std::string config_arg = "--config-file=" + (dir / "bus.conf").string();

  pid_t pid = fork();
  // In the child, output goes to the log file and input comes from /dev/null. If opening the log
  // or exec fails, the child exits 127.
  if (pid == 0) {
    // Both parent and child set the group, so it exists whichever of them runs first; kill(-pid)
    // then reaches everything the session spawned.
    setpgid(0, 0);
    FILE* out = std::fopen(log.c_str(), "w");
    if (!out) _exit(127);
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Re-runs this same binary with "--phase" under dbus-run-session, using the private bus
    // configuration.
    execl(dbus_run_session.c_str(), dbus_run_session.c_str(), config_arg.c_str(), "--", self.c_str(),
          "--phase", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  int rc = wait_exit(pid, 200);
  if (rc == -1) {
    std::cout << "FAIL  the phase did not end within 200 s" << std::endl;
    // A hung phase is killed as a whole group, and its exit is then reaped.
    kill(-pid, SIGKILL);
    wait_exit(pid, 10);
    rc = 1;
  }
  // Anything the session started and left behind goes with its group.
  kill(-pid, SIGKILL);
  // The log is printed only after the group is gone, so nothing can still write to it.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::cout << text.str() << "phase: " << (rc == 0 ? "passed" : "FAILED (" + std::to_string(rc) + ")")
            << std::endl;
  std::error_code ec;
  // Removal errors go into ec and are not reported.
  fs::remove_all(dir, ec);
  return rc == 0 ? 0 : 1;
}

}  // namespace

// Accepts "--no-display" to skip, "--phase" for the child run, or one path to dbus-run-session to
// drive; anything else prints usage and returns 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--no-display") {
    std::cout << "skipped: no xvfb-run" << std::endl;
    return 77;
  }
  try {
    // _Exit skips static destructors and exit handlers while the detached watchdog and other
    // threads may still run; output is flushed first because nothing else will flush it.
    if (args.size() == 1 && args[0] == "--phase") {
      int rc = phase();
      // As the application does: no exit handlers under threads still running.
      std::fflush(nullptr);
      std::_Exit(rc);
    }
    // /proc/self/exe resolves to this binary, so the child runs the same test.
    if (args.size() == 1) return driver(fs::canonical("/proc/self/exe").string(), args[0]);
  } catch (const std::exception& e) {
    // Any exception, such as a refused API command or a failed fake start, fails the run with
    // status 1.
    std::cout << "FAIL  " << e.what() << std::endl;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::cerr << "usage: desktop_tray_smoke DBUS_RUN_SESSION\n";
  return 2;
}
