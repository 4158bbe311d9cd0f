// White space and length of UTF-8 text as typed into the program's fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Trims Unicode white space at both ends of UTF-8 text; a malformed byte is
// kept, as text that isn't space.
std::string trim_space(std::string_view text);
// Number of characters (code points) of UTF-8 text; a malformed byte counts
// as one.
size_t char_count(std::string_view text);

}  // namespace util
