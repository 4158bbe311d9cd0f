#include "books/check.hpp"

#include <openssl/evp.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "reports/reports_kept.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace check {

namespace {

constexpr size_t kMaxProblems = 20;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// "$1,234.56" for a magnitude, with the sign given apart so that the most
// negative amount has no magnitude to overflow.
std::string money_text(bool negative, uint64_t magnitude) {
  std::string units = std::to_string(magnitude / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  unsigned cents = static_cast<unsigned>(magnitude % 100);
  std::string two = {static_cast<char>('0' + cents / 10), static_cast<char>('0' + cents % 10)};
  return (negative ? "-$" : "$") + grouped + "." + two;
}

uint64_t magnitude_of(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// money(-v) without negating v.
std::string money_negated(int64_t v) { return money_text(v > 0, magnitude_of(v)); }

// |a - b| without overflow: the unsigned difference always fits.
uint64_t distance(int64_t a, int64_t b) {
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// The audit reads most of the book several times over; a page cache that
// holds it keeps each page from being decrypted once per query. The
// connection's own setting is restored afterwards.
class AuditCache {
 public:
  explicit AuditCache(db::Conn& c) : c_(c) {
    int64_t pages = c_.i64_or(0, "PRAGMA cache_size");
    int64_t kib = pages < 0 ? -pages : pages * c_.i64_or(4096, "PRAGMA page_size") / 1024;
    if (kib >= kAuditCacheKib) return;
    old_ = pages;
    c_.exec("PRAGMA cache_size = -" + std::to_string(kAuditCacheKib));
  }
  AuditCache(const AuditCache&) = delete;
  AuditCache& operator=(const AuditCache&) = delete;
  ~AuditCache() {
    if (!old_) return;
    try {
      c_.exec("PRAGMA cache_size = " + std::to_string(*old_));
    } catch (...) {
    }
  }

 private:
  static constexpr int64_t kAuditCacheKib = 64 * 1024;
  db::Conn& c_;
  std::optional<int64_t> old_;
};

// --- the audit queries, in audit order ---
//
// Each query runs in one of three scopes: the commit-time audit's first 20
// rows, every row (to learn every problem of a book once), or only the rows a
// change touched (listed by the tracking triggers below). Each finding keeps
// the row it is about, so findings about rows a change touched can be
// replaced by what those rows say now.

using Problems = std::vector<std::string>;

// Rows whose id (of the kind a query filters on) is above `above` and at most
// `upto`; an absent bound is open. References stored as text sort above
// every number, so they fall in the part whose upper bound is open.
struct Range {
  std::optional<int64_t> above;
  std::optional<int64_t> upto;
};
using Part = std::map<int, Range>;  // per Kind; a kind not listed is not split

// A fourth scope, one part of every row, lets several readers share the
// whole audit: the parts of a kind cover each row exactly once.
struct Scope {
  enum Mode { kFirst20, kAll, kTouched, kPart };
  Scope(Mode m, const Part* p = nullptr) : mode(m), part(p) {}  // NOLINT(google-explicit-constructor)
  bool operator==(Mode m) const { return mode == m; }
  Mode mode;
  const Part* part;
};

// What the tracking triggers record: the ids of each kind in a table of its
// own, temp.tlw_touched_<kind>(id), so that a commit reads each kind's rows
// without a pass over every other kind's.
enum Kind : int {
  kJournalLine = 1,
  kBankRow = 2,
  kInvoiceLine = 3,
  kEntry = 4,
  kInvoice = 6,
  kQuoteLine = 7,
  kCardPayment = 8,
  kEverything = 9,  // an account's subtype changed: every invoice and payment depends on it
};

struct Found {
  int branch = 0;  // which of a query's tables, in the query's order
  int64_t id = 0;  // the row the problem is about
  std::string text;
};
using Finds = std::vector<Found>;

// The touched rows of a kind, each once, while a commit is audited: a
// query reads its IN list straight from this table's key, where a list
// built from the tracking rows (an imported row lists its entry four times)
// would be gathered and sorted again for every query.
std::string listed(Kind kind) { return "temp.tlw_audit_" + std::to_string(static_cast<int>(kind)); }

// " AND <column> IN (touched rows of kind)" in the touched scope, else "".
std::string only_touched(Scope s, const char* column, Kind kind) {
  if (s == Scope::kPart) {
    auto it = s.part->find(kind);
    if (it == s.part->end()) return "";
    std::string sql;
    if (it->second.above) sql += std::string(" AND ") + column + " > " + std::to_string(*it->second.above);
    if (it->second.upto) sql += std::string(" AND ") + column + " <= " + std::to_string(*it->second.upto);
    return sql;
  }
  if (s != Scope::kTouched) return "";
  return std::string(" AND ") + column + " IN (SELECT id FROM " + listed(kind) + ")";
}

std::string limit(Scope s) { return s == Scope::kFirst20 ? " LIMIT 20" : ""; }

std::string unsound_text(int branch) {
  static constexpr std::array<const char*, 3> kWhat = {"a journal line", "a bank transaction",
                                                       "an invoice line"};
  return std::string(kWhat.at(static_cast<size_t>(branch))) +
         " has an amount that isn't whole cents or is too large";
}

std::string date_text(int64_t entry, const std::string& date) {
  return "entry " + std::to_string(entry) + " has an impossible date " + quoted(date);
}

std::string shared_text(int64_t entry) {
  return "entry " + std::to_string(entry) + " is shared by transactions that aren't a transfer pair";
}

std::string orphan_text(int64_t entry, const std::string& memo) {
  return "entry " + std::to_string(entry) + " (" + quoted(memo) + ") doesn't belong to anything";
}

std::string booked_text(int64_t row, const std::string& description, int64_t bank, int64_t books) {
  return "transaction " + std::to_string(row) + " (" + quoted(description) + ") is " + money(bank) +
         " at the bank but " + money(books) + " in the books";
}

// The bound is written as two comparisons rather than abs(amount) > limit:
// abs() of the most negative integer fails with "integer overflow", which
// would make every later change fail instead of naming the damaged amount.
// Bank amounts are read from the table, not from an index on amount: the
// later queries read the table's pages anyway, and every row here yields the
// same text, so the order rows come in does not matter.
std::string too_large() {
  const std::string bound = std::to_string(util::kMaxMoney);
  return "amount < -" + bound + " OR amount > " + bound;
}

// Unsound amounts' invoice-lines branch (their rate is money too).
std::string unsound_invoice_lines_sql(Scope s) {
  return "SELECT 2, id FROM invoice_lines WHERE (typeof(amount) != 'integer' OR typeof(rate) != 'integer' "
         "OR " +
         too_large() + ")" + only_touched(s, "id", kInvoiceLine);
}

void unsound_amounts(db::Conn& c, Scope s, Finds& out) {
  const std::string large = too_large();
  const char* bank = s == Scope::kTouched ? "bank_txns" : "bank_txns NOT INDEXED";
  auto st =
      c.query("SELECT 0, id FROM journal_lines WHERE (typeof(amount) != 'integer' OR " + large + ")" +
              only_touched(s, "id", kJournalLine) + " UNION ALL SELECT 1, id FROM " + bank +
              " WHERE (typeof(amount) != 'integer' OR " + large + ")" + only_touched(s, "id", kBankRow) +
              " UNION ALL " + unsound_invoice_lines_sql(s) + limit(s));
  while (st.step()) {
    int branch = static_cast<int>(st.i64(0));
    out.push_back({branch, st.i64(1), unsound_text(branch)});
  }
}

// Unsound amounts' third table alone, for the one pass below.
void unsound_invoice_lines(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(unsound_invoice_lines_sql(s));
  while (st.step()) out.push_back({2, st.i64(1), unsound_text(2)});
}

std::string unbalanced_text(int64_t entry, const std::string& memo, int64_t lines, int64_t sum) {
  std::string head = "entry " + std::to_string(entry) + " (" + quoted(memo) + ")";
  if (lines < 2) return head + " has only " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s");
  return head + " is off by " + money(sum);
}

void unbalanced_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT e.id, e.memo, count(l.id), coalesce(sum(l.amount), 0) FROM journal_entries e "
      "LEFT JOIN journal_lines l ON l.entry_id = e.id WHERE 1" +
      only_touched(s, "e.id", kEntry) +
      " GROUP BY e.id HAVING count(l.id) < 2 OR sum(l.amount) != 0 ORDER BY e.id" + limit(s));
  while (st.step())
    out.push_back({0, st.i64(0), unbalanced_text(st.i64(0), st.str(1), st.i64(2), st.i64(3))});
}

void impossible_dates(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query("SELECT id, date FROM journal_entries WHERE date(date) IS NOT date" +
                    only_touched(s, "id", kEntry) + " ORDER BY id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), date_text(st.i64(0), st.str(1))});
}

void bank_rows_without_entries(db::Conn& c, Scope s, Finds& out) {
  // (status != 'excluded') = (entry_id IS NULL), spelt as two cases so that
  // the status and entry indexes find the few candidates.
  auto st = c.query(
      "SELECT id, description, status FROM bank_txns "
      "WHERE ((status = 'excluded' AND entry_id IS NOT NULL) OR (status != 'excluded' AND entry_id IS "
      "NULL))" +
      only_touched(s, "id", kBankRow) + " ORDER BY id" + limit(s));
  while (st.step()) {
    std::string row = std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) + ")";
    if (st.str(2) == "excluded")
      out.push_back({0, st.i64(0), "excluded transaction " + row + " is still in the books"});
    else
      out.push_back({0, st.i64(0), "transaction " + row + " isn't in the books"});
  }
}

void bank_rows_booked_otherwise(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT t.id, t.description, t.amount, coalesce(sum(l.amount), 0) "
      "FROM bank_txns t LEFT JOIN journal_lines l INDEXED BY jl_entry "
      "ON l.entry_id = t.entry_id AND l.account_id = t.account_id "
      "WHERE t.entry_id IS NOT NULL" +
      only_touched(s, "t.id", kBankRow) +
      " GROUP BY t.id HAVING coalesce(sum(l.amount), 0) != t.amount ORDER BY t.id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), booked_text(st.i64(0), st.str(1), st.i64(2), st.i64(3))});
}

// Only the two rows of one transfer pair may share an entry, and they must
// point at each other: the pair ids are exactly the two row ids, crosswise
// (ids that merely add up alike, or rows pointing at themselves, are caught).
// Shared entries are found first on the entry index alone, so only those
// few groups read their rows.
void shared_entries(db::Conn& c, Scope s, Finds& out) {
  auto st =
      c.query("WITH s(entry_id) AS MATERIALIZED (SELECT entry_id FROM bank_txns WHERE entry_id IS NOT NULL" +
              only_touched(s, "entry_id", kEntry) +
              " GROUP BY entry_id HAVING count(*) > 1) "
              "SELECT s.entry_id FROM s JOIN bank_txns b ON b.entry_id = s.entry_id GROUP BY s.entry_id "
              "HAVING count(*) > 2 OR (count(*) = 2 AND NOT (count(b.transfer_pair_id) = 2 "
              "AND min(b.transfer_pair_id) = min(b.id) AND max(b.transfer_pair_id) = max(b.id) "
              "AND sum(b.transfer_pair_id = b.id) = 0)) ORDER BY s.entry_id" +
              limit(s));
  while (st.step()) out.push_back({0, st.i64(0), shared_text(st.i64(0))});
}

// Bank and invoice entries are looked up on the rows' entry indexes rather
// than against a list built from every row (same rows: ids are never null).
void orphan_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT e.id, e.memo FROM journal_entries e WHERE ("
      "(e.source IN ('bank', 'transfer') AND NOT EXISTS "
      "(SELECT 1 FROM bank_txns b WHERE b.entry_id = e.id)) "
      "OR (e.source = 'invoice' AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.entry_id = e.id)) "
      "OR (e.source = 'stripe' AND e.id NOT IN "
      "(SELECT entry_id FROM stripe_payments WHERE entry_id IS NOT NULL)) "
      "OR e.source NOT IN ('bank', 'transfer', 'invoice', 'stripe', 'opening'))" +
      only_touched(s, "e.id", kEntry) + " ORDER BY e.id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), orphan_text(st.i64(0), st.str(1))});
}

void document_lines(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT 0, l.id, 'Invoice #' || i.number, l.description FROM invoice_lines l "
      "JOIN invoices i ON i.id = l.invoice_id WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER)" +
      only_touched(s, "l.id", kInvoiceLine) +
      " UNION ALL "
      "SELECT 1, l.id, 'Quote #' || q.number, l.description FROM quote_lines l JOIN quotes q ON q.id = "
      "l.quote_id "
      "WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER)" +
      only_touched(s, "l.id", kQuoteLine) + " ORDER BY 1, 2" + limit(s));
  while (st.step())
    out.push_back({static_cast<int>(st.i64(0)), st.i64(1),
                   st.str(2) + " line " + quoted(st.str(3)) + " doesn't equal quantity \u00d7 rate"});
}

void invoices_against_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT id, number, status, entry_id, total, owed FROM ("
      "SELECT i.id AS id, i.number AS number, i.status AS status, i.entry_id AS entry_id, "
      "(SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = i.id) AS total, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = i.entry_id AND a.subtype = 'ar') AS owed "
      "FROM invoices i WHERE 1" +
      only_touched(s, "i.id", kInvoice) +
      ") WHERE (status = 'void' AND entry_id IS NOT NULL) "
      "OR (status = 'open' AND (entry_id IS NULL OR total != owed)) ORDER BY id" +
      limit(s));
  while (st.step()) {
    std::string number = std::to_string(st.i64(1));
    std::string text;
    if (st.str(2) == "void")
      text = "void Invoice #" + number + " is still in the books";
    else if (st.is_null(3))
      text = "Invoice #" + number + " isn't in the books";
    else
      text = "Invoice #" + number + " totals " + money(st.i64(4)) + " but the books say " + money(st.i64(5)) +
             " is owed";
    out.push_back({0, st.i64(0), std::move(text)});
  }
}

void card_payments(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT id, number, gross, fee FROM ("
      "SELECT p.id AS id, i.number AS number, p.gross AS gross, p.fee AS fee, p.entry_id AS entry_id, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'ar') AS ar, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'fees') AS fees "
      "FROM stripe_payments p JOIN invoices i ON i.id = p.invoice_id WHERE 1" +
      only_touched(s, "p.id", kCardPayment) +
      ") WHERE entry_id IS NULL OR ar != -gross OR fees != fee ORDER BY id" + limit(s));
  while (st.step())
    out.push_back({0, st.i64(0),
                   "the online payment for Invoice #" + std::to_string(st.i64(1)) + " (" + money(st.i64(2)) +
                       ", fee " + money(st.i64(3)) + ") isn't recorded for those amounts"});
}

using Query = void (*)(db::Conn&, Scope, Finds&);

// The audit's queries in order; the first (unsound amounts) stops the others.
constexpr std::array<Query, 10> kQueries = {unsound_amounts,
                                            unbalanced_entries,
                                            impossible_dates,
                                            bank_rows_without_entries,
                                            bank_rows_booked_otherwise,
                                            shared_entries,
                                            orphan_entries,
                                            document_lines,
                                            invoices_against_entries,
                                            card_payments};

// Which touched rows each query's findings are about, per branch.
constexpr std::array<std::array<Kind, 3>, 10> kAbout = {{
    {kJournalLine, kBankRow, kInvoiceLine},
    {kEntry},
    {kEntry},
    {kBankRow},
    {kBankRow},
    {kEntry},
    {kEntry},
    {kInvoiceLine, kQuoteLine},
    {kInvoice},
    {kCardPayment},
}};

// The problems already acknowledged by the last full check; a setting that
// is not a JSON list of texts counts as empty.
std::vector<std::string> known_problems(db::Conn& c) {
  auto text = schema::get_setting(c, "known_problems");
  if (!text) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> known;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    known.push_back(item.get<std::string>());
  }
  return known;
}

// --- what the commit-time check remembers between changes ---
//
// Auditing a large book takes far longer than a change should wait. A
// connection that tracks its changes keeps every problem its books had at
// its last checked commit, and temporary triggers (seen by this connection
// only, never stored in the file) list the rows each change touches; a
// commit then re-audits only those rows and the rows that depend on them.
// A commit by any other connection (data_version moves) or a changed account
// subtype makes the next check audit everything again.

// Each audited table, the kind its rows are listed as, and the column (if
// any) naming the row of another kind that it touches too.
struct Watched {
  const char* table;
  Kind kind;
  const char* ref = nullptr;
  Kind ref_kind = kEntry;
};
constexpr std::array<Watched, 7> kWatched = {{
    {"journal_entries", kEntry},
    {"journal_lines", kJournalLine, "entry_id", kEntry},
    {"bank_txns", kBankRow, "entry_id", kEntry},
    {"invoices", kInvoice, "entry_id", kEntry},
    {"invoice_lines", kInvoiceLine, "invoice_id", kInvoice},
    {"quote_lines", kQuoteLine},
    {"stripe_payments", kCardPayment, "entry_id", kEntry},
}};

// What a document's number, or an account's subtype, changes: the lines and
// payments that name the number, or everything checked against receivables.
// The numbers are Kind values.
constexpr const char* kTrackingSpecialsSql = R"(
CREATE TEMP TRIGGER IF NOT EXISTS tlw_invoices_n AFTER UPDATE OF number ON main.invoices
  WHEN OLD.number IS NOT NEW.number BEGIN
  INSERT INTO tlw_touched_3 SELECT id FROM main.invoice_lines WHERE invoice_id = NEW.id;
  INSERT INTO tlw_touched_8 SELECT id FROM main.stripe_payments WHERE invoice_id = NEW.id; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_quotes_n AFTER UPDATE OF number ON main.quotes
  WHEN OLD.number IS NOT NEW.number BEGIN
  INSERT INTO tlw_touched_7 SELECT id FROM main.quote_lines WHERE quote_id = NEW.id; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_accounts_u AFTER UPDATE ON main.accounts
  WHEN OLD.subtype IS NOT NEW.subtype OR OLD.id IS NOT NEW.id BEGIN
  INSERT INTO tlw_touched_9 VALUES (0); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_accounts_d AFTER DELETE ON main.accounts BEGIN
  INSERT INTO tlw_touched_9 VALUES (0); END;
)";

std::string touched_list(int kind) { return "tlw_touched_" + std::to_string(kind); }

// Every kind the triggers list, kEverything last.
constexpr std::array<Kind, 8> kTracked = {kJournalLine, kBankRow,   kInvoiceLine, kEntry,
                                          kInvoice,     kQuoteLine, kCardPayment, kEverything};

// The touched lists and their triggers, built from the constants above only.
// No index: kept current on every row written, one cost more than the
// commit's pass over the lists.
std::string tracking_sql() {
  std::string sql;
  // All of one affinity, so the commit's distinct lists hold the same values.
  for (Kind k : kTracked) sql += "CREATE TEMP TABLE IF NOT EXISTS " + touched_list(k) + "(id INTEGER);";
  for (const Watched& w : kWatched)
    sql +=
        "CREATE TABLE IF NOT EXISTS " + listed(w.kind) + "(id INTEGER NOT NULL PRIMARY KEY) WITHOUT ROWID;";
  for (const Watched& w : kWatched) {
    auto inserts = [&](std::initializer_list<const char*> rows) {
      std::string ids, refs;
      for (const char* row : rows) {
        ids += std::string(ids.empty() ? "" : ", ") + "(" + row + ".id)";
        if (w.ref) refs += std::string(refs.empty() ? "" : ", ") + "(" + row + "." + w.ref + ")";
      }
      std::string sql = "INSERT INTO " + touched_list(w.kind) + " VALUES " + ids + ";";
      if (w.ref) sql += " INSERT INTO " + touched_list(w.ref_kind) + " VALUES " + refs + ";";
      return sql;
    };
    for (auto [suffix, event, body] :
         {std::tuple{"i", "INSERT", inserts({"NEW"})}, std::tuple{"u", "UPDATE", inserts({"OLD", "NEW"})},
          std::tuple{"d", "DELETE", inserts({"OLD"})}}) {
      sql += std::string("CREATE TEMP TRIGGER IF NOT EXISTS tlw_") + w.table + "_" + suffix + " AFTER " +
             event + " ON main." + w.table + " BEGIN " + body + " END;";
    }
  }
  return sql + kTrackingSpecialsSql;
}

// The rows that depend on a touched entry: its bank rows, invoice and card
// payment (each is audited against the entry's lines).
constexpr const char* kDependentsSql = R"(
INSERT OR IGNORE INTO temp.tlw_audit_2 SELECT t.id FROM main.bank_txns t
  WHERE t.entry_id IN (SELECT id FROM temp.tlw_audit_4);
INSERT OR IGNORE INTO temp.tlw_audit_6 SELECT i.id FROM main.invoices i
  WHERE i.entry_id IN (SELECT id FROM temp.tlw_audit_4);
INSERT OR IGNORE INTO temp.tlw_audit_8 SELECT p.id FROM main.stripe_payments p
  WHERE p.entry_id IN (SELECT id FROM temp.tlw_audit_4);
)";

// The distinct touched rows of each kind, with the rows that depend on them.
// A NULL id is left out: in "column IN (list)" it never makes a row match.
void list_touched(db::Conn& c) {
  std::string sql;
  for (const Watched& w : kWatched) {
    sql += "DELETE FROM " + listed(w.kind) + "; INSERT OR IGNORE INTO " + listed(w.kind) +
           " SELECT id FROM temp." + touched_list(w.kind) + " WHERE id IS NOT NULL;";
  }
  c.exec(sql + kDependentsSql);
}

using Key = std::pair<int, int64_t>;                          // branch, row
using Findings = std::array<std::map<Key, std::string>, 10>;  // per query, in row order

struct Audited {
  Findings findings;
  // Every query ran: unsound amounts stop the others, and then the
  // findings can't stand for the whole book.
  bool whole = false;
  int64_t version = 0;  // data_version when taken
  // Stands on the books' clean stamp rather than on an audit of them.
  bool stamped = false;
};

Audited audit_everything(db::Conn& c, int64_t version);

// The whole audit of the committed books on a reader of their own, in a
// thread, so that the first commit after a start finds it done. The thread
// never sees the kept connection; a failed or stopped audit is no result.
class Background {
  static constexpr int kBackgroundNice = 10;
  static constexpr std::chrono::milliseconds kStartAfter{200};

 public:
  // `reader` holds a read transaction on the books the kept connection saw
  // at data_version `version`.
  Background(db::Conn reader, int64_t version) {
    sqlite3_progress_handler(reader.raw(), 1000, &Background::stopping, &stop_);
    worker_ = std::thread([this, version, r = std::move(reader)]() mutable {
      db::Conn reader = std::move(r);  // closed before the thread ends
      // Behind the window's own work: Linux gives each thread its own nice
      // value, and raising it needs no privilege.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
      // The command that began tracking (usually the dashboard) goes first.
      {
        std::unique_lock<std::mutex> lock(m_);
        if (woken_.wait_for(lock, kStartAfter, [this] { return stop_.load(); })) return;
      }
      try {
        result_ = audit_everything(reader, version);
      } catch (...) {
      }
      done_ = true;
    });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    stop();
    if (worker_.joinable()) worker_.join();
  }

  // The audit, waiting for it with `wait`; otherwise one still running is
  // stopped and there is none: a thread behind the window's work can take
  // far longer than auditing at once.
  std::optional<Audited> take(bool wait) {
    if (!wait) stop();
    if (worker_.joinable()) worker_.join();
    return std::move(result_);
  }
  bool done() const { return done_.load(); }

 private:
  static int stopping(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }
  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    woken_.notify_all();
  }

  std::mutex m_;
  std::condition_variable woken_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::optional<Audited> result_;  // written by the thread, read after join
  std::thread worker_;
};

// Starts the background audit at the books the kept connection sees now; no
// audit when another connection commits meanwhile, or the reader won't open.
std::unique_ptr<Background> start_background(db::Conn& c, const std::function<db::Conn()>& open_reader) {
  try {
    int64_t version = c.i64_or(-1, "PRAGMA data_version");
    db::Conn reader = open_reader();
    reader.exec("BEGIN");
    reader.one_i64("SELECT count(*) FROM sqlite_master");  // takes the snapshot
    if (c.i64_or(-1, "PRAGMA data_version") != version) return nullptr;
    return std::make_unique<Background>(std::move(reader), version);
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct Tracked {
  std::function<db::Conn()> open_reader;  // a new connection to the same file, if any
  std::optional<Audited> committed;       // the books as of this connection's last checked commit
  // The whole audit of the books as tracking began, while nothing is committed.
  std::unique_ptr<Background> background;
  std::shared_ptr<void> other;  // see kept_state
};

Tracked* tracked(db::Conn& c) { return static_cast<Tracked*>(c.extra().get()); }

// --- the clean stamp ---
//
// A checked commit that finds the books clean leaves a stamp in the file, and
// triggers stored with it delete the stamp on any write, by any connection or
// program, to a table the audit reads. Tracking that begins on stamped books
// starts from them as clean, as from a finished background audit, so the
// first commit after a start audits only the rows it touched.

// Raised whenever the audit's queries change what they find, so that a stamp
// left by other queries is not trusted.
constexpr int64_t kStampFormat = 1;

// Every table the audit's queries read.
constexpr std::array<const char*, 9> kStamped = {"accounts",  "journal_entries", "journal_lines",
                                                 "bank_txns", "invoices",        "invoice_lines",
                                                 "quotes",    "quote_lines",     "stripe_payments"};

std::string stamp_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS check_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), format INTEGER NOT "
      "NULL);";
  for (const char* table : kStamped) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("CREATE TRIGGER IF NOT EXISTS check_stamp_") + table + "_" +
             static_cast<char>(std::tolower(op[0])) + " AFTER " + op + " ON " + table +
             " BEGIN DELETE FROM check_stamp WHERE id = 1; END;";
    }
  }
  return sql;
}

bool has_stamp_table(db::Conn& c) {
  return c.cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'check_stamp'").step();
}

// The format of the stamp in its table, or nothing when there is none.
std::optional<int64_t> stamp_row(db::Conn& c) {
  db::Stmt st = c.cached("SELECT format FROM check_stamp WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return st.opt_i64(0);
}

// The stamp's format, or nothing when the books carry none.
std::optional<int64_t> stamp_of(db::Conn& c) { return has_stamp_table(c) ? stamp_row(c) : std::nullopt; }

// Stamps clean books, or takes the stamp away, inside the commit's
// transaction after its last write. The table and its triggers come into
// being together or not at all; a stamp that can't be written only costs
// the next start its speed, and the change is committed all the same.
void stamp(db::Conn& c, bool clean) {
  const bool table = has_stamp_table(c);
  if (!clean) {
    if (table) c.cached("DELETE FROM check_stamp").run();
    return;
  }
  if (table && stamp_row(c) == kStampFormat) return;
  c.exec("SAVEPOINT tlw_stamp");
  try {
    if (!table) c.exec(stamp_sql());
    c.cached_query("INSERT OR REPLACE INTO check_stamp(id, format) VALUES (1, ?1)", kStampFormat).run();
    c.exec("RELEASE tlw_stamp");
  } catch (const std::exception&) {
    if (!c.in_transaction()) throw;
    c.exec("ROLLBACK TO tlw_stamp; RELEASE tlw_stamp");
  }
}

bool is_clean(const Audited& a) {
  return a.whole &&
         std::all_of(a.findings.begin(), a.findings.end(), [](const auto& f) { return f.empty(); });
}

// The books' data_version when they carry this format's stamp; nothing when
// another connection commits while it is read.
std::optional<int64_t> stamped_version(db::Conn& c) {
  try {
    const int64_t version = c.i64_or(-1, "PRAGMA data_version");
    if (version < 0 || stamp_of(c) != kStampFormat) return std::nullopt;
    // A stamp some of whose triggers are gone may outlive a write.
    if (c.i64_or(0, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'check_stamp_*'") !=
        static_cast<int64_t>(kStamped.size() * 3))
      return std::nullopt;
    if (c.i64_or(-1, "PRAGMA data_version") != version) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keep(Findings& into, size_t query, Finds&& found) {
  for (auto& f : found) into.at(query).insert_or_assign(Key{f.branch, f.id}, std::move(f.text));
}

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

// Sorted ids of each kind of touched row, as list_touched left them.
std::map<int, std::vector<int64_t>> touched_rows(db::Conn& c) {
  std::map<int, std::vector<int64_t>> rows;
  for (const Watched& w : kWatched) {
    auto st = c.query("SELECT id FROM " + listed(w.kind) + " ORDER BY id");
    while (st.step()) rows[static_cast<int>(w.kind)].push_back(st.i64(0));
  }
  return rows;
}

// The last commit's findings with those about touched rows audited again.
Audited audit_touched(db::Conn& c, const Audited& last, int64_t version) {
  list_touched(c);
  std::map<int, std::vector<int64_t>> rows = touched_rows(c);
  Audited a;
  a.version = version;
  a.stamped = last.stamped;
  a.findings = last.findings;
  for (size_t q = 0; q < kQueries.size(); ++q) {
    auto& found_before = a.findings.at(q);
    for (auto it = found_before.begin(); it != found_before.end();) {
      const std::vector<int64_t>& ids = rows[kAbout.at(q).at(static_cast<size_t>(it->first.first))];
      if (std::binary_search(ids.begin(), ids.end(), it->first.second))
        it = found_before.erase(it);
      else
        ++it;
    }
    Finds found;
    kQueries.at(q)(c, Scope::kTouched, found);
    keep(a.findings, q, std::move(found));
    if (q == 0 && !a.findings[0].empty()) return a;
  }
  a.whole = true;
  return a;
}

// The audit's answer from complete findings: each query's first 20 in
// order, at most 20 in all; unsound amounts alone when there are any.
Problems first_problems(const Findings& f) {
  Problems out;
  for (size_t q = 0; q < f.size() && out.size() < kMaxProblems; ++q) {
    size_t taken = 0;
    for (auto it = f[q].begin(); it != f[q].end() && taken < kMaxProblems; ++it, ++taken)
      out.push_back(it->second);
    if (q == 0 && !out.empty()) break;
  }
  if (out.size() > kMaxProblems) out.resize(kMaxProblems);
  return out;
}

// The books as tracking began, with every row this connection touched since
// listed, stand in for a last checked commit until there is one; the version
// check of audit_for_commit drops them if another connection has committed.
void adopt_background(Tracked& t, bool wait) {
  if (t.committed || !t.background) return;
  t.committed = t.background->take(wait);
  t.background.reset();
}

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

// The findings for the transaction being committed on a tracked connection.
Audited audit_for_commit(db::Conn& c, Tracked& t) {
  adopt_background(t, false);
  int64_t version = c.i64_or(-1, "PRAGMA data_version");
  bool subtype = c.one_i64("SELECT 1 FROM temp." + touched_list(kEverything) + " LIMIT 1").has_value();
  if (t.committed && t.committed->whole && t.committed->version == version && !subtype)
    return audit_touched(c, *t.committed, version);
  if (!subtype)
    if (std::optional<Audited> before = audit_before(c, t.open_reader, version))
      return audit_touched(c, *before, version);
  return audit_everything(c, version);
}

// The commit-time verdict on the audit's problems.
void judge(db::Conn& c, const Problems& problems) {
  if (problems.empty()) {
    schema::set_setting(c, "last_check", now());
    return;
  }
  std::vector<std::string> known = known_problems(c);
  for (const auto& p : problems) {
    if (std::find(known.begin(), known.end(), p) == known.end())
      throw util::Error("Orvo double-checked this change and found a problem: " + p + ". Nothing was saved.");
  }
}

// Closed months whose lines changed since their fingerprint was taken; a
// month without a fingerprint gets one now.
Problems closed_month_problems(db::Conn& c) {
  std::vector<std::pair<std::string, std::optional<std::string>>> months;
  auto st = c.query("SELECT month, fingerprint FROM closed_months ORDER BY month");
  while (st.step()) months.emplace_back(st.str(0), st.opt_str(1));
  Problems out;
  for (const auto& [month, stored] : months) {
    std::string now_print = month_fingerprint(c, month);
    if (!stored)
      c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, now_print);
    else if (*stored != now_print)
      out.push_back("closed month " + month + " has changed since it was closed");
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw util::Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// "March 5, 2026"
std::string long_date(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())) + " " +
         std::to_string(static_cast<unsigned>(d.day())) + ", " + std::to_string(static_cast<int>(d.year()));
}

// Largest absolute amount and number of the account's rows that count.
std::pair<int64_t, int64_t> account_max_and_count(db::Conn& c, int64_t account_id) {
  auto st = c.query(
      "SELECT coalesce(max(abs(amount)), 0), count(*) FROM bank_txns "
      "WHERE account_id = ?1 AND status != 'excluded'",
      account_id);
  st.step();
  return {st.i64(0), st.i64(1)};
}

int64_t magnitude_sat(int64_t v) {
  if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return v < 0 ? -v : v;
}

std::optional<Question> duplicate_question(db::Conn& c, int64_t account_id, util::Date d, int64_t amount) {
  using std::chrono::days;
  using std::chrono::sys_days;
  std::string day = util::ymd(d);
  std::string from = util::ymd(util::Date{sys_days{d} - days{3}});
  std::string to = util::ymd(util::Date{sys_days{d} + days{3}});
  auto st = c.query(
      "SELECT date, description FROM bank_txns WHERE account_id = ?1 AND amount = ?2 "
      "AND status != 'excluded' AND date BETWEEN ?3 AND ?4 "
      "ORDER BY abs(julianday(date) - julianday(?5)) LIMIT 1",
      account_id, amount, from, to, day);
  if (!st.step()) return std::nullopt;
  return Question{"duplicate",
                  "This account already has " + money(amount) + " on " + st.str(0) + " (" +
                      quoted(st.str(1)) + "). Is this a second one?",
                  std::nullopt};
}

}  // namespace

// --- JSON ---

void to_json(nlohmann::json& j, const Question& q) {
  j = nlohmann::json{{"kind", q.kind}, {"message", q.message}, {"suggestion", nullptr}};
  if (q.suggestion) j["suggestion"] = *q.suggestion;
}

void to_json(nlohmann::json& j, const Warning& w) {
  j = nlohmann::json{{"account_id", w.account_id}, {"message", w.message}};
}

void to_json(nlohmann::json& j, const Report& r) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : r.warnings) warnings.push_back(w);
  j = nlohmann::json{{"ok", r.ok},           {"problems", r.problems},
                     {"warnings", warnings}, {"checked_at", r.checked_at},
                     {"entries", r.entries}, {"compared", r.compared}};
}

// --- amounts and time ---

std::string money(int64_t cents) { return money_text(cents < 0, magnitude_of(cents)); }

std::string now() { return util::local_time_text("%Y-%m-%d %H:%M:%S"); }

// --- books check ---

std::vector<std::string> audit(db::Conn& c) {
  AuditCache cache(c);
  Problems problems;
  for (size_t q = 0; q < kQueries.size() && problems.size() < kMaxProblems; ++q) {
    Finds found;
    kQueries.at(q)(c, Scope::kFirst20, found);
    for (auto& f : found) problems.push_back(std::move(f.text));
    // Unsound amounts would make the sums of the other queries meaningless.
    if (q == 0 && !problems.empty()) return problems;
  }
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  return problems;
}

void track(db::Conn& c, const std::function<db::Conn()>& open_reader) {
  // Triggers made inside a transaction would vanish with its rollback.
  if (tracked(c) || c.in_transaction()) return;
  // recursive_triggers: rows that INSERT OR REPLACE deletes are listed too.
  c.exec("PRAGMA temp_store = MEMORY; PRAGMA recursive_triggers = ON;");
  c.exec(tracking_sql());
  auto t = std::make_shared<Tracked>();
  t->open_reader = open_reader;
  // After the triggers: every change from the stamp's or the reader's
  // snapshot on is listed.
  if (std::optional<int64_t> version = stamped_version(c)) {
    t->committed.emplace();
    t->committed->whole = true;
    t->committed->version = *version;
    t->committed->stamped = true;
  } else if (open_reader) {
    t->background = start_background(c, open_reader);
  }
  c.extra() = std::move(t);
}

std::vector<std::string> every_problem(db::Conn& c, bool by_queries) {
  Findings f;
  if (by_queries) {
    AuditCache cache(c);
    for (size_t q = 0; q < kQueries.size(); ++q) {
      Finds found;
      kQueries.at(q)(c, Scope::kAll, found);
      keep(f, q, std::move(found));
      if (q == 0 && !f[0].empty()) break;
    }
  } else {
    Tracked* t = tracked(c);
    std::optional<Audited> shared;
    if (t) shared = audit_before(c, t->open_reader, c.i64_or(-1, "PRAGMA data_version"));
    f = shared ? shared->findings : audit_everything(c, 0).findings;
  }
  std::vector<std::string> out;
  for (const auto& query : f)
    for (const auto& [row, text] : query) out.push_back(text);
  return out;
}

bool knows_books(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t) return false;
  adopt_background(*t, true);
  return t->committed && t->committed->whole && t->committed->version == c.i64_or(-1, "PRAGMA data_version");
}

bool auditing(db::Conn& c) {
  Tracked* t = tracked(c);
  return t && !t->committed && t->background && !t->background->done();
}

std::shared_ptr<void>* kept_state(db::Conn& c) {
  Tracked* t = tracked(c);
  return t ? &t->other : nullptr;
}

std::optional<db::Conn> open_reader(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t || !t->open_reader) return std::nullopt;
  return t->open_reader();
}

void before_commit(db::Conn& c) {
  Tracked* t = tracked(c);
  judge(c, t ? first_problems(audit_for_commit(c, *t).findings) : audit(c));
}

void checked_commit(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t) {
    Problems problems = audit(c);
    judge(c, problems);
    stamp(c, problems.empty());
    c.exec("COMMIT");
    return;
  }
  Audited a = audit_for_commit(c, *t);
  judge(c, first_problems(a.findings));
  stamp(c, is_clean(a));
  c.exec("COMMIT");
  // The findings now stand for the committed books; the rows they cover are
  // no longer news. If the list can't be cleared, the next check audits
  // everything rather than trust it.
  t->committed.reset();
  try {
    std::string clear;
    for (Kind k : kTracked) clear += "DELETE FROM temp." + touched_list(k) + ";";
    c.exec(clear);
    t->committed = std::move(a);
  } catch (const std::exception&) {
  }
  // The audit's own lists are emptied by the commit that filled them, not
  // by the next one: a filing that touched a payee's thousands of rows left
  // lists that took the next one-row filing milliseconds to free. The next
  // audit empties them first anyway, so a failure here changes nothing.
  try {
    std::string clear;
    for (const Watched& w : kWatched) clear += "DELETE FROM " + listed(w.kind) + ";";
    c.exec(clear);
  } catch (const std::exception&) {
  }
}

Report full(db::Conn& c, bool stored_sums_are_problems) {
  AuditCache cache(c);
  Report r;
  // A tracking connection knows the book's problems up to the rows touched
  // since; the answer is the audit's own.
  Tracked* t = tracked(c);
  // Asked for by the user, it audits books it only knows from their stamp.
  if (t && t->committed && t->committed->stamped) t->committed.reset();
  r.problems = t ? first_problems(audit_for_commit(c, *t).findings) : audit(c);
  Problems months = closed_month_problems(c);
  r.problems.insert(r.problems.end(), months.begin(), months.end());
  std::optional<std::string> drift = reports::kept::stored_drift(c);
  if (drift && stored_sums_are_problems) r.problems.push_back(*drift);
  r.warnings = bank_warnings(c);
  r.entries = c.i64_or(0, "SELECT count(*) FROM journal_entries");
  r.compared = c.i64_or(
      0, "SELECT count(*) FROM accounts WHERE is_bank = 1 AND archived = 0 AND bank_balance IS NOT NULL");
  r.checked_at = now();
  if (r.problems.empty()) schema::set_setting(c, "last_check", r.checked_at);
  schema::set_setting(c, "known_problems", nlohmann::json(r.problems).dump());
  r.ok = r.problems.empty();
  return r;
}

std::string month_fingerprint(db::Conn& c, std::string_view month) {
  std::string m(month);
  auto st = c.query(
      "SELECT e.date, l.account_id, l.amount FROM journal_lines l JOIN journal_entries e ON e.id = "
      "l.entry_id "
      "WHERE e.date >= ?1 AND e.date < ?2 ORDER BY e.date, l.account_id, l.amount",
      m + "-01", m + "-99");
  std::string text;
  while (st.step())
    text += st.str(0) + "|" + std::to_string(st.i64(1)) + "|" + std::to_string(st.i64(2)) + "\n";
  return sha256_hex(text);
}

void store_closed_month_fingerprint(db::Conn& c, std::string_view month) {
  c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, month_fingerprint(c, month));
}

// The books' balance on the balance date is the account's whole balance
// less the lines dated after it: both sums read indexes, and a reported
// balance is usually recent, so few entries lie after it.
std::vector<Warning> bank_warnings(db::Conn& c) {
  auto st = c.query(
      "SELECT a.id, a.name, a.subtype, a.bank_balance, a.bank_balance_date, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l WHERE l.account_id = a.id) - "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "WHERE e.date > a.bank_balance_date AND l.account_id = a.id) "
      "FROM accounts a WHERE a.is_bank = 1 AND a.archived = 0 "
      "AND a.bank_balance IS NOT NULL AND a.bank_balance_date IS NOT NULL");
  std::vector<Warning> out;
  while (st.step()) {
    int64_t bank = st.i64(3);
    int64_t books = st.i64(5);
    if (bank == books) continue;
    // A card's debt reads as a positive amount owed.
    bool card = st.str(2) == "credit_card";
    std::string bank_text = card ? money_negated(bank) : money(bank);
    std::string books_text = card ? money_negated(books) : money(books);
    out.push_back(
        {st.i64(0), st.str(1) + ": the bank says " + bank_text + " on " + st.str(4) + ", the books say " +
                        books_text + " (" + money_text(false, distance(bank, books)) +
                        " apart). A missing or extra transaction usually explains it; pending items "
                        "can too."});
  }
  return out;
}

// --- pre-save questions ---

std::vector<Question> date_questions(db::Conn& c, std::string_view date, bool test_start) {
  util::Date d = util::parse_ymd(date);
  // Compared as canonical text, so "2026-3-5" sorts like "2026-03-05".
  std::string day = util::ymd(d);
  std::vector<Question> out;
  if (d > util::today()) out.push_back({"future", long_date(d) + " is in the future.", std::nullopt});
  if (test_start) {
    auto start = schema::get_setting(c, "books_start");
    if (start && day < *start)
      out.push_back(
          {"before_start", long_date(d) + " is before your books start (" + *start + ").", std::nullopt});
  }
  return out;
}

std::optional<Question> big_question(int64_t value, int64_t max, int64_t count, int64_t factor,
                                     std::string_view noun) {
  int64_t threshold = 0;
  if (__builtin_mul_overflow(max, factor, &threshold)) threshold = std::numeric_limits<int64_t>::max();
  if (count < 3 || max < 1 || value < 10000 || value < threshold) return std::nullopt;
  std::optional<std::string> suggestion;
  if (value % 100 == 0 && value / 100 <= max) suggestion = util::dollars(value / 100);
  std::string message = money(value) + " is much bigger than " + std::string(noun) +
                        " (the largest so far is " + money(max) + ").";
  if (suggestion) message += " Did you mean $" + *suggestion + "?";
  return Question{"big", message, suggestion};
}

std::vector<Question> txn_questions(db::Conn& c, int64_t account_id, std::string_view date, int64_t amount) {
  std::vector<Question> out = date_questions(c, date, true);
  auto [max, count] = account_max_and_count(c, account_id);
  if (auto q = big_question(magnitude_sat(amount), max, count, 10, "anything else in this account"))
    out.push_back(*q);
  if (auto q = duplicate_question(c, account_id, util::parse_ymd(date), amount)) out.push_back(*q);
  return out;
}

std::vector<Question> invoice_questions(db::Conn& c, std::string_view kind, std::optional<int64_t> id,
                                        std::string_view date, int64_t total) {
  bool quotes = kind == "quotes";
  // Table and column come from these two fixed choices only.
  const char* sql =
      quotes ? "SELECT coalesce(max(t), 0), count(*) FROM (SELECT sum(amount) t FROM quote_lines "
               "WHERE quote_id != ?1 GROUP BY quote_id)"
             : "SELECT coalesce(max(t), 0), count(*) FROM (SELECT sum(amount) t FROM invoice_lines "
               "WHERE invoice_id != ?1 GROUP BY invoice_id)";
  const char* noun = quotes ? "your other quotes" : "your other invoices";
  std::vector<Question> out = date_questions(c, date, false);
  auto st = c.query(sql, id.value_or(-1));
  st.step();
  if (auto q = big_question(total, st.i64(0), st.i64(1), 10, noun)) out.push_back(*q);
  return out;
}

std::vector<Question> opening_questions(db::Conn& c, int64_t account_id, std::string_view date,
                                        int64_t amount) {
  std::vector<Question> out = date_questions(c, date, false);
  auto [max, count] = account_max_and_count(c, account_id);
  if (auto q = big_question(magnitude_sat(amount), max, count, 100, "any transaction in this account"))
    out.push_back(*q);
  return out;
}

}  // namespace check
