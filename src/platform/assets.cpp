/*
 * Looks up embedded interface files by request path and decompresses their brotli bytes into a
 * buffer of the recorded size.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include "base/util.hpp"

namespace assets {

const Asset* find(std::span<const Asset> table, std::string_view path) {
  // An empty path and the root both resolve to the index page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : table) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

std::string inflate(const Asset& a) {
  std::string out(a.raw_size, '\0');
  size_t n = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  // The buffer was sized to raw_size, so any other decoded length means the entry is damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != a.raw_size) {
    throw util::Error(std::string("The embedded file ") + a.path + " is damaged");
  }
  return out;
}

}  // namespace assets
