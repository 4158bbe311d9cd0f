/*
 * Cleans names that come from outside with ICU: the UTF-8 is decoded, each code point is dropped,
 * kept or turned to a space by its general category, White_Space is trimmed from both ends, and
 * the result is encoded back to UTF-8. name_length and name_prefix count code points by their lead
 * bytes, so they expect valid UTF-8 such as name_text returns. kept_name chains name_text with
 * name_prefix.
 */
#include "base/name_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace util {

namespace {

// Ends of a name: ICU's White_Space, which the controls turned to spaces
// already are.
icu::UnicodeString trimmed(const icu::UnicodeString& s) {
  int32_t begin = 0, end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t before = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(s, begin, end - begin);
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string name_text(std::string_view text) {
  // Ill-formed bytes become U+FFFD here.
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    UChar32 c = in.char32At(i);
    int8_t type = u_charType(c);
    if (type == U_FORMAT_CHAR) continue;
    bool breaks = type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
    out.append(breaks ? UChar32(' ') : c);
  }
  return utf8(trimmed(out));
}

size_t name_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string name_prefix(std::string_view text, size_t most) {
  size_t seen = 0, end = 0;
  for (; end < text.size(); ++end) {
    // seen++ == most breaks at the lead byte of character most + 1: with most 2 and "abc", end
    // stops at 2 and "ab" is kept.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == most) break;
  }
  icu::UnicodeString cut =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(end)));
  return utf8(trimmed(cut));
}

std::string kept_name(std::string_view text) {
  std::string name = name_text(text);
  return name_length(name) > kNameMost ? name_prefix(name, kNameMost) : name;
}

}  // namespace util
