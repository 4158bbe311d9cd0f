#include "lib/app.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/api.hpp"
#include "base/folders.hpp"
#include "base/util.hpp"
#include "books/store.hpp"
#include "lib/guard.hpp"
#include "lib/state.hpp"
#include "platform/keyring.hpp"
#include "platform/pool.hpp"

namespace app {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Configuration and context

namespace {

[[noreturn]] void bad_config(const std::string& what) {
  throw util::Error("The packaged configuration is invalid: " + what);
}

const json& member(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) bad_config(std::string("missing ") + key);
  return obj[key];
}

std::string text(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_string()) bad_config(std::string(key) + " must be text");
  return v.get<std::string>();
}

int pixels(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_number_integer() || v.get<long long>() <= 0 || v.get<long long>() > 100000) {
    bad_config(std::string(key) + " must be a positive whole number");
  }
  return v.get<int>();
}

std::vector<std::string> texts(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_array()) bad_config(std::string(key) + " must be a list");
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) bad_config(std::string(key) + " must list texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Config parse_config(std::string_view json_text) {
  json root = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) bad_config("not a JSON object");
  Config c;
  c.product = text(root, "productName");
  c.identifier = text(root, "identifier");
  c.version = text(root, "version");
  c.description = text(root, "description");
  c.main_binary = text(root, "mainBinaryName");
  const json& appsec = member(root, "app");
  const json& windows = member(appsec, "windows");
  if (!windows.is_array()) bad_config("windows must be a list");
  auto w = std::find_if(windows.begin(), windows.end(),
                        [](const json& e) { return e.is_object() && e.value("label", "") == "main"; });
  if (w == windows.end()) bad_config("no window \"main\"");
  c.main = {text(*w, "label"),    text(*w, "title"),      text(*w, "url"),        pixels(*w, "width"),
            pixels(*w, "height"), pixels(*w, "minWidth"), pixels(*w, "minHeight")};
  c.csp = text(member(appsec, "security"), "csp");
  const json& bundle = member(root, "bundle");
  c.icons = texts(bundle, "icon");
  c.external_bins = texts(bundle, "externalBin");
  return c;
}

std::vector<unsigned char> default_icon() {
  constexpr int kSize = 32, kSamples = 4;
  constexpr float kLo = 3.0f, kHi = 29.0f, kRadius = 6.0f;  // a 26 × 26 square, centred
  auto in_square = [&](float x, float y) {
    if (x < kLo || x >= kHi || y < kLo || y >= kHi) return false;
    float cx = std::clamp(x, kLo + kRadius, kHi - kRadius);
    float cy = std::clamp(y, kLo + kRadius, kHi - kRadius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
  };
  auto in_letter = [](float x, float y) {
    bool bar = x >= 9.5f && x < 22.5f && y >= 8.5f && y < 12.5f;
    bool stem = x >= 14.0f && x < 18.0f && y >= 8.5f && y < 23.5f;
    return bar || stem;
  };
  const float top[3] = {74, 118, 186}, bottom[3] = {24, 52, 98};  // lighter blue to near the brand colour
  std::vector<unsigned char> px(kSize * kSize * 4, 0);
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      int square = 0, letter = 0;
      for (int i = 0; i < kSamples; ++i) {
        for (int j = 0; j < kSamples; ++j) {
          float x = c + (i + 0.5f) / kSamples, y = r + (j + 0.5f) / kSamples;
          if (!in_square(x, y)) continue;
          ++square;
          if (in_letter(x, y)) ++letter;
        }
      }
      if (square == 0) continue;
      float t = std::clamp((r + 0.5f - kLo) / (kHi - kLo), 0.0f, 1.0f);
      float white = float(letter) / square;
      unsigned char* p = &px[(r * kSize + c) * 4];
      for (int k = 0; k < 3; ++k) {
        float base = top[k] + (bottom[k] - top[k]) * t;
        p[k] = static_cast<unsigned char>(std::lround(base + (255.0f - base) * white));
      }
      p[3] = static_cast<unsigned char>(square * 255 / (kSamples * kSamples));
    }
  }
  return px;
}

Context build_context(std::span<const assets::Asset> files, const assets::Asset& config) {
  Context ctx;
  ctx.config = parse_config(assets::inflate(config));
  if (!assets::find(files, "/" + ctx.config.main.page)) {
    throw util::Error("The interface files hold no " + ctx.config.main.page);
  }
  ctx.files = files;
  ctx.icon = default_icon();
  return ctx;
}

// ---------------------------------------------------------------------------
// The application

namespace {

// The page's own storage lives beside the books; the web view's caches in
// the user's cache folder.
std::filesystem::path cache_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw util::Error("No home folder is set");
  return std::filesystem::path(home) / ".cache" / identifier;
}

const char* const kNoVoice = "Voice isn't available in this build. You can type your question.";

}  // namespace

std::optional<std::string> likely_first(const store::Store& st) {
  std::optional<std::string> best;
  std::filesystem::file_time_type newest = std::filesystem::file_time_type::min();
  for (const store::CompanyMeta& m : st.companies()) {
    const std::string db = st.db_path(m.id).string();
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      auto t = std::filesystem::last_write_time(db + suffix, ec);
      if (!ec && (!best || t > newest)) {
        newest = t;
        best = m.id;
      }
    }
  }
  return best;
}

void warm_books(store::Store& st) {
  std::optional<std::string> id;
  try {
    id = likely_first(st);
  } catch (const std::exception&) {
    // An unreadable registry: the page's company list tells it.
  }
  if (!id) return;
  const json args{{"company", *id}};
  // Answers dropped: a fault here is met again, and told, by the page's call.
  for (const char* cmd : {"dashboard", "close.status", "check.run", "txns.counts"}) api::dispatch(st, cmd, args);
}

App::App(Context ctx, Desktop desktop) : ctx_(std::move(ctx)), desktop_(std::move(desktop)) {
  window::Settings s;
  s.app_id = ctx_.config.identifier;
  s.product = ctx_.config.product;
  s.main = ctx_.config.main;
  s.csp = ctx_.config.csp;
  s.files = ctx_.files;
  s.icon_rgba = ctx_.icon;
  s.icon_size = 32;
  s.web_data_dir = store::data_dir() / "webview";
  s.web_cache_dir = cache_dir(ctx_.config.identifier);
  // WebKit makes its folders, and the parents they lack (~/.local/share,
  // ~/.cache), with the umask's modes, before the books are first opened.
  for (const std::filesystem::path& dir : {s.web_data_dir.parent_path(), s.web_cache_dir}) {
    try {
      util::make_private_dirs(dir);
    } catch (const util::Error&) {
      // WebKit meets the same fault, and the books tell theirs.
    }
  }
  shell_ = std::make_unique<window::Shell>(std::move(s));
  shell_->on_command([this](const std::string& name, std::string payload, window::Reply reply) {
    command(name, std::move(payload), reply);
  });
  shell_->on_ready([this] {
    if (desktop_.setup) desktop_.setup(*this);
    // The page's process takes about half a second to start, while this one
    // waits: the books the page asks for first are opened and read meanwhile,
    // so that its first answers come from a warm cache.
    warm_ = std::thread([] {
      pthread_setname_np(pthread_self(), "tlw-warm");
      // Behind the page's process starting: Linux gives each thread its own
      // nice value (which is why this is not a pool worker, whose value
      // could not be lowered again).
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      std::shared_ptr<store::Store> st;
      try {
        st = lib::shared_store();
      } catch (const std::exception&) {
        return;  // the page's first call opens it again and tells what failed
      }
      warm_books(*st);
    });
  });
}

void api_command(const std::string& payload, const window::Reply& reply) {
  util::JsonFault fault = util::JsonFault::none;
  json p = util::parse_json(payload, &fault);
  if (fault == util::JsonFault::too_deep) return reply.error(std::string(api::kTooDeep));
  if (!p.is_object() || !p.contains("cmd") || !p["cmd"].is_string() || !p.contains("args")) {
    return reply.error("The api command needs the text cmd and the JSON value args");
  }
  std::shared_ptr<store::Store> st;
  try {
    st = lib::shared_store();
  } catch (const std::exception& e) {
    return reply.error(e.what());
  }
  api::Answer a = api::dispatch(*st, p["cmd"].get_ref<const std::string&>(), p["args"]);
  st.reset();
  if (a.ok) {
    reply.value(a.value);
  } else {
    reply.error(a.error);
  }
}

void App::command(const std::string& name, std::string payload, window::Reply reply) {
  if (name == "api") {
    pool::blocking().submit(
        [payload = std::move(payload), reply] { api_command(payload, reply); },
        [reply](const char* why) { reply.error(std::string("The request stopped unexpectedly: ") + why); });
  } else if (name == "refresh_status") {
    pool::blocking().submit(
        [this, reply] {
          try {
            if (desktop_.refresh) desktop_.refresh(*this);
          } catch (...) {
            // The status item keeps what it shows; the next pass tries again.
          }
          reply.value(nullptr);
        },
        [reply](const char*) { reply.value(nullptr); });
  } else if (name == "listen_start") {
    std::optional<std::string> err =
        desktop_.listen_start ? desktop_.listen_start(*this) : std::string(kNoVoice);
    if (err) {
      reply.error(*err);
    } else {
      reply.value(nullptr);
    }
  } else if (name == "listen_stop") {
    if (desktop_.listen_stop) desktop_.listen_stop(*this);
    reply.value(nullptr);
  } else if (name == "keyring_ask_again") {
    // The user chose Try again after turning the keyring's unlock prompt down.
    keyring::ask_again();
    reply.value(nullptr);
  } else if (name == "print_page") {
    shell_->print(reply);
  } else if (name == "pick_folder") {
    shell_->pick_folder(payload, reply);
  } else {
    reply.error("Command " + name + " not found");
  }
}

int App::run(int argc, char** argv) {
  int status = shell_->run(argc, argv);
  if (warm_.joinable()) warm_.join();
  return status;
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

struct ContextJob {
  const Packaged* packaged;
  Context ctx;
};

void* build_context_thread(void* p) {
  pthread_setname_np(pthread_self(), "tlw-context");
  auto* job = static_cast<ContextJob*>(p);
  try {
    if (!job->packaged->config) throw util::Error("The packaged configuration is missing");
    job->ctx = build_context(job->packaged->files, *job->packaged->config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tallowmere: could not build the application context: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fputs("Tallowmere: could not build the application context\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
Context context_on_own_thread(const Packaged& packaged) {
  ContextJob job{&packaged, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw util::Error(std::string("cannot start the context thread: ") + std::strerror(rc));
  pthread_join(t, nullptr);
  return std::move(job.ctx);
}

}  // namespace

int run(int argc, char** argv, const Packaged& packaged, const Desktop& desktop) {
  // Before the window, its threads and its page processes start.
  lib::guard_process();
  // Before any thread: it may set the page process's environment.
  window::choose_painting();
  try {
    // The builder's registrations, in order: the notification facility; the
    // managed AppState (lib::app_state, empty until the first command); the
    // listener slot belongs to the desktop module's voice bridge; the
    // interface commands, the setup step and the window events are bound
    // when the App is built below.
    if (desktop.notifications) desktop.notifications();
    lib::app_state();
    Context ctx = context_on_own_thread(packaged);
    // The App lives for the process: pool workers may still hold it while
    // the process ends.
    App* a = new App(std::move(ctx), desktop);
    int status = a->run(argc, argv);
    // Let commands already running finish (their answers go nowhere now);
    // a long one, such as a question to the assistant, is not waited for.
    pool::blocking().drain(5000);
    // The companies are closed: what the kept connections hold is saved for
    // the next start.
    if (std::shared_ptr<store::Store> st = lib::opened_store()) api::close_books(*st);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Tallowmere: %s\n", e.what());
    return 1;
  }
}

}  // namespace app
