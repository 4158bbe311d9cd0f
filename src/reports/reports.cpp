// Longer than most, with its header: every statement stands on the same
// account sums of both bases.
#include "reports/reports.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"
#include "books/schema.hpp"

namespace reports {

namespace {

constexpr const char* kNoStart = "0000-01-01";

// One date range of a sums computation, both ends inclusive, compared as text.
struct Range {
  std::string from;
  std::string to;
};

// Journal lines with their entry's date, over a range; the cash form leaves
// invoice postings out. Lines are summed here rather than by GROUP BY, whose
// sorter spills to an encrypted temporary file on large books.
constexpr const char* kRangeAll =
    "SELECT l.account_id, l.amount, e.date FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date >= ?1 AND e.date <= ?2";
constexpr const char* kRangeCash =
    "SELECT l.account_id, l.amount, e.date FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date >= ?1 AND e.date <= ?2 AND e.source != 'invoice'";

// On the accrual basis a range that holds most of the journal is read as the
// whole journal less what lies before and after it: the whole is one
// straight pass over the lines, the two tails are short walks of the date
// index.
constexpr const char* kWholeAll = "SELECT account_id, amount FROM journal_lines";
constexpr const char* kBeforeAll =
    "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date < ?1";
constexpr const char* kAfterAll =
    "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date > ?1";

// Invoice payments dated in a range: matched deposits (their category line)
// and card payments (their receivables lines), each as (date, invoice,
// account, amount). The range's entries are matched to card payments before
// their lines are read: few entries are card payments.
// The line, bank row and description after them serve an account's detail.
constexpr const char* kPayments =
    "SELECT e.date, t.invoice_id, l.account_id, l.amount, l.id, t.id, t.description, b.name FROM bank_txns t "
    "JOIN journal_entries e ON e.id = t.entry_id "
    "JOIN journal_lines l ON l.entry_id = e.id AND l.account_id = t.category_id "
    "LEFT JOIN accounts b ON b.id = t.account_id "
    "WHERE t.invoice_id IS NOT NULL AND t.status != 'excluded' AND e.date >= ?1 AND e.date <= ?2 "
    "UNION ALL "
    "SELECT e.date, sp.invoice_id, l.account_id, l.amount, l.id, NULL, e.memo, NULL FROM journal_entries e "
    "CROSS JOIN stripe_payments sp ON sp.entry_id = e.id "
    "CROSS JOIN journal_lines l ON l.entry_id = e.id "
    "CROSS JOIN accounts a ON a.id = l.account_id "
    "WHERE a.subtype = 'ar' AND e.date >= ?1 AND e.date <= ?2";

// The cash basis over most of the journal reads the entries and the lines
// straight through and joins them here, with the payers of invoices looked
// up by entry: on an encrypted database, scattered lookups across the whole
// journal cost more than reading it once. (">= the smallest integer" is IS
// NOT NULL for any stored value, written so the invoice index serves it.)
constexpr const char* kAllEntries =
    "SELECT id, date, source FROM journal_entries NOT INDEXED WHERE date >= ?1 AND date <= ?2";
constexpr const char* kAllLines = "SELECT entry_id, account_id, amount FROM journal_lines";
constexpr const char* kDepositPayers =
    "SELECT entry_id, invoice_id, category_id FROM bank_txns "
    "WHERE invoice_id >= -9223372036854775808 AND status != 'excluded' "
    "AND entry_id IS NOT NULL AND category_id IS NOT NULL";
constexpr const char* kCardPayers =
    "SELECT entry_id, invoice_id FROM stripe_payments WHERE entry_id IS NOT NULL";
constexpr const char* kReceivables = "SELECT id FROM accounts WHERE subtype = 'ar'";

constexpr const char* kAllInvoiceLines = "SELECT invoice_id, category_id, amount FROM invoice_lines";
constexpr const char* kInvoiceTotals =
    "SELECT category_id, sum(amount) FROM invoice_lines WHERE invoice_id = ?1 GROUP BY category_id "
    "ORDER BY category_id";

bool is_cash(std::string_view basis) { return basis == "cash"; }

// The canonical form of a date text; a text that is no date stays as it is.
std::string canon_or_same(std::string_view text) {
  try {
    return util::canon_ymd(text);
  } catch (const util::Error&) {
    return std::string(text);
  }
}

// Which ranges contain a date. Ranges sorted by start with no overlap (the
// months of a period) are searched by bisection, others one by one.
class RangeIndex {
 public:
  explicit RangeIndex(const std::vector<Range>& ranges) : ranges_(ranges) {
    disjoint_ = true;
    for (size_t i = 1; i < ranges_.size(); ++i)
      if (!(ranges_[i - 1].from < ranges_[i].from && ranges_[i - 1].to < ranges_[i].from)) disjoint_ = false;
  }

  // Indexes of the ranges holding `date`; the last answer is reused while
  // the date repeats, as it does over the lines of one entry or one day.
  const std::vector<size_t>& match(const std::string& date) {
    if (has_last_ && date == last_date_) return last_;
    last_.clear();
    if (disjoint_) {
      auto it = std::upper_bound(ranges_.begin(), ranges_.end(), date,
                                 [](const std::string& d, const Range& r) { return d < r.from; });
      if (it != ranges_.begin() && date <= std::prev(it)->to)
        last_.push_back(static_cast<size_t>(std::prev(it) - ranges_.begin()));
    } else {
      for (size_t i = 0; i < ranges_.size(); ++i)
        if (date >= ranges_[i].from && date <= ranges_[i].to) last_.push_back(i);
    }
    last_date_ = date;
    has_last_ = true;
    return last_;
  }

 private:
  const std::vector<Range>& ranges_;
  bool disjoint_ = true;
  bool has_last_ = false;
  std::string last_date_;
  std::vector<size_t> last_;
};

// 128-bit products keep amount x total exact before the division.
__extension__ typedef __int128 Wide;

using Totals = std::vector<std::pair<int64_t, int64_t>>;  // (category, line total)

// Moves one invoice payment from the account it was posted to onto the
// invoice's categories in proportion to their totals; the category with the
// highest id takes the rounding remainder. A zero total moves nothing.
void spread(Sums& m, int64_t account, int64_t amount, const Totals& totals) {
  int64_t z = 0;
  for (const auto& t : totals)
    if (__builtin_add_overflow(z, t.second, &z)) throw util::Error("integer overflow");
  if (z == 0) return;
  m[account] -= amount;
  int64_t remaining = amount;
  for (size_t i = 0; i < totals.size(); ++i) {
    int64_t share = i + 1 == totals.size()
                        ? remaining
                        : static_cast<int64_t>(static_cast<Wide>(amount) * totals[i].second / z);
    m[totals[i].first] += share;
    remaining -= share;
  }
}

// The invoice's line totals by category, read once per invoice per call.
class InvoiceTotals {
 public:
  explicit InvoiceTotals(db::Conn& c) : c_(c), st_(c.prepare(kInvoiceTotals)) {}

  // Reads every invoice's totals in one pass, for when most invoices will be
  // asked for: one straight read instead of a lookup per invoice.
  void load_all() {
    std::map<int64_t, std::map<int64_t, int64_t>> sums;
    db::Stmt st = c_.query(kAllInvoiceLines);
    while (st.step()) {
      int64_t& total = sums[st.i64(0)][st.i64(1)];
      if (__builtin_add_overflow(total, st.i64(2), &total)) throw util::Error("integer overflow");
    }
    for (auto& [invoice, by_category] : sums) cache_[invoice].assign(by_category.begin(), by_category.end());
    all_ = true;
  }

  const Totals& of(int64_t invoice) {
    static const Totals kNone;
    auto it = cache_.find(invoice);
    if (it != cache_.end()) return it->second;
    if (all_) return kNone;
    Totals t;
    st_.reset();
    st_.bind(1, invoice);
    while (st_.step()) t.emplace_back(st_.i64(0), st_.i64(1));
    return cache_.emplace(invoice, std::move(t)).first->second;
  }

 private:
  db::Conn& c_;
  db::Stmt st_;
  std::unordered_map<int64_t, Totals> cache_;
  bool all_ = false;
};

// The ends of the ranges in canonical form, and the span that covers them.
std::vector<Range> canonical(const std::vector<Range>& ranges) {
  std::vector<Range> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) out.push_back({canon_or_same(r.from), canon_or_same(r.to)});
  return out;
}

Range span(const std::vector<Range>& ranges) {
  Range s = ranges.front();
  for (const Range& r : ranges) {
    s.from = std::min(s.from, r.from);
    s.to = std::max(s.to, r.to);
  }
  return s;
}

std::optional<util::Date> date_of(const std::string& text) {
  try {
    return util::parse_ymd(text);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// The first and last entry dates, read from the ends of the date index.
struct JournalSpan {
  std::optional<util::Date> first, last;
};

JournalSpan journal_span(db::Conn& c) {
  std::optional<std::string> first = c.one_str("SELECT min(date) FROM journal_entries");
  std::optional<std::string> last = c.one_str("SELECT max(date) FROM journal_entries");
  return {first ? date_of(*first) : std::nullopt, last ? date_of(*last) : std::nullopt};
}

// Whether a range covers at least two thirds of the journal's days, taking
// the entries as spread evenly over time. Only the speed depends on it.
bool most_of_journal(const Range& r, const JournalSpan& j) {
  std::optional<util::Date> from = date_of(r.from), to = date_of(r.to);
  if (!j.first || !j.last || !from || !to) return false;
  auto days = [](util::Date a, util::Date b) {
    return (std::chrono::sys_days{b} - std::chrono::sys_days{a}).count() + 1;
  };
  int64_t covered = days(std::max(*from, *j.first), std::min(*to, *j.last));
  return covered > 0 && covered * 3 >= days(*j.first, *j.last) * 2;
}

// Whether reading the whole journal into the kept book costs about what the
// direct reading of the ranges would: one of them holds a third of the
// journal's days (an open start counts from the first entry).
bool worth_keeping(const std::vector<Range>& ranges, const JournalSpan& j) {
  if (!j.first || !j.last) return false;
  auto days = [](util::Date a, util::Date b) {
    return (std::chrono::sys_days{b} - std::chrono::sys_days{a}).count() + 1;
  };
  for (const Range& r : ranges) {
    std::optional<util::Date> from = r.from <= util::ymd(*j.first) ? j.first : date_of(r.from);
    std::optional<util::Date> to = r.to >= util::ymd(*j.last) ? j.last : date_of(r.to);
    if (!from || !to) continue;
    int64_t covered = days(std::max(*from, *j.first), std::min(*to, *j.last));
    if (covered > 0 && covered * 3 >= days(*j.first, *j.last)) return true;
  }
  return false;
}

// Adds sign x each (account, amount) row of a statement to the map.
template <class... A>
void add_rows(db::Conn& c, Sums& out, int64_t sign, const char* sql, const A&... args) {
  db::Stmt st = c.query(sql, args...);
  while (st.step()) out[st.i64(0)] += sign * st.i64(1);
}

// Journal sums of narrow ranges, from one pass of the date index over their span.
void range_sums(db::Conn& c, const std::vector<Range>& ranges, bool cash, std::vector<Sums>& out) {
  Range all = span(ranges);
  RangeIndex index(ranges);
  db::Stmt st = c.query(cash ? kRangeCash : kRangeAll, all.from, all.to);
  while (st.step()) {
    const std::vector<size_t>& hit = index.match(st.str(2));
    int64_t account = st.i64(0);
    int64_t amount = st.i64(1);
    for (size_t i : hit) out[i][account] += amount;
  }
}

// Accrual sums of wide ranges: the whole journal less each range's tails.
void whole_less_tails(db::Conn& c, const std::vector<Range>& ranges, std::vector<Sums>& out) {
  Sums whole;
  add_rows(c, whole, 1, kWholeAll);
  for (size_t i = 0; i < ranges.size(); ++i) {
    out[i] = whole;
    add_rows(c, out[i], -1, kBeforeAll, ranges[i].from);
    add_rows(c, out[i], -1, kAfterAll, ranges[i].to);
  }
}

// Spreads the invoice payments dated inside each range over that range's map.
void spread_payments(db::Conn& c, const std::vector<Range>& ranges, std::vector<Sums>& out) {
  Range all = span(ranges);
  RangeIndex index(ranges);
  InvoiceTotals totals(c);
  db::Stmt st = c.query(kPayments, all.from, all.to);
  while (st.step()) {
    const std::vector<size_t>& hit = index.match(st.str(0));
    if (hit.empty()) continue;
    const Totals& t = totals.of(st.i64(1));
    for (size_t i : hit) spread(out[i], st.i64(2), st.i64(3), t);
  }
}

// Cash sums of wide ranges from one pass over the entries and one over the
// lines (see kAllEntries).
class CashPass {
 public:
  CashPass(db::Conn& c, const std::vector<Range>& ranges, std::vector<Sums>& out)
      : c_(c), ranges_(ranges), out_(out), totals_(c) {}

  void run() {
    read_payers();
    totals_.load_all();
    read_entries();
    read_lines();
  }

 private:
  struct Entry {
    int64_t id = 0;
    uint32_t hits = 0;  // index into hit_lists_
    bool invoice = false;
    bool pays = false;  // a deposit or card payment of an invoice
  };

  // Deposits that pay an invoice and card payments, by their entry.
  void read_payers() {
    db::Stmt d = c_.query(kDepositPayers);
    while (d.step()) deposits_[d.i64(0)].emplace_back(d.i64(1), d.i64(2));
    db::Stmt p = c_.query(kCardPayers);
    while (p.step()) cards_[p.i64(0)].push_back(p.i64(1));
    db::Stmt a = c_.query(kReceivables);
    while (a.step()) receivables_.push_back(a.i64(0));
  }

  // The ranges each entry falls in, in id order; entries in none are left out.
  void read_entries() {
    Range all = span(ranges_);
    RangeIndex index(ranges_);
    std::unordered_map<std::string, uint32_t> by_date;
    db::Stmt st = c_.query(kAllEntries, all.from, all.to);
    while (st.step()) {
      auto [it, fresh] = by_date.try_emplace(st.str(1), static_cast<uint32_t>(hit_lists_.size()));
      if (fresh) hit_lists_.push_back(index.match(it->first));
      if (hit_lists_[it->second].empty()) continue;
      int64_t id = st.i64(0);
      bool pays = deposits_.count(id) > 0 || cards_.count(id) > 0;
      entries_.push_back(Entry{id, it->second, st.str(2) == "invoice", pays});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }

  // The entry of a line.
  const Entry* find(int64_t id) { return kept::find_by_id(entries_, last_, id); }

  void read_lines() {
    db::Stmt st = c_.query(kAllLines);
    while (st.step()) {
      const Entry* e = find(st.i64(0));
      if (!e) continue;
      const std::vector<size_t>& hits = hit_lists_[e->hits];
      int64_t account = st.i64(1);
      int64_t amount = st.i64(2);
      if (!e->invoice)
        for (size_t i : hits) out_[i][account] += amount;
      if (e->pays) payments(e->id, account, amount, hits);
    }
  }

  // Spreads the line when it is a payment of an invoice.
  void payments(int64_t entry, int64_t account, int64_t amount, const std::vector<size_t>& hits) {
    if (auto d = deposits_.find(entry); d != deposits_.end())
      for (const auto& [invoice, category] : d->second)
        if (account == category) spread_all(invoice, account, amount, hits);
    if (auto p = cards_.find(entry); p != cards_.end())
      if (std::find(receivables_.begin(), receivables_.end(), account) != receivables_.end())
        for (int64_t invoice : p->second) spread_all(invoice, account, amount, hits);
  }

  void spread_all(int64_t invoice, int64_t account, int64_t amount, const std::vector<size_t>& hits) {
    const Totals& t = totals_.of(invoice);
    for (size_t i : hits) spread(out_[i], account, amount, t);
  }

  db::Conn& c_;
  const std::vector<Range>& ranges_;
  std::vector<Sums>& out_;
  InvoiceTotals totals_;
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> deposits_;  // (invoice, category)
  std::unordered_map<int64_t, std::vector<int64_t>> cards_;                         // invoices
  std::vector<int64_t> receivables_;
  std::vector<std::vector<size_t>> hit_lists_;
  std::vector<Entry> entries_;
  size_t last_ = 0;
};

// The sums of some of the ranges (those whose flag equals `wide`), computed
// together and stored at their places in `out`.
void sums_part(db::Conn& c, const std::vector<Range>& ranges, const std::vector<bool>& is_wide, bool wide,
               bool cash, std::vector<Sums>& out) {
  std::vector<Range> part;
  std::vector<size_t> at;
  for (size_t i = 0; i < ranges.size(); ++i)
    if (is_wide[i] == wide) {
      part.push_back(ranges[i]);
      at.push_back(i);
    }
  if (part.empty()) return;
  std::vector<Sums> sums(part.size());
  if (wide && cash) {
    CashPass(c, part, sums).run();
  } else if (wide) {
    whole_less_tails(c, part, sums);
  } else {
    range_sums(c, part, cash, sums);
    if (cash) spread_payments(c, part, sums);
  }
  for (size_t k = 0; k < part.size(); ++k) out[at[k]] = std::move(sums[k]);
}

// Sums of each range on the basis. Narrow ranges share one pass of the date
// index; ranges holding most of the journal are the whole less their tails.
std::vector<Sums> sums_ranges(db::Conn& c, const std::vector<Range>& given, std::string_view basis) {
  std::vector<Sums> out(given.size());
  if (given.empty()) return out;
  std::vector<Range> ranges = canonical(given);
  bool cash = is_cash(basis);
  util::e([&] {
    JournalSpan j = journal_span(c);
    std::vector<bool> is_wide;
    for (const Range& r : ranges) is_wide.push_back(most_of_journal(r, j));
    const kept::Book* book =
        kept::book(c, worth_keeping(ranges, j) ? kept::Build::kAlways : kept::Build::kRepeat);
    if (book && (!cash || book->cash_ok)) {
      for (size_t i = 0; i < ranges.size(); ++i) out[i] = book->sums(ranges[i].from, ranges[i].to, cash);
      return;
    }
    sums_part(c, ranges, is_wide, false, cash, out);
    sums_part(c, ranges, is_wide, true, cash, out);
  });
  return out;
}

int64_t get(const Sums& s, int64_t id) {
  auto it = s.find(id);
  return it == s.end() ? 0 : it->second;
}

// Income less expenses of a sums map: minus the debit-positive sum of every
// income and expense account.
int64_t profit(const std::vector<AcctInfo>& accounts, const Sums& s) {
  int64_t sum = 0;
  for (const AcctInfo& a : accounts)
    if (a.type == "income" || a.type == "expense") sum += get(s, a.id);
  return -sum;
}

std::string day_before(util::Date d) {
  return util::ymd(util::Date{std::chrono::sys_days{d} - std::chrono::days{1}});
}

// "Jan 2025".
std::string short_label(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())).substr(0, 3) + " " +
         std::to_string(static_cast<int>(d.year()));
}

// The fiscal year's first month from the setting's text, January when it is
// no whole number from 1 to 12.
unsigned start_month(const std::optional<std::string>& setting) {
  if (!setting) return 1;
  std::string_view s = *setting;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return 1;
  unsigned m = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 1;
    m = m * 10 + static_cast<unsigned>(ch - '0');
  }
  return m >= 1 && m <= 12 ? m : 1;
}

bool uncategorized(const ReportLine& l) { return l.name.rfind("Uncategorized", 0) == 0; }

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

void sort_lines(std::vector<ReportLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const ReportLine& a, const ReportLine& b) {
    bool ua = uncategorized(a), ub = uncategorized(b);
    if (ua != ub) return ub;
    return magnitude(a.amount) > magnitude(b.amount);
  });
}

int64_t total_of(const std::vector<ReportLine>& lines) {
  int64_t t = 0;
  for (const ReportLine& l : lines) t += l.amount;
  return t;
}

bool is_income(const AcctInfo& a) { return a.type == "income"; }
bool is_cogs(const AcctInfo& a) { return a.type == "expense" && a.subtype == "cogs"; }
bool is_other_expense(const AcctInfo& a) { return a.type == "expense" && a.subtype != "cogs"; }
bool is_asset(const AcctInfo& a) { return a.type == "asset"; }
bool is_liability(const AcctInfo& a) { return a.type == "liability"; }
bool is_equity(const AcctInfo& a) { return a.type == "equity" && a.subtype != "retained"; }

// The month ranges of a period: each month's part of from..to.
struct MonthRanges {
  std::vector<std::string> labels;
  std::vector<Range> ranges;
};

MonthRanges months_of(util::Date from, util::Date to) {
  MonthRanges out;
  for (util::Date m = util::month_start(from); m <= to; m = util::add_months(m, 1)) {
    out.labels.push_back(short_label(m));
    out.ranges.push_back({util::ymd(std::max(m, from)), util::ymd(std::min(util::month_end(m), to))});
  }
  return out;
}

// A row per income and expense account with any amount in the months.
std::vector<PnlRow> month_rows(const std::vector<AcctInfo>& accounts, const std::vector<Sums>& months) {
  std::vector<PnlRow> rows;
  for (const AcctInfo& a : accounts) {
    int sign = a.type == "expense" ? 1 : a.type == "income" ? -1 : 0;
    if (sign == 0) continue;
    PnlRow row{a.type, a.name, {}};
    bool any = false;
    for (const Sums& s : months) {
      row.amounts.push_back(get(s, a.id) * sign);
      any = any || row.amounts.back() != 0;
    }
    if (any) rows.push_back(std::move(row));
  }
  return rows;
}

TbLine tb_line(std::string code, std::string name, std::string type, int64_t v) {
  return TbLine{std::move(code), std::move(name), std::move(type), v > 0 ? v : 0, v < 0 ? -v : 0};
}

nlohmann::json opt(const std::optional<int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Sums sums(db::Conn& c, const std::optional<std::string>& from, std::string_view to) {
  return sums_basis(c, from, to, "accrual");
}

Sums sums_basis(db::Conn& c, const std::optional<std::string>& from, std::string_view to,
                std::string_view basis) {
  std::vector<Sums> out = sums_ranges(c, {{from.value_or(kNoStart), std::string(to)}}, basis);
  return std::move(out[0]);
}

std::vector<AcctInfo> accounts(db::Conn& c) {
  return util::e([&] {
    std::vector<AcctInfo> out;
    db::Stmt st =
        c.query("SELECT id, code, name, type, subtype, is_bank FROM accounts ORDER BY type, code, name");
    while (st.step()) out.push_back({st.i64(0), st.str(1), st.str(2), st.str(3), st.str(4), st.i64(5) != 0});
    return out;
  });
}

util::Date fiscal_year_start(db::Conn& c, util::Date date) {
  unsigned m = start_month(schema::get_setting(c, "fiscal_year_start_month"));
  std::chrono::year y = date.year();
  if (static_cast<unsigned>(date.month()) < m) --y;
  return util::Date{y, std::chrono::month{m}, std::chrono::day{1}};
}

Section section(const std::vector<AcctInfo>& accounts, const Sums& sums,
                const std::function<bool(const AcctInfo&)>& keep, int sign) {
  Section s;
  for (const AcctInfo& a : accounts) {
    if (!keep(a)) continue;
    int64_t amount = get(sums, a.id) * sign;
    if (amount != 0) s.lines.push_back({a.id, a.code, a.name, amount});
  }
  sort_lines(s.lines);
  s.total = total_of(s.lines);
  return s;
}

Pnl pnl(db::Conn& c, std::string_view from, std::string_view to, std::string_view basis) {
  return std::move(pnls(c, {{std::string(from), std::string(to)}}, basis).front());
}

std::vector<Pnl> pnls(db::Conn& c, const std::vector<std::pair<std::string, std::string>>& periods,
                      std::string_view basis) {
  std::vector<Range> ranges;
  for (const auto& [from, to] : periods) {
    std::string f = util::canon_ymd(from);
    ranges.push_back({std::move(f), util::canon_ymd(to)});
  }
  std::vector<AcctInfo> accts = accounts(c);
  std::vector<Sums> sums = sums_ranges(c, ranges, basis);
  std::vector<Pnl> out;
  for (size_t i = 0; i < periods.size(); ++i) {
    const Sums& s = sums[i];
    Pnl p{periods[i].first, periods[i].second, std::string(basis), {}, {}, 0, {}, 0};
    p.income = section(accts, s, is_income, -1);
    p.cogs = section(accts, s, is_cogs, 1);
    p.expenses = section(accts, s, is_other_expense, 1);
    p.gross_profit = p.income.total - p.cogs.total;
    p.net = p.gross_profit - p.expenses.total;
    out.push_back(std::move(p));
  }
  return out;
}

PnlByMonth pnl_by_month(db::Conn& c, std::string_view from, std::string_view to, std::string_view basis) {
  util::Date f = util::parse_ymd(from);
  util::Date t = util::parse_ymd(to);
  std::vector<AcctInfo> accts = accounts(c);
  MonthRanges months = months_of(f, t);
  std::vector<Sums> sums = sums_ranges(c, months.ranges, basis);
  return PnlByMonth{std::move(months.labels), month_rows(accts, sums)};
}

BalanceSheet balance_sheet(db::Conn& c, std::string_view as_of, std::string_view basis) {
  util::Date at = util::parse_ymd(as_of);
  util::Date fy = fiscal_year_start(c, at);
  std::vector<AcctInfo> accts = accounts(c);
  std::string end = util::ymd(at);
  // Everything to the date, the years before this fiscal year, this year.
  std::vector<Sums> s =
      sums_ranges(c, {{kNoStart, end}, {kNoStart, day_before(fy)}, {util::ymd(fy), end}}, basis);

  BalanceSheet b{std::string(as_of), std::string(basis), {}, {}, {}, 0, false};
  b.assets = section(accts, s[0], is_asset, 1);
  b.liabilities = section(accts, s[0], is_liability, -1);
  b.equity = section(accts, s[0], is_equity, -1);

  int64_t retained = 0;
  for (const AcctInfo& a : accts)
    if (a.subtype == "retained") retained -= get(s[0], a.id);
  int64_t prior = profit(accts, s[1]) + retained;
  if (prior != 0) b.equity.lines.push_back({std::nullopt, "3900", "Retained earnings (prior years)", prior});
  b.equity.lines.push_back({std::nullopt, "", "Net profit this year", profit(accts, s[2])});
  b.equity.total = total_of(b.equity.lines);

  b.total_liabilities_and_equity = b.liabilities.total + b.equity.total;
  b.balanced = b.assets.total == b.total_liabilities_and_equity;
  return b;
}

TrialBalance trial_balance(db::Conn& c, std::string_view as_of, std::string_view basis) {
  util::Date at = util::parse_ymd(as_of);
  util::Date fy = fiscal_year_start(c, at);
  std::vector<AcctInfo> accts = accounts(c);
  std::string end = util::ymd(at);
  std::vector<Sums> s = sums_ranges(c, {{kNoStart, end}, {util::ymd(fy), end}}, basis);
  const Sums& all = s[0];
  const Sums& year = s[1];

  TrialBalance tb{std::string(as_of), {}, 0, 0};
  int64_t prior = 0;
  for (const AcctInfo& a : accts) {
    bool pl = a.type == "income" || a.type == "expense";
    if (pl) prior += get(all, a.id) - get(year, a.id);
    const Sums& from = pl ? year : all;
    int64_t v = get(from, a.id);
    if (v != 0) tb.lines.push_back(tb_line(a.code, a.name, a.type, v));
  }
  if (prior != 0)
    tb.lines.push_back(tb_line("3900", "Retained earnings (prior years' profit)", "equity", prior));
  std::stable_sort(tb.lines.begin(), tb.lines.end(),
                   [](const TbLine& x, const TbLine& y) { return x.code < y.code; });
  for (const TbLine& l : tb.lines) {
    tb.total_debit += l.debit;
    tb.total_credit += l.credit;
  }
  return tb;
}

std::vector<DetailLine> account_detail(db::Conn& c, int64_t account_id, std::string_view from,
                                       std::string_view to, std::string_view basis) {
  if (!is_cash(basis)) return account_detail(c, account_id, from, to);
  return util::e([&] {
    std::optional<std::string> type = c.one_str("SELECT type FROM accounts WHERE id = ?1", account_id);
    if (!type) throw util::Error("Account not found");
    int64_t sign = *type == "liability" || *type == "income" || *type == "equity" ? -1 : 1;
    std::string f = canon_or_same(from), t = canon_or_same(to);
    // Each row keeps its journal line's id, for the order and so that a
    // payment moved off this account takes its own line away.
    struct Row {
      int64_t line;
      DetailLine d;
      bool moved = false;
    };
    std::vector<Row> rows;
    std::unordered_map<int64_t, size_t> at;
    db::Stmt st = c.query(
        "SELECT e.date, coalesce(t.description, e.memo), l.amount, t.id, b.name, l.id FROM journal_entries e "
        "CROSS JOIN journal_lines l ON l.entry_id = e.id "
        "LEFT JOIN bank_txns t ON t.entry_id = e.id AND (t.account_id != l.account_id OR e.source != "
        "'transfer') "
        "LEFT JOIN accounts b ON b.id = t.account_id "
        "WHERE +l.account_id = ?1 AND e.date >= ?2 AND e.date <= ?3 AND e.source != 'invoice' GROUP BY l.id",
        account_id, f, t);
    while (st.step()) {
      at[st.i64(5)] = rows.size();
      rows.push_back({st.i64(5), {st.str(0), st.str(1), st.i64(2) * sign, st.opt_i64(3), st.opt_str(4)}});
    }
    // Invoice payments count where the statements count them: spread over
    // the invoice's categories (spread_payments).
    InvoiceTotals totals(c);
    db::Stmt p = c.query(kPayments, f, t);
    while (p.step()) {
      Sums moved;
      spread(moved, p.i64(2), p.i64(3), totals.of(p.i64(1)));
      if (moved.empty()) continue;  // an invoice of no total moves nothing
      int64_t delta = get(moved, account_id) * sign;
      if (delta == 0 && p.i64(2) != account_id) continue;
      auto own = p.i64(2) == account_id ? at.find(p.i64(4)) : at.end();
      if (own != at.end()) {
        rows[own->second].d.amount += delta;
        rows[own->second].moved = true;
      } else {
        rows.push_back({p.i64(4), {p.str(0), p.str(6), delta, p.opt_i64(5), p.opt_str(7)}});
      }
    }
    std::erase_if(rows, [](const Row& r) { return r.moved && r.d.amount == 0; });
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.d.date != b.d.date ? a.d.date > b.d.date : a.line > b.line;
    });
    std::vector<DetailLine> out;
    out.reserve(rows.size());
    for (Row& r : rows) out.push_back(std::move(r.d));
    return out;
  });
}

void to_json(nlohmann::json& j, const ReportLine& l) {
  j = nlohmann::json{
      {"account_id", opt(l.account_id)}, {"code", l.code}, {"name", l.name}, {"amount", l.amount}};
}

void to_json(nlohmann::json& j, const Section& s) {
  j = nlohmann::json{{"lines", s.lines}, {"total", s.total}};
}

void to_json(nlohmann::json& j, const Pnl& p) {
  j = nlohmann::json{{"from", p.from},         {"to", p.to},     {"basis", p.basis},
                     {"income", p.income},     {"cogs", p.cogs}, {"gross_profit", p.gross_profit},
                     {"expenses", p.expenses}, {"net", p.net}};
}

void to_json(nlohmann::json& j, const PnlRow& r) { j = nlohmann::json::array({r.type, r.name, r.amounts}); }

void to_json(nlohmann::json& j, const PnlByMonth& p) {
  j = nlohmann::json{{"months", p.months}, {"rows", p.rows}};
}

void to_json(nlohmann::json& j, const BalanceSheet& b) {
  j = nlohmann::json{
      {"as_of", b.as_of},      {"basis", b.basis},
      {"assets", b.assets},    {"liabilities", b.liabilities},
      {"equity", b.equity},    {"total_liabilities_and_equity", b.total_liabilities_and_equity},
      {"balanced", b.balanced}};
}

void to_json(nlohmann::json& j, const TbLine& l) {
  j = nlohmann::json{
      {"code", l.code}, {"name", l.name}, {"type", l.type}, {"debit", l.debit}, {"credit", l.credit}};
}

void to_json(nlohmann::json& j, const TrialBalance& t) {
  j = nlohmann::json{{"as_of", t.as_of},
                     {"lines", t.lines},
                     {"total_debit", t.total_debit},
                     {"total_credit", t.total_credit}};
}

}  // namespace reports
