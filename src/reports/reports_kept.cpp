#include "reports/reports_kept.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "books/check.hpp"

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

class Building;

// The entries the logged changes touched, with their dates then, noted by
// the log's triggers through the function tlw_kept_touch: kept in memory,
// a large filing's many cost less than a table's rows. A rollback doesn't
// take them back, but after one the book is read again anyway.
using Touched = std::vector<std::pair<int64_t, std::string>>;

struct Slot {
  std::shared_ptr<Book> book;
  Key at;
  std::optional<Key> asked;  // the books a direct reading was last done over
  bool held = false;         // see Hold
  std::unique_ptr<Building> building;
  std::shared_ptr<Touched> touched = std::make_shared<Touched>();
};

Slot* slot_of(db::Conn& c);

// Whether a book read at `at` can be brought to `now` from the log: only
// this connection changed the books since, and nothing was rolled back.
bool followable(const Key& at, const Key& now) {
  return at.version == now.version && at.rollbacks == now.rollbacks;
}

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

// The whole book read on a reader of its own, in a thread behind the
// window's work, over the books this connection saw when its log was last
// cleared (`at`): while a start's first reads answer directly, the first
// read that keeps the book takes this one and follows the log from there.
// A reading that fails or is stopped gives no book.
class Building {
  static constexpr int kNice = 10;

 public:
  // `reader` holds a read transaction on those books.
  Building(db::Conn reader, const Key& at) : at_(at) {
    sqlite3_progress_handler(reader.raw(), 1000, &Building::stopping, &stop_);
    worker_ = std::thread([this, r = std::move(reader)]() mutable {
      db::Conn reader = std::move(r);  // closed before the thread ends
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
      try {
        book_ = Builder(reader, false).run();
      } catch (...) {
      }
      done_.store(true, std::memory_order_release);
    });
  }
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;
  ~Building() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

  const Key& at() const { return at_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The book, waiting for it.
  std::shared_ptr<Book> take() {
    if (worker_.joinable()) worker_.join();
    return std::move(book_);
  }

 private:
  static int stopping(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

  Key at_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::shared_ptr<Book> book_;  // written by the thread, read after join
  std::thread worker_;
};

// Moves the bank-row count of `row` (NEW or OLD) by `n` (1 or -1).
std::string count_bank(const char* row, int n) {
  std::string r(row);
  return "  INSERT INTO tlw_kept_bank VALUES (" + r + ".account_id, " + r + ".status, " + r +
         ".status != 'excluded'\n    AND " + r + ".transfer_pair_id IS NULL AND (" + r +
         ".category_id IS NULL\n    OR EXISTS (SELECT 1 FROM main.accounts WHERE id = " + r +
         ".category_id AND subtype = 'uncat')), " + std::to_string(n) +
         ")\n    ON CONFLICT(account_id, status, uncat) DO UPDATE SET n = n " + (n > 0 ? "+ 1" : "- 1") +
         ";\n";
}

// Logs the dates of the payments (deposits and card payments) of the invoices
// whose id is `invoices` (an SQL condition), and ends the trigger.
std::string payment_dates(const char* invoices) {
  std::string i(invoices);
  return "  INSERT OR IGNORE INTO tlw_kept_dates\n"
         "    SELECT e.date FROM main.bank_txns b JOIN main.journal_entries e ON e.id = b.entry_id\n"
         "    WHERE b.invoice_id " +
         i +
         "\n"
         "    UNION ALL SELECT e.date FROM main.stripe_payments p JOIN main.journal_entries e ON e.id = "
         "p.entry_id\n"
         "    WHERE p.invoice_id " +
         i + "; END;\n";
}

// One journal line's amount added (`sign` 1) or taken away (-1) on its
// entry's date and account, and the entry noted as touched; nothing when
// the entry is gone (its delete logged its lines).
std::string line_sums(const char* row, int sign) {
  std::string r(row), n = std::to_string(sign);
  // One statement does both: tlw_kept_touch answers NULL.
  return "  INSERT INTO tlw_kept_sums SELECT date, " + r + ".account_id, source = 'invoice', " + n + " * " +
         r + ".amount, " + n + " FROM main.journal_entries WHERE id = " + r +
         ".entry_id\n"
         "    AND tlw_kept_touch(id, date) IS NULL\n"
         "    ON CONFLICT(date, account_id, invoice) DO UPDATE SET amount = amount + excluded.amount,\n"
         "    n = n + excluded.n;\n";
}

// Whether the account `id` (an SQL value) is a cash account.
std::string is_cash(const std::string& id) {
  return "EXISTS (SELECT 1 FROM main.accounts WHERE id = " + id + " AND type = 'asset' AND is_bank = 1)";
}

// How many lines of the entry `id` are on cash accounts, and the least amount.
std::string cash_lines(const std::string& id) {
  return "SELECT count(*) AS k, min(l.amount) AS v FROM main.journal_lines l JOIN main.accounts a ON a.id = "
         "l.account_id\n      WHERE l.entry_id = " +
         id + " AND a.type = 'asset' AND a.is_bank = 1";
}

// An entry's net on the cash accounts `value` counted `n` times (1 or -1)
// on `date`'s cash day, when `exact`; otherwise the date marked to be read
// again. `opening`: whether the entry is an opening balance (counted
// neither in nor out).
std::string cash_day(const std::string& date, const std::string& opening, const std::string& value, int n,
                     const std::string& exact, const std::string& from) {
  std::string v = std::to_string(n) + " * " + value;
  return "  INSERT INTO tlw_kept_nets SELECT " + date + ", NOT (" + exact + "), CASE WHEN " + exact +
         " THEN " + v + " ELSE 0 END,\n    CASE WHEN " + exact + " AND NOT (" + opening + ") AND " + value +
         " > 0 THEN " + v + " ELSE 0 END,\n    CASE WHEN " + exact + " AND NOT (" + opening + ") AND " +
         value + " < 0 THEN -(" + v + ") ELSE 0 END\n    FROM " + from +
         "\n    ON CONFLICT(date) DO UPDATE SET redo = max(redo, excluded.redo), change = change + "
         "excluded.change,\n    cin = cin + excluded.cin, cout = cout + excluded.cout;\n";
}

// What a change on this connection can alter, logged by temp triggers (never
// stored in the file; a rollback takes the rows away with the change):
// - tlw_kept_sums: each date and account's amounts changed, and by how many
//   lines (invoices' entries count on the accrual basis only);
// - tlw_kept_nets: each cash day's change, from the nets on the cash
//   accounts of the entries whose cash lines changed; an entry with two or
//   more cash lines can't be told from its line, and its date is read
//   again (redo);
// - the entries touched (see Touched), and in tlw_kept_paid those whose
//   link to an invoice changed: the dates of those that pay invoices are read
//   again, since the cash basis spreads a payment over the invoice's
//   categories;
// - tlw_kept_dates: dates to read again, of moved entries and of payments
//   whose link, invoice lines or their amounts changed;
// - the bank rows' counts as signed changes, and whether the accounts' kinds
//   changed (then everything is read again).
// Sums add up in SQL; one that overflowed (SQLite then makes it a real
// number) has the book read again.
const std::string& log_sql() {
  static const std::string sql =
      R"sql(
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_dates(date TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_sums(date TEXT, account_id INTEGER, invoice INTEGER, amount INTEGER,
  n INTEGER, PRIMARY KEY(date, account_id, invoice)) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_nets(date TEXT PRIMARY KEY, redo INTEGER, change INTEGER,
  cin INTEGER, cout INTEGER) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_paid(id INTEGER PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_bank(account_id INTEGER, status TEXT, uncat INTEGER, n INTEGER,
  PRIMARY KEY(account_id, status, uncat)) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_whole(x INTEGER PRIMARY KEY);
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_je_d BEFORE DELETE ON main.journal_entries BEGIN
  INSERT INTO tlw_kept_sums SELECT OLD.date, account_id, OLD.source = 'invoice', -amount, -1
    FROM main.journal_lines WHERE entry_id = OLD.id
    ON CONFLICT(date, account_id, invoice) DO UPDATE SET amount = amount + excluded.amount, n = n + excluded.n;
  SELECT tlw_kept_touch(OLD.id, OLD.date);
)sql" +
      cash_day("OLD.date", "OLD.source = 'opening'", "v", -1, "k = 1",
               "(" + cash_lines("OLD.id") + ") WHERE k > 0") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_je_u AFTER UPDATE OF id, date, source ON main.journal_entries BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates VALUES (OLD.date), (NEW.date); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_i AFTER INSERT ON main.journal_lines BEGIN
)sql" +
      line_sums("NEW", 1) +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_ic AFTER INSERT ON main.journal_lines WHEN )sql" +
      is_cash("NEW.account_id") + R"sql( BEGIN
)sql" +
      cash_day("e.date", "e.source = 'opening'", "NEW.amount", 1, "k = 1",
               "main.journal_entries e, (" + cash_lines("NEW.entry_id") + ") WHERE e.id = NEW.entry_id") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_d AFTER DELETE ON main.journal_lines BEGIN
)sql" +
      line_sums("OLD", -1) +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_dc AFTER DELETE ON main.journal_lines
  WHEN EXISTS (SELECT 1 FROM main.journal_entries WHERE id = OLD.entry_id) AND )sql" +
      is_cash("OLD.account_id") + R"sql( BEGIN
)sql" +
      cash_day("e.date", "e.source = 'opening'", "OLD.amount", -1, "k = 0",
               "main.journal_entries e, (" + cash_lines("OLD.entry_id") + ") WHERE e.id = OLD.entry_id") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_u AFTER UPDATE OF entry_id, account_id, amount
  ON main.journal_lines BEGIN
)sql" +
      line_sums("OLD", -1) + line_sums("NEW", 1) + R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_uc AFTER UPDATE OF entry_id, account_id, amount
  ON main.journal_lines WHEN )sql" +
      is_cash("OLD.account_id") + " OR " + is_cash("NEW.account_id") + R"sql( BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE id IN (OLD.entry_id, NEW.entry_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_i AFTER INSERT ON main.bank_txns BEGIN
)sql" +
      count_bank("NEW", 1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE NEW.invoice_id IS NOT NULL AND id = NEW.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT NEW.entry_id WHERE NEW.invoice_id IS NOT NULL
    AND NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_d AFTER DELETE ON main.bank_txns BEGIN
)sql" +
      count_bank("OLD", -1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE OLD.invoice_id IS NOT NULL AND id = OLD.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.invoice_id IS NOT NULL
    AND OLD.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_u
  AFTER UPDATE OF account_id, status, category_id, transfer_pair_id, entry_id, invoice_id ON main.bank_txns
  WHEN OLD.account_id IS NOT NEW.account_id OR OLD.status IS NOT NEW.status
    OR OLD.category_id IS NOT NEW.category_id OR OLD.transfer_pair_id IS NOT NEW.transfer_pair_id
    OR OLD.entry_id IS NOT NEW.entry_id OR OLD.invoice_id IS NOT NEW.invoice_id BEGIN
)sql" +
      count_bank("OLD", -1) + count_bank("NEW", 1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE (OLD.invoice_id IS NOT NULL OR NEW.invoice_id IS NOT NULL) AND id IN (OLD.entry_id, NEW.entry_id);
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.invoice_id IS NOT NULL
    AND OLD.entry_id IS NOT NULL UNION ALL SELECT NEW.entry_id WHERE NEW.invoice_id IS NOT NULL
    AND NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_i AFTER INSERT ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries WHERE id = NEW.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT NEW.entry_id WHERE NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_d AFTER DELETE ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries WHERE id = OLD.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_u AFTER UPDATE OF entry_id, invoice_id ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE id IN (OLD.entry_id, NEW.entry_id);
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.entry_id IS NOT NULL
    UNION ALL SELECT NEW.entry_id WHERE NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_i AFTER INSERT ON main.invoice_lines BEGIN
)sql" +
      payment_dates("= NEW.invoice_id") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_d AFTER DELETE ON main.invoice_lines BEGIN
)sql" +
      payment_dates("= OLD.invoice_id") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_u AFTER UPDATE OF invoice_id, category_id, amount
  ON main.invoice_lines BEGIN
)sql" +
      payment_dates("IN (OLD.invoice_id, NEW.invoice_id)") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_acc_u AFTER UPDATE OF id, type, subtype, is_bank ON main.accounts
  WHEN OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type OR OLD.subtype IS NOT NEW.subtype
    OR OLD.is_bank IS NOT NEW.is_bank BEGIN
  INSERT OR IGNORE INTO tlw_kept_whole VALUES (1); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_acc_d AFTER DELETE ON main.accounts BEGIN
  INSERT OR IGNORE INTO tlw_kept_whole VALUES (1); END;
)sql";
  return sql;
}

void clear_log(db::Conn& c) {
  c.exec(
      "DELETE FROM temp.tlw_kept_dates; DELETE FROM temp.tlw_kept_sums; DELETE FROM temp.tlw_kept_nets; "
      "DELETE FROM temp.tlw_kept_paid; DELETE FROM temp.tlw_kept_bank; DELETE FROM temp.tlw_kept_whole");
  if (Slot* slot = slot_of(c)) slot->touched->clear();
}

// Runs `f` inside a transaction of its own when none is open, so that what
// it reads is one state of the books.
template <class F>
void in_read(db::Conn& c, F&& f) {
  bool own = !c.in_transaction();
  if (own) c.exec("BEGIN");
  try {
    f();
    if (own) c.exec("COMMIT");
  } catch (...) {
    if (own && c.in_transaction()) c.exec("ROLLBACK");
    throw;
  }
}

std::shared_ptr<Book> read_book(db::Conn& c) {
  c.exec(log_sql());
  std::shared_ptr<Book> b;
  in_read(c, [&] {
    clear_log(c);
    b = Builder(c, false).run();
  });
  return b;
}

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

// Brings the book up to date with this connection's logged changes; false
// when they can't be followed (then the whole book must be read again).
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

// Running sum of a series through the dates before index `end`.
std::pair<size_t, uint64_t> through(const Series& s, size_t end) {
  size_t n = static_cast<size_t>(std::lower_bound(s.at.begin(), s.at.end(), end) - s.at.begin());
  return {n, n == 0 ? 0 : s.through[n - 1]};
}

// Whether the books were read directly before and have changed since only
// by this connection: asked for again, so worth keeping (and following) now.
// A window that reads the dashboard after each filing would otherwise read
// it directly every time.
bool asked_again(const Slot& slot, const Key& now) { return slot.asked && followable(*slot.asked, now); }

// tlw_kept_touch(entry, date): notes a touched entry (see Touched).
extern "C" void touch(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* touched = static_cast<std::shared_ptr<Touched>*>(sqlite3_user_data(ctx));
  const auto* date = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  try {
    (*touched)->emplace_back(
        sqlite3_value_int64(argv[0]),
        std::string(date ? date : "", static_cast<size_t>(sqlite3_value_bytes(argv[1]))));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_null(ctx);
}

extern "C" void drop_touched(void* p) { delete static_cast<std::shared_ptr<Touched>*>(p); }

Slot* slot_of(db::Conn& c) {
  std::shared_ptr<void>* state = check::kept_state(c);
  if (!state) return nullptr;
  if (!*state) {
    auto slot = std::make_shared<Slot>();
    // Before any trigger of the log calls it; without it nothing is kept.
    if (sqlite3_create_function_v2(c.raw(), "tlw_kept_touch", 2, SQLITE_UTF8,
                                   new std::shared_ptr<Touched>(slot->touched), touch, nullptr, nullptr,
                                   drop_touched) != SQLITE_OK)
      return nullptr;
    sqlite3_rollback_hook(c.raw(), on_rollback, nullptr);
    *state = std::move(slot);
  }
  return static_cast<Slot*>(state->get());
}

// --- the stored form: numbers as varints (signed ones zigzagged), counts
// before their items, a series as date steps and day amounts: a third of
// the bytes of fixed-width numbers, and the file's pages are what a first
// reading waits for ---

class Writer {
 public:
  void u64(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void i64(int64_t v) { u64((static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : 0)); }
  void text(const std::string& t) {
    u64(t.size());
    out_ += t;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u64(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == in_.size()) return false;
      auto byte = static_cast<unsigned char>(in_[at_++]);
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }
  bool u32(uint32_t& v) {
    uint64_t w = 0;
    if (!u64(w) || w > UINT32_MAX) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t w = 0;
    if (!u64(w)) return false;
    v = static_cast<int64_t>((w >> 1) ^ (0 - (w & 1)));
    return true;
  }
  bool text(std::string& t) {
    uint64_t n = 0;
    if (!u64(n) || n > in_.size() - at_) return false;
    t.assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  // Whether `n` items can still follow, each of at least `size` bytes (a
  // count read from damaged bytes must not size a vector).
  bool room(uint64_t n, size_t size) const { return n <= (in_.size() - at_) / size; }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

template <class V>
std::vector<int64_t> sorted_ids(const std::unordered_map<int64_t, V>& m) {
  std::vector<int64_t> ids;
  ids.reserve(m.size());
  for (const auto& kv : m) ids.push_back(kv.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids of either map, ascending, each once.
template <class V>
std::vector<int64_t> ids_of_either(const std::unordered_map<int64_t, V>& a,
                                   const std::unordered_map<int64_t, V>& b) {
  std::vector<int64_t> ids = sorted_ids(a), more = sorted_ids(b), out;
  std::set_union(ids.begin(), ids.end(), more.begin(), more.end(), std::back_inserter(out));
  return out;
}

// The book without the dates on which nothing has an amount and no cash
// moved (a followed book keeps dates whose entries went, the reading keeps
// those of entries without lines): the same answers, one form per books.
Book compact(const Book& b) {
  std::vector<char> used(b.dates.size(), 0);
  for (const auto* basis : {&b.accrual, &b.cash})
    for (const auto& [account, s] : *basis)
      for (uint32_t d : s.at) used[d] = 1;
  for (size_t k = 0; k < b.cash_days.size() && k < used.size(); ++k) {
    const CashDay& d = b.cash_days[k];
    if (d.change != 0 || d.in != 0 || d.out != 0) used[k] = 1;
  }
  Book out = b;
  std::vector<uint32_t> to(b.dates.size(), 0);
  out.dates.clear();
  out.cash_days.clear();
  for (size_t k = 0; k < b.dates.size(); ++k) {
    if (!used[k]) continue;
    to[k] = static_cast<uint32_t>(out.dates.size());
    out.dates.push_back(b.dates[k]);
    out.cash_days.push_back(k < b.cash_days.size() ? b.cash_days[k] : CashDay{});
  }
  for (auto* basis : {&out.accrual, &out.cash})
    for (auto& [account, s] : *basis)
      for (uint32_t& d : s.at) d = to[d];
  return out;
}

bool has_store(db::Conn& c) {
  return c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'kept_book'").has_value();
}

void write_stored(db::Conn& c, const Book& b) {
  c.query("INSERT OR REPLACE INTO kept_book_sums(id, book) VALUES (1, ?1)").bind_blob(1, encode(b)).run();
  c.run("UPDATE kept_book SET stale = 0, format = ?1", kStoredFormat);
}

// Whether the stored book is current and of this form (asked again inside
// the reading's transaction).
bool stored_current(db::Conn& c) {
  return c.i64_or(0, "SELECT stale = 0 AND format = ?1 FROM kept_book", kStoredFormat) != 0;
}

// The stored bytes as a book, current or not; nothing when they are no book.
std::optional<Book> decode_stored(db::Conn& c) {
  db::Stmt st = c.query("SELECT book FROM kept_book_sums");
  return st.step() ? decode(st.blob(0)) : std::nullopt;
}

// The stored book when it is current and of this format; nothing otherwise
// (read inside the caller's read transaction).
std::shared_ptr<Book> read_stored(db::Conn& c) {
  if (!stored_current(c)) return nullptr;
  std::optional<Book> b = decode_stored(c);
  return b ? std::make_shared<Book>(std::move(*b)) : nullptr;
}

// The stored book in place of a whole reading, with the log made and
// cleared as read_book does; nothing when there is none to take (then
// nothing else is done: a command that reads directly asks this each time).
std::shared_ptr<Book> load_stored(db::Conn& c) {
  if (!has_store(c) || !stored_current(c)) return nullptr;
  c.exec(log_sql());
  std::shared_ptr<Book> b;
  in_read(c, [&] {
    b = read_stored(c);
    if (b) clear_log(c);
  });
  return b;
}

// What differs first between two compact books, in words; nothing when they
// answer alike. A stored book that leaves the cash basis to the direct
// reading differs in nothing it answers on that basis.
std::optional<std::string> first_difference(db::Conn& c, const Book& stored, const Book& books) {
  auto account = [&](int64_t id) {
    std::string name = c.one_str("SELECT trim(code || ' ' || name) FROM accounts WHERE id = ?1", id)
                           .value_or("number " + std::to_string(id));
    return "account " + name;
  };
  auto series = [&](const std::unordered_map<int64_t, Series>& a,
                    const std::unordered_map<int64_t, Series>& b,
                    const char* basis) -> std::optional<std::string> {
    for (int64_t id : ids_of_either(a, b)) {
      auto x = a.find(id), y = b.find(id);
      if (x == a.end() || y == b.end() || x->second.at != y->second.at ||
          x->second.through != y->second.through || x->second.parts != y->second.parts)
        return account(id) + " on the " + basis + " basis";
    }
    return std::nullopt;
  };
  if (stored.dates != books.dates) return std::string("the dates of the entries");
  if (auto d = series(stored.accrual, books.accrual, "accrual")) return d;
  if (stored.cash_ok) {
    if (!books.cash_ok) return std::string("the cash basis");
    if (auto d = series(stored.cash, books.cash, "cash")) return d;
  }
  if (stored.has_cash_accounts != books.has_cash_accounts) return std::string("the bank accounts");
  if (stored.payers != books.payers) return std::string("the payments of invoices");
  for (size_t k = 0; k < books.cash_days.size(); ++k) {
    const CashDay &x = stored.cash_days[k], &y = books.cash_days[k];
    if (x.change != y.change || x.in != y.in || x.out != y.out)
      return "money in and out on " + books.dates[k];
  }
  for (int64_t id : ids_of_either(stored.bank, books.bank)) {
    auto x = stored.bank.find(id), y = books.bank.find(id);
    if (x == stored.bank.end() || y == books.bank.end() || x->second.txns != y->second.txns ||
        x->second.review != y->second.review)
      return "the bank rows of " + account(id);
  }
  if (std::tuple(stored.review, stored.not_excluded, stored.excluded, stored.uncategorized) !=
      std::tuple(books.review, books.not_excluded, books.excluded, books.uncategorized))
    return std::string("the bank rows' counts");
  return std::nullopt;
}

// Starts reading the whole book in the background, with the log cleared at
// the books it reads; nothing when a reading is under way, inside a
// transaction, without a reader, or when another connection commits
// meanwhile.
void start_building(db::Conn& c, Slot& slot) {
  if (slot.building || c.in_transaction()) return;
  try {
    c.exec(log_sql());
    clear_log(c);
    Key at = key_of(c);
    std::optional<db::Conn> reader = check::open_reader(c);
    if (!reader) return;
    reader->exec("BEGIN");
    reader->one_i64("SELECT count(*) FROM sqlite_master");  // takes the snapshot
    if (c.i64_or(-1, "PRAGMA data_version") != at.version) return;
    slot.building = std::make_unique<Building>(std::move(*reader), at);
  } catch (const std::exception&) {
  }
}

// Takes the background reading's book as the kept one when it has finished
// (or, with `wait`, once it has) and this connection's log since is whole.
void take_built(Slot& slot, const Key& now, bool wait) {
  if (!slot.building || (!wait && !slot.building->done())) return;
  std::unique_ptr<Building> b = std::move(slot.building);
  if (!followable(b->at(), now)) return;
  if (std::shared_ptr<Book> book = b->take()) {
    slot.book = std::move(book);
    slot.at = b->at();
  }
}

// The kept book brought to `now` from the log; null (and none kept) when
// there is none or it can't be followed.
const Book* followed(db::Conn& c, Slot& slot, const Key& now) {
  if (slot.book && slot.at == now) return slot.book.get();
  if (slot.book && followable(slot.at, now)) {
    bool caught = false;
    try {
      caught = catch_up(c, *slot.book, *slot.touched);
    } catch (...) {
      slot.book.reset();
      throw;
    }
    if (caught) {
      slot.at = Key{now.version, c.total_changes(), now.rollbacks};
      return slot.book.get();
    }
  }
  slot.book.reset();
  return nullptr;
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
    if (!slot->book) take_built(*slot, now, false);
    if (slot->book && followable(slot->at, now)) return;
    if (asked_again(*slot, now)) {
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
    if (!slot->book) take_built(*slot, now, false);
    if (const Book* b = followed(c, *slot, now)) return b;
    // A stored book that is current costs far less than any reading.
    if ((slot->book = load_stored(c))) {
      slot->building.reset();
      slot->at = Key{now.version, c.total_changes(), now.rollbacks};
      return slot->book.get();
    }
    if (slot->held) {
      // Read now for the reads after this command.
      start_building(c, *slot);
      return nullptr;
    }
    if (when == Build::kRepeat && !asked_again(*slot, now)) {
      slot->asked = now;
      return nullptr;
    }
    // A reading under way is sooner than one begun now.
    take_built(*slot, now, true);
    if (const Book* b = followed(c, *slot, now)) return b;
    slot->building.reset();
    slot->book = read_book(c);
    // The log's clearing counts as changes; the version is the one before
    // the reading, so another connection's commit meanwhile is not missed.
    slot->at = Key{now.version, c.total_changes(), now.rollbacks};
    return slot->book.get();
  });
}

std::string encode(const Book& full) {
  Book b = compact(full);
  Writer w;
  w.u64(b.dates.size());
  for (const std::string& d : b.dates) w.text(d);
  w.u64((b.cash_ok ? 1u : 0u) | (b.has_cash_accounts ? 2u : 0u));
  for (const auto* basis : {&b.accrual, &b.cash}) {
    w.u64(basis->size());
    for (int64_t id : sorted_ids(*basis)) {
      const Series& s = basis->at(id);
      w.i64(id);
      w.u64(s.at.size());
      uint32_t date = 0;
      uint64_t sum = 0;
      for (size_t k = 0; k < s.at.size(); ++k) {
        w.u64(s.at[k] - date);
        w.i64(static_cast<int64_t>(s.through[k] - sum));
        w.u64(s.parts[k]);
        date = s.at[k];
        sum = s.through[k];
      }
    }
  }
  for (const CashDay& d : b.cash_days) {
    w.i64(d.change);
    w.i64(d.in);
    w.i64(d.out);
  }
  w.u64(b.payers.size());
  int64_t payer = 0;
  for (int64_t id : b.payers) {
    w.u64(static_cast<uint64_t>(id) - static_cast<uint64_t>(payer));
    payer = id;
  }
  w.u64(b.bank.size());
  for (int64_t id : sorted_ids(b.bank)) {
    w.i64(id);
    w.i64(b.bank.at(id).txns);
    w.i64(b.bank.at(id).review);
  }
  for (int64_t n : {b.review, b.not_excluded, b.excluded, b.uncategorized}) w.i64(n);
  return w.take();
}

std::optional<Book> decode(std::string_view bytes) {
  Reader r(bytes);
  Book b;
  uint32_t n = 0, flags = 0;
  if (!r.u32(n) || !r.room(n, 1)) return std::nullopt;
  b.dates.resize(n);
  for (uint32_t k = 0; k < n; ++k)
    if (!r.text(b.dates[k]) || (k > 0 && !(b.dates[k - 1] < b.dates[k]))) return std::nullopt;
  if (!r.u32(flags) || flags > 3) return std::nullopt;
  b.cash_ok = (flags & 1) != 0;
  b.has_cash_accounts = (flags & 2) != 0;
  for (auto* basis : {&b.accrual, &b.cash}) {
    uint32_t accounts = 0;
    if (!r.u32(accounts) || !r.room(accounts, 2)) return std::nullopt;
    basis->reserve(accounts);
    for (uint32_t a = 0; a < accounts; ++a) {
      int64_t id = 0;
      uint32_t points = 0;
      if (!r.i64(id) || !r.u32(points) || points == 0 || !r.room(points, 3)) return std::nullopt;
      Series s;
      s.at.resize(points);
      s.through.resize(points);
      s.parts.resize(points);
      uint64_t date = 0, sum = 0;
      for (uint32_t k = 0; k < points; ++k) {
        uint64_t step = 0;
        int64_t day = 0;
        // Dates ascend within a series: every step after the first is one
        // or more; a date is there for one amount or more.
        if (!r.u64(step) || !r.i64(day) || !r.u32(s.parts[k]) || s.parts[k] == 0 || (k > 0 && step == 0) ||
            step >= n - date)
          return std::nullopt;
        date += step;
        sum += static_cast<uint64_t>(day);
        s.at[k] = static_cast<uint32_t>(date);
        s.through[k] = sum;
      }
      if (!basis->emplace(id, std::move(s)).second) return std::nullopt;
    }
  }
  if (!r.room(n, 3)) return std::nullopt;
  b.cash_days.resize(n);
  for (CashDay& d : b.cash_days)
    if (!r.i64(d.change) || !r.i64(d.in) || !r.i64(d.out)) return std::nullopt;
  uint32_t payers = 0;
  if (!r.u32(payers) || !r.room(payers, 1)) return std::nullopt;
  b.payers.resize(payers);
  uint64_t payer = 0;
  for (uint32_t k = 0; k < payers; ++k) {
    uint64_t step = 0;
    if (!r.u64(step)) return std::nullopt;
    payer += step;
    b.payers[k] = static_cast<int64_t>(payer);
    // Ascending, each once.
    if (k > 0 && b.payers[k] <= b.payers[k - 1]) return std::nullopt;
  }
  uint32_t banks = 0;
  if (!r.u32(banks) || !r.room(banks, 3)) return std::nullopt;
  for (uint32_t k = 0; k < banks; ++k) {
    int64_t id = 0;
    BankCounts counts;
    if (!r.i64(id) || !r.i64(counts.txns) || !r.i64(counts.review)) return std::nullopt;
    if (!b.bank.emplace(id, counts).second) return std::nullopt;
  }
  for (int64_t* v : {&b.review, &b.not_excluded, &b.excluded, &b.uncategorized})
    if (!r.i64(*v)) return std::nullopt;
  if (!r.done()) return std::nullopt;
  return b;
}

void store_built(db::Conn& c) {
  util::e([&] { write_stored(c, *Builder(c, false).run()); });
}

void save(db::Conn& c) {
  Slot* slot = slot_of(c);
  if (!slot || c.in_transaction()) return;
  util::e([&] {
    // A book being read in the background is stored too, for the next start.
    if (!slot->book) take_built(*slot, key_of(c), true);
    if (!slot->book || !has_store(c)) return;
    // Cheap before the write lock: a stored book that is current stays.
    if (stored_current(c)) return;
    db::Tx tx(c);
    // Under the write lock nobody else commits: the kept book, brought up
    // to date from this connection's log, is the books the file holds.
    // Leaving without a write still commits: a rollback makes every
    // connection read its books again.
    Key now = key_of(c);
    try {
      if (!followable(slot->at, now)) {
        tx.commit();
        return;
      }
      if (!(slot->at == now) && !catch_up(c, *slot->book, *slot->touched)) {
        slot->book.reset();
        tx.commit();
        return;
      }
      write_stored(c, *slot->book);
      tx.commit();
    } catch (...) {
      // The log's rows may come back with the rollback while the book
      // already holds them.
      slot->book.reset();
      throw;
    }
    slot->at = Key{now.version, c.total_changes(), now.rollbacks};
  });
}

std::optional<std::string> stored_drift(db::Conn& c) {
  return util::e([&]() -> std::optional<std::string> {
    if (!has_store(c) || !stored_current(c)) return std::nullopt;
    std::optional<Book> stored = decode_stored(c);
    std::optional<std::string> what;
    if (!stored) {
      what = "they can't be read";
    } else {
      what = first_difference(c, *stored, compact(*Builder(c, false).run()));
    }
    if (!what) return std::nullopt;
    c.run("UPDATE kept_book SET stale = 1");
    if (Slot* slot = slot_of(c)) slot->book.reset();
    return "the report sums saved with the books don't match them (" + *what +
           "); they were set aside and will be read from the books again";
  });
}

}  // namespace reports::kept
