#include "reports/reports_dashboard.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "reports/reports_kept.hpp"
#include "books/schema.hpp"

namespace reports {

namespace {

// --- dates and labels ---

std::string canon_or_same(std::string_view text) {
  try {
    return util::canon_ymd(text);
  } catch (const util::Error&) {
    return std::string(text);
  }
}

std::string year_text(util::Date d) { return std::to_string(static_cast<int>(d.year())); }
std::string long_month(util::Date d) { return util::month_name(static_cast<unsigned>(d.month())); }
std::string short_month(util::Date d) { return long_month(d).substr(0, 3); }

// --- per-account tallies ---

// Account ids are small row numbers, so tallies over many rows live in a
// vector indexed by id; an id beyond it goes to a map. An account never
// counted reads as zero.
template <class T>
class ByAccount {
 public:
  T& operator[](int64_t id) {
    if (id < 0 || id >= kDense) return sparse_[id];
    if (static_cast<size_t>(id) >= dense_.size()) dense_.resize(static_cast<size_t>(id) + 1);
    return dense_[static_cast<size_t>(id)];
  }
  T get(int64_t id) const {
    if (id >= 0 && static_cast<size_t>(id) < dense_.size()) return dense_[static_cast<size_t>(id)];
    auto it = sparse_.find(id);
    return it == sparse_.end() ? T{} : it->second;
  }

 private:
  static constexpr int64_t kDense = 1 << 16;
  std::vector<T> dense_;
  std::unordered_map<int64_t, T> sparse_;
};

// Whether an index of `table` starts with column `first` and holds column
// `also`. Only the speed depends on it: some reads have a quicker form for
// books that have such an index.
bool index_with(db::Conn& c, std::string_view table, std::string_view first, std::string_view also) {
  return c.i64_or(0,
                  "SELECT EXISTS (SELECT 1 FROM pragma_index_list(?1) il WHERE "
                  "EXISTS (SELECT 1 FROM pragma_index_info(il.name) WHERE seqno = 0 AND name = ?2) AND "
                  "EXISTS (SELECT 1 FROM pragma_index_info(il.name) WHERE name = ?3))",
                  table, first, also) != 0;
}

// The journal sums of the given accounts over the entries dated
// "0000-01-01" to "9999-12-31" (the figures of sums over that range): read
// per account from an index that holds the amounts, else in one straight
// read of every line; less the lines of entries outside those dates.
ByAccount<int64_t> balances(db::Conn& c, const std::vector<int64_t>& ids) {
  ByAccount<int64_t> totals;
  if (const kept::Book* b = kept::book(c, kept::Build::kAlways)) {
    Sums all = b->sums("0000-01-01", "9999-12-31", false);
    for (int64_t id : ids)
      if (auto it = all.find(id); it != all.end()) totals[id] = it->second;
    return totals;
  }
  if (index_with(c, "journal_lines", "account_id", "amount")) {
    db::Stmt st = c.prepare("SELECT coalesce(sum(amount), 0) FROM journal_lines WHERE account_id = ?1");
    for (int64_t id : ids) {
      st.reset();
      st.bind(1, id);
      st.step();
      totals[id] = st.i64(0);
    }
  } else {
    db::Stmt st = c.query("SELECT account_id, amount FROM journal_lines");
    while (st.step()) totals[st.i64(0)] += st.i64(1);
  }
  // Two statements: joined with OR, the planner would read every line again.
  for (const char* sql :
       {"SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
        "WHERE e.date < '0000-01-01'",
        "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
        "WHERE e.date > '9999-12-31'"}) {
    db::Stmt outside = c.query(sql);
    while (outside.step()) totals[outside.i64(0)] -= outside.i64(1);
  }
  return totals;
}

// --- bank accounts ---

// Bank rows per account: all of them and those waiting for review.
struct TxnCounts {
  int64_t txns = 0;
  int64_t review = 0;
};
// From the index of account and status when the books have it, rather than
// the wide rows; counted by the database, which hands back a row per account
// and status instead of one per bank row. `review`, when given, gets every
// account's review rows.
ByAccount<TxnCounts> counts_from_indexes(db::Conn& c, int64_t* review = nullptr) {
  ByAccount<TxnCounts> out;
  if (const kept::Book* b = kept::book(c, kept::Build::kAlways)) {
    for (const auto& [account, n] : b->bank) out[account] = {n.txns, n.review};
    if (review) *review = b->review;
    return out;
  }
  int64_t all_review = 0;
  db::Stmt st =
      c.query("SELECT account_id, status = 'review', count(*) FROM bank_txns GROUP BY account_id, status");
  while (st.step()) {
    TxnCounts& n = out[st.i64(0)];
    n.txns += st.i64(2);
    if (st.i64(1) != 0) {
      n.review += st.i64(2);
      all_review += st.i64(2);
    }
  }
  if (review) *review = all_review;
  return out;
}

// The active bank and card accounts, without their figures.
std::vector<BankAccount> active_bank_accounts(db::Conn& c) {
  db::Stmt st = c.query(
      "SELECT a.id, a.name, a.subtype, a.institution, a.last4, a.last_sync, a.external_id IS NOT NULL "
      "FROM accounts a WHERE a.is_bank = 1 AND a.archived = 0 ORDER BY a.type, a.name");
  std::vector<BankAccount> out;
  while (st.step()) {
    BankAccount a;
    a.id = st.i64(0);
    a.name = st.str(1);
    a.subtype = st.str(2);
    a.institution = st.str(3);
    a.last4 = st.str(4);
    a.last_sync = st.opt_str(5);
    a.linked = st.i64(6) != 0;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<int64_t> ids_of(const std::vector<BankAccount>& accounts) {
  std::vector<int64_t> ids;
  for (const BankAccount& a : accounts) ids.push_back(a.id);
  return ids;
}

void set_figures(std::vector<BankAccount>& accounts, const ByAccount<int64_t>& sums,
                 const ByAccount<TxnCounts>& counts) {
  for (BankAccount& a : accounts) {
    a.balance = sums.get(a.id);
    a.txn_count = counts.get(a.id).txns;
    a.review_count = counts.get(a.id).review;
  }
}

// --- dashboard ---

int64_t expense_total(const Pnl& p) { return p.cogs.total + p.expenses.total; }

// The comparison period's last day: R's day in the month before, clamped to
// that month's length, or its last day when R is the last day of its month.
util::Date comparison_end(util::Date r) {
  util::Date prev = util::add_months(util::month_start(r), -1);
  if (r == util::month_end(r)) return util::month_end(prev);
  return util::add_months(r, -1);
}

// The month's expense and cost-to-deliver lines, largest amount first; of
// equal amounts the running-cost line comes first.
std::vector<ReportLine> expense_lines(const Pnl& p) {
  std::vector<ReportLine> lines = p.expenses.lines;
  lines.insert(lines.end(), p.cogs.lines.begin(), p.cogs.lines.end());
  std::stable_sort(lines.begin(), lines.end(),
                   [](const ReportLine& a, const ReportLine& b) { return a.amount > b.amount; });
  return lines;
}

std::vector<ReportLine> first_five(const std::vector<ReportLine>& lines) {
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

// The series' six whole months ending with the reference month (the last is
// the month's own statement) and the comparison period, which lies within
// them: one read of the journal over the six months.
void fill_statements(Dashboard& d, db::Conn& c, util::Date r, const std::string& basis) {
  util::Date first = util::month_start(r);
  util::Date oldest = util::add_months(first, -5);
  std::vector<std::pair<std::string, std::string>> periods;
  for (int k = 0; k < 6; ++k) {
    util::Date m = util::add_months(oldest, k);
    periods.emplace_back(util::ymd(m), util::ymd(util::month_end(m)));
  }
  periods.emplace_back(util::ymd(util::add_months(first, -1)), util::ymd(comparison_end(r)));
  std::vector<Pnl> p = pnls(c, periods, basis);
  fill_month(d, p[5]);
  for (int k = 0; k < 6; ++k)
    d.series.push_back({short_month(util::add_months(oldest, k)), p[k].income.total, expense_total(p[k])});
  d.prev_revenue = p[6].income.total;
  d.prev_expenses = expense_total(p[6]);
  d.prev_net = p[6].net;
}

// One read of every bank row: the counts per account, the review backlog
// and the rows still waiting for a category.
struct BankRows {
  ByAccount<TxnCounts> counts;
  int64_t review = 0;
  int64_t uncategorized = 0;
};

// Every row read once: the wide rows cost more than any index, but no index
// of the schema holds the category.
BankRows scan_bank_rows(db::Conn& c) {
  std::unordered_set<int64_t> uncat;
  db::Stmt a = c.query("SELECT id FROM accounts WHERE subtype = 'uncat'");
  while (a.step()) uncat.insert(a.i64(0));
  BankRows out;
  db::Stmt st = c.query(
      "SELECT account_id, status = 'review', status != 'excluded' AND transfer_pair_id IS NULL, category_id "
      "FROM bank_txns");
  while (st.step()) {
    TxnCounts& n = out.counts[st.i64(0)];
    ++n.txns;
    if (st.i64(1) != 0) {
      ++n.review;
      ++out.review;
    }
    if (st.i64(2) != 0 && (st.is_null(3) || uncat.count(st.i64(3)))) ++out.uncategorized;
  }
  return out;
}

// Whether an index of bank_txns leads with category_id.
bool has_category_index(db::Conn& c) {
  return c.i64_or(0,
                  "SELECT EXISTS (SELECT 1 FROM pragma_index_list('bank_txns') il, "
                  "pragma_index_info(il.name) ii WHERE ii.seqno = 0 AND ii.name = 'category_id')") != 0;
}

// With an index on the category, each figure is read from indexes alone.
BankRows read_bank_rows(db::Conn& c) {
  if (const kept::Book* b = kept::book(c, kept::Build::kAlways)) {
    BankRows out;
    for (const auto& [account, n] : b->bank) out.counts[account] = {n.txns, n.review};
    out.review = b->review;
    out.uncategorized = b->uncategorized;
    return out;
  }
  if (!has_category_index(c)) return scan_bank_rows(c);
  BankRows out;
  out.counts = counts_from_indexes(c, &out.review);
  out.uncategorized = c.i64_or(
      0,
      "SELECT count(*) FROM bank_txns WHERE status != 'excluded' AND transfer_pair_id IS NULL "
      "AND (category_id IS NULL OR category_id IN (SELECT id FROM accounts WHERE subtype = 'uncat'))");
  return out;
}

// The bank accounts with their figures, and the receivables accounts'
// all-time sums alongside (they share one read of the journal).
void fill_accounts(Dashboard& d, db::Conn& c, const std::vector<int64_t>& receivables,
                   ByAccount<int64_t>& sums) {
  BankRows rows = read_bank_rows(c);
  d.review_count = rows.review;
  d.uncategorized_count = rows.uncategorized;
  d.accounts = active_bank_accounts(c);
  std::vector<int64_t> ids = ids_of(d.accounts);
  ids.insert(ids.end(), receivables.begin(), receivables.end());
  sums = balances(c, ids);
  set_figures(d.accounts, sums, rows.counts);
  for (const BankAccount& a : d.accounts) {
    if (a.subtype == "checking" || a.subtype == "savings") d.cash += a.balance;
    if (a.subtype == "credit_card") d.cards_owed -= a.balance;
  }
}

void fill_review_strip(Dashboard& d, db::Conn& c, util::Date first) {
  db::Stmt st = c.prepare(
      "SELECT coalesce(sum(status = 'review'), 0), count(*) FROM bank_txns "
      "WHERE date >= ?1 AND date <= ?2 AND status != 'excluded'");
  for (int k = 3; k >= 0; --k) {
    util::Date m = util::add_months(first, -k);
    st.reset();
    st.bind_all(util::ymd(m), util::ymd(util::month_end(m)));
    st.step();
    d.months.push_back({long_month(m), st.i64(0), st.i64(1)});
  }
}

std::vector<int64_t> receivables_accounts(db::Conn& c) {
  std::vector<int64_t> ids;
  for (const AcctInfo& a : accounts(c))
    if (a.subtype == "ar") ids.push_back(a.id);
  return ids;
}

// Receivables at the month's end: their all-time sums less what is dated
// after it (little, for a recent month).
int64_t receivables_at(db::Conn& c, const std::vector<int64_t>& receivables, const ByAccount<int64_t>& all,
                       util::Date end) {
  int64_t total = 0;
  if (const kept::Book* b = kept::book(c, kept::Build::kAlways)) {
    // The sums through the end: all-time less what is dated after it.
    Sums through = b->sums("0000-01-01", util::ymd(end), false);
    for (int64_t id : receivables)
      if (auto it = through.find(id); it != through.end()) total += it->second;
    return total;
  }
  for (int64_t id : receivables) total += all.get(id);
  db::Stmt st = c.query(
      "SELECT l.account_id, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "WHERE e.date > ?1 AND e.date <= '9999-12-31'",
      util::ymd(end));
  while (st.step())
    if (std::find(receivables.begin(), receivables.end(), st.i64(0)) != receivables.end()) total -= st.i64(1);
  return total;
}

// Average spending of the three months before the reference month, over
// the months that had any.
int64_t average_spend(const std::vector<MonthPoint>& series) {
  int64_t sum = 0, months = 0;
  for (size_t k = 1; k <= 3 && k < series.size(); ++k) {
    int64_t spent = series[series.size() - 1 - k].expenses;
    sum += spent;
    months += spent > 0;
  }
  return months == 0 ? 0 : sum / months;
}

// --- combine ---

void add_figures(Dashboard& base, const Dashboard& d) {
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

nlohmann::json opt_json(const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

std::vector<DetailLine> account_detail(db::Conn& c, int64_t account_id, std::string_view from,
                                       std::string_view to) {
  return util::e([&] {
    std::optional<std::string> type = c.one_str("SELECT type FROM accounts WHERE id = ?1", account_id);
    if (!type) throw util::Error("Account not found");
    int64_t sign = *type == "liability" || *type == "income" || *type == "equity" ? -1 : 1;
    std::string f = canon_or_same(from), t = canon_or_same(to);
    // CROSS JOIN and the unary plus keep the planner on the date index: the
    // range's entries, then their lines, rather than every line of the account.
    // Lines are sorted here rather than in two temporary trees; a line that
    // meets two bank rows (never written so) is left to the grouping query.
    static constexpr const char* kLines =
        "SELECT e.date, coalesce(t.description, e.memo), l.amount, t.id, b.name, l.id FROM journal_entries e "
        "CROSS JOIN journal_lines l ON l.entry_id = e.id "
        "LEFT JOIN bank_txns t ON t.entry_id = e.id AND (t.account_id != l.account_id OR e.source != "
        "'transfer') "
        "LEFT JOIN accounts b ON b.id = t.account_id "
        "WHERE +l.account_id = ?1 AND e.date >= ?2 AND e.date <= ?3";
    auto line_of = [sign](const db::Stmt& st) {
      return DetailLine{st.str(0), st.str(1), st.i64(2) * sign, st.opt_i64(3), st.opt_str(4)};
    };
    std::vector<std::pair<int64_t, DetailLine>> lines;
    {
      db::Stmt st = c.query(kLines, account_id, f, t);
      while (st.step()) lines.push_back({st.i64(5), line_of(st)});
    }
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
      return a.second.date != b.second.date ? a.second.date > b.second.date : a.first > b.first;
    });
    bool twice = std::adjacent_find(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
                   return a.first == b.first;
                 }) != lines.end();
    std::vector<DetailLine> out;
    if (twice) {
      db::Stmt st =
          c.query(std::string(kLines) + " GROUP BY l.id ORDER BY e.date DESC, l.id DESC", account_id, f, t);
      while (st.step()) out.push_back(line_of(st));
      return out;
    }
    out.reserve(lines.size());
    for (auto& [id, line] : lines) out.push_back(std::move(line));
    return out;
  });
}

std::vector<BankAccount> bank_accounts(db::Conn& c) {
  return util::e([&] {
    std::vector<BankAccount> out = active_bank_accounts(c);
    set_figures(out, balances(c, ids_of(out)), counts_from_indexes(c));
    return out;
  });
}

Dashboard dashboard(db::Conn& c, const std::optional<std::string>& month) {
  util::Date r = month ? util::parse_ymd(*month) : util::today();
  util::Date first = util::month_start(r);
  util::Date last = util::month_end(r);
  std::string basis = schema::get_setting(c, "basis").value_or("cash");

  Dashboard d;
  fill_statements(d, c, r, basis);
  std::vector<int64_t> receivables = receivables_accounts(c);
  util::e([&] {
    ByAccount<int64_t> sums;
    fill_accounts(d, c, receivables, sums);
    fill_review_strip(d, c, first);
    d.has_data = c.i64_or(0, "SELECT EXISTS (SELECT 1 FROM journal_entries)") != 0;
    d.owed_to_you = receivables_at(c, receivables, sums, last);
  });
  d.avg_monthly_spend = average_spend(d.series);
  d.month_label = long_month(first) + " " + year_text(first);
  d.from = util::ymd(first);
  d.to = util::ymd(last);
  return d;
}

Headline headline(db::Conn& c, const std::optional<std::string>& month) {
  util::Date r = month ? util::parse_ymd(*month) : util::today();
  std::string basis = schema::get_setting(c, "basis").value_or("cash");
  Headline h;
  h.net = pnl(c, util::ymd(util::month_start(r)), util::ymd(util::month_end(r)), basis).net;
  util::e([&] {
    std::vector<int64_t> ids;
    for (const BankAccount& a : active_bank_accounts(c))
      if (a.subtype == "checking" || a.subtype == "savings") ids.push_back(a.id);
    ByAccount<int64_t> sums = balances(c, ids);
    for (int64_t id : ids) h.cash += sums.get(id);
    const kept::Book* b = kept::book(c, kept::Build::kAlways);
    h.review = b ? b->review : c.i64_or(0, "SELECT count(*) FROM bank_txns WHERE status = 'review'");
  });
  return h;
}

std::optional<Dashboard> combine(std::vector<std::pair<std::string, Dashboard>> list) {
  if (list.empty()) return std::nullopt;
  Dashboard base = list.front().second;
  tag(base.accounts, list.front().first);
  for (size_t i = 1; i < list.size(); ++i) {
    auto& [name, d] = list[i];
    add_figures(base, d);
    add_strips(base, d);
    tag(d.accounts, name);
    base.accounts.insert(base.accounts.end(), d.accounts.begin(), d.accounts.end());
  }
  if (list.size() > 1) {
    // Ranked on every company's full list, so a category that is sixth in
    // one company still counts with its amounts from the others.
    base.all_expenses = merge_expenses(list);
    base.top_expenses = first_five(base.all_expenses);
  }
  return base;
}

// Member by member: an account's detail can hold thousands of lines, and
// the braced form builds every value twice.
void to_json(nlohmann::json& j, const DetailLine& l) {
  j = nlohmann::json::object();
  j["date"] = l.date;
  j["description"] = l.description;
  j["amount"] = l.amount;
  j["txn_id"] = opt_json(l.txn_id);
  j["bank"] = opt_json(l.bank);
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
