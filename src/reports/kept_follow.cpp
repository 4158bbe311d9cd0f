// Following the log: the dates it names read again and merged into the kept
// series, the bank counts moved, the cash days redone.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "reports/kept_builder.hpp"
#include "reports/kept_log.hpp"

namespace reports::kept {

namespace {

// A series merged: the old one's days except those on redone dates, and the
// fresh one's days, each mapped to the merged dates; running sums again.
Series merged(const Series& old, const std::vector<uint32_t>& from_old, const std::vector<char>& redo,
              const Series* fresh, const std::vector<uint32_t>& from_fresh) {
  constexpr uint32_t kEnd = UINT32_MAX;
  Series out;
  out.at.reserve(old.at.size() + (fresh ? fresh->at.size() : 0));
  out.through.reserve(out.at.capacity());
  out.parts.reserve(out.at.capacity());
  size_t i = 0, j = 0;
  uint64_t old_before = 0, fresh_before = 0, run = 0;
  size_t nf = fresh ? fresh->at.size() : 0;
  while (i < old.at.size() || j < nf) {
    uint32_t a = i < old.at.size() ? from_old[old.at[i]] : kEnd;
    uint32_t b = j < nf ? from_fresh[fresh->at[j]] : kEnd;
    uint64_t day = 0;
    uint32_t at = 0, parts = 0;
    if (a <= b) {
      day = old.through[i] - old_before;
      parts = old.parts[i];
      old_before = old.through[i++];
      if (redo[a]) continue;  // fresh dates are all redone, so a == b lands here
      at = a;
    } else {
      day = fresh->through[j] - fresh_before;
      parts = fresh->parts[j];
      fresh_before = fresh->through[j++];
      at = b;
    }
    run += day;
    out.at.push_back(at);
    out.through.push_back(run);
    out.parts.push_back(parts);
  }
  return out;
}

// The book with the logged dates' days replaced by `fresh`'s, a reading of
// only those dates.
void redo_days(Book& b, Book& fresh, const std::vector<std::string>& logged) {
  std::vector<std::string> dates;
  dates.reserve(b.dates.size() + fresh.dates.size());
  std::vector<uint32_t> from_old(b.dates.size()), from_fresh(fresh.dates.size());
  size_t i = 0, j = 0;
  while (i < b.dates.size() || j < fresh.dates.size()) {
    auto n = static_cast<uint32_t>(dates.size());
    bool take_old = i < b.dates.size() && (j == fresh.dates.size() || b.dates[i] <= fresh.dates[j]);
    bool take_fresh = j < fresh.dates.size() && (i == b.dates.size() || fresh.dates[j] <= b.dates[i]);
    dates.push_back(take_old ? b.dates[i] : fresh.dates[j]);
    if (take_old) from_old[i++] = n;
    if (take_fresh) from_fresh[j++] = n;
  }
  std::vector<char> redo(dates.size(), 0);
  for (const std::string& d : logged) {
    auto it = std::lower_bound(dates.begin(), dates.end(), d);
    if (it != dates.end() && *it == d) redo[static_cast<size_t>(it - dates.begin())] = 1;
  }
  auto remake = [&](std::unordered_map<int64_t, Series>& into,
                    const std::unordered_map<int64_t, Series>& got) {
    static const Series kNone;
    for (auto& [account, s] : into) {
      auto f = got.find(account);
      s = merged(s, from_old, redo, f == got.end() ? nullptr : &f->second, from_fresh);
    }
    for (const auto& [account, s] : got)
      if (!into.count(account)) into[account] = merged(kNone, from_old, redo, &s, from_fresh);
    std::erase_if(into, [](const auto& kv) { return kv.second.at.empty(); });
  };
  remake(b.accrual, fresh.accrual);
  remake(b.cash, fresh.cash);
  std::vector<CashDay> days(dates.size());
  for (size_t k = 0; k < b.cash_days.size(); ++k)
    if (!redo[from_old[k]]) days[from_old[k]] = b.cash_days[k];
  for (size_t k = 0; k < fresh.cash_days.size(); ++k) days[from_fresh[k]] = fresh.cash_days[k];
  b.dates = std::move(dates);
  b.cash_days = std::move(days);
  b.has_cash_accounts = fresh.has_cash_accounts;
  b.cash_ok = b.cash_ok && fresh.cash_ok;
}

// A date's change of one account's series: its amount and how many
// amounts were added (or taken away, below zero).
struct DayChange {
  uint32_t date;
  int64_t n;
  uint64_t amount;
};

// The series with its dates' changes (ascending, each date once) added;
// false when they don't fit it (a date left without amounts but with a sum,
// or fewer than none), and the book must be read again.
bool add_changes(Series& s, const std::vector<DayChange>& changes) {
  Series out;
  size_t size = s.at.size() + changes.size();
  out.at.reserve(size);
  out.through.reserve(size);
  out.parts.reserve(size);
  size_t i = 0, j = 0;
  uint64_t before = 0, run = 0;
  while (i < s.at.size() || j < changes.size()) {
    bool old = i < s.at.size() && (j == changes.size() || s.at[i] <= changes[j].date);
    bool changed = j < changes.size() && (i == s.at.size() || changes[j].date <= s.at[i]);
    uint32_t at = 0;
    uint64_t day = 0;
    int64_t parts = 0;
    if (old) {
      at = s.at[i];
      day = s.through[i] - before;
      before = s.through[i];
      parts = s.parts[i++];
    }
    if (changed) {
      at = changes[j].date;
      day += changes[j].amount;
      parts += changes[j++].n;
    }
    if (parts < 0 || parts > UINT32_MAX || (parts == 0 && day != 0)) return false;
    if (parts == 0) continue;
    run += day;
    out.at.push_back(at);
    out.through.push_back(run);
    out.parts.push_back(static_cast<uint32_t>(parts));
  }
  s = std::move(out);
  return true;
}

// The book's dates with `more` (ascending, none already there) merged in,
// every index moved to the new numbering.
void add_dates(Book& b, const std::vector<std::string>& more) {
  if (more.empty()) return;
  std::vector<std::string> dates;
  dates.reserve(b.dates.size() + more.size());
  std::vector<uint32_t> from_old(b.dates.size());
  std::merge(b.dates.begin(), b.dates.end(), more.begin(), more.end(), std::back_inserter(dates));
  for (size_t i = 0, k = 0; i < b.dates.size(); ++k)
    if (dates[k] == b.dates[i]) from_old[i++] = static_cast<uint32_t>(k);
  for (auto* basis : {&b.accrual, &b.cash})
    for (auto& [account, s] : *basis)
      for (uint32_t& d : s.at) d = from_old[d];
  std::vector<CashDay> days(dates.size());
  for (size_t k = 0; k < b.cash_days.size() && k < from_old.size(); ++k) days[from_old[k]] = b.cash_days[k];
  b.dates = std::move(dates);
  b.cash_days = std::move(days);
}

// The logged amounts and cash days of the dates not read again, added to
// the book; false when they don't fit it or a logged sum overflowed.
bool add_logged(db::Conn& c, Book& b) {
  struct Amount {
    uint32_t day;  // into a_days, then the book's dates
    int64_t account;
    bool invoice;
    int64_t n;
    uint64_t amount;
  };
  struct Net {
    uint32_t day;  // into n_days, then the book's dates
    CashDay change;
  };
  // Rows come by date: each distinct date is kept once, in order.
  std::vector<std::string> a_days, n_days;
  auto day = [](std::vector<std::string>& days, std::string d) {
    if (days.empty() || days.back() != d) days.push_back(std::move(d));
    return static_cast<uint32_t>(days.size() - 1);
  };
  std::vector<Amount> amounts;
  std::vector<Net> nets;
  db::Stmt a = c.query(
      "SELECT date, account_id, invoice, n, amount FROM temp.tlw_kept_sums WHERE (n != 0 OR amount != 0) "
      "AND date NOT IN (SELECT date FROM temp.tlw_kept_dates) ORDER BY date, account_id, invoice");
  while (a.step()) {
    if (!a.is_integer(3) || !a.is_integer(4)) return false;
    amounts.push_back(
        {day(a_days, a.str(0)), a.i64(1), a.i64(2) != 0, a.i64(3), static_cast<uint64_t>(a.i64(4))});
  }
  db::Stmt n = c.query(
      "SELECT date, change, cin, cout FROM temp.tlw_kept_nets WHERE (change != 0 OR cin != 0 OR cout != 0) "
      "AND date NOT IN (SELECT date FROM temp.tlw_kept_dates) ORDER BY date");
  while (n.step()) {
    if (!n.is_integer(1) || !n.is_integer(2) || !n.is_integer(3)) return false;
    nets.push_back({day(n_days, n.str(0)), CashDay{n.i64(1), n.i64(2), n.i64(3)}});
  }
  if (amounts.empty() && nets.empty()) return true;

  std::vector<std::string> logged, more;
  std::set_union(a_days.begin(), a_days.end(), n_days.begin(), n_days.end(), std::back_inserter(logged));
  std::set_difference(logged.begin(), logged.end(), b.dates.begin(), b.dates.end(), std::back_inserter(more));
  add_dates(b, more);
  // Each logged date's index in the book's dates, all there now.
  auto in_book = [&](const std::vector<std::string>& days) {
    std::vector<uint32_t> at;
    at.reserve(days.size());
    size_t k = 0;
    for (const std::string& d : days) {
      while (b.dates[k] < d) ++k;
      at.push_back(static_cast<uint32_t>(k));
    }
    return at;
  };
  std::vector<uint32_t> a_at = in_book(a_days), n_at = in_book(n_days);

  // Rows come by date, then account: each account's changes ascend.
  std::map<int64_t, std::vector<DayChange>> accrual, cash;
  auto put = [](std::vector<DayChange>& v, uint32_t date, int64_t k, uint64_t amount) {
    if (!v.empty() && v.back().date == date) {
      v.back().n += k;
      v.back().amount += amount;
    } else {
      v.push_back({date, k, amount});
    }
  };
  for (const Amount& x : amounts) {
    uint32_t date = a_at[x.day];
    put(accrual[x.account], date, x.n, x.amount);
    if (!x.invoice) put(cash[x.account], date, x.n, x.amount);
  }
  for (auto [basis, changes] : {std::pair{&b.accrual, &accrual}, std::pair{&b.cash, &cash}}) {
    for (const auto& [account, list] : *changes) {
      Series& s = (*basis)[account];
      if (!add_changes(s, list)) return false;
      if (s.at.empty()) basis->erase(account);
    }
  }
  auto plus = [](int64_t& to, int64_t v) {
    to = static_cast<int64_t>(static_cast<uint64_t>(to) + static_cast<uint64_t>(v));
  };
  for (const Net& x : nets) {
    CashDay& d = b.cash_days[n_at[x.day]];
    plus(d.change, x.change.change);
    plus(d.in, x.change.in);
    plus(d.out, x.change.out);
  }
  return true;
}

// Logs for reading again the dates of the touched entries that pay invoices,
// or did before a logged change of their link, and brings the book's payers
// up to date with those links.
void redo_payers(db::Conn& c, Book& b, const Touched& touched) {
  std::vector<int64_t> linked;
  for (db::Stmt st = c.query("SELECT id FROM temp.tlw_kept_paid ORDER BY id"); st.step();)
    linked.push_back(st.i64(0));
  std::vector<int64_t> ids;
  std::set_union(b.payers.begin(), b.payers.end(), linked.begin(), linked.end(), std::back_inserter(ids));
  if (!ids.empty()) {
    db::Stmt redo = c.cached("INSERT OR IGNORE INTO temp.tlw_kept_dates VALUES (?1)");
    for (const auto& [id, date] : touched)
      if (std::binary_search(ids.begin(), ids.end(), id)) {
        redo.reset();
        redo.bind(1, date);
        redo.run();
      }
  }
  if (linked.empty()) return;
  std::vector<int64_t> paying;
  for (db::Stmt st =
           c.query("SELECT p.id FROM temp.tlw_kept_paid p WHERE EXISTS (SELECT 1 FROM main.bank_txns b WHERE "
                   "b.entry_id = p.id AND b.invoice_id IS NOT NULL AND b.status != 'excluded' AND "
                   "b.category_id IS NOT "
                   "NULL) OR p.id IN (SELECT entry_id FROM main.stripe_payments) ORDER BY p.id");
       st.step();)
    paying.push_back(st.i64(0));
  std::vector<int64_t> others;
  std::set_difference(b.payers.begin(), b.payers.end(), linked.begin(), linked.end(),
                      std::back_inserter(others));
  b.payers.clear();
  std::set_union(others.begin(), others.end(), paying.begin(), paying.end(), std::back_inserter(b.payers));
}

}  // namespace

bool catch_up(db::Conn& c, Book& b, const Touched& touched) {
  bool done = false;
  in_read(c, [&] {
    if (c.i64_or(0, "SELECT count(*) FROM temp.tlw_kept_whole") != 0) return;
    // The dates of the touched entries that pay invoices (or did before a
    // logged change of their link), and of entries of two or more cash
    // lines, are read again.
    redo_payers(c, b, touched);
    c.exec("INSERT OR IGNORE INTO temp.tlw_kept_dates SELECT date FROM temp.tlw_kept_nets WHERE redo != 0");
    if (!add_logged(c, b)) return;
    b.has_cash_accounts =
        c.i64_or(0, "SELECT EXISTS (SELECT 1 FROM accounts WHERE type = 'asset' AND is_bank = 1)") != 0;
    std::vector<std::string> logged;
    db::Stmt d = c.query("SELECT date FROM temp.tlw_kept_dates");
    while (d.step()) logged.push_back(d.str(0));
    if (!logged.empty()) {
      std::shared_ptr<Book> fresh = Builder(c, true).run();
      redo_days(b, *fresh, logged);
    }
    db::Stmt n = c.query("SELECT account_id, status, uncat, n FROM temp.tlw_kept_bank WHERE n != 0");
    while (n.step()) {
      int64_t account = n.i64(0), k = n.i64(3);
      std::string status = n.str(1);
      BankCounts& counts = b.bank[account];
      counts.txns += k;
      if (status == "review") {
        counts.review += k;
        b.review += k;
      }
      (status == "excluded" ? b.excluded : b.not_excluded) += k;
      if (n.i64(2) != 0) b.uncategorized += k;
      if (counts.txns == 0 && counts.review == 0) b.bank.erase(account);
    }
    clear_log(c);
    done = true;
  });
  return done;
}

}  // namespace reports::kept
