/*
 * Tests the shared helpers: display-name cleanup, money and date parsing, money and date
 * formatting, month arithmetic, the replaceable clock, error wrapping, depth-limited JSON parsing,
 * the white-space scanner and bidi-control stripping. Most tests feed a table of inputs through
 * one helper and compare exact results, with SCOPED_TRACE naming the row that fails. The clock
 * tests change process-wide state through testenv and end with reset_clock, so later tests read
 * real time again. Two tests round-trip output back through the parser: dollars through
 * parse_money, and ymd through parse_ymd.
 */
#include "base/util.hpp"
#include "base/name_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testenv.hpp"

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Builds a Date from plain numbers without checking it. Year is signed, so D(-5, 3, 1) is a year
// before zero; every call here passes a real calendar date.
util::Date D(int y, unsigned m, unsigned d) { return util::Date{year{y}, month{m}, day{d}}; }

// A nullopt cents means parse_money must refuse the text.
struct MoneyCase {
  const char* text;
  std::optional<int64_t> cents;
};

// Zero-width, joiner and bidi characters are dropped, and line breaks and tabs inside become one
// space. Ends are trimmed, and each byte that is not UTF-8 becomes one U+FFFD, as the "\xff\xfe"
// row shows.
TEST(NameText, KeepsOnlyWhatCanBeSeenOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Acme Ltd", "Acme Ltd"},
      {"\u202E" "dtL emcA", "dtL emcA"},                          // right-to-left override
      {"Acme\u200B Ltd", "Acme Ltd"},                              // zero-width space
      {"Acme Ltd\u200F", "Acme Ltd"},                              // right-to-left mark
      {"\uFEFFAc\u00ADme\u2060 Ltd\u200D", "Acme Ltd"},            // BOM, soft hyphen, joiners
      {"Acme\nLtd\r\n", "Acme Ltd"},                                // one line
      {"Acme\u2028Ltd\tCo", "Acme Ltd Co"},                         // line separator, tab
      {"  \u00A0Acme\u3000", "Acme"},                               // white space at the ends
      {"Acme \xff\xfe Ltd", "Acme \uFFFD\uFFFD Ltd"},                // not UTF-8
      {"Caf\u00E9 \u65E5\u672C \U0001F600", "Caf\u00E9 \u65E5\u672C \U0001F600"},  // kept as typed
      {"\u200B\u202C \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(util::name_text(c.in), c.want);
  }
  // Counts characters, not bytes: C, a, f, é, space and the emoji make 6, though the text is 10
  // bytes.
  EXPECT_EQ(util::name_length("Caf\u00E9 \U0001F600"), 6u);
  // The first five characters are "Café " and the trailing space is not kept.
  EXPECT_EQ(util::name_prefix("Caf\u00E9 \U0001F600", 5), "Caf\u00E9");
  // The limit is in characters: two é are four bytes.
  EXPECT_EQ(util::name_prefix("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9");
  EXPECT_EQ(util::name_prefix("abc", 9), "abc");
}

// Surrounding white space (no-break spaces included) and a "$" are skipped, and parentheses at
// both ends negate. A CR or DR suffix in any case is accepted, with DR negating. Each minus, ASCII
// or U+2212, before or after the digits flips the sign, so "--5" and "(-5)" are positive. Spaces
// between digits are ignored, and a third decimal rounds to the nearest cent with halves going up:
// 1.005 gives 101. The cap is 1,000,000,000.00 inclusive, so 999999999.995 rounds up onto it and
// is still accepted.
TEST(ParseMoney, ReadsBankAndTypedAmounts) {
  const MoneyCase cases[] = {
      {"$1,234.56", 123456},
      {"  42  ", 4200},
      {"\xC2\xA0"
       "42\xC2\xA0",
       4200},  // no-break spaces around a pasted cell
      {"(45.00)", -4500},
      {"12.00 CR", 1200},
      {"12.00 cr", 1200},
      {"12.00 dr", -1200},
      {"12.00DR", -1200},
      {"(12.00 DR)", 1200},
      {"(12.00) DR", std::nullopt},  // parentheses not at both ends
      {"12.00 CRDR", std::nullopt},  // only one suffix is removed
      {"-$5", -500},
      {"$-5", -500},
      {"5-", -500},
      {"5 -", -500},
      {"5- $", -500},
      {"\xE2\x88\x92"
       "5",
       -500},
      {"5\xE2\x88\x92", -500},
      {"--5", 500},
      {"-5-", 500},
      {"(-5)", 500},
      {"+5", 500},
      {"12 34", 123400},
      {".5", 50},
      {"5.", 500},
      {"1.005", 101},
      {"1.004", 100},
      {"0.995", 100},
      {"1.2349999", 123},
      {"1.234,56", std::nullopt},  // a decimal comma, not 1.23
      {"0", 0},
      {"-0.00", 0},
      {"1,000,000,000.00", 100'000'000'000},
      {"-1,000,000,000.00", -100'000'000'000},
      {"1,000,000,000.01", std::nullopt},
      {"999999999.995", 100'000'000'000},
      {"999999999999", std::nullopt},   // twelve digits, but too large
      {"1234567890123", std::nullopt},  // thirteen whole digits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"()", std::nullopt},
      {"CR", std::nullopt},
      {"1.2.3", std::nullopt},
      {"5-3", std::nullopt},
      {"5--", std::nullopt},
      {"5-.", std::nullopt},
      {"1e5", std::nullopt},
      {"12 USD", std::nullopt},
      {"\xE2\x82\xAC"
       "5",
       std::nullopt},  // euro sign is not skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_money(c.text), c.cents);
  }
}

// A "," groups thousands only before groups of exactly three digits; any
// other comma is a decimal comma the reader cannot take for a separator.
TEST(ParseMoney, CommasAndPaddingZeros) {
  // Accepted commas each precede exactly three digits, as in "1234,567" and ",123". Leading zeros
  // are skipped before the thirteen-digit and cap checks.
  const MoneyCase cases[] = {
      {"23,45", std::nullopt},
      {"1,50", std::nullopt},
      {"-1.234,56", std::nullopt},
      {"1,2345", std::nullopt},
      {"1,234,56", std::nullopt},
      {"12,34.00", std::nullopt},
      {"1.500,000", std::nullopt},  // no thousands after the point
      {",5", std::nullopt},
      {"5,", std::nullopt},
      {"1,234", 123400},
      {"1234,567", 123456700},
      {"(1,234.50)", -123450},
      {"1,234-", -123400},
      {"$ 12,345,678.90", 1234567890},
      {",123", 12300},
      {"-00000000001500.0000", -150000},
      {"+00000000002500.0000", 250000},
      {"00000000000000", 0},
      {"0000001,000,000,000.00", 100'000'000'000},
      {"0001000000000.01", std::nullopt},   // padding never lifts the cap
      {"00001234567890123", std::nullopt},  // thirteen digits after the padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_money(c.text), c.cents);
  }
}

// No "$" or grouping, always two decimals, and the minus first. The int64 extremes format without
// overflow, the minimum ending in .08.
TEST(Dollars, PlainTextWithTwoDigitCents) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.00"},
      {5, "0.05"},
      {-5, "-0.05"},
      {-1205, "-12.05"},
      {123456, "1234.56"},
      {100'000'000'000, "1000000000.00"},
      {std::numeric_limits<int64_t>::max(), "92233720368547758.07"},
      {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& [cents, text] : cases) {
    SCOPED_TRACE(cents);
    EXPECT_EQ(util::dollars(cents), text);
  }
  // The vector overload formats each amount in order.
  EXPECT_EQ(util::dollars(std::vector<int64_t>{1, -100, 250}),
            (std::vector<std::string>{"0.01", "-1.00", "2.50"}));
}

// Each amount up to ±kMaxMoney must come back unchanged from its own text, so the cap in
// parse_money is inclusive.
TEST(Dollars, RoundTripsThroughParseMoney) {
  for (int64_t c :
       {int64_t{0}, int64_t{7}, int64_t{-99}, int64_t{123456}, -util::kMaxMoney, util::kMaxMoney}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(util::parse_money(util::dollars(c)), c);
  }
}

struct DateCase {
  const char* text;
  // The expected date as YYYY-MM-DD, or nullopt when parse_date must refuse the text.
  std::optional<std::string> date;
};

// Month comes first by default. A two-digit year from 00 to 68 means 20xx and from 69 to 99 means
// 19xx, and the main forms accept only years 1990 to 2100. Quotes, outer spaces and a trailing
// time after "T" or a space are ignored; month names match in any case. A month-name form needs
// the comma before the year. Eight leading digits are the fallback YYYYMMDD form, which has no
// year limit but still needs a real date. Any other trailing text is refused.
TEST(ParseDate, ReadsStatementDates) {
  const DateCase cases[] = {
      {"01/05/2024", "2024-01-05"},
      {"1/5/24", "2024-01-05"},
      {"05/01/2024", "2024-05-01"},  // month first
      {"12/31/68", "2068-12-31"},
      {"01/01/69", std::nullopt},  // 1969, before the statement range
      {"1/1/99", "1999-01-01"},
      {"2024-01-05", "2024-01-05"},
      {"2024-1-5", "2024-01-05"},
      {"2024/01/05", "2024-01-05"},
      {"01-05-2024", "2024-01-05"},
      {"01-05-24", "2024-01-05"},
      {"2024-01-05T10:20:30Z", "2024-01-05"},
      {"2024-01-05 10:20:30", "2024-01-05"},
      {"\"2024-01-05\"", "2024-01-05"},
      {"  \"01/05/2024\"  ", "2024-01-05"},
      {"20240105", "2024-01-05"},
      {"05-Jan-2024", "2024-01-05"},
      {"5-JAN-2024", "2024-01-05"},
      {"05Jan2024", "2024-01-05"},
      {"Jan5,2024", "2024-01-05"},
      {"05 Jan 2024", "2024-01-05"},
      {"01/05/1985", std::nullopt},
      {"01/05/2101", std::nullopt},
      {"12/31/2100", "2100-12-31"},
      {"01/01/1990", "1990-01-01"},
      {"02/30/2024", std::nullopt},
      {"02/29/2023", std::nullopt},
      {"02/29/2024", "2024-02-29"},
      {"13/01/2024", std::nullopt},
      {"19850105", "1985-01-05"},        // fallback, no year limit
      {"20240105102030", "2024-01-05"},  // fallback, date run into a time
      {"19850230", std::nullopt},        // fallback still needs a real date
      {"2024-01-05x", std::nullopt},
      {"01/05/2024/", std::nullopt},
      {"Jab 5, 2024", std::nullopt},
      {"Jan 5, 2024", "2024-01-05"},
      {"\"jan 05, 2024\"", "2024-01-05"},
      {"5 JAN 2024 10:30", "2024-01-05"},
      {"Jan 5 2024", std::nullopt},
      {"Jan 5, 1985", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_date(c.text), c.date);
  }
}

// Month first unless asked; day first reads the numeric forms the other way
// round and every other form alike.
TEST(ParseDate, DayFirst) {
  // Each row gives the result under both orders. nullopt marks an order that would make the month
  // above 12 or the day impossible.
  struct Case {
    const char* text;
    std::optional<std::string> month_first;
    std::optional<std::string> day_first;
  } cases[] = {
      {"07/12/2012", "2012-07-12", "2012-12-07"},  {"14/12/2012", std::nullopt, "2012-12-14"},
      {"14/12/12", std::nullopt, "2012-12-14"},    {"14-12-2012", std::nullopt, "2012-12-14"},
      {"12/31/2024", "2024-12-31", std::nullopt},  {"2024-01-05", "2024-01-05", "2024-01-05"},
      {"05-Jan-2024", "2024-01-05", "2024-01-05"}, {"20240105", "2024-01-05", "2024-01-05"},
      {"31/02/2024", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_date(c.text), c.month_first);
    // day_first only swaps the numeric forms whose year comes last; ISO, month-name and
    // eight-digit forms read the same.
    EXPECT_EQ(util::parse_date(c.text, util::DayOrder::day_first), c.day_first);
  }
}

// Month and day may be one or two digits. canon_ymd zero-pads each part, so a two-digit year "99"
// becomes "0099".
TEST(ParseYmd, ReadsStrictYearMonthDay) {
  EXPECT_EQ(util::parse_ymd("2024-01-05"), D(2024, 1, 5));
  EXPECT_EQ(util::parse_ymd("2024-1-5"), D(2024, 1, 5));
  EXPECT_EQ(util::parse_ymd("1850-12-31"), D(1850, 12, 31));  // no statement year limit here
  EXPECT_EQ(util::canon_ymd("2024-2-9"), "2024-02-09");
  EXPECT_EQ(util::canon_ymd("0099-02-09"), "0099-02-09");
  EXPECT_EQ(util::canon_ymd("99-2-9"), "0099-02-09");
}

// Each refusal throws util::Error whose message is "Invalid date: " followed by the text exactly
// as given.
TEST(ParseYmd, RefusesAnythingElseWithTheTextUnchanged) {
  for (const char* text :
       {"", "2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-01-05 ", "2024-01-05T10:00",
        "01/05/2024", "20240105", "2024-01", "12345-01-01", "2024-001-05", "yesterday"}) {
    SCOPED_TRACE(text);
    try {
      util::parse_ymd(text);
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid date: ") + text);
    }
  }
}

// The message keeps at most 80 bytes and then appends "…". Here é occupies bytes 80 and 81, so it
// would end past the limit and is dropped whole, leaving 79 x's.
TEST(CutForMessage, LongTextIsCutOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(10'000'000, 'x'), std::string(80, 'x') + "\u2026"},
      // "é" is two bytes across the limit: it goes whole.
      {std::string(79, 'x') + "\u00e9" + "yyy", std::string(79, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(util::cut_for_message(c.text), c.want);
  }
  // parse_ymd builds its message from the cut text, so ten million digits yield an 80-character
  // message.
  EXPECT_EQ(testenv::error_of([] { util::parse_ymd(std::string(10'000'000, '9')); }),
            "Invalid date: " + std::string(80, '9') + "\u2026");
}

// Years are zero-padded to at least four digits, and each result reads back through parse_ymd to
// the same date.
TEST(Ymd, FourDigitYearAndReadsBack) {
  EXPECT_EQ(util::ymd(D(2024, 1, 5)), "2024-01-05");
  EXPECT_EQ(util::ymd(D(7, 11, 30)), "0007-11-30");
  for (auto d : {D(2024, 1, 5), D(7, 11, 30), D(-5, 3, 1), D(12345, 6, 7)}) {
    SCOPED_TRACE(util::ymd(d));
    EXPECT_EQ(util::parse_ymd(util::ymd(d)), d);
  }
}

// 2100 is a century year and not a leap year, while 2000 is divisible by 400 and is one.
TEST(Months, StartAndEnd) {
  EXPECT_EQ(util::month_start(D(2024, 2, 10)), D(2024, 2, 1));
  EXPECT_EQ(util::month_end(D(2024, 2, 10)), D(2024, 2, 29));
  EXPECT_EQ(util::month_end(D(2023, 2, 10)), D(2023, 2, 28));
  EXPECT_EQ(util::month_end(D(2100, 2, 1)), D(2100, 2, 28));
  EXPECT_EQ(util::month_end(D(2000, 2, 1)), D(2000, 2, 29));
  EXPECT_EQ(util::month_end(D(2024, 12, 5)), D(2024, 12, 31));
  EXPECT_EQ(util::month_end(D(2024, 4, 30)), D(2024, 4, 30));
}

// The day is kept and clamped to the last day of the target month: Aug 31 plus 25 months is Sep
// 2026, which has 30 days. Years may pass zero: Jan of year 0 minus 12 months is Jan of year -1,
// and one more month gives Dec of year -2.
TEST(Months, AddMonthsClampsTheDay) {
  struct Case {
    util::Date from;
    int64_t n;
    util::Date to;
  };
  const Case cases[] = {
      {D(2024, 1, 31), 1, D(2024, 2, 29)},   {D(2023, 1, 31), 1, D(2023, 2, 28)},
      {D(2024, 3, 15), -3, D(2023, 12, 15)}, {D(2024, 12, 15), 1, D(2025, 1, 15)},
      {D(2024, 1, 15), -1, D(2023, 12, 15)}, {D(2024, 2, 29), 12, D(2025, 2, 28)},
      {D(2024, 2, 29), -48, D(2020, 2, 29)}, {D(2024, 3, 31), -1, D(2024, 2, 29)},
      {D(2024, 5, 31), 0, D(2024, 5, 31)},   {D(2024, 1, 1), -25, D(2021, 12, 1)},
      {D(2024, 8, 31), 25, D(2026, 9, 30)},  {D(1, 1, 1), -1, D(0, 12, 1)},
      {D(0, 1, 10), -13, D(-2, 12, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::ymd(c.from) + " + " + std::to_string(c.n));
    EXPECT_EQ(util::add_months(c.from, c.n), c.to);
  }
}

// Extreme counts throw rather than overflow, and even 480000 months (40000 years) either way is
// refused.
TEST(Months, AddMonthsOutsideTheCalendarIsRefused) {
  for (int64_t n : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    int64_t{12} * 40000, int64_t{-12} * 40000}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(util::add_months(D(2024, 1, 1), n), util::Error);
  }
}

// testenv::set_local_time fixes the clock util reads, and today, local_time_text with its
// strftime-style format and local_now all follow it. set_clock takes any function returning a
// time_point.
TEST(Clock, SetClockDrivesTodayAndNow) {
  testenv::set_local_time(2023, 12, 31, 23, 59);
  EXPECT_EQ(util::today(), D(2023, 12, 31));
  EXPECT_EQ(util::local_time_text("%Y-%m-%d %H:%M"), "2023-12-31 23:59");
  EXPECT_EQ(util::local_now().tm_hour, 23);

  testenv::set_local_time(2024, 2, 29, 0, 0);
  EXPECT_EQ(util::today(), D(2024, 2, 29));

  auto fixed = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  util::set_clock([fixed] { return fixed; });
  EXPECT_EQ(util::now(), fixed);

  // After the reset, now() must again track the system clock, checked loosely to within an hour.
  testenv::reset_clock();
  auto real = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(util::now() - real), std::chrono::hours(1));
}

// A reader thread calls today() while the main thread replaces the clock 2000 times. No result is
// checked; the test exercises both calls running at once.
TEST(Clock, ReplacingTheClockWhileOthersReadIt) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)util::today();
  });
  // 1 + i % 12 cycles the month through 1 to 12.
  for (int i = 0; i < 2000; ++i) testenv::set_local_time(2024, 1 + i % 12, 1);
  stop = true;
  reader.join();
  // Put the real clock back so later tests do not see the last fixed time.
  testenv::reset_clock();
}

// Numbers outside 1 to 12 give an empty name rather than throwing.
TEST(MonthName, EnglishNames) {
  EXPECT_EQ(util::month_name(1), "January");
  EXPECT_EQ(util::month_name(9), "September");
  EXPECT_EQ(util::month_name(12), "December");
  EXPECT_EQ(util::month_name(0), "");
  EXPECT_EQ(util::month_name(13), "");
}

// util::e returns the callable's result and rethrows any other exception as util::Error carrying
// the same message.
TEST(E, TurnsForeignErrorsIntoTheirMessage) {
  try {
    util::e([]() -> int { throw std::out_of_range("UNIQUE constraint failed: accounts.code"); });
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const util::Error& err) {
    EXPECT_STREQ(err.what(), "UNIQUE constraint failed: accounts.code");
  }
  EXPECT_EQ(util::e([] { return 7; }), 7);
}

}  // namespace

// Exactly kMaxJsonDepth levels parse, and one more is too_deep; wrapping the maximum in an object
// adds that level. 200000 levels must come back as too_deep. Brackets inside strings do not count,
// and an escaped quote does not end the string.
TEST(ParseJson, RefusesNestingPastTheLimitWithoutRecursing) {
  auto nest = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  struct Case {
    std::string text;
    util::JsonFault fault;
  } cases[] = {
      {nest(util::kMaxJsonDepth), util::JsonFault::none},
      {nest(util::kMaxJsonDepth + 1), util::JsonFault::too_deep},
      {nest(200000), util::JsonFault::too_deep},
      {"{\"a\":" + nest(util::kMaxJsonDepth) + "}", util::JsonFault::too_deep},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"[\"" + std::string(1000, '[') + "\\\"[[\"]", util::JsonFault::none},
      {"{\"a\":", util::JsonFault::syntax},
      {"", util::JsonFault::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Starts as syntax so that a parse_json which never writes the fault fails the rows expecting
    // none.
    util::JsonFault fault = util::JsonFault::syntax;
    nlohmann::json v = util::parse_json(c.text, &fault);
    EXPECT_EQ(fault, c.fault);
    // The returned value is discarded exactly when a fault is reported.
    EXPECT_EQ(v.is_discarded(), c.fault != util::JsonFault::none);
  }
}

namespace {

// Encodes a code point below 0x10000 as one, two or three UTF-8 bytes: 0xA0 gives C2 A0 and 0x3000
// gives E3 80 80. Callers here never pass a larger one.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The basic-plane code points the test holds to be white space. Zero-width space U+200B is not
// among them.
bool white(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// Every character of the basic plane, alone, before a letter and cut short:
// the white space counts its bytes, nothing else counts.
TEST(SpaceAt, CountsTheWhiteSpaceOfTheBasicPlaneOnly) {
  // Surrogates are skipped because they cannot stand alone as UTF-8.
  for (char32_t cp = 1; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    // space_at returns the byte length of a white-space character at the offset, and 0 for
    // anything else.
    const size_t want = white(cp) ? c.size() : 0;
    ASSERT_EQ(util::space_at(c, 0), want) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(util::space_at("x" + c + "y", 1), want) << std::hex << static_cast<uint32_t>(cp);
    if (c.size() > 1) {
      // A multi-byte white space cut short by one byte must not count.
      ASSERT_EQ(util::space_at(c.substr(0, c.size() - 1), 0), 0u) << std::hex << static_cast<uint32_t>(cp);
    }
  }
  // A lone high byte followed by a letter counts as nothing, so a bare 0x85 or 0xA0 byte is not
  // taken for white space.
  for (int b = 0x80; b < 0x100; ++b) {
    const std::string lone(1, static_cast<char>(b));
    EXPECT_EQ(util::space_at(lone + "a", 0), 0u) << b;
  }
}

// Only U+202A to U+202E and U+2066 to U+2069 are removed; the marks and range neighbours in the
// fourth row stay.
TEST(BidiControls, EmbeddingOverrideAndIsolateControlsAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\u202Egnp.exe Payroll", "gnp.exe Payroll"},
      {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},
      // Neighbours of the ranges, marks that only give a direction, and other
      // three-byte characters stay.
      {"\u2029\u202F\u2065\u206A\u200E\u200F\u061C\u20AC",
       "\u2029\u202F\u2065\u206A\u200E\u200F\u061C\u20AC"},
      {"Caf\u00E9 \U0001F600 \u202E1234", "Caf\u00E9 \U0001F600 1234"},
      // A sequence cut short at the end is left as it is.
      {"ab\xE2\x80", "ab\xE2\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::without_bidi_controls(c.in), c.out);
  }
  nlohmann::json v = nlohmann::json::parse(
      R"({"name":"\u202Eevil","list":[1,"a\u2066b",{"deep":["\u202Dx"]}],"\u202Ekey":true})");
  util::drop_bidi_controls(v);
  EXPECT_EQ(
      v.dump(),
      nlohmann::json::parse(R"({"name":"evil","list":[1,"ab",{"deep":["x"]}],"\u202Ekey":true})").dump());
}
