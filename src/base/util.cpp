/*
 * Parses and formats the program's money and date text, trims Unicode white space, supplies a
 * clock that can be replaced, checks and repairs UTF-8, and screens JSON that comes from outside.
 * space_at is the one white-space test beneath trim, skip_spaces and the splitting of date cells.
 * Money text goes through trim, then parentheses and CR/DR markers, then scan_amount and
 * magnitude. Date text goes through date_word, then each pattern through read_pattern, then the
 * eight-digit and three-word fallbacks. The clock is one shared function under a mutex that now,
 * today and local_time_text all read.
 */
#include "base/util.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace util {

// ---------- white space ----------

size_t space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Every other space starts with one of the lead bytes C2, E1, E2, E3.
  if (c < 0xC2) return 0;
  // A pattern longer than what is left of s is compared against a shorter prefix and so never
  // matches, which keeps every test inside s.
  auto rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // rest[2] is read directly, so the size test is what keeps it inside s.
  if (rest.size() >= 3 && starts("\xE2\x80")) {
    unsigned char c2 = static_cast<unsigned char>(rest[2]);
    if (c2 >= 0x80 && c2 <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

namespace {

// Byte length of the whitespace character ending just before s[end], or 0.
size_t space_before(std::string_view s, size_t end) {
  // Widths are tried from the shortest: the last byte of a multibyte character is at least 0x80
  // and never ASCII space, and a continuation byte gets 0 from space_at, so a shorter test can't
  // match inside a longer space character.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// Returns a view into s, valid only as long as the text behind s; empty or all-space input gives
// an empty view.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b keeps the trailing scan from walking back into the leading spaces already
  // skipped.
  while (e > b) {
    size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// ---------- text helpers ----------

size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters only; every other byte, UTF-8 ones included, passes through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

// ---------- money ----------

constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";  // U+2212

struct AmountChars {
  std::string collected;  // digits and points only
  int negations = 0;
};

// Collects digits and points, counting minus signs; nothing when a character
// makes the text no amount. A "," groups thousands only when every group
// after it has three digits: "23,45" or "1.234,56" is a decimal comma, which
// would otherwise read as a far larger or smaller amount.
std::optional<AmountChars> scan_amount(std::string_view s) {
  // For "1,234.56": the comma opens a group, "234" fills it to 3, the point accepts it and ends
  // grouping, and collected becomes "1234.56".
  AmountChars out;
  bool seen_digit = false;
  bool trailing_minus = false;
  bool seen_point = false;
  int group = -1;  // digits since the last ",", -1 before any
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t minus_len = c == '-' ? 1 : (s.substr(i, 3) == kUnicodeMinus ? 3 : 0);
    if (c == ',') {
      if (seen_point || (group != -1 && group != 3)) return std::nullopt;
      group = 0;
      ++i;
    } else if (c == ' ' || c == '$' || c == '+') {
      ++i;
    } else if (minus_len > 0) {
      // A minus may come before the digits or after them, as in "12-", but nothing may follow a
      // trailing one: "1-2" and "12--" are refused, while "--5" is two negations.
      if (trailing_minus) return std::nullopt;
      if (seen_digit) trailing_minus = true;
      ++out.negations;
      i += minus_len;
    } else if (is_digit(c) || c == '.') {
      if (trailing_minus) return std::nullopt;
      if (c == '.') {
        if (group != -1 && group != 3) return std::nullopt;
        group = -1;
        seen_point = true;
      } else if (group != -1) {
        ++group;
      }
      seen_digit = seen_digit || is_digit(c);
      out.collected.push_back(c);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // The last group is checked too, so "1,23" with no point is refused.
  if (group != -1 && group != 3) return std::nullopt;
  return out;
}

// Magnitude in cents of collected digits and points; nothing when not an amount.
std::optional<int64_t> magnitude(std::string_view digits) {
  // A lone "." is no amount; text with two or more points passes scan_amount and is refused here.
  if (digits.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  size_t point = digits.find('.');
  if (point != std::string_view::npos && digits.find('.', point + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view whole = digits.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
  // Padding zeros are no digits of the amount: some banks write -00000000001500.0000.
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // With padding zeros dropped, at most 12 whole digits keep units * 100 well inside int64_t
  // before the kMaxMoney check.
  if (whole.size() > 12) return std::nullopt;
  int64_t units = 0;
  for (char c : whole) units = units * 10 + (c - '0');
  int64_t cents = 0;
  for (size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // Only the third fraction digit rounds, half up, and later ones are dropped: "12.345" gives 1235
  // cents and "0.999" gives 100.
  if (frac.size() > 2 && frac[2] >= '5') ++cents;
  int64_t total = units * 100 + cents;
  if (total > kMaxMoney) return std::nullopt;
  return total;
}

// ---------- dates ----------

bool valid(const Date& d) { return d.ok(); }

// Reads 1..max_digits digits at s[i].
std::optional<int64_t> read_digits(std::string_view s, size_t& i, size_t max_digits) {
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && i - start < max_digits && is_digit(s[i])) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

// Reads 1..max_digits digits at s[i] after optional whitespace.
std::optional<int64_t> read_number(std::string_view s, size_t& i, size_t max_digits) {
  i = skip_spaces(s, i);
  return read_digits(s, i, max_digits);
}

// A year: up to four digits, or a sign followed by any number of digits.
std::optional<int64_t> read_year(std::string_view s, size_t& i) {
  i = skip_spaces(s, i);
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool negative = s[i] == '-';
    ++i;
    // More digits than any calendar year has are read but fail the range check.
    auto v = read_digits(s, i, 18);
    if (!v) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      v = std::numeric_limits<int64_t>::max();
    }
    return negative ? -*v : *v;
  }
  // Without a sign at most four digits are read, which lets "%Y%m%d" split "20240105" into 2024,
  // 01 and 05.
  return read_number(s, i, 4);
}

std::optional<unsigned> read_month_abbrev(std::string_view s, size_t& i) {
  static constexpr std::array<std::string_view, 12> kAbbrev = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // i may already equal s.size(), leaving no bytes, and this test covers that too.
  if (s.size() - i < 3) return std::nullopt;
  std::string word{lower(s[i]), lower(s[i + 1]), lower(s[i + 2])};
  for (unsigned m = 0; m < 12; ++m) {
    if (word == kAbbrev[m]) {
      i += 3;
      return m + 1;
    }
  }
  return std::nullopt;
}

// Reads the whole of s with a strftime-style pattern (%Y %m %d %y %b, a space
// for any run of whitespace, anything else literal); nothing unless it is a
// real calendar date.
std::optional<Date> read_pattern(std::string_view s, std::string_view pattern) {
  // The smallest int64_t and the zero month and day mark parts a pattern never set, so the range
  // check refuses any pattern that lacks them.
  int64_t y = std::numeric_limits<int64_t>::min();
  int64_t m = 0;
  int64_t d = 0;
  size_t i = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    char pc = pattern[p];
    if (pc == ' ') {
      i = skip_spaces(s, i);
      continue;
    }
    if (pc != '%') {
      if (i >= s.size() || s[i] != pc) return std::nullopt;
      ++i;
      continue;
    }
    std::optional<int64_t> v;
    switch (pattern[++p]) {
      case 'Y':
        if (!(v = read_year(s, i))) return std::nullopt;
        y = *v;
        break;
      case 'y':
        if (!(v = read_number(s, i, 2))) return std::nullopt;
        // Two-digit years pivot at 68: "24" reads as 2024 and "75" as 1975.
        y = *v <= 68 ? 2000 + *v : 1900 + *v;
        break;
      case 'm':
        if (!(v = read_number(s, i, 2))) return std::nullopt;
        m = *v;
        break;
      case 'd':
        if (!(v = read_number(s, i, 2))) return std::nullopt;
        d = *v;
        break;
      case 'b': {
        auto mon = read_month_abbrev(s, i);
        if (!mon) return std::nullopt;
        m = *mon;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The whole text must be used, so "2024-01-05x" is refused.
  if (i != s.size()) return std::nullopt;
  // The ranges are checked before the casts so no value can wrap into a valid-looking int or
  // unsigned; ±32767 are the bounds of std::chrono::year.
  if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  Date date{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days past the month's end, so "2023-02-29" gives nothing.
  if (!valid(date)) return std::nullopt;
  return date;
}

// The first word of a statement's date cell, with quotes and a time of day removed.
std::string_view date_word(std::string_view text) {
  std::string_view s = trim(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  size_t b = skip_spaces(s, 0);
  size_t e = b;
  while (e < s.size() && space_at(s, e) == 0) ++e;
  std::string_view word = s.substr(b, e - b);
  // An ISO time stamp keeps only its date: "2024-01-05T10:30:00" becomes "2024-01-05"; a T at
  // index 10 also means word[4] exists.
  if (word.find('T') == 10 && word[4] == '-') word = word.substr(0, 10);
  return word;
}

// The first three words of a statement's date cell, without its quotes.
std::string_view date_words(std::string_view text) {
  std::string_view s = trim(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  size_t b = skip_spaces(s, 0);
  size_t e = b;
  // The spaces between the words stay in the view, since a space in a pattern matches any run of
  // them; fewer than three words give what there is.
  for (int k = 0; k < 3; ++k) {
    e = skip_spaces(s, e);
    while (e < s.size() && space_at(s, e) == 0) ++e;
  }
  return s.substr(b, e - b);
}

// ---------- clock ----------

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The replaceable clock, empty for the system clock. Readers copy the pointer under the mutex and
// call it outside, so a clock replaced meanwhile stays alive for the call that copied it.
std::mutex clock_mutex;
std::shared_ptr<const Clock> clock_fn;

std::tm local_tm(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw Error("The computer's clock could not be read.");
  return tm;
}

}  // namespace

// ---------- money ----------

std::optional<int64_t> parse_money(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  int negations = 0;
  // Parentheses negate: "(12.50)" gives -1250 cents.
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    s = s.substr(1, s.size() - 2);
    ++negations;
  }
  // CR is dropped with no effect and DR negates, both compared without case; the space before them
  // is skipped by scan_amount, so "1,234.56 dr" gives -123456.
  if (ends_with_nocase(s, "CR")) {
    s.remove_suffix(2);
  } else if (ends_with_nocase(s, "DR")) {
    s.remove_suffix(2);
    ++negations;
  }
  auto chars = scan_amount(s);
  if (!chars) return std::nullopt;
  auto cents = magnitude(chars->collected);
  if (!cents) return std::nullopt;
  negations += chars->negations;
  // Each sign marker flips the sign once: "(5.00 DR)" holds two and gives 500.
  return negations % 2 == 1 ? -*cents : *cents;
}

std::string dollars(int64_t cents) {
  // Unsigned magnitude: the most negative int64 has no positive counterpart.
  uint64_t mag = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  // -1505 cents gives "-15.05", and 7 gives "0.07".
  std::string out = cents < 0 ? "-" : "";
  out += std::to_string(mag / 100);
  out += '.';
  out += static_cast<char>('0' + mag % 100 / 10);
  out += static_cast<char>('0' + mag % 10);
  return out;
}

std::vector<std::string> dollars(const std::vector<int64_t>& cents) {
  std::vector<std::string> out;
  out.reserve(cents.size());
  for (int64_t c : cents) out.push_back(dollars(c));
  return out;
}

// ---------- dates ----------

std::optional<std::string> parse_date(std::string_view text, DayOrder order) {
  static constexpr std::array<std::string_view, 10> kMonthFirst = {
      "%m/%d/%Y", "%m/%d/%y", "%Y-%m-%d", "%Y/%m/%d", "%m-%d-%Y",
      "%m-%d-%y", "%Y%m%d",   "%d-%b-%Y", "%d %b %Y", "%b %d, %Y"};
  static constexpr std::array<std::string_view, 10> kDayFirst = {
      "%d/%m/%Y", "%d/%m/%y", "%Y-%m-%d", "%Y/%m/%d", "%d-%m-%Y",
      "%d-%m-%y", "%Y%m%d",   "%d-%b-%Y", "%d %b %Y", "%b %d, %Y"};
  // Only the slash and dash patterns differ: "03/04/2024" gives 2024-03-04 month first and
  // 2024-04-03 day first.
  const auto& patterns = order == DayOrder::day_first ? kDayFirst : kMonthFirst;
  auto in_range = [](const std::optional<Date>& d) {
    return d && d->year() >= year{1990} && d->year() <= year{2100};
  };
  std::string_view word = date_word(text);
  if (word.empty()) return std::nullopt;
  // The first pattern that reads a date between 1990 and 2100 wins: "1/5/24" is read by %Y as year
  // 24, falls outside, and is then read by %y as 2024-01-05.
  for (auto pattern : patterns) {
    auto d = read_pattern(word, pattern);
    if (in_range(d)) return ymd(*d);
  }
  // Eight digits run together, possibly followed by a time of day, from any year.
  if (word.size() >= 8 && std::all_of(word.begin(), word.begin() + 8, is_digit)) {
    // Only the first eight characters are read, so "20240105103000" gives 2024-01-05, and a year
    // outside 1990..2100 is accepted here.
    if (auto d = read_pattern(word.substr(0, 8), "%Y%m%d")) return ymd(*d);
  }
  // "05 Jan 2024" and "Jan 5, 2024" are three words.
  std::string_view words = date_words(text);
  // date_word took only "05" of "05 Jan 2024", which no pattern reads, so the first three words
  // are tried.
  for (auto pattern : {"%d %b %Y", "%b %d, %Y"}) {
    auto d = read_pattern(words, pattern);
    if (in_range(d)) return ymd(*d);
  }
  return std::nullopt;
}

std::string cut_for_message(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

Date parse_ymd(std::string_view text) {
  // Numbers may have fewer digits than the pattern shows and may follow spaces, so "2024-1-5" is
  // taken, and canon_ymd writes it as "2024-01-05".
  auto d = read_pattern(text, "%Y-%m-%d");
  if (!d) throw Error("Invalid date: " + cut_for_message(text));
  return *d;
}

std::string canon_ymd(std::string_view text) { return ymd(parse_ymd(text)); }

std::string ymd(Date d) {
  int y = static_cast<int>(d.year());
  char buf[32];
  // Years past 9999 get "+" and negative years get "-", each with the magnitude padded to four
  // digits: year -5 is written "-0005".
  const char* sign = y < 0 ? "-" : (y > 9999 ? "+" : "");
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", sign, y < 0 ? -y : y, static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

Date month_start(Date d) { return Date{d.year(), d.month(), day{1}}; }

Date month_end(Date d) {
  return Date{std::chrono::year_month_day_last{d.year(), std::chrono::month_day_last{d.month()}}};
}

Date add_months(Date d, int64_t n) {
  // Months are counted from year 0: 2024-01-31 gives 24288, and adding 1 gives year 2024, month 2,
  // with the day clamped to February's 29, so 2024-02-29.
  int64_t count = int64_t{static_cast<int>(d.year())} * 12 + (static_cast<unsigned>(d.month()) - 1);
  if (__builtin_add_overflow(count, n, &count)) throw Error("That date is out of range.");
  // Floor division, so negative counts land in the right year.
  int64_t y = count >= 0 ? count / 12 : -((-count + 11) / 12);
  int64_t m = count - y * 12 + 1;
  // The check comes before the cast so a far year can't wrap to a valid int.
  if (y < static_cast<int>(year::min()) || y > static_cast<int>(year::max()))
    throw Error("That date is out of range.");
  std::chrono::year_month ym{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}};
  day last = std::chrono::year_month_day_last{ym.year(), std::chrono::month_day_last{ym.month()}}.day();
  return Date{ym.year(), ym.month(), std::min(d.day(), last)};
}

// ---------- the clock ----------

std::chrono::system_clock::time_point now() {
  std::shared_ptr<const Clock> fn;
  {
    std::lock_guard lock(clock_mutex);
    fn = clock_fn;
  }
  // The function runs outside the lock, so a slow clock, or one that calls set_clock, neither
  // blocks other readers nor deadlocks.
  return fn ? (*fn)() : std::chrono::system_clock::now();
}

void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  // An empty function clears the override, and now falls back to the system clock.
  auto fn = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  std::lock_guard lock(clock_mutex);
  clock_fn = std::move(fn);
}

std::tm local_now() { return local_tm(now()); }

Date today() {
  // tm counts years from 1900 and months from 0.
  std::tm tm = local_now();
  return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
              day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string local_time_text(const char* pattern) {
  if (pattern == nullptr || *pattern == '\0') return "";
  std::tm tm = local_now();
  // strftime returns 0 both for a buffer that is too small and for an empty result, so the buffer
  // grows through 128, 512, 2048, 8192 and 32768 bytes before the call gives up.
  for (size_t size = 128; size <= 65536; size *= 4) {
    std::string buf(size, '\0');
    size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return "";  // the pattern formats to nothing (e.g. "%p" in some locales)
}

std::string month_name(unsigned m) {
  static constexpr std::array<const char*, 12> kNames = {"January",   "February", "March",    "April",
                                                         "May",       "June",     "July",     "August",
                                                         "September", "October",  "November", "December"};
  return m >= 1 && m <= 12 ? kNames[m - 1] : "";
}

// --- UTF-8 ---

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or, negated, the length
// of the longest start of one (at least 1) that an invalid sequence has.
int utf8_sequence(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int len = 0;
  // lo and hi bound the second byte only: E0 and F0 refuse overlong forms, ED refuses surrogates
  // and F4 refuses code points past U+10FFFF; C0, C1 and F5..FF never start a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // -k counts the lead byte and the continuation bytes that fitted: E2 80 41 gives -2, so
    // utf8_lossy writes one U+FFFD for E2 80 and resumes at the 41.
    if (i + k >= s.size()) return -k;
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

// ---------- JSON from outside ----------

namespace {

// Deepest nesting of brackets outside strings; stops counting past limit.
int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns at the first level past the limit, without reading the rest of the text.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Extra closing brackets can drive depth below zero; only the parser refuses such text.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

nlohmann::json parse_json(std::string_view text, JsonFault* fault) {
  auto set = [&](JsonFault f) {
    if (fault) *fault = f;
  };
  // Text nested deeper than kMaxJsonDepth is refused before nlohmann parses it at all, and it
  // reports too_deep rather than syntax.
  if (json_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    set(JsonFault::too_deep);
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // With exceptions off, a failure comes back as a discarded value, which callers test with
  // is_discarded.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  set(v.is_discarded() ? JsonFault::syntax : JsonFault::none);
  return v;
}

std::string without_bidi_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // U+202A-U+202E are E2 80 AA-AE; U+2066-U+2069 are E2 81 A6-A9.
    if (s[i] == '\xE2' && i + 2 < s.size()) {
      auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      // A matched control is skipped as three bytes; every other byte, valid or not, is copied.
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void drop_bidi_controls(nlohmann::json& value) {
  // Its own stack: a value from outside may nest deep.
  std::vector<nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      std::string& text = v->get_ref<std::string&>();
      // Only a string holding an E2 byte can hold one of these controls, so any other string is
      // left as it is.
      if (text.find('\xE2') != std::string::npos) text = without_bidi_controls(text);
    } else if (v->is_structured()) {
      // Iterating an object yields its values only, so object keys keep any controls they have.
      for (nlohmann::json& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace util
