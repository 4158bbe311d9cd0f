// Start-up and the application handle: the packaged configuration and the
// application context, the five interface commands, and `run`, which the
// program entry calls and which returns only when the application ends.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/state.hpp"
#include "platform/assets.hpp"
#include "platform/window.hpp"

namespace app {

// The packaged configuration (config/tallowmere.json).
struct Config {
  std::string product;      // "Tallowmere"
  std::string identifier;   // "com.tallowmere.app"
  std::string version;      // "1.2.0"
  std::string description;  // "Simple, private bookkeeping"
  std::string main_binary;  // "tallowmere"
  window::WindowSettings main;
  std::string csp;
  std::vector<std::string> icons;
  std::vector<std::string>
      external_bins;  // "binaries/tlw-listen": shipped as tlw-listen beside the executable
};

// Reads the configuration. Throws util::Error "The packaged configuration is
// invalid: " followed by what is wrong (bad JSON, a missing or ill-typed
// setting, no window "main").
Config parse_config(std::string_view json_text);

// The default window icon: 32 × 32 RGBA pixels (4,096 bytes), a rounded
// square shaded from a lighter to a dark blue with a white bold "T".
std::vector<unsigned char> default_icon();

// What the window shell is built from: the configuration, the embedded
// interface files and the default window icon.
struct Context {
  Config config;
  std::span<const assets::Asset> files;
  std::vector<unsigned char> icon;  // 32 × 32 RGBA
};

// Builds the context from the embedded files and configuration. Throws
// util::Error when the configuration is invalid or the files lack the page.
Context build_context(std::span<const assets::Asset> files, const assets::Asset& config);

class App;

// The desktop module's parts, wired in by the program entry. Each may be
// left empty: no notifications, no status-bar item, nothing to refresh, and
// voice answering that it is not available.
struct Desktop {
  std::function<void()> notifications;  // registers the notification facility
  std::function<void(App&)> setup;      // the setup step; throws to stop the application
  std::function<void(App&)> refresh;    // `refresh_status`, on a pool worker
  // `listen_start`: nothing, or the error sentence. `listen_stop`: nothing.
  std::function<std::optional<std::string>(App&)> listen_start;
  std::function<void(App&)> listen_stop;
};

// The application handle, handed to the desktop module and to every
// interface command.
class App {
 public:
  App(Context ctx, Desktop desktop);

  const Context& context() const { return ctx_; }
  // The managed AppState (the shared Store's slot), from any thread.
  lib::AppState& state() { return lib::app_state(); }
  window::Shell& shell() { return *shell_; }

  // Main thread: show, unminimise and focus the window "main" (status menu);
  // end the application with a status.
  void show_main() { shell_->show_main(); }
  void quit(int status) { shell_->quit(status); }

  // Any thread: run on the main thread; push an event to the page.
  static void run_on_main(std::function<void()> f) { window::Shell::run_on_main(std::move(f)); }
  void emit(std::string_view event, const nlohmann::json& payload) { shell_->emit(event, payload); }

  // Main thread: one page call (the interface-command handler).
  void command(const std::string& name, std::string payload, window::Reply reply);

  int run(int argc, char** argv);

 private:
  Context ctx_;
  Desktop desktop_;
  std::unique_ptr<window::Shell> shell_;
  std::thread warm_;  // warm_books while the page's process starts
};

// The `api` interface command's work, on a pool worker: binds `cmd` (text)
// and `args` (any JSON value) from the payload, fetches the shared Store and
// answers api::dispatch's value or sentence.
void api_command(const std::string& payload, const window::Reply& reply);

// The company the page will most likely show first: the only one, else the
// one whose books were written last (each start runs the books check on the
// company shown, which records when it ran). Nothing when there is none.
std::optional<std::string> likely_first(const store::Store& st);

// Opens the books of likely_first and runs the calls Home makes first, their
// answers dropped, so that the page's own calls find a warm cache. Faults are
// left for the page's calls to meet and tell.
void warm_books(store::Store& st);

// What the build packs into the program: the interface files and the
// configuration (assets::embedded() and assets::configuration()).
struct Packaged {
  std::span<const assets::Asset> files;
  const assets::Asset* config = nullptr;
};

// Starts the application and runs it until it ends; answers the exit status
// once commands still running have finished (waiting at most 5 seconds).
// Prints "error while running Tallowmere: " and the error when it cannot be
// built or run; exits with status 101 when the context cannot be built.
int run(int argc, char** argv, const Packaged& packaged, const Desktop& desktop = {});

}  // namespace app
