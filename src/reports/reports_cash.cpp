// The cash summary: the bank accounts' balance over a period, month by month.
#include <algorithm>
#include <unordered_set>

#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"

namespace reports {

namespace {

// "Jan 2025".
std::string month_label(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())).substr(0, 3) + " " +
         std::to_string(static_cast<int>(d.year()));
}

// One month's part of a period, both ends inclusive.
struct MonthRange {
  util::Date month;  // first day of the month
  std::string from, to;
};

std::vector<MonthRange> month_ranges(util::Date from, util::Date to) {
  std::vector<MonthRange> out;
  for (util::Date m = util::month_start(from); m <= to; m = util::add_months(m, 1))
    out.push_back({m, util::ymd(std::max(m, from)), util::ymd(std::min(util::month_end(m), to))});
  return out;
}

// --- cash summary ---

std::unordered_set<int64_t> cash_accounts(db::Conn& c) {
  std::unordered_set<int64_t> ids;
  db::Stmt st = c.query("SELECT id FROM accounts WHERE is_bank = 1 AND type = 'asset'");
  while (st.step()) ids.insert(st.i64(0));
  return ids;
}

// Where an entry's date falls: before the period, in one of its months, or
// after it. Months are contiguous, so a bisection finds the month; the last
// answer is reused while the date repeats.
class MonthIndex {
 public:
  static constexpr int kBefore = -1;
  static constexpr int kAfter = -2;

  explicit MonthIndex(const std::vector<MonthRange>& ranges) : ranges_(ranges) {}

  int of(const std::string& date) {
    if (date == last_date_ && last_ != kUnset) return last_;
    last_date_ = date;
    if (date < ranges_.front().from) return last_ = kBefore;
    if (date > ranges_.back().to) return last_ = kAfter;
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), date,
                               [](const std::string& d, const MonthRange& r) { return d < r.from; });
    return last_ = static_cast<int>(std::prev(it) - ranges_.begin());
  }

 private:
  static constexpr int kUnset = -3;
  const std::vector<MonthRange>& ranges_;
  std::string last_date_;
  int last_ = kUnset;
};

// Balance before the period and each month's money in, out and net change,
// built entry by entry from each entry's net on the cash accounts.
struct CashTally {
  int64_t before = 0;
  std::vector<CashMonth> months;
  std::vector<int64_t> change;  // every source, opening balances included
  int64_t before_opening = 0;   // the part of `before` that opening balances make

  void add(int month, bool opening, int64_t net) {
    if (month == MonthIndex::kBefore) before += net;
    if (month == MonthIndex::kBefore && opening) before_opening += net;
    if (month < 0) return;
    change[month] += net;
    if (!opening && net > 0) months[month].money_in += net;
    if (!opening && net < 0) months[month].money_out -= net;
  }

  // Carries the balance forward month by month. What a month's change holds
  // beyond its money in and out is its opening balances.
  void close(bool opens_books) {
    int64_t balance = before;
    for (size_t k = 0; k < months.size(); ++k) {
      balance += change[k];
      months[k].end = balance;
      months[k].start = balance - months[k].money_in + months[k].money_out;
      months[k].opening = change[k] - months[k].money_in + months[k].money_out;
    }
    if (opens_books && !months.empty()) months.front().opening += before_opening;
  }
};

// Short periods early in the books: the date index walked from the first
// entry to the period's end, an entry's lines coming together.
void walk_entries(db::Conn& c, const std::unordered_set<int64_t>& cash, MonthIndex& months,
                  const std::string& to, CashTally& tally) {
  db::Stmt st = c.query(
      "SELECT e.id, e.date, e.source = 'opening', l.account_id, l.amount FROM journal_entries e "
      "JOIN journal_lines l ON l.entry_id = e.id WHERE e.date <= ?1 ORDER BY e.date, e.id",
      to);
  bool open = false;
  int64_t entry = 0, net = 0;
  int month = 0;
  bool opening = false;
  while (st.step()) {
    if (!open || st.i64(0) != entry) {
      if (open) tally.add(month, opening, net);
      open = true;
      entry = st.i64(0);
      month = months.of(st.str(1));
      opening = st.i64(2) != 0;
      net = 0;
    }
    if (cash.count(st.i64(3))) net += st.i64(4);
  }
  if (open) tally.add(month, opening, net);
}

// Everything else: one straight read of the entries and one of the lines,
// which on an encrypted database costs less than a long walk of the index.
void read_all_entries(db::Conn& c, const std::unordered_set<int64_t>& cash, MonthIndex& months,
                      CashTally& tally) {
  struct Entry {
    int64_t id;
    int month;
    bool opening;
    int64_t net;
  };
  std::vector<Entry> entries;  // in id order
  db::Stmt es = c.query("SELECT id, date, source = 'opening' FROM journal_entries ORDER BY id");
  while (es.step()) entries.push_back({es.i64(0), months.of(es.str(1)), es.i64(2) != 0, 0});

  size_t last = 0;
  db::Stmt ls = c.query("SELECT entry_id, account_id, amount FROM journal_lines");
  while (ls.step()) {
    if (!cash.count(ls.i64(1))) continue;
    int64_t id = ls.i64(0);
    if (last >= entries.size() || entries[last].id != id) {
      auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                 [](const Entry& e, int64_t v) { return e.id < v; });
      if (it == entries.end() || it->id != id) continue;
      last = static_cast<size_t>(it - entries.begin());
    }
    entries[last].net += ls.i64(2);
  }
  for (const Entry& e : entries) tally.add(e.month, e.opening, e.net);
}

// The same tally from the kept book's days.
void kept_days(const kept::Book& b, MonthIndex& months, CashTally& tally) {
  for (size_t k = 0; k < b.dates.size(); ++k) {
    int month = months.of(b.dates[k]);
    const kept::CashDay& d = b.cash_days[k];
    if (month == MonthIndex::kBefore) tally.before += d.change;
    if (month == MonthIndex::kBefore) tally.before_opening += d.change - d.in + d.out;
    if (month < 0) continue;
    tally.change[month] += d.change;
    tally.months[month].money_in += d.in;
    tally.months[month].money_out += d.out;
  }
}

// Whether the entries up to `to` are few enough for the index walk: by the
// share of the books' days they cover. Only the speed depends on it.
bool short_walk(db::Conn& c, util::Date to) {
  std::optional<std::string> first = c.one_str("SELECT min(date) FROM journal_entries");
  std::optional<std::string> last = c.one_str("SELECT max(date) FROM journal_entries");
  if (!first || !last) return true;
  auto days = [](util::Date a, util::Date b) {
    return (std::chrono::sys_days{b} - std::chrono::sys_days{a}).count();
  };
  try {
    util::Date f = util::parse_ymd(*first), l = util::parse_ymd(*last);
    return days(f, std::min(to, l)) * 5 < days(f, l) * 2;
  } catch (const util::Error&) {
    return false;
  }
}

int64_t cash_through(db::Conn& c, const std::unordered_set<int64_t>& cash, const std::string& date) {
  int64_t sum = 0;
  db::Stmt st = c.query(
      "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "WHERE e.date <= ?1",
      date);
  while (st.step())
    if (cash.count(st.i64(0))) sum += st.i64(1);
  return sum;
}

}  // namespace

CashSummary cash_summary(db::Conn& c, std::string_view from, std::string_view to, bool opens_books) {
  util::Date f = util::parse_ymd(from);
  util::Date t = util::parse_ymd(to);
  CashSummary out{std::string(from), std::string(to), 0, 0, 0, 0, 0, {}};
  return util::e([&] {
    std::unordered_set<int64_t> cash = cash_accounts(c);
    std::vector<MonthRange> ranges = month_ranges(f, t);
    if (cash.empty() || ranges.empty()) return out;
    CashTally tally{0, std::vector<CashMonth>(ranges.size()), std::vector<int64_t>(ranges.size(), 0), 0};
    for (size_t k = 0; k < ranges.size(); ++k)
      tally.months[k].label = month_label(ranges[k].month);
    if (t < f) {
      // The one month's range is empty: its balance is the one through `to`.
      tally.before = cash_through(c, cash, util::ymd(t));
    } else {
      MonthIndex months(ranges);
      bool walk = short_walk(c, t);
      if (const kept::Book* b = kept::book(c, walk ? kept::Build::kRepeat : kept::Build::kAlways))
        kept_days(*b, months, tally);
      else if (walk)
        walk_entries(c, cash, months, util::ymd(t), tally);
      else
        read_all_entries(c, cash, months, tally);
    }
    tally.close(opens_books);
    out.end = tally.months.back().end;
    for (const CashMonth& m : tally.months) {
      out.money_in += m.money_in;
      out.money_out += m.money_out;
      out.opening += m.opening;
    }
    // Opening balances dated after the first month are in no month's money
    // in or out: the period's start holds them, so that its figures add up.
    out.start = out.end - out.money_in + out.money_out;
    out.months = std::move(tally.months);
    return out;
  });
}

void to_json(nlohmann::json& j, const CashMonth& m) {
  j = nlohmann::json{{"label", m.label},         {"start", m.start}, {"money_in", m.money_in},
                     {"money_out", m.money_out}, {"end", m.end},     {"opening", m.opening}};
}

void to_json(nlohmann::json& j, const CashSummary& s) {
  j = nlohmann::json{
      {"from", s.from},           {"to", s.to},   {"start", s.start},     {"money_in", s.money_in},
      {"money_out", s.money_out}, {"end", s.end}, {"opening", s.opening}, {"months", s.months}};
}

}  // namespace reports
