// The status logic behind a recording host: title, menus and badge handed to
// the main thread, the reminders by the clock, and the amount texts.
#include "desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "books/store.hpp"
#include "testenv.hpp"
#include "base/util.hpp"

using desktop::Menu;
using nlohmann::json;

namespace {

// Records what the status logic does to the desktop. Hand-overs to the main
// thread wait in a queue until run_main().
class FakeHost : public desktop::Host {
 public:
  // SetUp opens a fresh store into this pointer; resetting it makes store() throw, which is how
  // the tests reach the failure path of refresh and reminders.
  std::shared_ptr<store::Store> books;  // nothing: the store cannot be opened
  // While false, set_title and set_menu change nothing and report failure, but set_badge still
  // records, so a test can check that the badge is set on its own.
  bool has_item = true;
  // Decides what notify returns; a refused note still lands in attempts but never in posted.
  bool accept = true;

  // Only set_title changes title; title_sets counts the calls it accepted.
  std::string title;
  Menu menu = desktop::setup_menu();
  int64_t badge = 0;
  int title_sets = 0;
  // The defaulted == compares both fields, so a whole vector of expected notes can be checked with
  // one EXPECT_EQ.
  struct Note {
    std::string title, body;
    bool operator==(const Note&) const = default;
  };
  std::vector<Note> posted;    // accepted
  std::vector<Note> attempts;  // every call

  // Throws instead of returning null, as a locked store would, so the code under test must catch
  // the error itself.
  std::shared_ptr<store::Store> store() override {
    if (!books) throw util::Error("Keychain error: locked");
    return books;
  }
  // Never runs f here: the task waits in queue_ until run_main, so a test can show that refresh
  // alone changes nothing on the desktop.
  bool to_main(std::function<void()> f) override {
    queue_.push_back(std::move(f));
    return true;
  }
  bool set_title(const std::string& t) override {
    if (!has_item) return false;
    title = t;
    ++title_sets;
    return true;
  }
  bool set_menu(const Menu& m) override {
    if (!has_item) return false;
    menu = m;
    return true;
  }
  void set_badge(int64_t count) override { badge = count; }
  bool notify(const std::string& t, const std::string& b) override {
    attempts.push_back({t, b});
    if (accept) posted.push_back({t, b});
    return accept;
  }

  size_t queued() const { return queue_.size(); }
  // The queue is swapped out before running, so a task queued while these run waits for the next
  // run_main instead of growing the vector being walked.
  void run_main() {
    std::vector<std::function<void()>> q;
    q.swap(queue_);
    for (auto& f : q) f();
  }

 private:
  std::vector<std::function<void()>> queue_;
};

// Builds a local wall-clock time from calendar fields; tm_isdst = -1 lets mktime decide on
// daylight saving, so the hour given is the hour seen. The lambda then returns this fixed point on
// every ask, freezing the clock.
void set_clock(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  auto tp = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  util::set_clock([tp] { return tp; });
}

// Throws with the command and its error on any failed answer, so a broken setup step stops the
// test instead of feeding later checks empty values.
json run(store::Store& st, const std::string& cmd, const json& args) {
  api::Answer a = api::dispatch(st, cmd, args);
  if (!a.ok) throw std::runtime_error(cmd + ": " + a.error);
  return a.value;
}

std::string add_company(store::Store& st, const std::string& name) {
  // A fixed start for the books keeps which months are open the same whatever the frozen clock
  // says; the new company's id is returned.
  return run(st, "companies.create", {{"name", name}, {"books_start", "2026-01-01"}})["id"];
}

// The opening balance is a decimal string; it counts toward cash but, as the tests below show, not
// toward profit.
int64_t add_checking(store::Store& st, const std::string& company, const std::string& opening) {
  return run(st, "bank.create",
             {{"company", company},
              {"name", "Checking"},
              {"kind", "checking"},
              {"opening_balance", opening},
              {"confirmed", true}})["id"];
}

void add_txn(store::Store& st, const std::string& company, int64_t account, const std::string& date,
             const std::string& amount) {
  // The description carries the amount, so rows on the same day differ.
  run(st, "txns.add",
      {{"company", company},
       {"account_id", account},
       {"date", date},
       {"amount", amount},
       {"description", "Row " + amount},
       {"confirmed", true}});
}

class DesktopTest : public ::testing::Test {
 protected:
  // The clock is frozen before the store is opened, so everything the store stamps uses the test's
  // time.
  void SetUp() override {
    testenv::home();
    set_clock(2026, 6, 1, 12, 0);
    host.books = store::Store::open(testenv::fresh_dir("books"));
  }
  // Undoes the frozen clock so no later test inherits it.
  void TearDown() override { testenv::reset_clock(); }

  store::Store& st() { return *host.books; }
  // Clearing both markers makes the next reminders call behave as if nothing had been posted today
  // or this month.
  void clear_prefs() {
    st().pref_set("snapshot_shown", std::nullopt);
    st().pref_set("close_nudge", std::nullopt);
  }

  FakeHost host;
};

}  // namespace

// Whole dollars round half away from zero: 149 cents gives $1, 150 gives $2, -150 gives -$2, and
// -49 keeps its sign as -$0. 99950 rounds across a comma to $1,000; both int64 extremes print
// their full magnitude.
TEST(DesktopMoney, WholeDollarsAndCents) {
  struct Case {
    int64_t cents;
    bool whole;
    const char* text;
  } cases[] = {
      {0, true, "$0"},
      {149, true, "$1"},
      {150, true, "$2"},
      {-150, true, "-$2"},
      {-149, true, "-$1"},
      {-49, true, "-$0"},
      {1234567, true, "$12,346"},
      {99950, true, "$1,000"},
      {100000000, true, "$1,000,000"},
      {5, false, "$0.05"},
      {-5, false, "-$0.05"},
      {0, false, "$0.00"},
      {1234567, false, "$12,345.67"},
      {-100000, false, "-$1,000.00"},
      {99999, false, "$999.99"},
      {INT64_MAX, false, "$92,233,720,368,547,758.07"},
      {INT64_MIN, false, "-$92,233,720,368,547,758.08"},
      {INT64_MIN, true, "-$92,233,720,368,547,758"},
  };
  for (const Case& c : cases) {
    // Names the failing case, since the loop runs under one test.
    SCOPED_TRACE(std::to_string(c.cents) + (c.whole ? " whole" : " cents"));
    EXPECT_EQ(desktop::money(c.cents, c.whole), c.text);
  }
}

TEST(DesktopMenu, StatusMenuEntries) {
  // Arguments are month, profit, cash and review count in cents and rows: -123456 cents reads
  // -$1,234.56. The empty entries are separators.
  Menu m = desktop::status_menu("September", -123456, 100000, 1);
  Menu want = {{"profit", "Profit \u00b7 September   -$1,234.56", false},
               {"cash", "Cash in the bank   $1,000.00", false},
               {"review", "Needs you: 1 transaction", true},
               {},
               {"open", "Open Tallowmere", true},
               {},
               {"quit", "Quit", true}};
  EXPECT_EQ(m, want);
  // The menu shown when there are no books to report on.
  EXPECT_EQ(desktop::setup_menu(), (Menu{{"open", "Open Tallowmere", true}, {}, {"quit", "Quit", true}}));

  // Zero rows in review gives a disabled caught-up line; a negative count keeps the plural wording
  // and is disabled too.
  struct Case {
    int64_t review;
    const char* text;
    bool enabled;
  } cases[] = {{0, "All caught up \u2713", false},
               {1, "Needs you: 1 transaction", true},
               {2, "Needs you: 2 transactions", true},
               {-1, "Needs you: -1 transactions", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.review);
    // Entry 2 is the review line.
    EXPECT_EQ(desktop::status_menu("May", 0, 0, c.review)[2],
              (desktop::MenuEntry{"review", c.text, c.enabled}));
  }
}

TEST(DesktopMenu, FiguresReadMissingAndIllTypedKeysAsZero) {
  // A double, a string and an array where integers are expected all read as 0, and a missing month
  // as an empty string, which leaves a wider gap in the profit line.
  desktop::Figures f = desktop::figures(json{{"profit", 1.5}, {"cash", "12"}, {"companies", json::array()}});
  EXPECT_EQ(f.profit, 0);
  EXPECT_EQ(f.cash, 0);
  EXPECT_EQ(f.review, 0);
  EXPECT_EQ(f.month, "");
  EXPECT_EQ(desktop::status_menu(f.month, f.profit, f.cash, f.review)[0].text, "Profit \u00b7    $0.00");

  f = desktop::figures(json{{"month", "May"}, {"profit", -5}, {"cash", 7}, {"review", 3}});
  EXPECT_EQ(f.month, "May");
  EXPECT_EQ(f.profit, -5);
  EXPECT_EQ(f.cash, 7);
  EXPECT_EQ(f.review, 3);
  // An unsigned value above INT64_MAX reads as 0, and input that is not an object reads as all
  // zeros.
  EXPECT_EQ(desktop::figures(json{{"profit", 18446744073709551615ull}}).profit, 0);
  EXPECT_EQ(desktop::figures(json::array()).profit, 0);
}

TEST(DesktopIcon, ShapeInTheAlphaChannel) {
  std::vector<unsigned char> px = desktop::tray_icon();
  // 36 by 36 pixels, 4 bytes each: 5184.
  ASSERT_EQ(px.size(), 5184u);
  // Pixels run row by row, 4 bytes each, with alpha in the fourth byte.
  auto alpha = [&](int r, int c) { return int(px[(r * 36 + c) * 4 + 3]); };
  auto row = [&](int r, int from, size_t n) {
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) out.push_back(alpha(r, from + int(i)));
    return out;
  };
  // These sampled runs pin the shape's edges exactly, half-covered pixels included, so any redraw
  // of the icon shows up here.
  EXPECT_EQ(row(18, 7, 20), (std::vector<int>{255, 255, 255, 255, 127, 0,   0,   0,   0,   0,
                                              0,   0,   0,   0,   0,   127, 255, 255, 255, 255}));
  EXPECT_EQ(row(5, 7, 12), (std::vector<int>{255, 255, 255, 255, 255, 255, 255, 255, 239, 191, 127, 47}));
  EXPECT_EQ(row(9, 7, 18), (std::vector<int>{255, 255, 255, 255, 191, 127, 127, 127, 159, 223, 255, 255, 255,
                                             255, 255, 255, 207, 15}));
  // Every pixel must have black colour bytes, and outside rows 5 to 30 and columns 7 to 26 it must
  // be fully transparent.
  for (int r = 0; r < 36; ++r) {
    for (int c = 0; c < 36; ++c) {
      const unsigned char* p = &px[(r * 36 + c) * 4];
      ASSERT_EQ(p[0] | p[1] | p[2], 0) << r << "," << c;
      if (r < 5 || r > 30 || c < 7 || c > 26) {
        ASSERT_EQ(p[3], 0) << r << "," << c;
      }
    }
  }
}

TEST_F(DesktopTest, RefreshHandsTheFiguresToTheMainThread) {
  std::string id = add_company(st(), "Acme Supply");
  int64_t bank = add_checking(st(), id, "2500.00");
  // Profit is 1500.49 - 0.99 = 1499.50, cash adds the 2500.00 opening for 3999.50, and both rows
  // wait for review.
  add_txn(st(), id, bank, "2026-06-01", "1500.49");
  add_txn(st(), id, bank, "2026-06-01", "-0.99");

  desktop::refresh(host);
  EXPECT_EQ(host.title, "") << "nothing changes off the main thread";
  ASSERT_EQ(host.queued(), 1u);
  host.run_main();
  // The title shows profit in whole dollars: $1,499.50 rounds to $1,500.
  EXPECT_EQ(host.title, "$1,500");
  EXPECT_EQ(host.menu, desktop::status_menu("June", 149950, 399950, 2));
  EXPECT_EQ(host.menu[0].text, "Profit \u00b7 June   $1,499.50");
  EXPECT_EQ(host.badge, 2);

  // A store that cannot be opened leaves everything as it is.
  auto books = host.books;
  // With store() throwing, refresh queues nothing, so title, menu and badge keep what they showed.
  host.books.reset();
  desktop::refresh(host);
  EXPECT_EQ(host.queued(), 0u);

  // Without the item the badge is still set.
  host.books = books;
  host.has_item = false;
  // Excluding both rows empties the review count; the title stays $1,500 because set_title is
  // refused while the badge still drops to 0.
  run(st(), "txns.exclude", {{"company", id}, {"ids", json::array({1, 2})}});
  desktop::refresh(host);
  host.run_main();
  EXPECT_EQ(host.title, "$1,500");
  EXPECT_EQ(host.badge, 0);
}

TEST_F(DesktopTest, TheLastCompanyDeletedClearsTheItem) {
  std::string id = add_company(st(), "Acme Supply");
  // The title shows the 75.00 row alone, so the 10.00 opening balance is not counted as profit.
  add_txn(st(), id, add_checking(st(), id, "10.00"), "2026-06-01", "75.00");
  desktop::refresh(host);
  host.run_main();
  ASSERT_EQ(host.title, "$75");
  ASSERT_EQ(host.badge, 1);

  // Deleting the only company must put the menu back to the setup entries and clear the title and
  // badge.
  run(st(), "companies.delete", {{"company", id}, {"confirm_name", "Acme Supply"}});
  desktop::refresh(host);
  host.run_main();
  EXPECT_EQ(host.title, "");
  EXPECT_EQ(host.menu, desktop::setup_menu());
  EXPECT_EQ(host.badge, 0);
}

TEST_F(DesktopTest, NoCompanyShowsAndPostsNothing) {
  set_clock(2026, 6, 1, 9, 0);  // a Monday, day 1
  // With no company, pass posts nothing and writes neither marker.
  desktop::pass(host);
  host.run_main();
  EXPECT_EQ(host.title, "");
  EXPECT_EQ(host.menu, desktop::setup_menu());
  EXPECT_EQ(host.badge, 0);
  EXPECT_TRUE(host.attempts.empty());
  EXPECT_FALSE(st().pref_get("snapshot_shown"));
  EXPECT_FALSE(st().pref_get("close_nudge"));
}

// Three companies: two with an open earlier month, one with no bank rows.
class RemindersTest : public DesktopTest {
 protected:
  // The first company has a row in May and one in June, the second only an April row on a zero
  // balance, and the third no bank account at all.
  void SetUp() override {
    DesktopTest::SetUp();
    std::string a = add_company(st(), "Acme Supply");
    int64_t bank = add_checking(st(), a, "2500.00");
    add_txn(st(), a, bank, "2026-05-20", "1234.56");
    add_txn(st(), a, bank, "2026-06-01", "-49.50");
    std::string b = add_company(st(), "Birch & Co");
    add_txn(st(), b, add_checking(st(), b, "0.00"), "2026-04-02", "10.00");
    add_company(st(), "Cedar");
  }
};

// Profit so far is June's -49.50 rounded to -$50; cash is 2500 + 1234.56 - 49.50 + 10.00 =
// 3695.06, shown as $3,695; all three rows are in review.
const FakeHost::Note kJuneSnapshot{"Tallowmere \u00b7 Monday snapshot",
                                   "Profit so far: -$50 \u00b7 Cash: $3,695 \u00b7 3 need you"};
// Only the two companies with bank rows are named; the one without any is left out.
const FakeHost::Note kCloseMay{
    "Time to close the month",
    "Close May for Acme Supply, Birch & Co in about two minutes and keep your streak going."};

// The snapshot comes on Mondays from 08:00 on, the month-close nudge on days 1 to 3, the 4th
// brings nothing, and the first day of the new year asks to close December.
TEST_F(RemindersTest, PostedByDayAndHour) {
  struct Case {
    const char* when;
    int y;
    unsigned mo, d;
    int h, mi, s;
    std::vector<FakeHost::Note> want;
  } cases[] = {
      {"Monday the 1st, 07:59:59", 2026, 6, 1, 7, 59, 59, {}},
      {"Monday the 1st, 08:00:00", 2026, 6, 1, 8, 0, 0, {kJuneSnapshot, kCloseMay}},
      {"Tuesday the 2nd", 2026, 6, 2, 23, 59, 0, {kCloseMay}},
      {"Wednesday the 3rd", 2026, 6, 3, 8, 0, 0, {kCloseMay}},
      {"Thursday the 4th", 2026, 6, 4, 9, 0, 0, {}},
      {"Monday the 8th", 2026, 6, 8, 9, 0, 0, {kJuneSnapshot}},
      {"Friday 1 January",
       2027,
       1,
       1,
       10,
       0,
       0,
       {{"Time to close the month",
         "Close December for Acme Supply, Birch & Co in about two minutes and keep your streak going."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // Each case starts without markers or earlier posts, so one case cannot keep the next from
    // posting.
    clear_prefs();
    host.posted.clear();
    set_clock(c.y, c.mo, c.d, c.h, c.mi, c.s);
    desktop::reminders(host);
    EXPECT_EQ(host.posted, c.want);
  }
}

TEST_F(RemindersTest, TheMondayBodyCountsWhoNeedsYou) {
  std::vector<store::CompanyMeta> list = st().companies();
  // Row ids count from 1 within each company: this excludes the first company's June row and the
  // second company's April row.
  run(st(), "txns.exclude", {{"company", list[0].id}, {"ids", json::array({2})}});
  run(st(), "txns.exclude", {{"company", list[1].id}, {"ids", json::array({1})}});
  set_clock(2026, 6, 8, 9, 0);
  desktop::reminders(host);
  run(st(), "txns.exclude", {{"company", list[0].id}, {"ids", json::array({1})}});
  // The second call is on the same day, so the marker must go for it to post again.
  clear_prefs();
  desktop::reminders(host);
  ASSERT_EQ(host.posted.size(), 2u);
  // Excluded rows leave cash and review: 2500 + 1234.56 = 3734.56 reads $3,735, with only the May
  // row still waiting.
  EXPECT_EQ(host.posted[0].body, "Profit so far: $0 \u00b7 Cash: $3,735 \u00b7 1 needs you");
  // With the May row excluded too, cash is the bare 2500.00 opening and nothing waits.
  EXPECT_EQ(host.posted[1].body, "Profit so far: $0 \u00b7 Cash: $2,500 \u00b7 all caught up");
}

TEST_F(RemindersTest, OnceADayAndOnceAMonth) {
  set_clock(2026, 6, 1, 8, 30);
  desktop::pass(host);
  EXPECT_EQ(host.posted, (std::vector<FakeHost::Note>{kJuneSnapshot, kCloseMay}));
  // The snapshot marker holds the day and the nudge marker the month, which is what limits each to
  // once.
  EXPECT_EQ(st().pref_get("snapshot_shown"), "2026-06-01");
  EXPECT_EQ(st().pref_get("close_nudge"), "2026-06");

  host.posted.clear();
  desktop::pass(host);
  set_clock(2026, 6, 2, 8, 30);
  desktop::pass(host);
  EXPECT_TRUE(host.posted.empty()) << "the same day and the same month post nothing again";

  set_clock(2026, 6, 8, 8, 30);
  desktop::pass(host);
  EXPECT_EQ(host.posted, (std::vector<FakeHost::Note>{kJuneSnapshot})) << "the next Monday";
}

TEST_F(RemindersTest, ARefusedNotificationIsTriedAgainNextPass) {
  set_clock(2026, 6, 1, 8, 0);
  host.accept = false;
  desktop::reminders(host);
  // Both notes are tried, and because both were refused neither marker is written.
  EXPECT_EQ(host.attempts.size(), 2u);
  EXPECT_FALSE(st().pref_get("snapshot_shown"));
  EXPECT_FALSE(st().pref_get("close_nudge"));

  host.accept = true;
  desktop::reminders(host);
  EXPECT_EQ(host.posted, (std::vector<FakeHost::Note>{kJuneSnapshot, kCloseMay}));
  desktop::reminders(host);
  // The third call tries nothing: the markers written by the second now hold it back.
  EXPECT_EQ(host.attempts.size(), 4u);
}

TEST_F(RemindersTest, AFailedPreferenceWriteMeansAnotherPost) {
  set_clock(2026, 6, 8, 9, 0);
  // A folder in the file's place: the preference can be neither read nor written.
  std::filesystem::create_directory(st().dir() / "preferences.json");
  desktop::reminders(host);
  desktop::reminders(host);
  EXPECT_EQ(host.posted, (std::vector<FakeHost::Note>{kJuneSnapshot, kJuneSnapshot}));
}

TEST_F(RemindersTest, ACompanyWhoseBooksCannotBeReadIsLeftOut) {
  std::vector<store::CompanyMeta> list = st().companies();
  // A company listed with no books behind it goes first, so any failure to skip it would show in
  // the very first company read.
  list.insert(list.begin(), {"0badc0de-0000-4000-8000-000000000000", "Ghost", "general", "2026-01-01"});
  st().save_companies(list);
  set_clock(2026, 6, 2, 9, 0);
  // On a Tuesday only the nudge is due, and it names the same two companies as before.
  desktop::reminders(host);
  EXPECT_EQ(host.posted, (std::vector<FakeHost::Note>{kCloseMay}));

  // The snapshot fails too: the item keeps what it shows.
  desktop::refresh(host);
  EXPECT_EQ(host.queued(), 0u);
}
