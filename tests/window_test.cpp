// The window shell's choices made before the window exists.
#include "platform/window.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
