// The window shell's choices made before the window exists.
#include "platform/window.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <utility>

#include "platform/page_memory.hpp"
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

#ifdef TLW_PAGE_EXTENSION
// What WebKit loads into the page's process: its entry makes the allocator
// there keep freed memory for 30 s instead of 300 ms, and leaves a longer
// hold as it is.
TEST(PageMemory, ExtensionKeepsFreedMemory) {
  auto* delta = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  ASSERT_NE(delta, nullptr) << "WebKit's allocator has no hold setting any more";
  const uint64_t own = *delta;
  void* ext = dlopen(TLW_PAGE_EXTENSION, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ext, nullptr) << dlerror();
  auto* init = reinterpret_cast<void (*)(void*)>(dlsym(ext, "webkit_web_extension_initialize"));
  ASSERT_NE(init, nullptr);
  for (auto [set, held] :
       {std::pair<uint64_t, uint64_t>{300'000'000, 30'000'000'000}, {60'000'000'000, 60'000'000'000}}) {
    *delta = set;
    init(nullptr);
    EXPECT_EQ(*delta, held) << "set " << set;
  }
  *delta = own;
  dlclose(ext);
}
#endif

TEST(PageMemory, ExtensionFolderBesideTheProgramThenInstalled) {
  const fs::path root = testenv::fresh_dir("page-ext");
  const fs::path exe = root / "bin" / "tallowmere";
  const fs::path installed = "../lib/tallowmere/web-extensions";
  fs::create_directories(root / "bin");
  EXPECT_EQ(window::page_extensions_dir(exe, installed), fs::path()) << "neither folder";
  fs::create_directories(root / "lib" / "tallowmere" / "web-extensions");
  EXPECT_EQ(window::page_extensions_dir(exe, installed), root / "lib" / "tallowmere" / "web-extensions");
  EXPECT_EQ(window::page_extensions_dir(exe, ""), fs::path()) << "no installed folder known";
  fs::create_directories(root / "bin" / "web-extensions");
  EXPECT_EQ(window::page_extensions_dir(exe, installed), root / "bin" / "web-extensions") << "a build tree";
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
  // A stored text that is not UTF-8 is written with its bad bytes replaced,
  // not answered with the JSON writer's own message.
  nlohmann::json bad = {{"description", "caf\xe9"}, {"name", "Sales \xC0\xAF"}};
  EXPECT_EQ(window::ok_text(bad), "{\"ok\":{\"description\":\"caf\uFFFD\",\"name\":\"Sales \uFFFD\uFFFD\"}}");
}
