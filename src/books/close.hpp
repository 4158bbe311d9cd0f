// Month close: the rows of closed_months and the rule that protects them.
//
// The namespace is close_ (with a trailing underscore) because POSIX declares
// a global function close() that every libstdc++ build pulls in through
// <unistd.h>; a namespace of that name cannot coexist with it. The file keeps
// its plain name.
//
// Months are canonical "YYYY-MM" text. A month or date given as "2025-3" or
// "2025-3-7" is read as a date first, so it names the same month as
// "2025-03" wherever it is stored or compared.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"

namespace close_ {

// One month of the overview.
struct MonthState {
  std::string month;   // "YYYY-MM"
  std::string label;   // "%B %Y", e.g. "September 2026"
  std::string state;   // "closed", "in_progress", "needs_review" or "ready"
  int64_t review = 0;  // bank rows of the month in review
  int64_t txns = 0;    // bank rows of the month that are not excluded
};

struct CloseStatus {
  std::vector<MonthState> months;            // oldest first, ending with the current month
  int64_t streak = 0;                        // closed months in a row just before the current one
  std::optional<std::string> next_to_close;  // the previous month when it is not closed
};

void to_json(nlohmann::json& j, const MonthState& m);
void to_json(nlohmann::json& j, const CloseStatus& s);

// The canonical "YYYY-MM" of a date or month text ("2025-3-7", "2025-03",
// "2025-3"). A text that reads as neither gives its first seven characters
// (all of it when shorter), so it can only match a row stored that way.
std::string month_of(std::string_view date_or_month);

// "%B %Y" of a month ("2026-09" -> "September 2026"); a text that is not a
// month is answered unchanged.
std::string label(std::string_view month);

// Whether the month of the date (or month) has a closed_months row. Throws
// the database's message.
bool is_closed(db::Conn& c, std::string_view date);

// Nothing when the date's month is open; otherwise throws
// "<Month YYYY> is closed. Reopen it on the Home screen to make changes.".
void guard(db::Conn& c, std::string_view date);

// Like guard, for a change that moves every balance from `first`'s month on
// (up to, not including, `until`'s month when given): the earliest closed
// month of that span is named.
void guard_span(db::Conn& c, std::string_view first, std::optional<std::string_view> until = std::nullopt);

// Closes a month ("YYYY-MM") and answers its net profit in cents on the
// company's basis (setting `basis`, "cash" when absent). Refuses:
//   "Month should look like 2026-09" (not a month, or its year is not one of
//     four digits from 1900),
//   "<Month YYYY> isn't over yet. You can close it from the 1st." (the month's
//     last day is not before today),
//   "<n> transaction(s) in <Month YYYY> still need(s) you. Confirm them first."
//     (rows in review).
// Closing a closed month changes nothing and answers the net computed now.
// The books check and the month's fingerprint are the caller's (the close
// command); pass month_of(month) to the fingerprint so both name one row.
int64_t close(db::Conn& c, std::string_view month);

// Deletes the month's row, if any; its net and fingerprint go with it.
// Refuses "Month should look like 2026-09" for a text that is no month.
void reopen(db::Conn& c, std::string_view month);

// Reopens the month of each date, in order, and answers the labels of the
// months that were closed (each at most once). Throws the database's message.
std::vector<std::string> reopen_for(db::Conn& c, const std::vector<std::string>& dates);

// The month-by-month overview from the first bank row's month (at most 24
// months back) to the current month. Only reads.
CloseStatus status(db::Conn& c);

}  // namespace close_
