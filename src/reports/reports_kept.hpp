// The books' sums kept on a company's connection between commands, so that
// reports answer from memory instead of reading the journal again: running
// sums per account by entry date on both bases, the cash accounts' movement
// by date, and the bank rows' counts. This connection's own changes are
// followed from what they changed (logged by temp triggers): each date and
// account's amounts, the cash days' movement, the bank rows' counts, and the
// dates to read again where a change can't be summed (payments of invoices,
// moved entries); the kept book is read again in whole when another
// connection committed (PRAGMA data_version), any transaction was rolled
// back, or an account's kind changed. Every figure equals what the reports compute from
// the tables directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "reports/reports.hpp"

namespace reports::kept {

// One account's sums: the dates it has amounts on (indexes into the book's
// dates, ascending), the running sum through each, wrapping like unsigned
// numbers so that any range's difference is exact, and how many amounts
// make each date's (a date stays while one is left, even summing to zero).
struct Series {
  std::vector<uint32_t> at;
  std::vector<uint64_t> through;
  std::vector<uint32_t> parts;
};

// The cash accounts' movement over the entries of one date: the change of
// every entry, and money in and out of entries that are no opening balance
// (each entry's net counts one way).
struct CashDay {
  int64_t change = 0;
  int64_t in = 0;
  int64_t out = 0;  // positive
};

struct BankCounts {
  int64_t txns = 0;
  int64_t review = 0;
};

struct Book {
  std::vector<std::string> dates;  // distinct entry dates, ascending as text
  std::unordered_map<int64_t, Series> accrual;
  std::unordered_map<int64_t, Series> cash;
  // False when an invoice's totals overflow: the cash basis is then left to
  // the direct reading, which fails only for ranges holding its payments.
  bool cash_ok = true;

  bool has_cash_accounts = false;  // bank asset accounts
  std::vector<CashDay> cash_days;  // one per date

  // The entries that pay invoices (by bank row or card), ascending: their
  // dates are read again when they change.
  std::vector<int64_t> payers;

  std::unordered_map<int64_t, BankCounts> bank;  // per bank account
  int64_t review = 0;
  int64_t not_excluded = 0;
  int64_t excluded = 0;
  int64_t uncategorized = 0;  // not excluded, no transfer, no category or an "uncat" one

  // Sums over the entries dated from..to (text compare, both inclusive): an
  // account with any amount in the range is present.
  Sums sums(const std::string& from, const std::string& to, bool cash_basis) const;
  // Indexes [first, last) of the dates from..to.
  std::pair<size_t, size_t> date_span(const std::string& from, const std::string& to) const;
};

// When the kept book is read again: kAlways when the caller would read most
// of the books anyway, kRepeat when only a second request over unchanged
// books is worth it (a single narrow read costs less than the whole book).
enum class Build { kAlways, kRepeat };

// The connection's kept book, current; nothing when the connection keeps
// none (one not tracked by the books check) or `when` says to read directly.
// Throws util::Error with the database's message.
const Book* book(db::Conn& c, Build when);

// For a command that reads a little of everything (the dashboard, the status
// bar): while a Hold lives, books not kept yet are read directly, unless the
// file stores them current (below) or an earlier command already saw the
// same books, when they are kept now. The
// first such command after a start or a change answers from the indexes
// sooner than it could read the whole books. (Books changed only by this
// connection are brought up to date instead: nothing to hold.)
class Hold {
 public:
  explicit Hold(db::Conn& c);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bool* held_ = nullptr;
};

// --- the book stored in the file (table kept_book) ---
//
// A process's first reading takes the stored book instead of reading the
// whole books when it is not stale: triggers in the file mark it stale on
// the first write of anything it reads, by any connection. It is written
// when the migration makes the table, and by save() when a company is
// closed; a crash leaves it stale, and the books are read directly.

// The stored form's own number; a stored book of another number is not used.
inline constexpr int64_t kStoredFormat = 2;

// The book in the stored form, dates without amounts left out.
std::string encode(const Book& b);
// The book of a stored form, or nothing when it is not one (cut short, an
// index out of range, dates out of order).
std::optional<Book> decode(std::string_view bytes);
// The book without the dates on which nothing has an amount and no cash
// moved (a followed book keeps dates whose entries went, the reading keeps
// those of entries without lines): the same answers, one form per books.
Book compact(const Book& b);

// Reads the whole books and stores them, current; inside the caller's write
// transaction (the migration that makes the table).
void store_built(db::Conn& c);

// Stores the connection's kept book when the stored one is stale and the
// kept one can be brought to the books in the same write transaction
// (nothing else wrote since). Costs nothing when there is nothing to store;
// outside a transaction only. Throws util::Error with the database's message.
void save(db::Conn& c);

// For the books check: when the stored book is not stale, the books are read
// again and compared with it. A difference is the problem's sentence; the
// stored book is then marked stale (in the caller's transaction) and this
// connection's kept book is read again. Nothing when they agree.
std::optional<std::string> stored_drift(db::Conn& c);

// The element of `sorted` (ascending by id) with this id, or null. Lines come
// mostly in entry order, so `last`, the previous answer, is tried first.
template <class E>
E* find_by_id(std::vector<E>& sorted, size_t& last, int64_t id) {
  if (last < sorted.size() && sorted[last].id == id) return &sorted[last];
  auto it =
      std::lower_bound(sorted.begin(), sorted.end(), id, [](const E& e, int64_t v) { return e.id < v; });
  if (it == sorted.end() || it->id != id) return nullptr;
  last = static_cast<size_t>(it - sorted.begin());
  return &*it;
}

template <class V>
std::vector<int64_t> sorted_ids(const std::unordered_map<int64_t, V>& m) {
  std::vector<int64_t> ids;
  ids.reserve(m.size());
  for (const auto& kv : m) ids.push_back(kv.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace reports::kept
