#include "reports_kept.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_set>

#include "check.hpp"

namespace reports::kept {

namespace {

// Rollbacks on any connection: a book read inside a transaction that was
// then rolled back would hold rows that no longer exist, and total_changes
// does not go back. Counting every connection's is simpler and only costs a
// rebuild after a failed command.
std::atomic<uint64_t> g_rollbacks{0};

extern "C" void on_rollback(void*) { g_rollbacks.fetch_add(1, std::memory_order_relaxed); }

// What the kept book was read at.
struct Key {
  int64_t version = 0;
  int64_t changes = 0;
  uint64_t rollbacks = 0;
  bool operator==(const Key&) const = default;
};

struct Slot {
  std::shared_ptr<const Book> book;
  Key at;
  std::optional<Key> asked;  // the books a direct reading was last done over
  bool held = false;         // see Hold
};

Key key_of(db::Conn& c) {
  return Key{c.i64_or(-1, "PRAGMA data_version"), c.total_changes(),
             g_rollbacks.load(std::memory_order_relaxed)};
}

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
  explicit Builder(db::Conn& c) : c_(c) {}

  std::shared_ptr<Book> run() {
    read_accounts();
    read_bank_rows();
    read_card_payers();
    read_invoice_totals();
    read_entries();
    read_lines();
    make_series();
    make_cash_days();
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
    db::Stmt st = c_.query("SELECT entry_id, invoice_id FROM stripe_payments WHERE entry_id IS NOT NULL");
    while (st.step()) cards_[st.i64(0)].push_back(st.i64(1));
  }

  void read_invoice_totals() {
    std::map<int64_t, std::map<int64_t, int64_t>> sums;
    db::Stmt st = c_.query("SELECT invoice_id, category_id, amount FROM invoice_lines");
    while (st.step()) {
      int64_t& total = sums[st.i64(0)][st.i64(1)];
      if (__builtin_add_overflow(total, st.i64(2), &total)) book_->cash_ok = false;
    }
    for (auto& [invoice, by_category] : sums) totals_[invoice].assign(by_category.begin(), by_category.end());
  }

  void read_entries() {
    std::unordered_map<std::string, uint32_t> seen;
    std::vector<std::string> dates;
    db::Stmt st = c_.query("SELECT id, date, source = 'invoice', source = 'opening' FROM journal_entries");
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

  Entry* find(int64_t id) {
    if (last_ < entries_.size() && entries_[last_].id == id) return &entries_[last_];
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, int64_t v) { return e.id < v; });
    if (it == entries_.end() || it->id != id) return nullptr;
    last_ = static_cast<size_t>(it - entries_.begin());
    return &*it;
  }

  void read_lines() {
    db::Stmt st = c_.query("SELECT entry_id, account_id, amount FROM journal_lines");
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
    }
    s.through.back() += p.amount;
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

// The book read inside one transaction, so that it is one state of the books.
std::shared_ptr<Book> read_book(db::Conn& c) {
  bool own = !c.in_transaction();
  if (own) c.exec("BEGIN");
  try {
    std::shared_ptr<Book> b = Builder(c).run();
    if (own) c.exec("COMMIT");
    return b;
  } catch (...) {
    if (own && c.in_transaction()) c.exec("ROLLBACK");
    throw;
  }
}

// Running sum of a series through the dates before index `end`.
std::pair<size_t, uint64_t> through(const Series& s, size_t end) {
  size_t n = static_cast<size_t>(std::lower_bound(s.at.begin(), s.at.end(), end) - s.at.begin());
  return {n, n == 0 ? 0 : s.through[n - 1]};
}

Slot* slot_of(db::Conn& c) {
  std::shared_ptr<void>* state = check::kept_state(c);
  if (!state) return nullptr;
  if (!*state) {
    sqlite3_rollback_hook(c.raw(), on_rollback, nullptr);
    *state = std::make_shared<Slot>();
  }
  return static_cast<Slot*>(state->get());
}

}  // namespace

std::pair<size_t, size_t> Book::date_span(const std::string& from, const std::string& to) const {
  if (from > to) return {0, 0};
  auto lo = std::lower_bound(dates.begin(), dates.end(), from);
  auto hi = std::upper_bound(dates.begin(), dates.end(), to);
  return {static_cast<size_t>(lo - dates.begin()), static_cast<size_t>(hi - dates.begin())};
}

Sums Book::sums(const std::string& from, const std::string& to, bool cash_basis) const {
  Sums out;
  auto [first, last] = date_span(from, to);
  if (first >= last) return out;
  for (const auto& [account, s] : cash_basis ? cash : accrual) {
    auto [n0, v0] = through(s, first);
    auto [n1, v1] = through(s, last);
    if (n1 > n0) out[account] = static_cast<int64_t>(v1 - v0);
  }
  return out;
}

Hold::Hold(db::Conn& c) {
  Slot* slot = slot_of(c);
  if (!slot) return;
  util::e([&] {
    Key now = key_of(c);
    if (slot->book && slot->at == now) return;
    if (slot->asked == now) {
      book(c, Build::kAlways);
      return;
    }
    slot->asked = now;
    slot->held = true;
    held_ = &slot->held;
  });
}

Hold::~Hold() {
  if (held_) *held_ = false;
}

const Book* book(db::Conn& c, Build when) {
  Slot* slot = slot_of(c);
  if (!slot) return nullptr;
  return util::e([&]() -> const Book* {
    Key now = key_of(c);
    if (slot->book && slot->at == now) return slot->book.get();
    slot->book.reset();
    if (slot->held) return nullptr;
    if (when == Build::kRepeat && slot->asked != now) {
      slot->asked = now;
      return nullptr;
    }
    slot->book = read_book(c);
    slot->at = now;
    return slot->book.get();
  });
}

}  // namespace reports::kept
