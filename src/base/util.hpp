// Money, dates, white space, the clock and the one error form of the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace util {

// The one error of the program: its what() is the sentence the user reads.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Runs f; any lower-level exception is rethrown as util::Error with its own
// message text, worded exactly as the lower layer worded it.
template <class F>
auto e(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& ex) {
    throw Error(ex.what());
  }
}

// Byte length of the white-space character starting at s[i] (i < size), or
// 0. Besides ASCII, the Unicode spaces that bank exports put around cells
// (no-break space and friends) count, so a pasted cell trims like a typed one.
size_t space_at(std::string_view s, size_t i);

// The text without leading and trailing white space as space_at counts it.
std::string_view trim(std::string_view s);

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or
// code points past U+10FFFF.
bool valid_utf8(std::string_view s);

// The text without the bidirectional embedding, override and isolate
// controls (U+202A-U+202E, U+2066-U+2069): text from outside must not
// reorder what stands around it where it is shown.
std::string without_bidi_controls(std::string_view s);
// The same for every text value in a JSON value (names of members stay).
void drop_bidi_controls(nlohmann::json& value);

// The bytes as UTF-8, each ill-formed sequence (the longest start of one)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Deepest nesting of arrays and objects taken in JSON from outside the
// program: copying, printing and comparing a value recurse once per level.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonFault { none, syntax, too_deep };

// JSON text from outside (a request, a service's answer) as a value; a
// discarded value when the text isn't JSON or nests deeper than
// kMaxJsonDepth, with the cause in *fault when asked.
nlohmann::json parse_json(std::string_view text, JsonFault* fault = nullptr);

// A caller's text quoted back in an error sentence: at most `max` bytes,
// cut on a character boundary and ended with "…" when longer, so a huge
// argument is never repeated whole.
std::string cut_for_message(std::string_view text, size_t max = 80);

using Date = std::chrono::year_month_day;

// Largest magnitude a typed or imported amount may have, in cents.
inline constexpr int64_t kMaxMoney = 100'000'000'000;

// Cents of a typed or imported amount; nothing when the text is no amount.
std::optional<int64_t> parse_money(std::string_view text);

// Plain amount text: optional "-", whole units, ".", two digits of cents.
std::string dollars(int64_t cents);
std::vector<std::string> dollars(const std::vector<int64_t>& cents);

// How a statement writes numeric dates: 05/01/2024 is May 1 month first,
// January 5 day first (exports from outside the US).
enum class DayOrder { month_first, day_first };

// A statement date as "YYYY-MM-DD" (of three words for "Jan 5, 2024"); nothing when no pattern reads it.
std::optional<std::string> parse_date(std::string_view text, DayOrder order = DayOrder::month_first);

// Strict "%Y-%m-%d" (one- or two-digit month and day); throws
// "Invalid date: " + cut_for_message(text).
Date parse_ymd(std::string_view text);

// parse_ymd followed by ymd: the canonical text of a date given by a caller.
// Every date that is stored, compared or names a month goes through this.
std::string canon_ymd(std::string_view text);

// "YYYY-MM-DD", four-digit year with leading zeros (a year past 9999 or
// before 0 carries its sign, so the text reads back through parse_ymd).
std::string ymd(Date d);

Date month_start(Date d);
Date month_end(Date d);
// Moves by n months; the day is clamped to the new month's last day.
// Throws "That date is out of range." when the result leaves the calendar.
Date add_months(Date d, int64_t n);

// --- the clock: every "now" of the program reads it ---

// Current wall-clock time (system_clock unless a test set a clock).
std::chrono::system_clock::time_point now();
// Today's local calendar date. today, local_now and local_time_text throw
// "The computer's clock could not be read." when the time has no local form.
Date today();
// Local broken-down time of now().
std::tm local_now();
// strftime of now() in local time.
std::string local_time_text(const char* pattern);
// Tests replace the clock; pass an empty function to restore the real one.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

// English month name ("January"); month is 1..12, anything else gives "".
std::string month_name(unsigned month);

}  // namespace util
