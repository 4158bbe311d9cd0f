// Reading the whole book (or the entries of the logged dates) into the kept
// sums: accounts, bank rows, card payers, invoice totals, entries and their
// lines, spread on the cash basis by what each payment pays. Only the kept
// sums' rooms include it (reports_kept.cpp, kept_follow.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "reports/reports_kept.hpp"

namespace reports::kept {

// 128-bit products keep amount x total exact before the division.
__extension__ typedef __int128 Wide;

using Totals = std::vector<std::pair<int64_t, int64_t>>;  // (category, line total)

// One amount of an account on a date, for one basis or both.
struct Part {
  uint32_t date;
  uint8_t bases;  // kAccrual | kCash
  int64_t account;
  uint64_t amount;
};
constexpr uint8_t kAccrual = 1, kCash = 2;

struct Entry {
  int64_t id;
  uint32_t date;
  bool invoice;
  bool opening;
  bool pays;
  uint64_t net = 0;  // on the cash accounts
};

class Builder {
 public:
  // With `logged`, only the entries dated on the logged dates (and the bank
  // counts not at all): what a change can have altered.
  Builder(db::Conn& c, bool logged) : c_(c), logged_(logged) {}

  std::shared_ptr<Book> run() {
    read_accounts();
    read_bank_rows();
    read_card_payers();
    read_invoice_totals();
    read_entries();
    read_lines();
    make_series();
    make_cash_days();
    if (!logged_) {
      for (const auto& kv : deposits_) book_->payers.push_back(kv.first);
      for (const auto& kv : cards_) book_->payers.push_back(kv.first);
      std::sort(book_->payers.begin(), book_->payers.end());
      book_->payers.erase(std::unique(book_->payers.begin(), book_->payers.end()), book_->payers.end());
    }
    return std::move(book_);
  }

 private:
  void read_accounts() {
    db::Stmt st = c_.query("SELECT id, type = 'asset' AND is_bank = 1, subtype FROM accounts");
    while (st.step()) {
      int64_t id = st.i64(0);
      if (st.i64(1) != 0) cash_accounts_.insert(id);
      if (st.str(2) == "ar") receivables_.push_back(id);
    }
    book_->has_cash_accounts = !cash_accounts_.empty();
  }

  // Counts and the deposits that pay invoices, each from narrow indexes where
  // the books have them rather than the wide rows.
  void read_bank_rows() {
    if (logged_) {
      db::Stmt d = c_.query(
          "SELECT b.entry_id, b.invoice_id, b.category_id FROM temp.tlw_kept_dates k "
          "CROSS JOIN main.journal_entries e CROSS JOIN main.bank_txns b "
          "WHERE e.date = k.date AND b.entry_id = e.id AND b.invoice_id IS NOT NULL "
          "AND b.status != 'excluded' AND b.category_id IS NOT NULL");
      while (d.step()) deposits_[d.i64(0)].emplace_back(d.i64(1), d.i64(2));
      return;
    }
    db::Stmt st = c_.query("SELECT account_id, status FROM bank_txns");
    while (st.step()) {
      std::string status = st.str(1);
      BankCounts& n = book_->bank[st.i64(0)];
      ++n.txns;
      if (status == "review") {
        ++n.review;
        ++book_->review;
      }
      ++(status == "excluded" ? book_->excluded : book_->not_excluded);
    }
    book_->uncategorized = c_.i64_or(
        0,
        "SELECT count(*) FROM bank_txns WHERE status != 'excluded' AND transfer_pair_id IS NULL "
        "AND (category_id IS NULL OR category_id IN (SELECT id FROM accounts WHERE subtype = 'uncat'))");
    // (">= the smallest integer" is IS NOT NULL for any stored value, written
    // so the invoice index serves it.)
    db::Stmt d = c_.query(
        "SELECT entry_id, invoice_id, category_id FROM bank_txns "
        "WHERE invoice_id >= -9223372036854775808 AND status != 'excluded' "
        "AND entry_id IS NOT NULL AND category_id IS NOT NULL");
    while (d.step()) deposits_[d.i64(0)].emplace_back(d.i64(1), d.i64(2));
  }

  void read_card_payers() {
    db::Stmt st =
        c_.query(logged_ ? "SELECT entry_id, invoice_id FROM main.stripe_payments WHERE entry_id IN "
                           "(SELECT e.id FROM temp.tlw_kept_dates k CROSS JOIN main.journal_entries e WHERE "
                           "e.date = k.date)"
                         : "SELECT entry_id, invoice_id FROM stripe_payments WHERE entry_id IS NOT NULL");
    while (st.step()) cards_[st.i64(0)].push_back(st.i64(1));
  }

  void read_invoice_totals() {
    std::map<int64_t, std::map<int64_t, int64_t>> sums;
    auto add = [&](db::Stmt& st) {
      while (st.step()) {
        int64_t& total = sums[st.i64(0)][st.i64(1)];
        if (__builtin_add_overflow(total, st.i64(2), &total)) book_->cash_ok = false;
      }
    };
    if (logged_) {
      // Only the invoices the logged dates' payments pay.
      std::set<int64_t> paid;
      for (const auto& [entry, list] : deposits_)
        for (const auto& d : list) paid.insert(d.first);
      for (const auto& [entry, list] : cards_) paid.insert(list.begin(), list.end());
      for (int64_t invoice : paid) {
        db::Stmt st = c_.cached_query(
            "SELECT invoice_id, category_id, amount FROM invoice_lines WHERE invoice_id = ?1", invoice);
        add(st);
      }
    } else {
      db::Stmt st = c_.query("SELECT invoice_id, category_id, amount FROM invoice_lines");
      add(st);
    }
    for (auto& [invoice, by_category] : sums) totals_[invoice].assign(by_category.begin(), by_category.end());
  }

  void read_entries() {
    std::unordered_map<std::string, uint32_t> seen;
    std::vector<std::string> dates;
    db::Stmt st = c_.query(
        logged_ ? "SELECT e.id, e.date, e.source = 'invoice', e.source = 'opening' "
                  "FROM temp.tlw_kept_dates k CROSS JOIN main.journal_entries e WHERE e.date = k.date"
                : "SELECT id, date, source = 'invoice', source = 'opening' FROM journal_entries");
    while (st.step()) {
      auto [it, fresh] = seen.try_emplace(st.str(1), static_cast<uint32_t>(dates.size()));
      if (fresh) dates.push_back(it->first);
      int64_t id = st.i64(0);
      entries_.push_back(Entry{id, it->second, st.i64(2) != 0, st.i64(3) != 0,
                               deposits_.count(id) > 0 || cards_.count(id) > 0});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // Dates renumbered in text order.
    std::vector<uint32_t> order(dates.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return dates[a] < dates[b]; });
    std::vector<uint32_t> rank(dates.size());
    for (uint32_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    for (Entry& e : entries_) e.date = rank[e.date];
    for (uint32_t i : order) book_->dates.push_back(std::move(dates[i]));
  }

  Entry* find(int64_t id) { return find_by_id(entries_, last_, id); }

  void read_lines() {
    db::Stmt st = c_.query(logged_ ? "SELECT l.entry_id, l.account_id, l.amount FROM temp.tlw_kept_dates k "
                                     "CROSS JOIN main.journal_entries e CROSS JOIN main.journal_lines l "
                                     "WHERE e.date = k.date AND l.entry_id = e.id"
                                   : "SELECT entry_id, account_id, amount FROM journal_lines");
    while (st.step()) {
      Entry* e = find(st.i64(0));
      if (!e) continue;
      int64_t account = st.i64(1);
      int64_t amount = st.i64(2);
      parts_.push_back(Part{e->date, static_cast<uint8_t>(e->invoice ? kAccrual : kAccrual | kCash), account,
                            static_cast<uint64_t>(amount)});
      if (cash_accounts_.count(account)) e->net += static_cast<uint64_t>(amount);
      if (e->pays) payments(*e, account, amount);
    }
  }

  // A line of an entry that pays invoices, spread when it is a payment.
  void payments(const Entry& e, int64_t account, int64_t amount) {
    if (auto d = deposits_.find(e.id); d != deposits_.end())
      for (const auto& [invoice, category] : d->second)
        if (account == category) spread(e.date, invoice, account, amount);
    if (auto p = cards_.find(e.id); p != cards_.end())
      if (std::find(receivables_.begin(), receivables_.end(), account) != receivables_.end())
        for (int64_t invoice : p->second) spread(e.date, invoice, account, amount);
  }

  // The payment moved off its account onto the invoice's categories in
  // proportion to their totals, the highest category id taking the rounding
  // remainder, exactly as the direct reading spreads it.
  void spread(uint32_t date, int64_t invoice, int64_t account, int64_t amount) {
    static const Totals kNone;
    auto it = totals_.find(invoice);
    const Totals& totals = it == totals_.end() ? kNone : it->second;
    int64_t z = 0;
    for (const auto& t : totals)
      if (__builtin_add_overflow(z, t.second, &z)) {
        book_->cash_ok = false;
        return;
      }
    if (z == 0) return;
    parts_.push_back(Part{date, kCash, account, 0 - static_cast<uint64_t>(amount)});
    int64_t remaining = amount;
    for (size_t i = 0; i < totals.size(); ++i) {
      int64_t share = i + 1 == totals.size()
                          ? remaining
                          : static_cast<int64_t>(static_cast<Wide>(amount) * totals[i].second / z);
      parts_.push_back(Part{date, kCash, totals[i].first, static_cast<uint64_t>(share)});
      remaining -= share;
    }
  }

  // The parts in date order (a counting sort: there are few dates), then
  // each account's running sums.
  void make_series() {
    std::vector<size_t> start(book_->dates.size() + 1, 0);
    for (const Part& p : parts_) ++start[p.date + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<const Part*> sorted(parts_.size());
    for (const Part& p : parts_) sorted[start[p.date]++] = &p;
    // Small ids look their series up in a vector; the maps keep each in place.
    std::vector<std::pair<Series*, Series*>> dense;
    for (const Part* p : sorted) {
      std::pair<Series*, Series*> at{nullptr, nullptr};
      bool small = p->account >= 0 && p->account < (1 << 16);
      auto k = static_cast<size_t>(p->account);
      if (small && k < dense.size()) at = dense[k];
      if (!at.first) {
        at = {&book_->accrual[p->account], &book_->cash[p->account]};
        if (small) {
          if (k >= dense.size()) dense.resize(k + 1);
          dense[k] = at;
        }
      }
      if (p->bases & kAccrual) add(*at.first, *p);
      if (p->bases & kCash) add(*at.second, *p);
    }
    // An account with amounts on one basis only has none on the other.
    std::erase_if(book_->accrual, [](const auto& kv) { return kv.second.at.empty(); });
    std::erase_if(book_->cash, [](const auto& kv) { return kv.second.at.empty(); });
    parts_.clear();
  }

  static void add(Series& s, const Part& p) {
    if (s.at.empty() || s.at.back() != p.date) {
      s.at.push_back(p.date);
      s.through.push_back(s.through.empty() ? 0 : s.through.back());
      s.parts.push_back(0);
    }
    s.through.back() += p.amount;
    ++s.parts.back();
  }

  void make_cash_days() {
    book_->cash_days.assign(book_->dates.size(), CashDay{});
    for (const Entry& e : entries_) {
      CashDay& d = book_->cash_days[e.date];
      auto net = static_cast<int64_t>(e.net);
      d.change = static_cast<int64_t>(static_cast<uint64_t>(d.change) + e.net);
      if (!e.opening && net > 0) d.in = static_cast<int64_t>(static_cast<uint64_t>(d.in) + e.net);
      if (!e.opening && net < 0) d.out = static_cast<int64_t>(static_cast<uint64_t>(d.out) - e.net);
    }
  }

  db::Conn& c_;
  bool logged_;
  std::shared_ptr<Book> book_ = std::make_shared<Book>();
  std::unordered_set<int64_t> cash_accounts_;
  std::vector<int64_t> receivables_;
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> deposits_;  // (invoice, category)
  std::unordered_map<int64_t, std::vector<int64_t>> cards_;                         // invoices
  std::unordered_map<int64_t, Totals> totals_;
  std::vector<Entry> entries_;  // by id
  size_t last_ = 0;
  std::vector<Part> parts_;
};

}  // namespace reports::kept
