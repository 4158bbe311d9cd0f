#pragma once
// The page's process and the memory it frees.
//
// WebKit's allocator gives memory back to the system 300 ms after it was
// freed. Every drawing of a changed list paints into freshly allocated tile
// buffers (about 13 MB for the transaction list at 1280x840), so a click made
// after a person's pause found all of it given back and faulted it in page
// by page again: 30-50 ms of a click on a virtual machine. Memory freed less
// than kKeepFreed ago now stays with the page's process; after a longer quiet
// spell it is given back as before.

#include <chrono>
#include <filesystem>

namespace window {

inline constexpr std::chrono::seconds kKeepFreed{30};

// Makes the allocator of the process it runs in keep freed memory for at
// least kKeepFreed (a longer hold already set stays). False when that
// allocator has no such setting (a WebKit built without it): nothing changes.
bool keep_freed_memory();

// The folder of the page-process extension that calls keep_freed_memory:
// "web-extensions" beside the executable `exe` (a build tree), else the
// installed folder relative to it (`installed`); empty when neither exists.
std::filesystem::path page_extensions_dir(const std::filesystem::path& exe,
                                          const std::filesystem::path& installed);

}  // namespace window
