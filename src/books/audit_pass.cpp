// The whole audit: the heaviest queries answered from one pass over the
// books, and that pass shared among readers in threads.
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/util.hpp"
#include "books/audit.hpp"
#include "books/check.hpp"

namespace check {

void keep(Findings& into, size_t query, Finds&& found) {
  for (auto& f : found) into.at(query).insert_or_assign(Key{f.branch, f.id}, std::move(f.text));
}

namespace {

// --- the heaviest queries in one pass ---
//
// Unsound amounts, unbalanced entries, impossible dates, bank rows booked
// otherwise, shared entries and orphan entries read every journal line, bank
// row or entry, most of them with an index lookup per row. For the whole
// books (or one part of them) the lines, bank rows and entries are instead
// read once each in table order and matched here. The queries stay the
// reference, and answer themselves when a reference isn't an integer: SQL's
// comparisons of mixed types decide then.

// Per query in kQueries; a query added later runs as a query.
constexpr std::array<bool, kQueries.size()> kInPass = {true, true, true, false, true, true, true};

struct Line {
  int64_t entry, account, amount;
};
struct BankRef {
  int64_t id, entry, account, amount;
  std::optional<int64_t> pair;
};
// What an entry's source asks of the rows pointing at it (orphan entries).
enum Belongs : char { kOpening, kToBank, kToInvoice, kToCardPayment, kToNothing };
// One part's rows; lines and bank rows by (entry, account) once gathered.
struct Gathered {
  std::vector<Line> lines;       // with sound amounts
  std::vector<int64_t> entries;  // ids, ascending
  std::vector<Belongs> belongs;  // per entry
  std::vector<BankRef> bank;     // rows with an entry reference
  Finds unsound;                 // unsound amounts' findings
  Finds dates;                   // impossible dates' findings
  bool odd = false;              // a reference that isn't an integer
};

// Lines and bank rows by entry and account.
struct ByRef {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.entry != b.entry ? a.entry < b.entry : a.account < b.account;
  }
};

// A part's lines and bank rows put in (entry, account) order, in the
// reader's own thread. A book's lines mostly come in entry order already,
// with only each entry's few lines to order.
void order(Gathered& g) {
  auto by_entry = [](const Line& a, const Line& b) { return a.entry < b.entry; };
  if (!std::is_sorted(g.lines.begin(), g.lines.end(), by_entry)) {
    std::sort(g.lines.begin(), g.lines.end(), ByRef());
  } else {
    for (auto from = g.lines.begin(); from != g.lines.end();) {
      auto to = std::find_if(from, g.lines.end(), [&](const Line& l) { return l.entry != from->entry; });
      if (!std::is_sorted(from, to, ByRef())) std::sort(from, to, ByRef());
      from = to;
    }
  }
  if (!std::is_sorted(g.bank.begin(), g.bank.end(), ByRef()))
    std::sort(g.bank.begin(), g.bank.end(), ByRef());
}

// The rows of every part as one sequence in (entry, account) order, each
// part's rows being in that order already: nothing is copied. A part's rows
// are taken in a run until another part's next row comes first.
template <class T>
class Merged {
 public:
  Merged(const std::vector<Gathered>& parts, std::vector<T> Gathered::*rows) {
    for (const Gathered& g : parts) {
      const std::vector<T>& v = g.*rows;
      if (!v.empty()) runs_.push_back({v.data(), v.data() + v.size()});
    }
    pick();
  }
  bool done() const { return cur_ == runs_.size(); }
  const T& operator*() const { return *runs_[cur_].at; }
  const T* operator->() const { return runs_[cur_].at; }
  void next() {
    Run& r = runs_[cur_];
    ++r.at;
    if (r.at != r.end && (!limit_ || !ByRef()(*limit_, *r.at))) return;
    pick();
  }

 private:
  struct Run {
    const T* at;
    const T* end;
  };
  // The run with the first row, and the first row of the others.
  void pick() {
    cur_ = runs_.size();
    for (size_t k = 0; k < runs_.size(); ++k)
      if (runs_[k].at != runs_[k].end && (done() || ByRef()(*runs_[k].at, *runs_[cur_].at))) cur_ = k;
    limit_ = nullptr;
    for (size_t k = 0; k < runs_.size(); ++k)
      if (k != cur_ && runs_[k].at != runs_[k].end && (!limit_ || ByRef()(*runs_[k].at, *limit_)))
        limit_ = runs_[k].at;
  }
  std::vector<Run> runs_;
  size_t cur_ = 0;
  const T* limit_ = nullptr;
};

bool sound_amount(const db::Stmt& st, int col) {
  if (!st.is_integer(col)) return false;
  const int64_t v = st.i64(col);
  return v >= -util::kMaxMoney && v <= util::kMaxMoney;
}

// Whether the books have the audit's covering index as it is made at open.
bool has_audit_index(db::Conn& c) {
  return c.one_i64("SELECT 1 FROM pragma_index_list('bank_txns') WHERE name = 'bt_audit' AND partial = 0") &&
         c.one_str(
             "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('bt_audit') "
             "ORDER BY seqno)") == "entry_id,account_id,amount,transfer_pair_id";
}

// The bank rows' columns the pass needs. From the audit's covering index
// when the books have it: a fraction of the wide rows' pages, in entry order.
// A part then takes the bank rows whose entry reference is in its entry
// range, as the index orders them (rows without one in the first part,
// references that aren't numbers in the last); otherwise its id range of
// the table. `covering`: the books have the index (has_audit_index).
std::string bank_rows_sql(bool covering, Scope s) {
  const std::string cols = "SELECT id, entry_id, account_id, amount, transfer_pair_id FROM bank_txns ";
  const Range* entries = nullptr;
  if (s == Scope::kPart) {
    auto it = s.part->find(kEntry);
    if (it != s.part->end()) entries = &it->second;
  }
  if (!covering || (s == Scope::kPart && !entries))
    return cols + "NOT INDEXED WHERE 1" + only_touched(s, "id", kBankRow);
  const std::string from = cols + "INDEXED BY bt_audit WHERE ";
  if (!entries) return from + "1";
  std::string sql;
  if (!entries->above) sql = from + "entry_id IS NULL UNION ALL ";
  sql += from + "entry_id IS NOT NULL";
  if (entries->above) sql += " AND entry_id > " + std::to_string(*entries->above);
  if (entries->upto) sql += " AND entry_id <= " + std::to_string(*entries->upto);
  return sql;
}

// The rows of scope `s` (every row, or one part) the pass needs; the other
// tables' unsound amounts by their query. Nothing more once one is unsound.
// `covering` as for bank_rows_sql.
void gather(db::Conn& c, Scope s, bool covering, Gathered& g) {
  {
    auto st = c.query("SELECT id, entry_id, account_id, amount FROM journal_lines WHERE 1" +
                      only_touched(s, "id", kJournalLine));
    while (st.step()) {
      if (!sound_amount(st, 3))
        g.unsound.push_back({0, st.i64(0), unsound_text(0)});
      else if (!st.is_integer(1) || !st.is_integer(2))
        g.odd = true;
      else
        g.lines.push_back({st.i64(1), st.i64(2), st.i64(3)});
    }
  }
  {
    auto st = c.query(bank_rows_sql(covering, s));
    while (st.step()) {
      if (!sound_amount(st, 3))
        g.unsound.push_back({1, st.i64(0), unsound_text(1)});
      else if (st.is_null(1))
        continue;
      else if (!st.is_integer(1) || !st.is_integer(2) || !(st.is_null(4) || st.is_integer(4)))
        g.odd = true;
      else
        g.bank.push_back({st.i64(0), st.i64(1), st.i64(2), st.i64(3), st.opt_i64(4)});
    }
  }
  unsound_invoice_lines(c, s, g.unsound);
  if (!g.unsound.empty()) return;
  // The source tests and the date test are the queries' own expressions.
  auto st = c.query(
      "SELECT id, CASE WHEN source IN ('bank', 'transfer') THEN 1 WHEN source = 'invoice' THEN 2 "
      "WHEN source = 'stripe' THEN 3 WHEN source NOT IN ('bank', 'transfer', 'invoice', 'stripe', 'opening') "
      "THEN 4 ELSE 0 END, CASE WHEN date(date) IS NOT date THEN date END FROM journal_entries WHERE 1" +
      only_touched(s, "id", kEntry) + " ORDER BY id");
  while (st.step()) {
    const int64_t id = st.i64(0);
    g.entries.push_back(id);
    g.belongs.push_back(static_cast<Belongs>(st.i64(1)));
    if (!st.is_null(2)) g.dates.push_back({0, id, date_text(id, st.str(2))});
  }
  order(g);
}

// One text of one row, read as the queries read their texts.
std::string text_of(db::Conn& c, const char* sql, int64_t id) {
  auto st = c.cached_query(sql, id);
  return st.step() ? st.str(0) : std::string();
}

std::string memo_of(db::Conn& c, int64_t entry) {
  return text_of(c, "SELECT memo FROM journal_entries WHERE id = ?1", entry);
}

// The entry references of a small table's rows, ascending; nothing when one
// isn't an integer.
std::optional<std::vector<int64_t>> entry_refs(db::Conn& c, const char* table) {
  std::vector<int64_t> refs;
  auto st = c.query(std::string("SELECT entry_id FROM ") + table + " WHERE entry_id IS NOT NULL");
  while (st.step()) {
    if (!st.is_integer(0)) return std::nullopt;
    refs.push_back(st.i64(0));
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

// Unbalanced entries, bank rows booked otherwise, shared and orphan entries
// from the rows of every part (all amounts sound; parts in id order); texts
// and the two small tables are read on `c`, which sees the same books.
void answer_from_pass(db::Conn& c, const std::vector<Gathered>& parts, Findings& into) {
  // Sums of at most this many sound amounts can't overflow in any order,
  // so none fails where the query's sum would.
  constexpr auto kMaxLines = static_cast<size_t>(std::numeric_limits<int64_t>::max() / util::kMaxMoney);
  size_t lines = 0;
  bool odd = false;
  for (const Gathered& g : parts) {
    lines += g.lines.size();
    odd = odd || g.odd;
  }
  auto invoice_refs = entry_refs(c, "invoices");
  auto card_refs = entry_refs(c, "stripe_payments");
  if (odd || lines > kMaxLines || !invoice_refs || !card_refs) {
    for (size_t q : {1, 4, 5, 6}) {
      Finds found;
      kQueries.at(q)(c, Scope::kAll, found);
      keep(into, q, std::move(found));
    }
    return;
  }

  Finds found;
  {
    Merged<Line> line(parts, &Gathered::lines);
    for (const Gathered& g : parts) {
      for (int64_t entry : g.entries) {
        while (!line.done() && line->entry < entry) line.next();
        int64_t count = 0;
        int64_t sum = 0;
        for (; !line.done() && line->entry == entry; line.next()) {
          ++count;
          sum += line->amount;
        }
        if (count < 2 || sum != 0)
          found.push_back({0, entry, unbalanced_text(entry, memo_of(c, entry), count, sum)});
      }
    }
  }
  keep(into, 1, std::move(found));

  // Bank rows and lines both in (entry, account) order: one walk of each.
  found.clear();
  {
    Merged<Line> line(parts, &Gathered::lines);
    std::optional<Line> key;  // of the bank rows before, with their lines' sum
    for (Merged<BankRef> bank(parts, &Gathered::bank); !bank.done(); bank.next()) {
      const BankRef& b = *bank;
      if (!key || ByRef()(*key, b)) {
        key = Line{b.entry, b.account, 0};
        while (!line.done() && ByRef()(*line, *key)) line.next();
        for (; !line.done() && !ByRef()(*key, *line); line.next()) key->amount += line->amount;
      }
      if (key->amount != b.amount)
        found.push_back(
            {0, b.id,
             booked_text(b.id, text_of(c, "SELECT description FROM bank_txns WHERE id = ?1", b.id), b.amount,
                         key->amount)});
    }
  }
  keep(into, 4, std::move(found));

  // Only a transfer pair's two rows, pointing at each other, may share an
  // entry.
  found.clear();
  for (Merged<BankRef> bank(parts, &Gathered::bank); !bank.done();) {
    const int64_t entry = bank->entry;
    std::array<BankRef, 2> two{};
    size_t rows = 0;
    for (; !bank.done() && bank->entry == entry; bank.next()) {
      if (rows < two.size()) two.at(rows) = *bank;
      ++rows;
    }
    bool pair = rows == 2;
    if (pair) {
      const BankRef& x = two[0];
      const BankRef& y = two[1];
      pair = x.pair && y.pair && std::min(*x.pair, *y.pair) == std::min(x.id, y.id) &&
             std::max(*x.pair, *y.pair) == std::max(x.id, y.id) && *x.pair != x.id && *y.pair != y.id;
    }
    if (rows > 1 && !pair) found.push_back({0, entry, shared_text(entry)});
  }
  keep(into, 5, std::move(found));

  found.clear();
  {
    Merged<BankRef> bank(parts, &Gathered::bank);
    for (const Gathered& g : parts) {
      for (size_t k = 0; k < g.entries.size(); ++k) {
        const int64_t entry = g.entries[k];
        while (!bank.done() && bank->entry < entry) bank.next();
        bool orphan = false;
        switch (g.belongs[k]) {
          case kOpening:
            break;
          case kToBank:
            orphan = bank.done() || bank->entry != entry;
            break;
          case kToInvoice:
            orphan = !std::binary_search(invoice_refs->begin(), invoice_refs->end(), entry);
            break;
          case kToCardPayment:
            orphan = !std::binary_search(card_refs->begin(), card_refs->end(), entry);
            break;
          case kToNothing:
            orphan = true;
            break;
        }
        if (orphan) found.push_back({0, entry, orphan_text(entry, memo_of(c, entry))});
      }
    }
  }
  keep(into, 6, std::move(found));
}

// The queries not in the pass, on scope `s`.
void rest_of_audit(db::Conn& c, Scope s, Findings& into) {
  for (size_t q = 0; q < kQueries.size(); ++q) {
    if (kInPass.at(q)) continue;
    Finds found;
    kQueries.at(q)(c, s, found);
    keep(into, q, std::move(found));
  }
}

}  // namespace

Audited audit_everything(db::Conn& c, int64_t version) {
  AuditCache cache(c);
  Audited a;
  a.version = version;
  std::vector<Gathered> all(1);
  gather(c, Scope::kAll, has_audit_index(c), all[0]);
  keep(a.findings, 0, std::move(all[0].unsound));
  if (!a.findings[0].empty()) return a;
  keep(a.findings, 2, std::move(all[0].dates));
  answer_from_pass(c, all, a.findings);
  rest_of_audit(c, Scope::kAll, a.findings);
  a.whole = true;
  return a;
}

namespace {

// --- the whole audit shared among readers ---
//
// While the kept connection holds its write transaction nobody else can
// commit, and a write transaction always starts from the newest books (WAL
// allows no write on an older snapshot): readers opened now see exactly the
// books it began from. Their whole audit, with the rows touched since
// tracking began audited again on the kept connection, is the whole audit of
// the books being committed, as adopting the background audit already is.

constexpr size_t kMaxReaders = 8;
constexpr size_t kPartsPerReader = 4;

// One reader per processor this thread may run on (CI may allow only two).
size_t reader_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1, kMaxReaders);
}

// Each audited kind's ids cut into `n` ranges of equal width between its
// lowest and highest id now; the outer ranges are open, so every row falls
// in exactly one part whatever is inserted meanwhile.
std::vector<Part> parts_of(db::Conn& c, size_t n) {
  std::vector<Part> parts(n);
  for (const Watched& w : kWatched) {
    // Apart, so that each is one step down the table rather than a scan.
    const std::string table = std::string("main.") + w.table;
    auto st = c.query("SELECT (SELECT min(id) FROM " + table + "), (SELECT max(id) FROM " + table + ")");
    if (!st.step() || st.is_null(0)) continue;
    // In unsigned arithmetic, so that no id range overflows.
    const auto lo = static_cast<uint64_t>(st.i64(0));
    const uint64_t width = static_cast<uint64_t>(st.i64(1)) - lo;
    for (size_t k = 0; k + 1 < n; ++k) {
      const uint64_t step = width / n * (k + 1) + width % n * (k + 1) / n;
      auto cut = static_cast<int64_t>(lo + step);
      parts[k][w.kind].upto = cut;
      parts[k + 1][w.kind].above = cut;
    }
  }
  return parts;
}

// The whole audit of the books the open write transaction of `c` began
}  // namespace

// from, on new readers in threads (this one among them); nothing when the
// snapshot can't be confirmed, a reader fails, or amounts are unsound (then
// the findings aren't whole and the caller audits everything itself).
std::optional<Audited> audit_before(db::Conn& c, const std::function<db::Conn()>& open_reader,
                                    int64_t version) {
  if (!open_reader || sqlite3_txn_state(c.raw(), "main") != SQLITE_TXN_WRITE ||
      c.one_str("PRAGMA journal_mode") != "wal")
    return std::nullopt;
  const size_t n = reader_count();
  // Several small parts per reader, taken in turn, so that a thread the
  // machine holds back delays the answer by one small part at most.
  std::vector<Part> parts = parts_of(c, n * kPartsPerReader);
  // Opened one after another: readers starting at once contend for the
  // log's read marks and back off.
  std::vector<db::Conn> readers;
  bool covering = false;  // asked once, of the snapshot the readers share
  try {
    for (size_t k = 0; k < n; ++k) {
      readers.push_back(open_reader());
      readers.back().exec("BEGIN");
      readers.back().one_i64("SELECT count(*) FROM sqlite_master");  // takes the snapshot
    }
    covering = has_audit_index(readers[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<Findings> found(parts.size());
  std::vector<Gathered> gathered(parts.size());
  std::vector<char> whole(parts.size(), 0);
  std::atomic<size_t> next{0};
  // Each reader reads each page once: the connection's small page cache is
  // enough, and a large one only adds memory touched for the first time.
  auto audit_parts = [&](db::Conn& reader) {
    try {
      for (size_t k = next++; k < parts.size(); k = next++) {
        Scope s(Scope::kPart, &parts[k]);
        gather(reader, s, covering, gathered[k]);
        keep(found[k], 0, std::move(gathered[k].unsound));
        if (!found[k][0].empty()) continue;
        keep(found[k], 2, std::move(gathered[k].dates));
        rest_of_audit(reader, s, found[k]);
        whole[k] = 1;
      }
    } catch (...) {
    }
  };
  {
    std::vector<std::jthread> threads;  // all joined before the findings are read
    for (size_t k = 1; k < readers.size(); ++k) {
      try {
        threads.emplace_back(audit_parts, std::ref(readers[k]));
      } catch (const std::system_error&) {
        break;  // the threads already started and this one share the parts
      }
    }
    audit_parts(readers[0]);
  }
  // Nobody can commit while `c` holds the write lock; checked all the same.
  if (c.i64_or(-1, "PRAGMA data_version") != version) return std::nullopt;
  Audited a;
  a.version = version;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!whole[k]) return std::nullopt;
    for (size_t q = 0; q < kQueries.size(); ++q) a.findings.at(q).merge(found[k].at(q));
  }
  try {
    answer_from_pass(readers[0], gathered, a.findings);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  a.whole = true;
  return a;
}

}  // namespace check
