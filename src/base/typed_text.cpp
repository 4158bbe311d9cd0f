#include "base/typed_text.hpp"

namespace util {

namespace {

// Marks a malformed byte: no character, never white space.
constexpr char32_t kBad = 0x110000;

// Decodes one UTF-8 character at text[pos]; len gets its byte length. A
// malformed byte reads as kBad, one byte long.
char32_t decode(std::string_view text, size_t pos, size_t& len) {
  auto b = static_cast<unsigned char>(text[pos]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || pos + n > text.size()) {
    len = 1;
    return kBad;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[pos + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return kBad;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_space(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (is_space(decode(text, pos, len))) continue;
    if (begin == text.size()) begin = pos;
    end = pos + len;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    decode(text, pos, len);
    ++n;
  }
  return n;
}

}  // namespace util
