// How much memory reading a statement takes: every allocation of the test
// program is counted, and the peak while a file is read is held to a few
// times the file's size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bank/import.hpp"

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  size_t now = live += malloc_usable_size(p);
  size_t was = peak.load();
  while (now > was && !peak.compare_exchange_weak(was, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  live -= malloc_usable_size(p);
  std::free(p);
}

// Bytes allocated at the peak of f, beyond what was held before it.
template <class F>
size_t peak_of(F&& f) {
  const size_t before = live.load();
  peak = before;
  f();
  return peak.load() - before;
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

TEST(ImportMemory, ReadingTakesAFewTimesTheFileAtMost) {
  const std::string header = "Date,Description,Amount\n";
  std::string full_width = header;
  for (int k = 0; k < 60; ++k)
    full_width += "2025-01-0" + std::to_string(k % 9 + 1) + ",SHOP " + std::to_string(k) + ",-1.00" +
                  std::string(16'381, ',') + "\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty fields", header + std::string(1'000'000, ',') + "\n" + std::string(1'000'000, ',')},
      {"lines of commas", [&] {
         std::string t = header;
         for (int k = 0; k < 20'000; ++k) t += std::string(99, ',') + "\n";
         return t;
       }()},
      {"a sheet saved at full width", full_width},
      {"one-letter lines", header + [] {
         std::string t;
         for (int k = 0; k < 500'000; ++k) t += "a\n";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = peak_of([&] {
      try {
        (void)import::read_csv(c.text, std::nullopt);
      } catch (const util::Error&) {
      }
    });
    EXPECT_LT(used, 3 * c.text.size());
  }
}
