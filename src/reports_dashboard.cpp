/*
 * Builds the dashboard, the cash summary, one account's line detail and the bank account list from
 * a company's journal, and turns each into JSON. The cash summary reads the cash balance before
 * the period, then CashPass walks the period's lines once, entry by entry, closing each month with
 * its end balance and working back to its start. The dashboard runs pnl for the month, a
 * comparison span and a six-month series, then adds bank balances, review counts and receivables.
 * combine folds several companies' dashboards into the first, adding figures index by index and
 * re-ranking expenses by name.
 */
#include "reports_dashboard.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "schema.hpp"

namespace reports {

namespace {

// --- dates and labels ---

std::string canon_or_same(std::string_view text) {
  // Text that canon_ymd rejects is passed through unchanged, so the query compares it as given
  // instead of failing.
  try {
    return util::canon_ymd(text);
  } catch (const util::Error&) {
    return std::string(text);
  }
}

std::string year_text(util::Date d) { return std::to_string(static_cast<int>(d.year())); }
std::string long_month(util::Date d) { return util::month_name(static_cast<unsigned>(d.month())); }
std::string short_month(util::Date d) { return long_month(d).substr(0, 3); }

// One month's part of a period, both ends inclusive.
struct MonthRange {
  util::Date month;  // first day of the month
  std::string from, to;
};

// One range per calendar month touched, with the first and last clipped to the period:
// 2024-01-15..2024-03-10 gives Jan 15–31, Feb 1–29 and Mar 1–10. When `to` is before `from` in the
// same month, one range comes out with from after to; when it falls in an earlier month, none come
// out.
std::vector<MonthRange> month_ranges(util::Date from, util::Date to) {
  std::vector<MonthRange> out;
  for (util::Date m = util::month_start(from); m <= to; m = util::add_months(m, 1))
    out.push_back({m, util::ymd(std::max(m, from)), util::ymd(std::min(util::month_end(m), to))});
  return out;
}

// --- cash summary ---

std::unordered_set<int64_t> cash_accounts(db::Conn& c) {
  std::unordered_set<int64_t> ids;
  // Only bank accounts of type asset count as cash.
  db::Stmt st = c.query("SELECT id FROM accounts WHERE is_bank = 1 AND type = 'asset'");
  while (st.step()) ids.insert(st.i64(0));
  return ids;
}

// Balance of the cash accounts over the entries a statement selects.
template <class... A>
int64_t cash_balance(db::Conn& c, const std::unordered_set<int64_t>& cash, const char* sql, const A&... args) {
  int64_t sum = 0;
  db::Stmt st = c.query(sql, args...);
  // Lines on other accounts are dropped here rather than in SQL, so one statement serves any
  // account set.
  while (st.step())
    if (cash.count(st.i64(0))) sum += st.i64(1);
  return sum;
}

// The balance strictly before a day opens a period; kLinesThrough, which includes the day, is used
// only for the empty range.
constexpr const char* kLinesBefore =
    "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date < ?1";
constexpr const char* kLinesThrough =
    "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
    "WHERE e.date <= ?1";

// Lines of the entries in a range, entry by entry in date order.
constexpr const char* kRangeLines =
    "SELECT e.id, e.date, e.source = 'opening', l.account_id, l.amount FROM journal_entries e "
    "JOIN journal_lines l ON l.entry_id = e.id WHERE e.date >= ?1 AND e.date <= ?2 ORDER BY e.date, e.id";

// Walks the range's entries once, adding each entry's net on the cash
// accounts to the month it falls in; `end` carries the running balance.
class CashPass {
 public:
  CashPass(const std::unordered_set<int64_t>& cash, std::vector<MonthRange>& ranges,
           std::vector<CashMonth>& months)
      : cash_(cash), ranges_(ranges), months_(months) {}

  // The query spans the first range's start through the last range's end, and ranges are
  // contiguous, so each row falls in some month.
  void run(db::Conn& c, int64_t balance) {
    balance_ = balance;
    db::Stmt st = c.query(kRangeLines, ranges_.front().from, ranges_.back().to);
    while (st.step()) {
      int64_t id = st.i64(0);
      // Rows come ordered by date then id, so an entry's lines are adjacent and a change of id
      // means the previous entry is complete.
      if (!open_ || id != entry_) {
        flush();
        open_ = true;
        entry_ = id;
        date_ = st.str(1);
        opening_ = st.i64(2) != 0;
        net_ = 0;
      }
      if (cash_.count(st.i64(3))) net_ += st.i64(4);
    }
    // The last entry has no following row to trigger its flush.
    flush();
    // Months after the last entry are closed too, each ending on the final balance.
    close_months(ranges_.size());
  }

 private:
  void flush() {
    if (!open_) return;
    open_ = false;
    while (at_ < ranges_.size() && date_ > ranges_[at_].to) close_months(at_ + 1);
    if (at_ >= ranges_.size()) return;
    // Opening entries move the balance but not in or out; the net of the whole entry is used, so
    // moving 500 between two cash accounts counts neither way, and +500 on one with −200 on
    // another counts 300 in.
    balance_ += net_;
    CashMonth& m = months_[at_];
    if (!opening_ && net_ > 0) m.money_in += net_;
    if (!opening_ && net_ < 0) m.money_out -= net_;
  }

  // Ends every month before index `upto` that is still open.
  void close_months(size_t upto) {
    for (; at_ < upto && at_ < ranges_.size(); ++at_) {
      CashMonth& m = months_[at_];
      m.end = balance_;
      // Start is derived backwards: end 1000 with 300 in and 100 out gives 800, so opening amounts
      // inside the month land in start.
      m.start = m.end - m.money_in + m.money_out;
    }
  }

  const std::unordered_set<int64_t>& cash_;
  std::vector<MonthRange>& ranges_;
  std::vector<CashMonth>& months_;
  // Index of the first month not yet closed.
  size_t at_ = 0;
  int64_t balance_ = 0;
  // Whether an entry's net is being gathered.
  bool open_ = false;
  int64_t entry_ = 0;
  std::string date_;
  bool opening_ = false;
  int64_t net_ = 0;
};

// --- dashboard ---

int64_t expense_total(const Pnl& p) { return p.cogs.total + p.expenses.total; }

// The comparison period's last day: R's day in the month before, clamped to
// that month's length, or its last day when R is the last day of its month.
util::Date comparison_end(util::Date r) {
  // For 2024-03-15 this gives 2024-02-15, for 2024-03-31 it gives 2024-02-29; the caller starts
  // the span on the previous month's first day, so a month so far is compared with the same days
  // before.
  util::Date prev = util::add_months(util::month_start(r), -1);
  if (r == util::month_end(r)) return util::month_end(prev);
  return util::add_months(r, -1);
}

std::vector<ReportLine> expense_lines(const Pnl& p) {
  // Running expenses come before cost of sales, and the stable sort keeps that order among equal
  // amounts.
  std::vector<ReportLine> lines = p.expenses.lines;
  lines.insert(lines.end(), p.cogs.lines.begin(), p.cogs.lines.end());
  std::stable_sort(lines.begin(), lines.end(),
                   [](const ReportLine& a, const ReportLine& b) { return a.amount > b.amount; });
  return lines;
}

std::vector<ReportLine> first_five(const std::vector<ReportLine>& lines) {
  // Fewer than five lines are all returned.
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(lines.size(), 5))};
}

void fill_month(Dashboard& d, const Pnl& p) {
  d.revenue = p.income.total;
  d.cost_to_deliver = p.cogs.total;
  d.gross_profit = p.gross_profit;
  d.running = p.expenses.total;
  d.expenses = d.cost_to_deliver + d.running;
  d.net = p.net;
  d.all_expenses = expense_lines(p);
  d.top_expenses = first_five(d.all_expenses);
}

void fill_series(Dashboard& d, db::Conn& c, util::Date first, const std::string& basis) {
  // Six months oldest first, the reference month last; average_spend relies on that order.
  for (int k = 5; k >= 0; --k) {
    util::Date m = util::add_months(first, -k);
    Pnl p = pnl(c, util::ymd(m), util::ymd(util::month_end(m)), basis);
    d.series.push_back({short_month(m), p.income.total, expense_total(p)});
  }
}

void fill_accounts(Dashboard& d, db::Conn& c) {
  d.accounts = bank_accounts(c);
  for (const BankAccount& a : d.accounts) {
    // Balances of other subtypes count in neither figure; card balances are negated into
    // cards_owed.
    if (a.subtype == "checking" || a.subtype == "savings") d.cash += a.balance;
    if (a.subtype == "credit_card") d.cards_owed -= a.balance;
  }
}

void fill_review_strip(Dashboard& d, db::Conn& c, util::Date first) {
  // Prepared once and rebound per month; coalesce turns the sum over no rows into 0, and excluded
  // rows count in neither column.
  db::Stmt st = c.prepare(
      "SELECT coalesce(sum(status = 'review'), 0), count(*) FROM bank_txns "
      "WHERE date >= ?1 AND date <= ?2 AND status != 'excluded'");
  // Four months, oldest first, ending with the reference month.
  for (int k = 3; k >= 0; --k) {
    util::Date m = util::add_months(first, -k);
    st.reset();
    st.bind_all(util::ymd(m), util::ymd(util::month_end(m)));
    st.step();
    d.months.push_back({long_month(m), st.i64(0), st.i64(1)});
  }
}

int64_t receivables_at(db::Conn& c, util::Date end) {
  // No start date: balances through the end day.
  Sums s = sums(c, std::nullopt, util::ymd(end));
  int64_t total = 0;
  for (const AcctInfo& a : accounts(c)) {
    if (a.subtype != "ar") continue;
    auto it = s.find(a.id);
    if (it != s.end()) total += it->second;
  }
  return total;
}

// Average spending of the three months before the reference month, over
// the months that had any.
int64_t average_spend(const std::vector<MonthPoint>& series) {
  int64_t sum = 0, months = 0;
  // Indexes 1..3 from the end are the three months before the reference month. For 300, 0, 600 the
  // sum 900 is divided by 2, giving 450; months at zero or below add but are not counted.
  for (size_t k = 1; k <= 3 && k < series.size(); ++k) {
    int64_t spent = series[series.size() - 1 - k].expenses;
    sum += spent;
    months += spent > 0;
  }
  return months == 0 ? 0 : sum / months;
}

// --- combine ---

void add_figures(Dashboard& base, const Dashboard& d) {
  // Every figure is summed, the average spend included; has_data holds when any company has
  // entries.
  base.cash += d.cash;
  base.cards_owed += d.cards_owed;
  base.revenue += d.revenue;
  base.cost_to_deliver += d.cost_to_deliver;
  base.gross_profit += d.gross_profit;
  base.running += d.running;
  base.expenses += d.expenses;
  base.net += d.net;
  base.owed_to_you += d.owed_to_you;
  base.avg_monthly_spend += d.avg_monthly_spend;
  base.prev_revenue += d.prev_revenue;
  base.prev_expenses += d.prev_expenses;
  base.prev_net += d.prev_net;
  base.review_count += d.review_count;
  base.uncategorized_count += d.uncategorized_count;
  base.has_data = base.has_data || d.has_data;
}

void add_strips(Dashboard& base, const Dashboard& d) {
  // Series are added index by index up to the shorter length; extra entries on the base stay as
  // they are.
  for (size_t i = 0; i < std::min(base.series.size(), d.series.size()); ++i) {
    base.series[i].revenue += d.series[i].revenue;
    base.series[i].expenses += d.series[i].expenses;
  }
  for (size_t i = 0; i < std::min(base.months.size(), d.months.size()); ++i) {
    base.months[i].review += d.months[i].review;
    base.months[i].txns += d.months[i].txns;
  }
}

// Every company's expense lines summed by exact name, largest first (equal
// amounts in order of first appearance), as lines of no account.
std::vector<ReportLine> merge_expenses(const std::vector<std::pair<std::string, Dashboard>>& list) {
  std::vector<ReportLine> merged;
  std::unordered_map<std::string, size_t> at;
  for (const auto& [name, d] : list) {
    for (const ReportLine& l : d.all_expenses) {
      // try_emplace keeps the slot of a name's first appearance, which the stable sort then keeps
      // among equal amounts.
      auto [it, fresh] = at.try_emplace(l.name, merged.size());
      if (fresh) merged.push_back({std::nullopt, "", l.name, 0});
      merged[it->second].amount += l.amount;
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ReportLine& a, const ReportLine& b) { return a.amount > b.amount; });
  return merged;
}

void tag(std::vector<BankAccount>& accounts, const std::string& company) {
  for (BankAccount& a : accounts) a.company = company;
}

// An absent value becomes JSON null.
nlohmann::json opt_json(const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

CashSummary cash_summary(db::Conn& c, std::string_view from, std::string_view to) {
  util::Date f = util::parse_ymd(from);
  util::Date t = util::parse_ymd(to);
  // Returned with all zeros when there are no cash accounts or the period yields no months.
  CashSummary out{std::string(from), std::string(to), 0, 0, 0, 0, {}};
  return util::e([&] {
    std::unordered_set<int64_t> cash = cash_accounts(c);
    std::vector<MonthRange> ranges = month_ranges(f, t);
    if (cash.empty() || ranges.empty()) return out;
    std::vector<CashMonth> months(ranges.size());
    // Labels read like "Jan 2024".
    for (size_t i = 0; i < ranges.size(); ++i) months[i].label = short_month(ranges[i].month) + " " + year_text(ranges[i].month);
    if (t < f) {
      // The one month's range is empty: its balance is the one through `to`.
      months[0].end = months[0].start = cash_balance(c, cash, kLinesThrough, util::ymd(t));
    } else {
      // The running balance starts from everything dated before `from`.
      CashPass(cash, ranges, months).run(c, cash_balance(c, cash, kLinesBefore, util::ymd(f)));
    }
    out.start = months.front().start;
    out.end = months.back().end;
    for (const CashMonth& m : months) {
      out.money_in += m.money_in;
      out.money_out += m.money_out;
    }
    out.months = std::move(months);
    return out;
  });
}

std::vector<DetailLine> account_detail(db::Conn& c, int64_t account_id, std::string_view from,
                                       std::string_view to) {
  return util::e([&] {
    std::optional<std::string> type = c.one_str("SELECT type FROM accounts WHERE id = ?1", account_id);
    // An unknown account id fails rather than listing nothing.
    if (!type) throw util::Error("Query returned no rows");
    // Lines on liability, income and equity accounts are shown negated.
    int64_t sign = *type == "liability" || *type == "income" || *type == "equity" ? -1 : 1;
    // The bank row supplies the description and bank name; on a transfer entry the row on this
    // same account is skipped so the other side's shows, and GROUP BY keeps one row per line.
    // Newest first.
    db::Stmt st = c.query(
        "SELECT e.date, coalesce(t.description, e.memo), l.amount, t.id, b.name FROM journal_lines l "
        "JOIN journal_entries e ON e.id = l.entry_id "
        "LEFT JOIN bank_txns t ON t.entry_id = e.id AND (t.account_id != l.account_id OR e.source != 'transfer') "
        "LEFT JOIN accounts b ON b.id = t.account_id "
        "WHERE l.account_id = ?1 AND e.date >= ?2 AND e.date <= ?3 "
        "GROUP BY l.id ORDER BY e.date DESC, l.id DESC",
        account_id, canon_or_same(from), canon_or_same(to));
    std::vector<DetailLine> out;
    while (st.step()) out.push_back({st.str(0), st.str(1), st.i64(2) * sign, st.opt_i64(3), st.opt_str(4)});
    return out;
  });
}

std::vector<BankAccount> bank_accounts(db::Conn& c) {
  // Through the largest date, so each balance covers every entry; accounts with no lines get 0
  // below.
  Sums s = sums(c, std::nullopt, "9999-12-31");
  return util::e([&] {
    db::Stmt st = c.query(
        "SELECT a.id, a.name, a.subtype, a.institution, a.last4, a.last_sync, a.external_id IS NOT NULL, "
        "(SELECT count(*) FROM bank_txns t WHERE t.account_id = a.id), "
        "(SELECT count(*) FROM bank_txns t WHERE t.account_id = a.id AND t.status = 'review') "
        "FROM accounts a WHERE a.is_bank = 1 AND a.archived = 0 ORDER BY a.type, a.name");
    std::vector<BankAccount> out;
    while (st.step()) {
      BankAccount a;
      a.id = st.i64(0);
      a.name = st.str(1);
      a.subtype = st.str(2);
      a.institution = st.str(3);
      a.last4 = st.str(4);
      auto it = s.find(a.id);
      a.balance = it == s.end() ? 0 : it->second;
      a.last_sync = st.opt_str(5);
      a.linked = st.i64(6) != 0;
      a.txn_count = st.i64(7);
      a.review_count = st.i64(8);
      out.push_back(std::move(a));
    }
    return out;
  });
}

Dashboard dashboard(db::Conn& c, const std::optional<std::string>& month) {
  // Any day selects its month; with none, today's month.
  util::Date r = month ? util::parse_ymd(*month) : util::today();
  util::Date first = util::month_start(r);
  util::Date last = util::month_end(r);
  // The cash basis is used when the setting is absent.
  std::string basis = schema::get_setting(c, "basis").value_or("cash");

  Dashboard d;
  fill_month(d, pnl(c, util::ymd(first), util::ymd(last), basis));
  Pnl prev = pnl(c, util::ymd(util::add_months(first, -1)), util::ymd(comparison_end(r)), basis);
  d.prev_revenue = prev.income.total;
  d.prev_expenses = expense_total(prev);
  d.prev_net = prev.net;
  fill_series(d, c, first, basis);
  fill_accounts(d, c);
  util::e([&] {
    // Counted over all dates, unlike the per-month strip.
    d.review_count = c.i64_or(0, "SELECT count(*) FROM bank_txns WHERE status = 'review'");
    d.uncategorized_count = c.i64_or(
        0,
        "SELECT count(*) FROM bank_txns t LEFT JOIN accounts a ON a.id = t.category_id "
        "WHERE t.status != 'excluded' AND t.transfer_pair_id IS NULL "
        "AND (t.category_id IS NULL OR a.subtype = 'uncat')");
    fill_review_strip(d, c, first);
    d.has_data = c.i64_or(0, "SELECT EXISTS (SELECT 1 FROM journal_entries)") != 0;
  });
  // Receivables as of the month's last day, regardless of basis.
  d.owed_to_you = receivables_at(c, last);
  // Needs the series, so it runs after fill_series.
  d.avg_monthly_spend = average_spend(d.series);
  d.month_label = long_month(first) + " " + year_text(first);
  d.from = util::ymd(first);
  d.to = util::ymd(last);
  return d;
}

std::optional<Dashboard> combine(std::vector<std::pair<std::string, Dashboard>> list) {
  if (list.empty()) return std::nullopt;
  // The first company's dashboard is the base; each company's accounts are tagged with its name
  // before joining.
  Dashboard base = list.front().second;
  tag(base.accounts, list.front().first);
  for (size_t i = 1; i < list.size(); ++i) {
    auto& [name, d] = list[i];
    add_figures(base, d);
    add_strips(base, d);
    tag(d.accounts, name);
    base.accounts.insert(base.accounts.end(), d.accounts.begin(), d.accounts.end());
  }
  // A single company keeps its own expense lists unchanged.
  if (list.size() > 1) {
    // Ranked on every company's full list, so a category that is sixth in
    // one company still counts with its amounts from the others.
    base.all_expenses = merge_expenses(list);
    base.top_expenses = first_five(base.all_expenses);
  }
  return base;
}

void to_json(nlohmann::json& j, const CashMonth& m) {
  j = nlohmann::json{{"label", m.label},
                     {"start", m.start},
                     {"money_in", m.money_in},
                     {"money_out", m.money_out},
                     {"end", m.end}};
}

void to_json(nlohmann::json& j, const CashSummary& s) {
  j = nlohmann::json{{"from", s.from},         {"to", s.to},   {"start", s.start}, {"money_in", s.money_in},
                     {"money_out", s.money_out}, {"end", s.end}, {"months", s.months}};
}

void to_json(nlohmann::json& j, const DetailLine& l) {
  j = nlohmann::json{{"date", l.date},
                     {"description", l.description},
                     {"amount", l.amount},
                     {"txn_id", opt_json(l.txn_id)},
                     {"bank", opt_json(l.bank)}};
}

void to_json(nlohmann::json& j, const BankAccount& a) {
  j = nlohmann::json{{"id", a.id},
                     {"name", a.name},
                     {"subtype", a.subtype},
                     {"institution", a.institution},
                     {"last4", a.last4},
                     {"balance", a.balance},
                     {"last_sync", opt_json(a.last_sync)},
                     {"linked", a.linked},
                     {"txn_count", a.txn_count},
                     {"review_count", a.review_count},
                     {"company", opt_json(a.company)}};
}

void to_json(nlohmann::json& j, const MonthPoint& p) {
  j = nlohmann::json{{"label", p.label}, {"revenue", p.revenue}, {"expenses", p.expenses}};
}

void to_json(nlohmann::json& j, const MonthStatus& m) {
  j = nlohmann::json{{"label", m.label}, {"review", m.review}, {"txns", m.txns}};
}

// Nested vectors are written through the to_json overloads above.
void to_json(nlohmann::json& j, const Dashboard& d) {
  j = nlohmann::json{{"month_label", d.month_label},
                     {"from", d.from},
                     {"to", d.to},
                     {"cash", d.cash},
                     {"cards_owed", d.cards_owed},
                     {"revenue", d.revenue},
                     {"cost_to_deliver", d.cost_to_deliver},
                     {"gross_profit", d.gross_profit},
                     {"running", d.running},
                     {"expenses", d.expenses},
                     {"net", d.net},
                     {"owed_to_you", d.owed_to_you},
                     {"avg_monthly_spend", d.avg_monthly_spend},
                     {"prev_revenue", d.prev_revenue},
                     {"prev_expenses", d.prev_expenses},
                     {"prev_net", d.prev_net},
                     {"series", d.series},
                     {"review_count", d.review_count},
                     {"uncategorized_count", d.uncategorized_count},
                     {"top_expenses", d.top_expenses},
                     {"accounts", d.accounts},
                     {"months", d.months},
                     {"has_data", d.has_data}};
}

}  // namespace reports
