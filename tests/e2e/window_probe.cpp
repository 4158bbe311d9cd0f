/*
 * Runs named end-to-end steps against a WebKit web view, one after another, on the GLib main loop.
 * A Probe keeps a queue of steps, each handed a Done callback. next() pops one step, runs it,
 * records the outcome through check and schedules the following step with later(0, ...). Script
 * steps go through eval, which runs an async JavaScript function body and turns its result into
 * text; poll repeats that every 200 ms until the predicate holds or the deadline passes. Free
 * helpers build bridge and click scripts, write snapshots, move HOME and the XDG folders under one
 * directory, and fork children and wait for them with a timeout.
 */
#include "window_probe.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace wprobe {

namespace {
// One count of FAIL lines shared by every check call in the process, so callers can pick an exit
// status from failures().
int failed = 0;
}

void check(bool ok, const std::string& what, const std::string& detail) {
  std::cout << (ok ? "ok    " : "FAIL  ") << what;
  if (!ok && !detail.empty()) std::cout << "  [" << detail << "]";
  std::cout << std::endl;
  if (!ok) ++failed;
}

int failures() { return failed; }

void later(unsigned ms, std::function<void()> f) {
  // GLib carries only a gpointer, so the callable moves to the heap; returning G_SOURCE_REMOVE
  // after the single run makes GLib call the destroy notify, which deletes it.
  auto* heap = new std::function<void()>(std::move(f));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Probe::add(std::string name, std::function<void(Done)> run) {
  steps_.push_back({std::move(name), std::move(run)});
}

void Probe::poll(std::string name, std::string body, std::function<bool(const std::string&)> pred,
                 int seconds) {
  // The deadline is computed only when the step starts, so time spent on earlier steps doesn't
  // count against `seconds`.
  add(std::move(name), [this, body, pred, seconds](Done done) {
    poll_once(body, pred, std::move(done), std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  });
}

void Probe::js(std::string name, std::string body, std::function<bool(const std::string&)> pred) {
  add(std::move(name), [this, body, pred](Done done) {
    eval(body, [pred, done](const std::string& r) { done(pred(r), r); });
  });
}

void Probe::eval(const std::string& body, std::function<void(std::string)> k) {
  auto* heap = new std::function<void(std::string)>(std::move(k));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        // Taking ownership first frees the heap callback on both the error and success paths,
        // after k has run.
        std::unique_ptr<std::function<void(std::string)>> f(
            static_cast<std::function<void(std::string)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string out;
        if (!v) {
          out = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        } else {
          // Strings are handed over without JSON quotes, so predicates compare plain text.
          char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
          out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        (*f)(out);
      },
      heap);
}

void Probe::poll_once(const std::string& body, std::function<bool(const std::string&)> pred, Done done,
                      std::chrono::steady_clock::time_point until) {
  eval(body, [this, body, pred, done, until](const std::string& r) {
    if (pred(r)) return done(true, r);
    // The deadline is checked only after a failed answer, so at least one eval always runs; with
    // seconds = 20 and 200 ms waits, that is roughly 100 attempts plus the time of each eval.
    if (std::chrono::steady_clock::now() > until) return done(false, "last answer: " + r);
    later(200, [this, body, pred, done, until] { poll_once(body, pred, done, until); });
  });
}

void Probe::next() {
  // An empty queue quits the app with status 0; step results are counted only in failures().
  if (steps_.empty()) return app_.quit(0);
  Step s = std::move(steps_.front());
  steps_.pop_front();
  std::string name = s.name;
  // name is copied into the callback because s is destroyed when next returns, while the step may
  // finish later.
  s.run([this, name](bool ok, std::string detail) {
    check(ok, name, detail);
    // rfind from position 0 tests whether the name starts with "page"; clearing the queue makes
    // the next call quit.
    if (!ok && name.rfind("page", 0) == 0) steps_.clear();  // nothing else can pass without the page
    // Going through later(0) lets the step's callback return before the next step starts, so a
    // chain of synchronous steps doesn't recurse.
    later(0, [this] { next(); });
  });
}

std::string bridge(const std::string& cmd, const std::string& payload_js) {
  // json(cmd).dump() yields a quoted, escaped JavaScript string; payload_js is inserted as is, so
  // it must already be a JavaScript expression.
  return "return await window.webkit.messageHandlers.tlw.postMessage({cmd: " + json(cmd).dump() +
         ", payload: " + payload_js + "});";
}

std::string click_text(const std::string& selector, const std::string& text) {
  return "const el = [...document.querySelectorAll(" + json(selector).dump() +
         ")].find(e => e.textContent.trim() === " + json(text).dump() +
         "); if (!el) return 'missing'; el.click(); return 'clicked';";
}

void save_snapshot(WebKitWebView* view, const std::string& path, Done done) {
  // WebKit carries only a gpointer, so the path and Done travel together in one heap pair.
  auto* heap = new std::pair<std::string, Done>(path, std::move(done));
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::pair<std::string, Done>> h(static_cast<std::pair<std::string, Done>*>(p));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!s) {
          h->second(false, err ? err->message : "no snapshot");
          if (err) g_error_free(err);
          return;
        }
        cairo_status_t st = cairo_surface_write_to_png(s, h->first.c_str());
        cairo_surface_destroy(s);
        h->second(st == CAIRO_STATUS_SUCCESS, h->first);
      },
      heap);
}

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
  // replace sets exactly 0700, whatever the umask gave.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("TLW_KEY_HEX", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // The c_str pointers stay valid because args lives on in the child until execv.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers copied from the parent, and 127
    // marks the failed exec.
    std::perror("execv");
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid, int seconds) {
  // Checks every 100 ms, so seconds = 0 makes no check and returns -1 at once.
  for (int i = 0; i < seconds * 10; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // A death by signal gives 128 + signal, e.g. SIGTERM (15) gives 143.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;  // still running
}

}  // namespace wprobe
