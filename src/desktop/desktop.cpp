/*
 * Drives the status-bar item, the dock badge and the reminder notifications from one background
 * thread that wakes every kPassSeconds. Each pass reads the store through a Host, turns the
 * "snapshot" answer into Figures, formats the title and menu text with money, and hands every
 * widget change to the main thread through Host::to_main. Reminders run after the refresh in the
 * same pass and record each accepted post in a store preference, so each reminder is posted at
 * most once per day or per month. AppHost is the application's Host: there is one per App, it is
 * built on first use, and it is never freed, so the thread and any queued hand-overs can keep
 * using it.
 */
#include "desktop/desktop.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "api/api.hpp"
#include "lib/app.hpp"
#include "lib/state.hpp"
#include "platform/badge.hpp"
#include "platform/notify.hpp"
#include "books/store.hpp"
#include "base/util.hpp"

namespace desktop {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Texts

namespace {

// Puts a comma before each digit whose count of remaining digits is a multiple of three. For
// example, 1234567 has seven digits, so commas go before index 1 and index 4, giving "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// strftime returns 0 when the result would not fit the 32-byte buffer, so an overlong result gives
// an empty string rather than a cut-off one.
std::string strftime_of(const std::tm& tm, const char* pattern) {
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

// Works on the magnitude and puts the sign in front. For example, 123456 gives "$1,234.56" with
// cents, or (123456 + 50) / 100 = 1235, "$1,235", when whole. An input of -5 gives "-$0.05",
// because the one-digit rest is padded with "0".
std::string money(int64_t cents, bool whole) {
  bool negative = cents < 0;
  // Unsigned, so the most negative amount has a magnitude too.
  uint64_t mag = negative ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = negative ? "-$" : "$";
  if (whole) return out + grouped((mag + 50) / 100);
  uint64_t rest = mag % 100;
  return out + grouped(mag / 100) + "." + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::vector<unsigned char> tray_icon() {
  constexpr int kSize = 36;
  // Tests one point in icon coordinates against the shape: a vertical stroke, two bars, and the
  // right half of a ring with radii 8.5 to 13 around (14, 18).
  auto covered = [](float x, float y) {
    float d = std::sqrt((x - 14.0f) * (x - 14.0f) + (y - 18.0f) * (y - 18.0f));
    return (x >= 7.0f && x < 11.5f && y >= 5.0f && y < 31.0f) ||   // vertical stroke
           (x >= 7.0f && x < 14.0f && y >= 5.0f && y < 9.5f) ||    // top bar
           (x >= 7.0f && x < 14.0f && y >= 26.5f && y < 31.0f) ||  // bottom bar
           (x >= 14.0f && d >= 8.5f && d < 13.0f);                 // right half-ring
  };
  // Each pixel is sampled at 4 × 4 points, so its alpha is the covered share of 16 samples. For
  // example, 8 covered samples give 8 × 255 / 16 = 127.
  const float offsets[4] = {0.125f, 0.375f, 0.625f, 0.875f};
  std::vector<unsigned char> px(kSize * kSize * 4, 0);
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      int m = 0;
      for (float ox : offsets) {
        for (float oy : offsets) m += covered(float(c) + ox, float(r) + oy) ? 1 : 0;
      }
      // Only byte 3 of each 4-byte RGBA pixel, the alpha, is written; the colour bytes stay 0.
      px[(r * kSize + c) * 4 + 3] = static_cast<unsigned char>(m * 255 / 16);
    }
  }
  return px;
}

Menu setup_menu() { return {{"open", "Open Tallowmere", true}, {}, {"quit", "Quit", true}}; }

// Only the review entry becomes clickable, and only when review > 0. A count of 1 reads "1
// transaction", and 0 reads "All caught up". The empty entries are the separators.
Menu status_menu(const std::string& month, int64_t profit, int64_t cash, int64_t review) {
  std::string needs =
      review == 0 ? "All caught up \u2713"
                  : "Needs you: " + std::to_string(review) + " transaction" + (review == 1 ? "" : "s");
  return {{"profit", "Profit \u00b7 " + month + "   " + money(profit, false), false},
          {"cash", "Cash in the bank   " + money(cash, false), false},
          {"review", needs, review > 0},
          {},
          {"open", "Open Tallowmere", true},
          {},
          {"quit", "Quit", true}};
}

Figures figures(const json& snapshot) {
  // Missing keys, non-integers and unsigned values above the int64 maximum all read as 0, so a
  // malformed answer shows $0 instead of failing.
  auto number = [&](const char* key) -> int64_t {
    if (!snapshot.is_object() || !snapshot.contains(key)) return 0;
    const json& v = snapshot[key];
    if (v.is_number_unsigned())
      return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) ? v.get<int64_t>() : 0;
    return v.is_number_integer() ? v.get<int64_t>() : 0;
  };
  Figures f;
  if (snapshot.is_object() && snapshot.contains("month") && snapshot["month"].is_string())
    f.month = snapshot["month"].get<std::string>();
  f.profit = number("profit");
  f.cash = number("cash");
  f.review = number("review");
  return f;
}

// ---------------------------------------------------------------------------
// Recomputation

namespace {

enum class Got { kNothing, kNoCompany, kValue };

struct Taken {
  Got got = Got::kNothing;
  json value;
};

// Gives kNothing when the store cannot be opened, listing companies throws, or the command answers
// an error. It gives kNoCompany when the store lists no company, and kValue together with the
// answer otherwise.
Taken take_snapshot(Host& h) {
  std::shared_ptr<store::Store> st;
  try {
    st = h.store();
    if (st->companies().empty()) return {Got::kNoCompany, {}};
  } catch (...) {
    return {};
  }
  api::Answer a = api::dispatch(*st, "snapshot", json::object());
  if (!a.ok) return {};
  return {Got::kValue, std::move(a.value)};
}

// Runs f on the main thread; a refused hand-over and f's own failures are
// ignored.
void on_main(Host& h, std::function<void()> f) {
  try {
    // The wrapper catches inside itself because it runs later on the main thread, where this outer
    // try no longer applies.
    h.to_main([f = std::move(f)] {
      try {
        f();
      } catch (...) {
        // The next pass sets the item again.
      }
    });
  } catch (...) {
  }
}

}  // namespace

std::optional<json> snapshot(Host& h) {
  Taken t = take_snapshot(h);
  if (t.got != Got::kValue) return std::nullopt;
  return std::move(t.value);
}

void refresh(Host& h) {
  Taken t = take_snapshot(h);
  // A store or command failure leaves the item as it is; only an empty company list clears it.
  if (t.got == Got::kNothing) return;
  if (t.got == Got::kNoCompany) {
    // The last company is gone: its figures must not stay on show.
    on_main(h, [&h] {
      // The menu changes only when setting the title succeeded, so with no item neither is
      // touched.
      if (h.set_title("")) h.set_menu(setup_menu());
      h.set_badge(0);
    });
    return;
  }
  Figures f = figures(t.value);
  std::string title = money(f.profit, true);
  // title and f are copied into the hand-over because it runs after this function returns; only h
  // is captured by reference.
  on_main(h, [&h, title, f] {
    if (h.set_title(title)) h.set_menu(status_menu(f.month, f.profit, f.cash, f.review));
    // A negative review count is clamped to 0, which removes the badge.
    h.set_badge(f.review > 0 ? f.review : 0);
  });
}

// ---------------------------------------------------------------------------
// Reminders

namespace {

constexpr int kFirstReminderSecond = 8 * 3600;  // 08:00:00 local time

void monday_snapshot(Host& h, const store::Store& st, const std::string& today) {
  // The preference holds the date of the last accepted post, so later passes on the same Monday
  // post nothing.
  if (st.pref_get("snapshot_shown") == today) return;
  std::optional<json> snap = snapshot(h);
  if (!snap) return;
  Figures f = figures(*snap);
  std::string needs = f.review == 0
                          ? "all caught up"
                          : std::to_string(f.review) + " need" + (f.review == 1 ? "s" : "") + " you";
  std::string body =
      "Profit so far: " + money(f.profit, true) + " \u00b7 Cash: " + money(f.cash, true) + " \u00b7 " + needs;
  if (!h.notify("Tallowmere \u00b7 Monday snapshot", body)) return;
  try {
    st.pref_set("snapshot_shown", today);
  } catch (...) {
    // Posted again at the next pass.
  }
}

// A company is listed only when its close.status answer carries a string next_to_close. A failed
// answer skips that company, and a store error gives an empty list, so no reminder is posted.
std::vector<std::string> companies_to_close(store::Store& st) {
  std::vector<store::CompanyMeta> list;
  try {
    list = st.companies();
  } catch (...) {
    return {};
  }
  std::vector<std::string> names;
  for (const store::CompanyMeta& m : list) {
    api::Answer a = api::dispatch(st, "close.status", json{{"company", m.id}});
    if (a.ok && a.value.is_object() && a.value.contains("next_to_close") &&
        a.value["next_to_close"].is_string())
      names.push_back(m.name);
  }
  return names;
}

void month_close(Host& h, store::Store& st, const std::tm& now) {
  std::string month = strftime_of(now, "%Y-%m");
  // Runs on days 1 to 3 only. The preference holds the "YYYY-MM" of the last accepted reminder, so
  // each month posts at most one.
  if (now.tm_mday < 1 || now.tm_mday > 3) return;
  if (st.pref_get("close_nudge") == month) return;
  // tm_mon counts the current month from 0, so passing it unchanged names the month that just
  // ended. For example, in March tm_mon is 2, and January's 0 maps to 12.
  std::string label = util::month_name(now.tm_mon == 0 ? 12u : static_cast<unsigned>(now.tm_mon));
  std::vector<std::string> names = companies_to_close(st);
  if (names.empty()) return;
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  std::string body =
      "Close " + label + " for " + joined + " in about two minutes and keep your streak going.";
  if (!h.notify("Time to close the month", body)) return;
  try {
    st.pref_set("close_nudge", month);
  } catch (...) {
    // Posted again at the next pass.
  }
}

}  // namespace

void reminders(Host& h) {
  std::shared_ptr<store::Store> st;
  std::tm now{};
  try {
    st = h.store();
    now = util::local_now();
  } catch (...) {
    return;
  }
  // Counts seconds since midnight: 07:59:59 is 28,799, below 28,800, so nothing is posted before
  // eight.
  if (now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec < kFirstReminderSecond) return;
  // tm_wday 1 is Monday.
  if (now.tm_wday == 1) monday_snapshot(h, *st, strftime_of(now, "%Y-%m-%d"));
  month_close(h, *st, now);
}

// Uses separate try blocks so a failed refresh still lets the reminders run. Nothing may escape,
// because the detached thread would otherwise end the process.
void pass(Host& h) {
  try {
    refresh(h);
  } catch (...) {
  }
  try {
    reminders(h);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// The application's host

namespace {

class AppHost final : public Host {
 public:
  explicit AppHost(app::App& a) : app_(a), badge_file_(a.context().config.identifier + ".desktop") {}

  std::shared_ptr<store::Store> store() override { return lib::shared_store(app_.state()); }
  bool to_main(std::function<void()> f) override {
    app::App::run_on_main(std::move(f));
    return true;
  }
  bool set_title(const std::string& title) override { return tray::set_title(kTrayId, title); }
  bool set_menu(const Menu& menu) override { return tray::set_menu(kTrayId, menu); }
  void set_badge(int64_t count) override {
    // Leaves the badge alone while the main window does not exist.
    if (app_.shell().main_window()) badge::set(badge_file_, count);
  }
  bool notify(const std::string& title, const std::string& body) override {
    return notify::post(title, body);
  }

 private:
  app::App& app_;
  const std::string badge_file_;
};

// One host per application, kept for the process: the status thread and
// hand-overs still queued for the main thread use it.
AppHost& host_of(app::App& a) {
  static std::mutex lock;
  // The map is allocated and never destroyed, so destruction of statics at exit cannot remove
  // hosts that the detached thread may still use.
  static auto* hosts = new std::map<app::App*, AppHost*>();
  std::lock_guard<std::mutex> guard(lock);
  // operator[] inserts a null pointer for a new App, and the next line fills it in. The mutex
  // keeps two first calls from building two hosts.
  AppHost*& h = (*hosts)[&a];
  if (!h) h = new AppHost(a);
  return *h;
}

void on_menu(app::App& a, const std::string& id) {
  // The review entry opens the main window just as "open" does; any other id, such as a
  // separator's, does nothing.
  if (id == "open" || id == "review") {
    a.show_main();
  } else if (id == "quit") {
    a.quit(0);
  }
}

}  // namespace

void setup(app::App& a) {
  const app::Config& config = a.context().config;
  notify::init(config.product, config.identifier);
  AppHost& h = host_of(a);
  tray::create({kTrayId,
                config.identifier,
                {tray_icon(), 36},
                "Tallowmere",
                setup_menu(),
                [&a](const std::string& id) { on_menu(a, id); }});
  // The first pass runs at once and then every kPassSeconds, forever. The thread captures the
  // process-lived host by reference and is detached so that setup returns.
  std::thread([&h] {
    pthread_setname_np(pthread_self(), "tlw-status");
    for (;;) {
      pass(h);
      std::this_thread::sleep_for(std::chrono::seconds(kPassSeconds));
    }
  }).detach();
}

// Uses the same host as the status thread, so both write the same badge file.
void refresh(app::App& a) { refresh(host_of(a)); }

}  // namespace desktop
