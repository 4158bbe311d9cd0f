// What the tests of the real window share: a list of steps run one after
// another on the GTK main loop against the application's web view, page
// snapshots, a private HOME, and child processes.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/app.hpp"

namespace wprobe {

// Prints an ok/FAIL line; failures() counts the FAIL lines.
void check(bool ok, const std::string& what, const std::string& detail = "");
int failures();

using Done = std::function<void(bool ok, std::string detail)>;

// Runs f on the main loop after ms milliseconds.
void later(unsigned ms, std::function<void()> f);

class Probe {
 public:
  explicit Probe(app::App& a) : app_(a), view_(a.shell().web_view()) {}

  void add(std::string name, std::function<void(Done)> run);
  // Passes when the function body's result (text, or JSON of other values)
  // satisfies pred; asked again every 200 ms for up to `seconds`.
  void poll(std::string name, std::string body, std::function<bool(const std::string&)> pred,
            int seconds = 20);
  // Runs the body once and hands its result to pred.
  void js(std::string name, std::string body, std::function<bool(const std::string&)> pred);
  // Runs the function body in the page (it may await) and hands over its
  // result: a string as it is, any other value as JSON, a failure as "error: ...".
  void eval(const std::string& body, std::function<void(std::string)> k);
  void start() { next(); }

  app::App& app() { return app_; }
  WebKitWebView* view() { return view_; }

 private:
  struct Step {
    std::string name;
    std::function<void(Done)> run;
  };
  void poll_once(const std::string& body, std::function<bool(const std::string&)> pred, Done done,
                 std::chrono::steady_clock::time_point until);
  void next();

  app::App& app_;
  WebKitWebView* view_;
  std::deque<Step> steps_;
};

// A call through the page's bridge; the answer is the shell's JSON text.
std::string bridge(const std::string& cmd, const std::string& payload_js);
// Clicks the first element matching selector whose trimmed text is text:
// answers "clicked" or "missing".
std::string click_text(const std::string& selector, const std::string& text);
// Writes the visible part of the page to a PNG file.
void save_snapshot(WebKitWebView* view, const std::string& path, Done done);

// Points HOME and XDG_* at folders under dir, sets a test master key and
// takes the session bus away.
void private_home(const std::filesystem::path& dir);
pid_t spawn(const std::vector<std::string>& args);
// The exit status, 128 + signal, or -1 while still running after `seconds`.
int wait_exit(pid_t pid, int seconds);

}  // namespace wprobe
