// Bench, not a test: the page's clicks in the real window (WebKitGTK), on the
// data folder and key of the environment. Run by ui/bench/transactions.mjs
// under xvfb-run, which makes the company first:
//
//   bench_window_clicks SCRIPTS RUNS WxH COMPANY CHECKING_ID
//
// SCRIPTS is the page's bench code (settle.js, lines.js, clicks.js); prints
// "RESULT " and the scenario's answer as JSON.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/assets.hpp"
#include "window_probe.hpp"

using nlohmann::json;
using namespace wprobe;

namespace {

struct Args {
  std::string scripts;
  int runs = 5;
  int width = 1280;
  int height = 840;
  std::string company;
  long checking = 0;
};

// Prints the clicks measured so far every few seconds, until they are done.
void progress(Probe& p, std::shared_ptr<bool> finished) {
  later(5000, [&p, finished] {
    if (*finished) return;
    p.eval("return (window.__benchLog || []).splice(0).join('\\n');", [&p, finished](const std::string& r) {
      if (!r.empty()) std::cerr << r << std::endl;
      progress(p, finished);
    });
  });
}

void steps(Probe& p, const Args& a) {
  p.poll(
      "page shows the company", "return document.querySelector('.main .kpi') ? 'ready' : 'waiting';",
      [](const std::string& r) { return r == "ready"; }, 90);
  p.add("the window is made " + std::to_string(a.width) + "x" + std::to_string(a.height), [&p, a](Done done) {
    gtk_window_resize(p.app().shell().main_window(), a.width, a.height);
    done(true, "");
  });
  std::string size = std::to_string(a.width) + "x" + std::to_string(a.height);
  p.poll("the page has its size", "return innerWidth + 'x' + innerHeight;",
         [size](const std::string& r) { return r == size; });
  p.js("the page takes the bench code", a.scripts + "\n;return window.__bench.wrapBridge() ? 'wrapped' : 'bare';",
       [](const std::string& r) { return r == "wrapped"; });
  std::string call = "const c = window.__clicks; const times = await c.commands(" + json(a.company).dump() +
                     "); window.__benchLog = ['commands alone (ms, 3 runs): ' + JSON.stringify(times)];"
                     "return JSON.stringify(await c.scenario(" + std::to_string(a.runs) + ", " +
                     json(a.company).dump() + ", " + std::to_string(a.checking) + "));";
  p.add("the clicks", [&p, call](Done done) {
    auto finished = std::make_shared<bool>(false);
    p.eval(call, [done, finished](const std::string& r) {
      *finished = true;
      bool ok = !r.empty() && r[0] == '{';
      if (ok) std::cout << "RESULT " << r << std::endl;
      done(ok, r.substr(0, 300));
    });
    progress(p, finished);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5) {
    std::cerr << "usage: bench_window_clicks SCRIPTS RUNS WxH COMPANY CHECKING_ID\n";
    return 2;
  }
  Args a;
  std::ifstream in(args[0]);
  std::stringstream text;
  text << in.rdbuf();
  a.scripts = text.str();
  a.runs = std::stoi(args[1]);
  if (std::sscanf(args[2].c_str(), "%dx%d", &a.width, &a.height) != 2) return 2;
  a.company = args[3];
  a.checking = std::stol(args[4]);
  // No session bus: the keyring is the key of the environment.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  std::unique_ptr<Probe> probe;
  app::Desktop desktop;
  desktop.setup = [&](app::App& app) {
    probe = std::make_unique<Probe>(app);
    steps(*probe, a);
    probe->start();
  };
  char prog[] = "tallowmere";
  char* app_argv[] = {prog, nullptr};
  int status = app::run(1, app_argv, {assets::embedded(), &assets::configuration()}, desktop);
  std::fflush(nullptr);
  // As the application does: no exit handlers under threads still running.
  std::_Exit(status == 0 && failures() == 0 ? 0 : 1);
}
