#include "bank/payee.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace categorize {

namespace {

// ---------------------------------------------------------------------------
// Text

icu::UnicodeString ustr(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Most bank text is ASCII: it is valid UTF-8 as it stands, and its case
// mapping is A-Z <-> a-z, so ICU's conversions are spared for it.
bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

std::string ascii_case(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= from && ch <= from + 25) ch = static_cast<char>(ch - from + to);
  }
  return out;
}

// The text with every malformed byte replaced by U+FFFD, so that the rest
// of the work (and the JSON the page reads) sees valid UTF-8.
std::string valid_utf8(std::string_view text) {
  return is_ascii(text) ? std::string(text) : utf8(ustr(text));
}

// Calls f(code point, byte offset, byte length) for each character of valid
// UTF-8 text.
template <class F>
void each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(s, i, n, cp);
    f(cp, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
}

}  // namespace

std::string trim(std::string_view text) {
  size_t begin = text.size(), end = 0;
  each_char(text, [&](UChar32 cp, size_t pos, size_t len) {
    if (u_isUWhiteSpace(cp)) return;
    if (begin == text.size()) begin = pos;
    end = pos + len;
  });
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

namespace {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  each_char(text, [&](UChar32 cp, size_t pos, size_t len) {
    if (u_isUWhiteSpace(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(pos, len));
    }
  });
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool has_letter(std::string_view word) {
  bool found = false;
  each_char(word, [&](UChar32 cp, size_t, size_t) { found = found || u_isUAlphabetic(cp); });
  return found;
}

// A reference such as "SQ00074" or "RT4567890": a word of more digits than
// letters, with a run of three or more digits. It changes from row to row,
// as the numbers the noise pattern drops do; a name glued to a number
// ("WALMART.COM8009256278") is mostly letters and stays.
bool is_reference(std::string_view word) {
  int run = 0, digits = 0, letters = 0;
  bool found = false;
  each_char(word, [&](UChar32 cp, size_t, size_t) {
    const bool digit = u_isdigit(cp) != 0;
    run = digit ? run + 1 : 0;
    digits += digit ? 1 : 0;
    letters += u_isUAlphabetic(cp) ? 1 : 0;
    found = found || run >= 3;
  });
  return found && digits > letters;
}

std::string upper(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'a', 'A');
  return utf8(ustr(text).toUpper(icu::Locale::getRoot()));
}

// The word in lower case with its first character upper-cased.
std::string capitalized(std::string_view word) {
  size_t first = 0;
  each_char(word.substr(0, 4), [&](UChar32, size_t pos, size_t len) {
    if (pos == 0) first = len;
  });
  return upper(word.substr(0, first)) + lower(word.substr(first));
}

// ---------------------------------------------------------------------------
// The two patterns of payee normalisation

// Bank prefixes removed once from the start of a description.
constexpr std::string_view kPrefixes =
    R"((?i)^(sq \*|sq\*|tst\*|tst \*|sp \*|sp\*|paypal \*|pp\*|py \*|pos (debit|purchase)?|debit card purchase|dbt crd|card purchase|purchase authorized on \d+/\d+|recurring payment|ach (debit|credit)|checkcard \d*|visa purchase)\s*)";
// Store numbers, dates, masked card numbers, references and web addresses.
constexpr std::string_view kNoise =
    R"((?i)(#\s*\d+|\b\d{3,}\b|\b\d+/\d+(/\d+)?\b|\bx{2,}\d*\b|\*+\d*|\bref\b.*$|\bid:.*$|\bppd\b.*$|\bweb\b.*$|\bccd\b.*$|https?://\S+|www\.\S+|\.com\b))";
static_assert(kPrefixes.size() == 225 && kNoise.size() == 146);

// A compiled pattern, shared read-only by every thread once built. Matching
// data is per call. Classes and \b are Unicode-aware, "." stops at a line
// feed and "$" is only the end of the text.
class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc) pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &at, cc);
    pcre2_compile_context_free(cc);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional speed-up
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // End of the match at the start of the text, or nothing.
  std::optional<size_t> match_end(std::string_view text) const {
    if (!code_) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return std::nullopt;
    std::optional<size_t> end;
    if (pcre2_match(code_, subject(text), text.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr) >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      if (ov[0] == 0) end = ov[1];
    }
    pcre2_match_data_free(md);
    return end;
  }

  // Every match replaced by `with`; the text unchanged when that fails.
  std::string replace_all(std::string_view text, std::string_view with) const {
    if (!code_) return std::string(text);
    // Each match is at least one byte and becomes one, so this is enough.
    std::string out(text.size() + with.size() + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE len = out.size();
      const int rc =
          pcre2_substitute(code_, subject(text), text.size(), 0,
                           PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                           nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                           reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        out.resize(len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(len + 1, '\0');
    }
    return std::string(text);
  }

 private:
  static PCRE2_SPTR subject(std::string_view text) {
    static const char kEmpty = 0;
    return reinterpret_cast<PCRE2_SPTR>(text.empty() ? &kEmpty : text.data());
  }
  pcre2_code* code_ = nullptr;
};

const Pattern& prefixes() {
  static const Pattern p(kPrefixes);
  return p;
}

const Pattern& noise() {
  static const Pattern p(kNoise);
  return p;
}

// The 50 states and the District of Columbia.
constexpr std::array<std::string_view, 51> kStates = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY",
    "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND",
    "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC"};

bool is_state(std::string_view word) {
  const std::string up = upper(word);
  for (std::string_view s : kStates) {
    if (s == up) return true;
  }
  return false;
}

}  // namespace

std::string lower(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'A', 'a');
  return utf8(ustr(text).toLower(icu::Locale::getRoot()));
}

std::string haystack(std::string_view description, std::string_view payee) {
  return lower(description) + " " + lower(payee);
}

bool names_no_payee(std::string_view description) {
  static constexpr std::array<std::string_view, 5> kKinds = {"check", "chk", "ck", "deposit", "withdrawal"};
  const std::string text = lower(valid_utf8(description));
  // The runs of letters: digits, "#", "/" and blanks all part words.
  std::vector<std::string> words(1);
  each_char(text, [&](UChar32 cp, size_t pos, size_t len) {
    if (u_isUAlphabetic(cp)) {
      words.back().append(text, pos, len);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  });
  if (words.back().empty()) words.pop_back();
  return !words.empty() && std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kKinds.begin(), kKinds.end(), w) != kKinds.end();
  });
}

std::string normalize_payee(std::string_view description) {
  const std::string trimmed = trim(valid_utf8(description));
  std::string text = trimmed;
  if (std::optional<size_t> end = prefixes().match_end(text)) text.erase(0, *end);
  text = noise().replace_all(text, " ");
  for (char& ch : text) {
    if (ch == '#' || ch == '*' || ch == '_') ch = ' ';
  }
  std::vector<std::string> words;
  for (std::string& w : split_words(text)) {
    if (has_letter(w)) words.push_back(std::move(w));
  }
  // References go too, unless nothing else is left to name the payee.
  if (!std::all_of(words.begin(), words.end(), is_reference)) std::erase_if(words, is_reference);
  if (words.size() >= 3 && is_state(words.back())) words.pop_back();
  if (words.size() > 4) words.resize(4);
  std::string payee;
  for (const std::string& w : words) {
    if (!payee.empty()) payee += ' ';
    payee += capitalized(w);
  }
  return payee.empty() ? trimmed : payee;
}


}  // namespace categorize
