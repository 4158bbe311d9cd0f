#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/db.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TLW_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TLW_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TLW_POISON(p, n) ((void)(p), (void)(n))
#define TLW_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// The SQLCipher build has no lookaside memory, so each step of a statement
// takes and returns many small blocks (cursors, records, trigger frames)
// from malloc. Small blocks returned here are kept per thread, by size, and
// handed out again; the rest go to malloc.
namespace db::heap {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kSmallest = kGrain;
constexpr size_t kLargest = 1024;  // larger blocks come and go through malloc
constexpr size_t kClasses = kLargest / kGrain;
constexpr size_t kKeptPerSize = 64 * 1024;  // bytes per size per thread: 4 MB in all

// Before each block, keeping its payload aligned as malloc's.
struct alignas(16) Head {
  size_t size;  // the payload's bytes
  Head* next;   // in a thread's list of kept blocks
};
static_assert(sizeof(Head) == 16);

// Plain data, so that it outlives the thread's other objects: a block
// returned after the reaper ran goes to free.
struct Kept {
  Head* first[kClasses];
  uint32_t count[kClasses];
  bool armed;
  bool dead;
};
thread_local Kept kept{};

size_t round_small(size_t n) { return (n + kGrain - 1) & ~(kGrain - 1); }
size_t round_large(size_t n) { return (n + 7) & ~size_t{7}; }
size_t class_of(size_t size) { return size / kGrain - 1; }
void* payload(Head* h) { return h + 1; }
Head* head_of(void* p) { return static_cast<Head*>(p) - 1; }

// Gives every kept block back when the thread ends.
struct Reaper {
  ~Reaper() {
    for (size_t k = 0; k < kClasses; ++k) {
      while (Head* h = kept.first[k]) {
        kept.first[k] = h->next;
        TLW_UNPOISON(payload(h), h->size);
        std::free(h);
      }
      kept.count[k] = 0;
    }
    kept.dead = true;
  }
};

void arm() {
  thread_local Reaper reaper;
  (void)reaper;
  kept.armed = true;
}

void* fresh(size_t size) {
  auto* h = static_cast<Head*>(std::malloc(sizeof(Head) + size));
  if (!h) return nullptr;
  h->size = size;
  h->next = nullptr;
  return payload(h);
}

}  // namespace

void* take(int n) {
  if (n <= 0) return nullptr;
  const auto want = static_cast<size_t>(n);
  if (want > kLargest) return fresh(round_large(want));
  const size_t size = round_small(want);
  const size_t k = class_of(size);
  if (Head* h = kept.first[k]) {
    kept.first[k] = h->next;
    --kept.count[k];
    TLW_UNPOISON(payload(h), size);
    return payload(h);
  }
  return fresh(size);
}

void give(void* p) {
  if (!p) return;
  Head* h = head_of(p);
  const size_t size = h->size;
  if (size <= kLargest && !kept.dead) {
    const size_t k = class_of(size);
    if (kept.count[k] < kKeptPerSize / size) {
      if (!kept.armed) arm();
      TLW_POISON(p, size);
      h->next = kept.first[k];
      kept.first[k] = h;
      ++kept.count[k];
      return;
    }
  }
  std::free(h);
}

int size_of(void* p) { return p ? static_cast<int>(head_of(p)->size) : 0; }

int round_up(int n) {
  if (n <= 0) return static_cast<int>(kSmallest);
  const auto want = static_cast<size_t>(n);
  return static_cast<int>(want > kLargest ? round_large(want) : round_small(want));
}

void* resize(void* p, int n) {
  if (!p) return take(n);
  if (n <= 0) {
    give(p);
    return nullptr;
  }
  const size_t have = head_of(p)->size;
  const auto want = static_cast<size_t>(n);
  // Same size class, or a large block shrinking by less than half: in place.
  if (want <= have && (have <= kLargest ? round_small(want) == have : want > have / 2)) return p;
  void* q = take(n);
  if (!q) return nullptr;
  std::memcpy(q, p, want < have ? want : have);
  give(p);
  return q;
}

bool install() {
  static const sqlite3_mem_methods methods = {
      take, give, resize, size_of, round_up, [](void*) { return SQLITE_OK; }, [](void*) {}, nullptr,
  };
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace db::heap
