// The window shell on Linux: a GtkApplication (one instance per user) with
// the window "main" holding a WebKitGTK web view. The view loads the
// embedded interface from the app:// scheme, reaches the application through
// the script message handler "tlw" (a named command and its payload, answered
// later from any thread) and receives events through window.__tlwEmit.
//
// Everything here runs on the main thread unless a function says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace window {

// The one window's settings from the packaged configuration.
struct WindowSettings {
  std::string label;  // "main"
  std::string title;
  std::string page;  // "index.html"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

struct Settings {
  std::string app_id;   // the GApplication id and program name
  std::string product;  // the application's display name
  WindowSettings main;
  std::string csp;                       // sent with every embedded file
  std::span<const assets::Asset> files;  // served on app://localhost/
  std::vector<unsigned char> icon_rgba;  // default window icon, icon_size² RGBA pixels
  int icon_size = 0;
  std::filesystem::path web_data_dir;   // the page's persistent storage
  std::filesystem::path web_cache_dir;  // the web view's caches
};

// Whether the page should be painted by the CPU: when no GPU render node is
// under `dri`, WebKit's GPU painting would run on Mesa's software rasteriser,
// which spends every core on each frame and costs a table click several
// times what WebKit's own CPU painting does.
bool cpu_painting(const std::filesystem::path& dri);

// Turns on WebKit's CPU painting (WEBKIT_SKIA_ENABLE_CPU_RENDERING) when
// cpu_painting("/dev/dri") says so and the user set no choice of their own.
// It changes the environment the page's process inherits: call it before the
// program starts any thread.
void choose_painting();

// The origin the page is served from.
inline constexpr const char* kOrigin = "app://localhost";

// The pending answer of one page call. It may be copied and answered from
// any thread, once (later answers are ignored); the answer reaches the page
// on the main thread. A call left unanswered when the last copy goes is
// rejected, so the page never waits for ever.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Resolves the call with a JSON value. A value that cannot be written as
  // JSON (text that is not UTF-8) rejects the call with the writer's message.
  void value(const nlohmann::json& v) const;
  // Rejects the call with one sentence.
  void error(std::string_view sentence) const;

 private:
  std::shared_ptr<State> s_;
};

// The text {"ok": v} that answers a page call, as json{{"ok", v}}.dump()
// writes it, with the bad bytes of text that is not UTF-8 replaced by U+FFFD.
std::string ok_text(const nlohmann::json& v);

// A page call: the command's name, its payload as the JSON text the page
// sent ("" when it sent none) and the reply. Runs on the main thread, so it
// must return quickly.
using CommandHandler = std::function<void(const std::string& name, std::string payload, Reply reply)>;

class Shell {
 public:
  explicit Shell(Settings settings);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registrations, before run().
  void on_command(CommandHandler h);
  // The setup step: runs once the window "main" exists, before the loop
  // handles anything else. An exception stops the application with the
  // message "Tallowmere could not finish starting: " and its text.
  void on_ready(std::function<void()> f);

  // Runs the event loop; answers the exit status. A second launch hands
  // itself to the running instance (which shows its window) and answers 0.
  // Throws util::Error when the display cannot be opened.
  int run(int argc, char** argv);

  // Ends the loop; run() then answers status.
  void quit(int status);

  // The window "main": show, unminimise and focus (status menu), or show and
  // focus without unminimising (reopen); hide (close request).
  void show_main();
  void reopen();
  void hide_main();

  // Prints the page through WebKit's print dialog; answers null, or the
  // print operation's error text.
  void print(Reply reply);

  // Asks for a folder through the desktop's chooser (platform/folder_chooser)
  // over the window; answers {"path"}, or null when the person cancels.
  // `payload` may name a folder to start in as {"start": path}.
  void pick_folder(const std::string& payload, Reply reply);

  // Any thread: runs f on the main thread (dropped once the loop has ended).
  static void run_on_main(std::function<void()> f);
  // Any thread: sends one event to the page's listeners.
  void emit(std::string_view event, const nlohmann::json& payload);

  GtkApplication* application() const;
  GtkWindow* main_window() const;  // nullptr before the loop is ready
  WebKitWebView* web_view() const;
  const Settings& settings() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace window
