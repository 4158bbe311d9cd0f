// Bench, not a test: how soon the real window (WebKitGTK) shows its shell and
// the dashboard after the program starts, on the data folder and key of the
// environment (one company). Run by ui/bench/start.mjs under xvfb-run:
//
//   bench_window_start WxH
//
// A thread captures the screen's top-left WxH (where Xvfb, without a window
// manager, maps the window) every few milliseconds from the moment main()
// runs. Once the page shows the dashboard and has settled, the captures are
// compared with the last one: the window appears with the first capture that
// differs from the bare screen, the shell with the first whose sidebar logo
// is the final one, the company with the first whose sidebar head is, the
// dashboard with the first from which the main area stays the final one (the
// books check's line included). Times
// are milliseconds since the process started. The page's own clock (its
// navigation and each bridge call, through a script added before the page
// loads) says where the time went. Prints "RESULT " and the figures as JSON.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "platform/assets.hpp"
#include "window_probe.hpp"

using nlohmann::json;
using namespace wprobe;

namespace {

// Milliseconds since the process started (its start time in /proc, on the
// boot clock), so that loading the libraries before main() counts too.
double since_start() {
  static const double start_ms = [] {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6 - start_ms;
}

double epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Capture {
  double at;
  uint64_t logo, head, main;
};

uint64_t fnv(const XImage* img, int x0, int x1, int y1) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2) {
      h ^= XGetPixel(const_cast<XImage*>(img), x, y);
      h *= 1099511628211ull;
    }
  return h;
}

class Recorder {
 public:
  Recorder(int w, int h) : w_(w), h_(h) {
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Capture> captures() {
    std::lock_guard<std::mutex> g(m_);
    return list_;
  }

 private:
  void record(const XImage* img, double at) {
    // The shell's frame (the sidebar's logo), the sidebar's head with the
    // company (drawn once the company list answers), the main area but its
    // right edge, where an overlay scroll bar shows and fades.
    Capture c{at, fnv(img, 0, 200, 60), fnv(img, 0, 200, 120), fnv(img, 240, w_ - 24, h_)};
    std::lock_guard<std::mutex> g(m_);
    list_.push_back(c);
  }

  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    // Captured through shared memory where the server offers it: a capture
    // sent over the socket keeps the (single-threaded) X server busy for
    // milliseconds, during which the window's own drawing waits.
    XShmSegmentInfo shm{};
    XImage* shared = nullptr;
    if (XShmQueryExtension(d)) {
      int screen = DefaultScreen(d);
      shared = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w_, h_);
      if (shared) {
        shm.shmid = shmget(IPC_PRIVATE, size_t(shared->bytes_per_line) * shared->height, IPC_CREAT | 0600);
        void* at = shm.shmid >= 0 ? shmat(shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (at == reinterpret_cast<void*>(-1)) {
          XDestroyImage(shared);
          shared = nullptr;
        } else {
          shm.shmaddr = shared->data = static_cast<char*>(at);
          shm.readOnly = False;
          XShmAttach(d, &shm);
          XSync(d, False);
        }
        if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
      }
    }
    while (!done_) {
      double at = since_start();
      if (shared) {
        if (XShmGetImage(d, root, shared, 0, 0, AllPlanes)) record(shared, at);
      } else if (XImage* img = XGetImage(d, root, 0, 0, w_, h_, AllPlanes, ZPixmap)) {
        record(img, at);
        XDestroyImage(img);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (shared) {
      XShmDetach(d, &shm);
      XSync(d, False);
      shared->data = nullptr;
      XDestroyImage(shared);
      shmdt(shm.shmaddr);
    }
    XCloseDisplay(d);
  }
  int w_, h_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::vector<Capture> list_;
  std::thread thread_;
};

// Records each bridge call's name, sending and answer on the page's clock.
const char* const kCallLog = R"JS(
(() => {
  const log = (window.__startCalls = []);
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tlw;
  if (!h) return;
  const send = h.postMessage.bind(h);
  const wrapped = (m) => {
    let name = m && m.cmd;
    try { if (name === 'api') name = JSON.parse(m.payload).cmd; } catch (e) {}
    const call = { name, sent: performance.now(), answered: null };
    log.push(call);
    return send(m).finally(() => { call.answered = performance.now(); });
  };
  try { Object.defineProperty(h, 'postMessage', { value: wrapped, configurable: true }); } catch (e) { h.postMessage = wrapped; }
})();
)JS";

const char* const kPageTimes = R"JS(
const nav = performance.getEntriesByType('navigation')[0] || {};
const res = performance.getEntriesByType('resource').map((r) => ({ name: r.name.replace(/^.*\//, ''), end: r.responseEnd }));
const paint = performance.getEntriesByType('paint').map((p) => ({ name: p.name, at: p.startTime }));
return JSON.stringify({ origin: performance.timeOrigin, response_end: nav.responseEnd, dom_interactive: nav.domInteractive,
  dom_loaded: nav.domContentLoadedEventEnd, resources: res, paint, calls: window.__startCalls || [] });
)JS";

}  // namespace

int main(int argc, char** argv) {
  since_start();
  std::vector<std::string> args(argv + 1, argv + argc);
  int width = 1280, height = 840;
  if (args.size() != 1 || std::sscanf(args[0].c_str(), "%dx%d", &width, &height) != 2) {
    std::cerr << "usage: bench_window_start WxH\n";
    return 2;
  }
  double main_at = since_start();
  auto recorder = std::make_unique<Recorder>(width, height);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  std::unique_ptr<Probe> probe;
  double ready_at = 0;
  app::Desktop desktop;
  desktop.setup = [&](app::App& app) {
    ready_at = since_start();
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(app.shell().web_view());
    WebKitUserScript* s = webkit_user_script_new(kCallLog, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
    gtk_window_resize(app.shell().main_window(), width, height);
    probe = std::make_unique<Probe>(app);
    Probe& p = *probe;
    auto dom_at = std::make_shared<double>(0);
    p.poll(
        "the page shows the dashboard", "return document.querySelector('.main .kpi') ? 'ready' : 'waiting';",
        [dom_at](const std::string& r) {
          if (r == "ready" && *dom_at == 0) *dom_at = since_start();
          return r == "ready";
        },
        60);
    p.add("the page settles", [](Done done) { later(2000, [done] { done(true, ""); }); });
    p.add("the figures", [&, dom_at](Done done) {
      p.eval(kPageTimes, [&, dom_at, done](const std::string& page_text) {
        recorder->stop();
        std::vector<Capture> caps = recorder->captures();
        json page = json::parse(page_text, nullptr, false);
        json out{{"main", main_at}, {"window_built", ready_at}, {"dashboard_in_dom_polled", *dom_at}};
        if (caps.size() > 2) {
          const Capture& bare = caps.front();
          const Capture& last = caps.back();
          double window = -1, shell = -1, head = -1, dash = -1;
          // The logo first drawn: its strip differs from the window's first drawing.
          double logo = -1;
          const Capture* first = nullptr;
          for (const Capture& c : caps) {
            if (window < 0 && (c.head != bare.head || c.main != bare.main)) {
              window = c.at;
              first = &c;
            }
            if (first && logo < 0 && c.logo != first->logo) logo = c.at;
            if (shell < 0 && c.logo == last.logo) shell = c.at;
            if (head < 0 && c.head == last.head) head = c.at;
          }
          out["logo_first_drawn"] = logo;
          json changes = json::array();
          for (size_t i = 1; i < caps.size(); ++i)
            if (caps[i].main != caps[i - 1].main) changes.push_back(std::lround(caps[i].at));
          out["main_changes"] = changes;
          for (size_t i = caps.size(); i-- > 0 && caps[i].main == last.main;) dash = caps[i].at;
          out["captures"] = caps.size();
          out["window_appears"] = window;
          out["shell_drawn"] = shell;
          out["company_drawn"] = head;
          out["dashboard_drawn"] = dash;
        }
        if (page.is_object()) {
          // The page's clock, moved onto the process's.
          double shift = page["origin"].get<double>() - (epoch_ms() - since_start());
          auto at = [shift](const json& v) { return v.is_number() ? json(v.get<double>() + shift) : json(nullptr); };
          json p2{{"navigation_start", shift},
                  {"document_received", at(page["response_end"])},
                  {"dom_interactive", at(page["dom_interactive"])},
                  {"dom_loaded", at(page["dom_loaded"])}};
          for (const json& r : page["resources"]) p2["resource " + r["name"].get<std::string>()] = at(r["end"]);
          for (const json& r : page["paint"]) p2[r["name"].get<std::string>()] = at(r["at"]);
          json calls = json::array();
          for (const json& c : page["calls"])
            calls.push_back({c["name"], at(c["sent"]), at(c["answered"])});
          p2["calls"] = calls;
          out["page"] = p2;
        }
        std::cout << "RESULT " << out.dump() << std::endl;
        done(true, "");
        p.app().shell().quit(0);
      });
    });
    p.start();
  };
  char prog[] = "tallowmere";
  char* app_argv[] = {prog, nullptr};
  int status = app::run(1, app_argv, {assets::embedded(), &assets::configuration()}, desktop);
  std::fflush(nullptr);
  std::_Exit(status == 0 && failures() == 0 ? 0 : 1);
}
