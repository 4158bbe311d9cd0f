// Where the reports of months start listing: not before the books begin.
#include <algorithm>
#include <optional>
#include <string>

#include "books/schema.hpp"
#include "reports/reports_dashboard.hpp"

namespace reports {

namespace {

std::optional<util::Date> date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return util::parse_ymd(*text);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// The earlier of the books' start setting and the first entry that is no
// opening balance; an opening balance is often dated the day before.
std::optional<util::Date> books_begin(db::Conn& c) {
  std::optional<util::Date> start = date_of(schema::get_setting(c, "books_start"));
  // The date index is walked up to the first such entry.
  std::optional<util::Date> first = date_of(
      c.one_str("SELECT date FROM journal_entries WHERE source != 'opening' ORDER BY date LIMIT 1"));
  if (start && first) return std::min(*start, *first);
  if (start || first) return start ? start : first;
  return date_of(c.one_str("SELECT min(date) FROM journal_entries"));
}

}  // namespace

Listed listed_from(db::Conn& c, std::string_view from) {
  std::optional<util::Date> f = date_of(std::string(from));
  if (!f) return {std::string(from), false};
  std::optional<util::Date> begin = util::e([&] { return books_begin(c); });
  if (!begin) return {std::string(from), false};
  util::Date first = util::month_start(*begin);
  if (*f < first) return {util::ymd(first), true};
  return {std::string(from), *f <= *begin};
}

}  // namespace reports
