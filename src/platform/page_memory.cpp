#include "platform/page_memory.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace window {

bool keep_freed_memory() {
  // How long (ns) the allocator's scavenger leaves a freed page before giving
  // it back; the scavenger thread reads it, and it may be set at any time.
  auto* delta = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  if (delta == nullptr) return false;
  const uint64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepFreed).count();
  if (__atomic_load_n(delta, __ATOMIC_RELAXED) < want) __atomic_store_n(delta, want, __ATOMIC_RELAXED);
  return true;
}

std::filesystem::path page_extensions_dir(const std::filesystem::path& exe,
                                          const std::filesystem::path& installed) {
  std::error_code ec;
  const std::filesystem::path beside = exe.parent_path() / "web-extensions";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  if (!installed.empty()) {
    const std::filesystem::path there = (exe.parent_path() / installed).lexically_normal();
    if (std::filesystem::is_directory(there, ec)) return there;
  }
  return {};
}

}  // namespace window
