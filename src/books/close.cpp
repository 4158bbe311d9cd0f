#include "books/close.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "reports/reports.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace close_ {

namespace {

// The first day of a month text ("2025-3" reads as "2025-03-01"), or nothing.
std::optional<util::Date> month_start_of(std::string_view month) {
  try {
    return util::parse_ymd(std::string(month) + "-01");
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// A month that can be closed: one that reads, in a year of four digits from
// 1900 ("0000-01" and "-2024-01" read as dates but are no month of any books).
std::optional<util::Date> closable_month(std::string_view month) {
  std::optional<util::Date> d = month_start_of(month);
  if (d && d->year() >= std::chrono::year{1900} && d->year() <= std::chrono::year{9999}) return d;
  return std::nullopt;
}

std::optional<util::Date> date_of(std::string_view text) {
  try {
    return util::parse_ymd(text);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// "YYYY-MM" of a date: its canonical text without the day.
std::string month_text(util::Date d) {
  std::string s = util::ymd(d);
  return s.substr(0, s.size() - 3);
}

std::string label_of(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())) + " " +
         std::to_string(static_cast<int>(d.year()));
}

// Bank rows of a month (not excluded) and those of them in review.
std::pair<int64_t, int64_t> month_counts(db::Stmt& st, util::Date first) {
  st.reset();
  st.bind_all(util::ymd(first), util::ymd(util::month_end(first)));
  if (!st.step()) return {0, 0};
  return {st.i64(0), st.i64(1)};
}

// The first month of the overview: the earliest bank row's month, at most
// 24 months before the current one.
util::Date first_month(db::Conn& c, util::Date current) {
  std::optional<std::string> earliest = c.one_str("SELECT min(date) FROM bank_txns");
  std::optional<util::Date> d = earliest ? date_of(*earliest) : std::nullopt;
  util::Date first = d ? util::month_start(*d) : current;
  // A row dated after this month must not hide the current month.
  return std::clamp(first, util::add_months(current, -24), current);
}

std::string closed_sentence(const std::string& month) {
  return label(month) + " is closed. Reopen it on the Home screen to make changes.";
}

std::string review_sentence(int64_t n, util::Date first) {
  return std::to_string(n) + (n == 1 ? " transaction" : " transactions") + " in " + label_of(first) +
         (n == 1 ? " still needs" : " still need") + " you. Confirm them first.";
}

}  // namespace

void to_json(nlohmann::json& j, const MonthState& m) {
  j = nlohmann::json{
      {"month", m.month}, {"label", m.label}, {"state", m.state}, {"review", m.review}, {"txns", m.txns}};
}

void to_json(nlohmann::json& j, const CloseStatus& s) {
  j = nlohmann::json{{"months", s.months},
                     {"streak", s.streak},
                     {"next_to_close", s.next_to_close ? nlohmann::json(*s.next_to_close) : nullptr}};
}

std::string month_of(std::string_view text) {
  if (auto d = date_of(text)) return month_text(*d);
  if (auto d = month_start_of(text)) return month_text(*d);
  return std::string(text.substr(0, 7));
}

std::string label(std::string_view month) {
  auto d = month_start_of(month);
  return d ? label_of(*d) : std::string(month);
}

bool is_closed(db::Conn& c, std::string_view date) {
  // Asked once per row a statement files: compiled once per connection.
  return util::e(
      [&] { return c.cached_query("SELECT 1 FROM closed_months WHERE month = ?1", month_of(date)).step(); });
}

void guard(db::Conn& c, std::string_view date) {
  if (is_closed(c, date)) throw util::Error(closed_sentence(month_of(date)));
}

void guard_span(db::Conn& c, std::string_view first, std::optional<std::string_view> until) {
  std::optional<std::string> end;
  if (until) end = month_of(*until);
  std::optional<std::string> closed = util::e([&] {
    return c.one_str("SELECT min(month) FROM closed_months WHERE month >= ?1 AND (?2 IS NULL OR month < ?2)",
                     month_of(first), end);
  });
  if (closed) throw util::Error(closed_sentence(*closed));
}

int64_t close(db::Conn& c, std::string_view month) {
  std::optional<util::Date> first = closable_month(month);
  if (!first) throw util::Error("Month should look like 2026-09");
  util::Date last = util::month_end(*first);
  if (!(last < util::today()))
    throw util::Error(label_of(*first) + " isn't over yet. You can close it from the 1st.");
  int64_t review = util::e([&] {
    return c.i64_or(0, "SELECT count(*) FROM bank_txns WHERE status = 'review' AND date >= ?1 AND date <= ?2",
                    util::ymd(*first), util::ymd(last));
  });
  if (review > 0) throw util::Error(review_sentence(review, *first));
  std::string basis = schema::get_setting(c, "basis").value_or("cash");
  int64_t net = reports::pnl(c, util::ymd(*first), util::ymd(last), basis).net;
  util::e([&] {
    c.run("INSERT INTO closed_months(month, net) VALUES (?1, ?2) ON CONFLICT(month) DO NOTHING",
          month_text(*first), net);
  });
  return net;
}

void reopen(db::Conn& c, std::string_view month) {
  // Any year that reads, so a row an older version stored for a year like
  // 0000 can still be taken away.
  if (!month_start_of(month)) throw util::Error("Month should look like 2026-09");
  util::e([&] { c.run("DELETE FROM closed_months WHERE month = ?1", month_of(month)); });
}

std::vector<std::string> reopen_for(db::Conn& c, const std::vector<std::string>& dates) {
  std::vector<std::string> labels;
  util::e([&] {
    db::Stmt del = c.prepare("DELETE FROM closed_months WHERE month = ?1");
    for (const std::string& date : dates) {
      std::string month = month_of(date);
      del.reset();
      del.bind(1, month);
      del.run();
      if (c.changes() > 0) labels.push_back(label(month));
    }
  });
  return labels;
}

CloseStatus status(db::Conn& c) {
  return util::e([&] {
    util::Date current = util::month_start(util::today());
    CloseStatus out;
    db::Stmt counts = c.prepare(
        "SELECT coalesce(sum(status = 'review'), 0), count(*) FROM bank_txns "
        "WHERE date >= ?1 AND date <= ?2 AND status != 'excluded'");
    for (util::Date m = first_month(c, current); m <= current; m = util::add_months(m, 1)) {
      auto [review, txns] = month_counts(counts, m);
      std::string state = is_closed(c, util::ymd(m)) ? "closed"
                          : m == current             ? "in_progress"
                          : review > 0               ? "needs_review"
                                                     : "ready";
      out.months.push_back({month_text(m), label_of(m), state, review, txns});
    }
    // Months before the current one, newest first.
    for (size_t i = out.months.size() - 1; i-- > 0 && out.months[i].state == "closed";) ++out.streak;
    if (out.months.size() >= 2 && out.months[out.months.size() - 2].state != "closed")
      out.next_to_close = out.months[out.months.size() - 2].month;
    return out;
  });
}

}  // namespace close_
