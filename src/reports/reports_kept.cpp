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
#include "books/tracking.hpp"
#include "reports/kept_builder.hpp"
#include "reports/kept_log.hpp"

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

}  // namespace

void clear_log(db::Conn& c) {
  c.exec(
      "DELETE FROM temp.tlw_kept_dates; DELETE FROM temp.tlw_kept_sums; DELETE FROM temp.tlw_kept_nets; "
      "DELETE FROM temp.tlw_kept_paid; DELETE FROM temp.tlw_kept_bank; DELETE FROM temp.tlw_kept_whole");
  if (Slot* slot = slot_of(c)) slot->touched->clear();
}

namespace {

std::shared_ptr<Book> read_book(db::Conn& c) {
  c.exec(tracking::kept_log_sql());
  std::shared_ptr<Book> b;
  in_read(c, [&] {
    clear_log(c);
    b = Builder(c, false).run();
  });
  return b;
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

// The ids of either map, ascending, each once.
template <class V>
std::vector<int64_t> ids_of_either(const std::unordered_map<int64_t, V>& a,
                                   const std::unordered_map<int64_t, V>& b) {
  std::vector<int64_t> ids = sorted_ids(a), more = sorted_ids(b), out;
  std::set_union(ids.begin(), ids.end(), more.begin(), more.end(), std::back_inserter(out));
  return out;
}

bool has_store(db::Conn& c) { return c.has_table("kept_book"); }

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
  c.exec(tracking::kept_log_sql());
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
    c.exec(tracking::kept_log_sql());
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
