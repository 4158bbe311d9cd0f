// Start-up pieces that need no display: the packaged configuration, the
// default window icon, the embedded-file table, the blocking pool and the
// books opened while the window starts.
#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "api/api.hpp"
#include "base/util.hpp"
#include "platform/assets.hpp"
#include "platform/pool.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;

std::string packaged_config() {
  std::ifstream in(TLW_FIXTURES "/../../config/tallowmere.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every field parse_config lifts from the packaged file is pinned here, so any edit to the shipped
// configuration has to be mirrored in these expectations.
TEST(Config, PackagedFileHoldsTheApplicationsIdentityAndWindow) {
  app::Config c = app::parse_config(packaged_config());
  EXPECT_EQ(c.product, "Tallowmere");
  EXPECT_EQ(c.identifier, "com.tallowmere.app");
  EXPECT_EQ(c.version, "1.2.0");
  EXPECT_EQ(c.description, "Simple, private bookkeeping");
  EXPECT_EQ(c.main_binary, "tallowmere");
  EXPECT_EQ(c.main.label, "main");
  EXPECT_EQ(c.main.title, "Tallowmere");
  EXPECT_EQ(c.main.page, "index.html");
  EXPECT_EQ(c.main.width, 1280);
  EXPECT_EQ(c.main.height, 840);
  EXPECT_EQ(c.main.min_width, 980);
  EXPECT_EQ(c.main.min_height, 640);
  // The policy is compared as one exact string, so even reordering its directives fails the check.
  EXPECT_EQ(c.csp, "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(c.external_bins, std::vector<std::string>{"binaries/tlw-listen"});
}

// Each case breaks exactly one thing in an otherwise valid document, so a failure points at a
// single validation rule; the expected text only has to appear somewhere in the message.
TEST(Config, RefusesWhatTheShellCannotBuildFrom) {
  const json good = json::parse(packaged_config());
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"no identifier", [](json& j) { j.erase("identifier"); }, "missing identifier"},
      {"numeric title", [](json& j) { j["app"]["windows"][0]["title"] = 5; }, "title must be text"},
      {"no main window", [](json& j) { j["app"]["windows"][0]["label"] = "other"; }, "no window \"main\""},
      {"zero width", [](json& j) { j["app"]["windows"][0]["width"] = 0; },
       "width must be a positive whole number"},
      {"fractional height", [](json& j) { j["app"]["windows"][0]["height"] = 840.5; }, "height must be"},
      {"icons not a list", [](json& j) { j["bundle"]["icon"] = "icons/32x32.png"; }, "icon must be a list"},
      {"no policy", [](json& j) { j["app"]["security"].erase("csp"); }, "missing csp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy per case, so one case's damage never carries into the next.
    json j = good;
    c.spoil(j);
    try {
      app::parse_config(j.dump());
      // Reached only when parse_config returns normally; an exception of another type escapes the
      // loop and fails the test instead.
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // rfind with position 0 returns 0 only when the message begins with the prefix, so every
      // refusal must carry that lead-in.
      EXPECT_EQ(std::string(e.what()).rfind("The packaged configuration is invalid: ", 0), 0u);
    }
  }
  // Text that is not JSON at all must also surface as util::Error rather than as the JSON
  // library's own exception.
  EXPECT_THROW(app::parse_config("{not json"), util::Error);
}

TEST(DefaultIcon, RoundedBlueSquareWithAWhiteLetter) {
  std::vector<unsigned char> px = app::default_icon();
  // 4096 bytes is 32 × 32 pixels × 4 channels, the layout the lambda below indexes.
  ASSERT_EQ(px.size(), 4096u);
  // Row-major, 4 bytes a pixel with alpha in [3]; for example (16, 4) starts at (4 × 32 + 16) × 4
  // = 576.
  auto at = [&](int x, int y) { return &px[(y * 32 + x) * 4]; };
  // Margins and rounded corners are transparent; the square is opaque.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(at(i, 0)[3], 0);
    EXPECT_EQ(at(0, i)[3], 0);
    EXPECT_EQ(at(31, i)[3], 0);
    EXPECT_EQ(at(i, 31)[3], 0);
  }
  // (3, 3) is transparent while (16, 4) and (5, 16), at the same depth along the edges, are
  // opaque, which is what shows the corners are cut round.
  EXPECT_EQ(at(3, 3)[3], 0);
  EXPECT_EQ(at(16, 4)[3], 255);
  EXPECT_EQ(at(5, 16)[3], 255);
  // The letter is white; the background is blue, lighter at the top.
  const unsigned char* stem = at(16, 18);
  EXPECT_EQ(stem[0], 255);
  EXPECT_EQ(stem[1], 255);
  EXPECT_EQ(stem[2], 255);
  const unsigned char* top = at(16, 4);
  const unsigned char* bottom = at(16, 27);
  // Blue ([2]) beats red ([0]) at both ends, and the top's blue is the larger, giving the lighter
  // top.
  EXPECT_GT(top[2], top[0]);
  EXPECT_GT(bottom[2], bottom[0]);
  EXPECT_GT(top[2], bottom[2]);
}

// "<!doctype html><title>Tallowmere</title><p>café</p>" compressed with brotli.
const unsigned char kPage[] = {0x1b, 0x33, 0x00, 0x00, 0x9c, 0x09, 0x36, 0x2e, 0xa8, 0x77, 0xc7, 0xf8, 0x08,
                               0x95, 0xde, 0x54, 0x63, 0x70, 0xa9, 0xca, 0x4c, 0xae, 0x7c, 0xc2, 0xb2, 0xac,
                               0x6d, 0x18, 0x36, 0xe0, 0xc0, 0x29, 0xca, 0x2c, 0xc0, 0x89, 0x0e, 0xaf, 0xa7,
                               0x8a, 0x3b, 0x2d, 0x40, 0x4b, 0xb2, 0x4b, 0xff, 0x40, 0x63, 0x1f, 0x09};
// The é is two UTF-8 bytes, and sizeof counts the terminator, which the table entries below
// subtract.
const char kPageText[] = "<!doctype html><title>Tallowmere</title><p>caf\xc3\xa9</p>";

TEST(Assets, FindsByPathAndInflatesExactly) {
  // All three entries share the same compressed bytes: the second drops the last five of them, and
  // the third claims one byte more than the text inflates to, so inflate must check the exact
  // output size.
  const assets::Asset table[] = {
      {"/index.html", "text/html", kPage, sizeof kPage, sizeof kPageText - 1},
      {"/damaged.html", "text/html", kPage, sizeof kPage - 5, sizeof kPageText - 1},
      {"/wrong-size.html", "text/html", kPage, sizeof kPage, sizeof kPageText},
  };
  EXPECT_EQ(assets::find(table, "/"), &table[0]);
  // An empty path and "/" both resolve to the index page, while other lookups need the leading
  // slash and the exact name.
  EXPECT_EQ(assets::find(table, ""), &table[0]);
  EXPECT_EQ(assets::find(table, "/index.html"), &table[0]);
  EXPECT_EQ(assets::find(table, "/index.htm"), nullptr);
  EXPECT_EQ(assets::find(table, "index.html"), nullptr);
  EXPECT_EQ(assets::inflate(table[0]), kPageText);
  EXPECT_THROW(assets::inflate(table[1]), util::Error);
  EXPECT_THROW(assets::inflate(table[2]), util::Error);
  // Repeated only to read the message, which names the entry's path.
  try {
    assets::inflate(table[1]);
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "The embedded file /damaged.html is damaged");
  }
}

// Two tasks that each wait for the other finish only when they run at the same
// time: the pool never serialises independent requests.
TEST(Pool, RunsTasksSideBySideAndContainsFaults) {
  pool::Pool p(8, 1);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    // Each task counts itself in under the lock, wakes the other and waits for both to have
    // arrived; run one after the other, the first would wait forever and drain would report
    // failure.
    p.submit([&] {
      std::unique_lock<std::mutex> lk(mu);
      ++arrived;
      cv.notify_all();
      cv.wait(lk, [&] { return arrived == 2; });
      ++finished;
    });
  }
  std::string fault;
  // The second callback receives the thrown error's message; it takes the lock because it may run
  // on a worker thread while the test thread later reads fault.
  p.submit([] { throw util::Error("the books lock was poisoned"); },
           [&](const char* why) {
             std::lock_guard<std::mutex> g(mu);
             fault = why;
           });
  // False here means the two waiting tasks never ran at the same time.
  ASSERT_TRUE(p.drain(60000));
  EXPECT_EQ(finished.load(), 2);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(fault, "the books lock was poisoned");
}

// Records a failure with the command and its error but still returns the value, so one bad call
// does not stop the later steps.
json must(store::Store& st, std::string_view cmd, const json& args) {
  api::Answer a = api::dispatch(st, cmd, args);
  EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
  return a.value;
}

// What Home's first calls answer, the check's time left out.
std::vector<json> home_answers(store::Store& st, const std::string& id) {
  std::vector<json> out;
  // A fixed command order lets the cold and warm answer lists compare position by position.
  for (const char* cmd : {"dashboard", "close.status", "check.run", "txns.counts"}) {
    json v = must(st, cmd, json{{"company", id}});
    if (v.is_object()) v.erase("checked_at");
    out.push_back(std::move(v));
  }
  return out;
}

// The books opened while the window starts are those written last, and
// opening them changes none of the answers the page then gets.
TEST(WarmBooks, OpensTheCompanyWrittenLastAndChangesNoAnswer) {
  testenv::home();
  const std::filesystem::path dir = testenv::fresh_dir("warm");
  std::shared_ptr<store::Store> st = store::Store::open(dir);
  // An empty store has no likely company, and warm_books must then do nothing rather than throw.
  EXPECT_EQ(app::likely_first(*st), std::nullopt);
  app::warm_books(*st);  // no company: nothing to open, nothing thrown

  std::string alder = must(*st, "companies.create", json{{"name", "Alder Bakery"}, {"sample", true}})["id"];
  EXPECT_EQ(app::likely_first(*st), alder);
  std::string birch = must(*st, "companies.create", json{{"name", "Birch Bakery"}, {"sample", true}})["id"];
  // The company created most recently comes first.
  EXPECT_EQ(app::likely_first(*st), birch);
  // A write to Alder's books (the check records when it ran) puts it first.
  must(*st, "check.run", json{{"company", alder}});
  EXPECT_EQ(app::likely_first(*st), alder);
  // The books are closed and the store released, so the reopen below reads only what was written
  // to disk.
  api::close_books(*st);
  st.reset();

  // Cold answers come from a freshly opened store that warm_books never touched.
  std::vector<json> cold = home_answers(*store::Store::open(dir), alder);
  EXPECT_GT(cold[0]["accounts"].size(), 0u);  // the sample books, not empty ones
  std::shared_ptr<store::Store> warmed = store::Store::open(dir);
  app::warm_books(*warmed);
  // Warming must leave every Home answer identical to the cold ones.
  EXPECT_EQ(home_answers(*warmed, alder), cold);
}

}  // namespace
