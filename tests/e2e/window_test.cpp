// The real window under a display: the application's own start-up (app::run)
// with the embedded interface, driven through its web view.
//
//   desktop_window_test OUT_PREFIX TALLOWMERE [DBUS_RUN_SESSION]
//
// Each phase runs in a process of its own, all on one private HOME:
//   first   two companies exist; the page lists them through the bridge, the
//           bridge answers values and sentences, the policy blocks other
//           origins, events reach the page, a company is chosen, a row
//           excluded from the keyboard hands focus to the next row, the
//           window keeps its sizes and hides on close, Settings asks the
//           desktop's folder chooser for a backup folder; screenshot
//           OUT_PREFIX.png
//   second  after a restart the page remembers the chosen company
//   unique  (under dbus-run-session) a second launch of TALLOWMERE hands
//           itself to the first and ends with status 0
// Exits 77 (skipped) without a display.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "lib/app.hpp"
#include "lib/state.hpp"
#include "platform/assets.hpp"
#include "platform/folder_chooser.hpp"
#include "window_probe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace wprobe;

std::string api_call(const json& request) { return bridge("api", json(request.dump()).dump()); }

json parsed(const std::string& s) { return json::parse(s, nullptr, false); }

const char* const kShownCompany = "return document.querySelector('.company-btn .name')?.textContent ?? '';";

// ---------------------------------------------------------------------------
// Phases

// Three rows waiting in review on a checking account of the company.
void waiting_rows(const std::string& company) {
  std::shared_ptr<store::Store> st = lib::shared_store();
  api::Answer b = api::dispatch(*st, "bank.create",
                                json{{"company", company}, {"name", "Checking"}, {"kind", "checking"}});
  if (!b.ok) throw std::runtime_error("bank.create: " + b.error);
  api::Answer i = api::dispatch(*st, "import.commit",
                                json{{"company", company},
                                     {"account_id", b.value.at("id")},
                                     {"text",
                                      "Date,Description,Amount\n2026-03-04,HARBOR FUEL,-12.50\n"
                                      "2026-03-03,CORNER PRINT SHOP,-40.00\n2026-03-02,BAY OFFICE SUPPLY,-18.75\n"}});
  if (!i.ok) throw std::runtime_error("import.commit: " + i.error);
}

// A row's button pressed from the keyboard takes the row out of the list:
// WebKit drops the focus to the page, and the page hands it to the same
// button of the row that took its place.
void keyboard_place(Probe& p) {
  p.js("navigate to Transactions", click_text(".nav button span", "Transactions"),
       [](const std::string& r) { return r == "clicked"; });
  p.poll("exclude the first waiting row from the keyboard",
         "const b = document.querySelector('table.txns tbody tr[data-index=\"0\"] [data-ctl=exclude]');"
         "if (!b || b.closest('tr').textContent.indexOf('HARBOR FUEL') < 0) return 'missing';"
         "b.focus(); b.click(); return 'pressed';",
         [](const std::string& r) { return r == "pressed"; });
  p.poll("focus is on the exclude button of the row that took its place",
         "const a = document.activeElement;"
         "return (a?.getAttribute('data-ctl') ?? a?.tagName) + '|' + (a?.closest('tr')?.textContent.indexOf("
         "'CORNER PRINT SHOP') >= 0);",
         [](const std::string& r) { return r == "exclude|true"; });
}

std::string create_company(const std::string& name) {
  std::shared_ptr<store::Store> st = lib::shared_store();
  api::Answer a = api::dispatch(*st, "companies.create",
                                json{{"name", name}, {"industry", "general"}, {"books_start", "2026-01-01"}});
  if (!a.ok) throw std::runtime_error("companies.create: " + a.error);
  return a.value.at("id").get<std::string>();
}

// Settings' "Another folder…" asks the desktop's folder chooser (faked at its
// seam: GTK's own dialog can't be answered here), over the window; the chosen
// folder fills the field, a cancelled chooser leaves it as it was.
void folder_steps(Probe& p) {
  struct Asked {
    int times = 0;
    bool over_window = false;
    std::optional<std::string> answer;
  };
  auto asked = std::make_shared<Asked>();
  GtkWindow* main = p.app().shell().main_window();
  folder_chooser::set_chooser([asked, main](GtkWindow* parent, const std::string&, const std::string&,
                                            folder_chooser::Chosen done) {
    ++asked->times;
    asked->over_window = parent == main;
    done(asked->answer);
  });
  const std::string chosen = (fs::path(std::getenv("HOME")) / "Chosen Backups").string();
  fs::create_directories(chosen);
  const char* field = "return document.querySelector('.main input[placeholder$=\"/Backups\"]')?.value ?? 'none';";
  p.js("navigate to Settings", click_text(".nav button", "Settings"),
       [](const std::string& r) { return r == "clicked"; });
  p.add("the chooser will answer a folder", [asked, chosen](Done done) {
    asked->answer = chosen;
    done(true, "");
  });
  p.poll("press Another folder…", click_text(".main button", "Another folder…"),
         [](const std::string& r) { return r == "clicked"; });
  p.poll("the chosen folder fills the field", field, [chosen](const std::string& r) { return r == chosen; });
  p.add("the chooser was asked once, over the window", [asked](Done done) {
    done(asked->times == 1 && asked->over_window, std::to_string(asked->times));
  });
  p.js("close the folder field", click_text(".main button", "Another folder…"),
       [](const std::string& r) { return r == "clicked"; });
  p.add("the chooser will be cancelled", [asked](Done done) {
    asked->answer.reset();
    done(true, "");
  });
  p.poll("press Another folder… again", click_text(".main button", "Another folder…"),
         [](const std::string& r) { return r == "clicked"; });
  p.poll("a cancelled chooser leaves the field as it was, to type in", field,
         [asked, chosen](const std::string& r) { return r == chosen && asked->times == 2; });
  p.add("GTK's chooser is used again", [](Done done) {
    folder_chooser::set_chooser(nullptr);
    done(true, "");
  });
}

// The cache folder of the first phase, made by the window itself.
fs::path fresh_cache;

// This process's children (WebKit's page and network processes), read from
// /proc: each one's id, name and environment.
struct Child {
  std::string pid, name, environ;
};

std::vector<Child> children() {
  std::vector<Child> out;
  const std::string me = std::to_string(::getpid());
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    Child c;
    c.pid = e.path().filename().string();
    c.name = line.substr(open + 1, close - open - 1);
    std::ifstream env(e.path() / "environ", std::ios::binary);
    c.environ.assign(std::istreambuf_iterator<char>(env), std::istreambuf_iterator<char>());
    out.push_back(std::move(c));
  }
  return out;
}

// Whether another process of this account, without the power to trace any
// process (as the user's other programs run), may read `pid`'s memory: the
// kernel lets it only while `pid` is dumpable. A root test must have started
// `pid` without that power as well, or the kernel refuses for that reason.
bool others_can_read(const std::string& pid) {
  const std::string file = "/proc/" + pid + "/mem";
  pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &head, caps) != 0) ::_exit(2);
    caps[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (::syscall(SYS_capset, &head, caps) != 0) ::_exit(2);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return true;
  return WEXITSTATUS(status) != 1;
}

void first_steps(Probe& p, const std::string& out_prefix, const std::string& second_id) {
  p.poll("page lists the companies through the bridge", kShownCompany,
         [](const std::string& r) { return r == "Window Test Co"; });
  p.add("the page's processes start without the master key", [](Done done) {
    std::vector<Child> kids = children();
    bool clean = !kids.empty();
    for (const Child& c : kids)
      clean = clean && c.environ.find("HOME=") != std::string::npos &&
              c.environ.find("TLW_KEY_HEX") == std::string::npos;
    done(clean, std::to_string(kids.size()) + " children");
  });
  p.add("the cache folders the window made are the owner's alone", [](Done done) {
    std::string seen;
    bool closed = true;
    for (const fs::path& d : {fresh_cache, fresh_cache / "com.tallowmere.app"}) {
      struct stat st {};
      const bool there = ::stat(d.c_str(), &st) == 0;
      closed = closed && there && (st.st_mode & 07777) == 0700;
      seen += " " + d.filename().string() + "=" + (there ? std::to_string(st.st_mode & 07777) : "missing");
    }
    done(closed, seen);
  });
  p.add("the page's process can't be dumped or attached to", [](Done done) {
    std::string seen;
    bool pages = false, guarded = true;
    for (const Child& c : children()) {
      const bool open = others_can_read(c.pid);
      seen += " " + c.name + (open ? " readable" : " closed");
      if (c.name != "WebKitWebProces") continue;  // the kernel keeps 15 characters
      pages = true;
      guarded = guarded && !open;
    }
    done(pages && guarded, seen);
  });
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
  p.js("keyring_ask_again answers null", bridge("keyring_ask_again", "'{}'"),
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
  keyboard_place(p);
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
    later(800, [win, done] {
      int w = 0, h = 0;
      gtk_window_get_size(win, &w, &h);
      gtk_window_resize(win, 1280, 840);
      done(w >= 980 && h >= 640, std::to_string(w) + "x" + std::to_string(h));
    });
  });
  p.add("closing hides the window", [&p](Done done) {
    GtkWindow* win = p.app().shell().main_window();
    gtk_window_close(win);
    later(300, [win, done] { done(!gtk_widget_get_visible(GTK_WIDGET(win)), ""); });
  });
  p.add("reopening shows it again", [&p](Done done) {
    GtkWindow* win = p.app().shell().main_window();
    g_application_activate(G_APPLICATION(p.app().shell().application()));
    later(300, [win, done] { done(gtk_widget_get_visible(GTK_WIDGET(win)), ""); });
  });
  folder_steps(p);
}

int phase(const std::string& which, const std::string& out_prefix) {
  std::string second_id;
  if (which == "first") {
    // Run as root, the test stands for the user's other programs by a process
    // without the power to trace: WebKit's processes then start without it
    // too, so only their own dumpable flag decides (see others_can_read).
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    // A cache folder not there yet, for WebKit to find made private.
    fresh_cache = fs::path(std::getenv("XDG_CACHE_HOME")) / "fresh";
    setenv("XDG_CACHE_HOME", fresh_cache.c_str(), 1);
    create_company("Window Test Co");
    second_id = create_company("Second Shop");
    waiting_rows(second_id);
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
  wprobe::check(status == 0, "the application ends with status 0", std::to_string(status));
  return failures() == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Processes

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
  wprobe::check(up, "the application takes its name on the session bus");
  int second = wait_exit(spawn({tallowmere}), 30);
  wprobe::check(second == 0, "a second launch hands over to the first and ends with 0",
                std::to_string(second));
  wprobe::check(wait_exit(first, 0) == -1, "the first instance keeps running");
  kill(first, SIGTERM);
  wait_exit(first, 10);
  return failures() == 0 ? 0 : 1;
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
