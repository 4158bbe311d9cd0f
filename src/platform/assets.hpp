// The interface files built into the executable: brotli-compressed at build
// time (cmake/embedgen.cpp writes the table) and inflated when served.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace assets {

// One embedded file: its path in the page's origin ("/index.html"), media
// type, compressed bytes and size before compression.
struct Asset {
  const char* path;
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

// The interface files built into the program, and the packaged configuration
// (config/tallowmere.json). Both are defined by the generated source that
// only the application's executables link.
std::span<const Asset> embedded();
const Asset& configuration();

// The entry for a request path ("/" and "" mean "/index.html"); nullptr when
// there is none.
const Asset* find(std::span<const Asset> table, std::string_view path);

// The file's original bytes. Throws util::Error "The embedded file <path> is
// damaged" when the compressed bytes do not inflate to raw_size bytes.
std::string inflate(const Asset& a);

}  // namespace assets
