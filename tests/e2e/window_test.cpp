// The real window under a display: the application's own start-up (app::run)
// with the embedded interface, driven through its web view.
//
//   desktop_window_test OUT_PREFIX TALLOWMERE [DBUS_RUN_SESSION]
//
// Each phase runs in a process of its own, all on one private HOME:
//   first   two companies exist; the page lists them through the bridge, the
//           bridge answers values and sentences, the policy blocks other
//           origins, events reach the page, a company is chosen, the window
//           keeps its sizes and hides on close; screenshot OUT_PREFIX.png
//   second  after a restart the page remembers the chosen company
//   unique  (under dbus-run-session) a second launch of TALLOWMERE hands
//           itself to the first and ends with status 0
// Exits 77 (skipped) without a display.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "lib/app.hpp"
#include "lib/state.hpp"
#include "platform/assets.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::cout << (ok ? "ok    " : "FAIL  ") << what;
  if (!ok && !detail.empty()) std::cout << "  [" << detail << "]";
  std::cout << std::endl;
  if (!ok) ++failures;
}

// ---------------------------------------------------------------------------
// Steps run one after another on the main loop.

using Done = std::function<void(bool ok, std::string detail)>;
struct Step {
  std::string name;
  std::function<void(Done)> run;
};

class Probe {
 public:
  explicit Probe(app::App& a) : app_(a), view_(a.shell().web_view()) {}

  void add(std::string name, std::function<void(Done)> run) {
    steps_.push_back({std::move(name), std::move(run)});
  }

  // Passes when the function body's result (text, or JSON of other values)
  // satisfies pred; asked again every 200 ms for up to 20 s.
  void poll(std::string name, std::string body, std::function<bool(const std::string&)> pred) {
    add(std::move(name),
        [this, body, pred](Done done) { poll_once(body, pred, std::move(done), deadline()); });
  }

  // Runs the body once and hands its result to check.
  void js(std::string name, std::string body, std::function<bool(const std::string&)> pred) {
    add(std::move(name), [this, body, pred](Done done) {
      eval(body, [pred, done](const std::string& r) { done(pred(r), r); });
    });
  }

  void start() { next(); }

  void eval(const std::string& body, std::function<void(std::string)> k) {
    auto* heap = new std::function<void(std::string)>(std::move(k));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> f(
              static_cast<std::function<void(std::string)>*>(p));
          GError* err = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          std::string out;
          if (!v) {
            out = std::string("error: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          } else {
            char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
            out = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          (*f)(out);
        },
        heap);
  }

  app::App& app() { return app_; }

 private:
  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(20);
  }

  void poll_once(const std::string& body, std::function<bool(const std::string&)> pred, Done done,
                 std::chrono::steady_clock::time_point until) {
    eval(body, [this, body, pred, done, until](const std::string& r) {
      if (pred(r)) return done(true, r);
      if (std::chrono::steady_clock::now() > until) return done(false, "last answer: " + r);
      later(200, [this, body, pred, done, until] { poll_once(body, pred, done, until); });
    });
  }

  void next() {
    if (steps_.empty()) return app_.quit(0);
    Step s = std::move(steps_.front());
    steps_.pop_front();
    std::string name = s.name;
    s.run([this, name](bool ok, std::string detail) {
      check(ok, name, detail);
      if (!ok && name.rfind("page", 0) == 0) steps_.clear();  // nothing else can pass without the page
      later(0, [this] { next(); });
    });
  }

 public:
  static void later(unsigned ms, std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

 private:
  app::App& app_;
  WebKitWebView* view_;
  std::deque<Step> steps_;
};

// A call through the page's bridge; the answer is the shell's JSON text.
std::string bridge(const std::string& cmd, const std::string& payload_js) {
  return "return await window.webkit.messageHandlers.tlw.postMessage({cmd: " + json(cmd).dump() +
         ", payload: " + payload_js + "});";
}

std::string api_call(const json& request) { return bridge("api", json(request.dump()).dump()); }

json parsed(const std::string& s) { return json::parse(s, nullptr, false); }

std::string click_text(const std::string& selector, const std::string& text) {
  return "const el = [...document.querySelectorAll(" + json(selector).dump() +
         ")].find(e => e.textContent.trim() === " + json(text).dump() +
         "); if (!el) return 'missing'; el.click(); return 'clicked';";
}

const char* const kShownCompany = "return document.querySelector('.company-btn .name')?.textContent ?? '';";

void save_snapshot(WebKitWebView* view, const std::string& path, Done done) {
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

// ---------------------------------------------------------------------------
// Phases

std::string create_company(const std::string& name) {
  std::shared_ptr<store::Store> st = lib::shared_store();
  api::Answer a = api::dispatch(*st, "companies.create",
                                json{{"name", name}, {"industry", "general"}, {"books_start", "2026-01-01"}});
  if (!a.ok) throw std::runtime_error("companies.create: " + a.error);
  return a.value.at("id").get<std::string>();
}

void first_steps(Probe& p, const std::string& out_prefix, const std::string& second_id) {
  p.poll("page lists the companies through the bridge", kShownCompany,
         [](const std::string& r) { return r == "Window Test Co"; });
  p.js("api answers a value", api_call({{"cmd", "companies.list"}, {"args", json::object()}}),
       [](const std::string& r) {
         json j = parsed(r);
         return j.is_object() && j.contains("ok") && j["ok"].is_array() && j["ok"].size() == 2 &&
                j["ok"][1].value("name", "") == "Second Shop";
       });
  p.js("api answers the router's sentence", api_call({{"cmd", "no.such"}, {"args", json::object()}}),
       [](const std::string& r) {
         return r == json{{"error", "Missing 'company'"}}.dump();
       });
  p.js("api without args is refused by the shell", api_call({{"cmd", "companies.list"}}),
       [](const std::string& r) { return parsed(r).contains("error"); });
  p.js("an unknown interface command is refused", bridge("settings.window", "'{}'"),
       [](const std::string& r) {
         return r == json{{"error", "Command settings.window not found"}}.dump();
       });
  p.js("refresh_status answers null", bridge("refresh_status", "'{}'"),
       [](const std::string& r) { return r == R"({"ok":null})"; });
  p.js("listen_start answers that voice is unavailable", bridge("listen_start", "'{}'"),
       [](const std::string& r) {
         return r ==
                json{{"error", "Voice isn't available in this build. You can type your question."}}.dump();
       });
  p.js("the page cannot reach another origin",
       "return await new Promise(r => {"
       "  document.addEventListener('securitypolicyviolation', e => r('blocked ' + e.effectiveDirective), "
       "{once: true});"
       "  fetch('https://127.0.0.1:9/x').then(() => r('fetched'), () => setTimeout(() => r('failed "
       "unblocked'), 1000));"
       "});",
       [](const std::string& r) { return r == "blocked connect-src"; });
  p.js("style attributes apply",
       "const d = document.createElement('div'); d.style.width = '37px'; document.body.append(d);"
       "const w = d.getBoundingClientRect().width; d.remove(); return String(w);",
       [](const std::string& r) { return r == "37"; });
  p.js("events reach the page",
       "window.__probe = []; const orig = window.__tlwEmit;"
       "window.__tlwEmit = (e, x) => { window.__probe.push([e, x]); orig(e, x); }; return 'ready';",
       [](const std::string& r) { return r == "ready"; });
  p.add("emit voice", [&p](Done done) {
    p.app().emit("voice", json{{"text", "caf\u00e9 \u2713"}, {"final", true}});
    done(true, "");
  });
  p.poll("the event arrives unchanged", "return JSON.stringify(window.__probe);", [](const std::string& r) {
    return r ==
           json::array({json::array({"voice", json{{"final", true}, {"text", "caf\u00e9 \u2713"}}})}).dump();
  });
  p.js("open the company menu", click_text(".company-btn .caption", "Company"),
       [](const std::string& r) { return r == "clicked"; });
  p.poll("choose the second company", click_text(".menu [role=menuitemradio]", "Second Shop"),
         [](const std::string& r) { return r == "clicked"; });
  p.poll("the choice is shown and remembered",
         "return (document.querySelector('.company-btn .name')?.textContent ?? '') + '|' + "
         "localStorage.getItem('tlw:company');",
         [second_id](const std::string& r) { return r == "Second Shop|" + second_id; });
  p.js("navigate to Reports", click_text(".nav button", "Reports"),
       [](const std::string& r) { return r == "clicked"; });
  p.poll("Reports is the current page",
         "return location.hash + '|' + (document.querySelector('.main h1')?.textContent ?? '') + '|' + "
         "(document.querySelector('[aria-current=page]')?.textContent ?? '');",
         [](const std::string& r) { return r == "#reports|Reports|Reports"; });
  p.add("screenshot " + out_prefix + ".png", [&p, out_prefix](Done done) {
    save_snapshot(p.app().shell().web_view(), out_prefix + ".png", done);
  });
  p.add("the window opens at 1280 x 840", [&p](Done done) {
    int w = 0, h = 0;
    gtk_window_get_size(p.app().shell().main_window(), &w, &h);
    done(w == 1280 && h == 840, std::to_string(w) + "x" + std::to_string(h));
  });
  p.add("the window cannot be made smaller than 980 x 640", [&p](Done done) {
    GtkWindow* win = p.app().shell().main_window();
    gtk_window_resize(win, 400, 300);
    Probe::later(800, [win, done] {
      int w = 0, h = 0;
      gtk_window_get_size(win, &w, &h);
      gtk_window_resize(win, 1280, 840);
      done(w >= 980 && h >= 640, std::to_string(w) + "x" + std::to_string(h));
    });
  });
  p.add("closing hides the window", [&p](Done done) {
    GtkWindow* win = p.app().shell().main_window();
    gtk_window_close(win);
    Probe::later(300, [win, done] { done(!gtk_widget_get_visible(GTK_WIDGET(win)), ""); });
  });
  p.add("reopening shows it again", [&p](Done done) {
    GtkWindow* win = p.app().shell().main_window();
    g_application_activate(G_APPLICATION(p.app().shell().application()));
    Probe::later(300, [win, done] { done(gtk_widget_get_visible(GTK_WIDGET(win)), ""); });
  });
}

int phase(const std::string& which, const std::string& out_prefix) {
  std::string second_id;
  if (which == "first") {
    create_company("Window Test Co");
    second_id = create_company("Second Shop");
  }
  std::unique_ptr<Probe> probe;
  app::Desktop desktop;
  desktop.setup = [&](app::App& a) {
    probe = std::make_unique<Probe>(a);
    if (which == "first") {
      first_steps(*probe, out_prefix, second_id);
    } else {
      probe->poll("page remembers the chosen company after a restart", kShownCompany,
                  [](const std::string& r) { return r == "Second Shop"; });
    }
    probe->start();
  };
  char prog[] = "tallowmere";
  char* argv[] = {prog, nullptr};
  int status = app::run(1, argv, {assets::embedded(), &assets::configuration()}, desktop);
  check(status == 0, "the application ends with status 0", std::to_string(status));
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Processes

int wait_exit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;  // still running
}

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror("execv");
    _exit(127);
  }
  return pid;
}

bool bus_has(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

int unique_phase(const std::string& tallowmere) {
  pid_t first = spawn({tallowmere});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = bus_has("com.tallowmere.app");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check(up, "the application takes its name on the session bus");
  int second = wait_exit(spawn({tallowmere}), 30);
  check(second == 0, "a second launch hands over to the first and ends with 0", std::to_string(second));
  check(wait_exit(first, 0) == -1, "the first instance keeps running");
  kill(first, SIGTERM);
  wait_exit(first, 10);
  return failures == 0 ? 0 : 1;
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
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("TLW_KEY_HEX", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

int driver(const std::string& self, const std::string& out_prefix, const std::string& tallowmere,
           const std::string& dbus_run_session) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::cout << "skipped: no display" << std::endl;
    return 77;
  }
  char tmpl[] = "/tmp/tlw-window-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = made;
  private_home(dir);
  int rc = 0;
  for (const char* which : {"first", "second"}) {
    int r = wait_exit(spawn({self, "--phase", which, out_prefix}), 240);
    std::cout << "phase " << which << ": " << (r == 0 ? "passed" : "FAILED (" + std::to_string(r) + ")")
              << std::endl;
    if (r != 0) rc = 1;
  }
  if (!dbus_run_session.empty() && fs::exists(dbus_run_session) && fs::exists(tallowmere)) {
    int r = wait_exit(spawn({dbus_run_session, "--", self, "--phase", "unique", tallowmere}), 120);
    std::cout << "phase unique: " << (r == 0 ? "passed" : "FAILED (" + std::to_string(r) + ")") << std::endl;
    if (r != 0) rc = 1;
  } else {
    std::cout << "phase unique: skipped (no dbus-run-session)" << std::endl;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--no-display") {
    std::cout << "skipped: no xvfb-run" << std::endl;
    return 77;
  }
  try {
    if (args.size() == 3 && args[0] == "--phase") {
      int rc = args[1] == "unique" ? unique_phase(args[2]) : phase(args[1], args[2]);
      // As the application does: no exit handlers under threads still running.
      std::fflush(nullptr);
      std::_Exit(rc);
    }
    if (args.size() >= 2) {
      std::string self = fs::canonical("/proc/self/exe").string();
      return driver(self, args[0], args[1], args.size() > 2 ? args[2] : "");
    }
  } catch (const std::exception& e) {
    std::cout << "FAIL  " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: desktop_window_test OUT_PREFIX TALLOWMERE [DBUS_RUN_SESSION]\n";
  return 2;
}
