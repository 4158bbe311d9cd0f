// The window shell's choices made before the window exists.
#include "platform/window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "testenv.hpp"

namespace fs = std::filesystem;

TEST(Painting, CpuOnlyWithoutAGpuRenderNode) {
  const fs::path dri = testenv::fresh_dir("painting") / "dri";
  EXPECT_TRUE(window::cpu_painting(dri)) << "no DRI folder at all";
  fs::create_directories(dri);
  EXPECT_TRUE(window::cpu_painting(dri)) << "an empty DRI folder";
  // A display-only card (a virtual machine's) has no render node.
  std::ofstream(dri / "card0");
  EXPECT_TRUE(window::cpu_painting(dri));
  std::ofstream(dri / "renderD128");
  EXPECT_FALSE(window::cpu_painting(dri));
}

// Random JSON values: the answer's text is the one the wrapping object wrote.
TEST(Answers, OkTextIsTheWrappedValuesText) {
  std::mt19937 rng(20261214);
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    const char* words[] = {"", "Rent", "caf\xc3\xa9 \"quoted\"", "tab\there", "line\nbreak", "\xe2\x82\xac 12", "\\"};
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<int64_t>(rng()) - (1LL << 31);
      case 3: return static_cast<double>(rng() % 100000) / 100.0;
      case 4: return words[rng() % std::size(words)];
      case 5: {
        nlohmann::json a = nlohmann::json::array();
        for (unsigned n = rng() % 6; n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (unsigned n = rng() % 6; n > 0; --n) o[words[rng() % std::size(words)] + std::to_string(n)] = value(depth + 1);
        return o;
      }
    }
  };
  for (int k = 0; k < 2000; ++k) {
    nlohmann::json v = value(0);
    ASSERT_EQ(window::ok_text(v), (nlohmann::json{{"ok", v}}.dump())) << v.dump();
  }
  // Text that is not UTF-8 fails as the wrapped writing did.
  nlohmann::json bad = {{"description", "caf\xe9"}};
  EXPECT_THROW(window::ok_text(bad), nlohmann::json::exception);
}
