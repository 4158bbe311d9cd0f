// The one rule for names that come in from outside (a company's, an
// account's, a restored backup's): what is shown is what is stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The longest name, in characters.
inline constexpr size_t kNameMost = 120;

// `text` as a name: malformed UTF-8 read as U+FFFD, format characters
// (Unicode Cf: bidi controls, zero-width spaces and joiners, marks) dropped,
// control characters and line or paragraph breaks read as spaces, and white
// space at both ends trimmed. Two names that read alike then differ only in
// what can be seen.
std::string name_text(std::string_view text);

// The number of characters (code points) in valid UTF-8 text.
size_t name_length(std::string_view text);

// The first `most` characters of valid UTF-8 text, trimmed at the end.
std::string name_prefix(std::string_view text, size_t most);

// A name read back from elsewhere (a backup): name_text, cut to kNameMost
// characters rather than refused.
std::string kept_name(std::string_view text);

}  // namespace util
