#include "books/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include "books/tracking.hpp"
#include "reports/reports_kept.hpp"

namespace schema {

namespace {

// Version 1: settings, the chart of accounts, the journal, bank rows and rules.
constexpr const char* kV1 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('asset','liability','equity','income','expense')),
  subtype TEXT NOT NULL DEFAULT '',
  is_bank INTEGER NOT NULL DEFAULT 0,
  institution TEXT NOT NULL DEFAULT '',
  last4 TEXT NOT NULL DEFAULT '',
  external_id TEXT,
  last_sync TEXT,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX accounts_external ON accounts(external_id) WHERE external_id IS NOT NULL;
CREATE TABLE journal_entries (
  id INTEGER PRIMARY KEY,
  date TEXT NOT NULL,
  memo TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX je_date ON journal_entries(date);
CREATE TABLE journal_lines (
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES journal_entries(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  amount INTEGER NOT NULL,
  memo TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jl_entry ON journal_lines(entry_id);
CREATE INDEX jl_account ON journal_lines(account_id);
CREATE TABLE bank_txns (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  date TEXT NOT NULL,
  description TEXT NOT NULL,
  payee TEXT NOT NULL DEFAULT '',
  amount INTEGER NOT NULL,
  external_id TEXT NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'review' CHECK (status IN ('review','confirmed','excluded')),
  category_id INTEGER REFERENCES accounts(id),
  suggestion_source TEXT NOT NULL DEFAULT '',
  suggestion_reason TEXT NOT NULL DEFAULT '',
  transfer_pair_id INTEGER REFERENCES bank_txns(id),
  entry_id INTEGER REFERENCES journal_entries(id) ON DELETE SET NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(account_id, external_id)
);
CREATE INDEX bt_date ON bank_txns(date);
CREATE INDEX bt_status ON bank_txns(status);
CREATE INDEX bt_payee ON bank_txns(payee);
CREATE TABLE rules (
  id INTEGER PRIMARY KEY,
  match_text TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'any' CHECK (direction IN ('in','out','any')),
  category_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Version 2: customers and invoices; bank rows can pay an invoice.
constexpr const char* kV2 = R"sql(
CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX customers_name ON customers(lower(name));
CREATE TABLE invoices (
  id INTEGER PRIMARY KEY,
  number INTEGER NOT NULL UNIQUE,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  issue_date TEXT NOT NULL,
  due_date TEXT NOT NULL,
  memo TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','void')),
  entry_id INTEGER REFERENCES journal_entries(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE invoice_lines (
  id INTEGER PRIMARY KEY,
  invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
  description TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 1,
  rate INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  category_id INTEGER NOT NULL REFERENCES accounts(id)
);
CREATE INDEX il_invoice ON invoice_lines(invoice_id);
ALTER TABLE bank_txns ADD COLUMN invoice_id INTEGER REFERENCES invoices(id);
ALTER TABLE bank_txns ADD COLUMN no_invoice_match INTEGER NOT NULL DEFAULT 0;
CREATE INDEX bt_invoice ON bank_txns(invoice_id);
)sql";

// Version 3: quotes, card payments and payouts, closed months.
constexpr const char* kV3 = R"sql(
CREATE TABLE quotes (
  id INTEGER PRIMARY KEY,
  number INTEGER NOT NULL UNIQUE,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  issue_date TEXT NOT NULL,
  expires_date TEXT NOT NULL,
  memo TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','accepted','declined')),
  invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE quote_lines (
  id INTEGER PRIMARY KEY,
  quote_id INTEGER NOT NULL REFERENCES quotes(id) ON DELETE CASCADE,
  description TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 1,
  rate INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  category_id INTEGER NOT NULL REFERENCES accounts(id)
);
CREATE INDEX ql_quote ON quote_lines(quote_id);
ALTER TABLE invoices ADD COLUMN pay_url TEXT NOT NULL DEFAULT '';
ALTER TABLE invoices ADD COLUMN stripe_link_id TEXT NOT NULL DEFAULT '';
CREATE TABLE stripe_payments (
  id INTEGER PRIMARY KEY,
  invoice_id INTEGER NOT NULL REFERENCES invoices(id),
  session_id TEXT NOT NULL UNIQUE,
  charge_id TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL,
  gross INTEGER NOT NULL,
  fee INTEGER NOT NULL,
  method TEXT NOT NULL DEFAULT '',
  entry_id INTEGER REFERENCES journal_entries(id) ON DELETE SET NULL
);
CREATE INDEX sp_invoice ON stripe_payments(invoice_id);
CREATE TABLE stripe_payouts (
  id INTEGER PRIMARY KEY,
  stripe_id TEXT NOT NULL UNIQUE,
  arrival_date TEXT NOT NULL,
  amount INTEGER NOT NULL,
  bank_txn_id INTEGER REFERENCES bank_txns(id) ON DELETE SET NULL
);
CREATE INDEX bt_amount_date ON bank_txns(amount, date);
CREATE TABLE closed_months (
  month TEXT PRIMARY KEY,
  closed_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  net INTEGER NOT NULL DEFAULT 0
);
)sql";

// Version 4: bank-reported balances, month fingerprints, bank rows by entry.
constexpr const char* kV4 = R"sql(
ALTER TABLE accounts ADD COLUMN bank_balance INTEGER;
ALTER TABLE accounts ADD COLUMN bank_balance_date TEXT;
ALTER TABLE closed_months ADD COLUMN fingerprint TEXT;
CREATE INDEX bt_entry ON bank_txns(entry_id);
)sql";

// Version 6: the other date a statement gives a bank row (a CSV's posting
// date, an OFX line's DTUSER, the sync's transaction time).
constexpr const char* kV6 = R"sql(
ALTER TABLE bank_txns ADD COLUMN other_date TEXT;
)sql";

// Version 5 is made in code (the kept sums): no text here.
constexpr std::array<const char*, kVersion> kSteps = {kV1, kV2, kV3, kV4, nullptr, kV6};

// Indexes that only make queries faster, kept out of the numbered versions so
// the format stays at kVersion: older builds ignore them, and a current
// database made without them gains them on its next open.
struct SpeedIndex {
  const char* name;
  const char* sql;
};
constexpr std::array<SpeedIndex, 11> kSpeedIndexes = {{
    // Categorizing counts a payee's confirmed rows by category: the status
    // keeps rows still in review out, and the other columns spare a visit to
    // every row.
    {"bt_payee_status",
     "CREATE INDEX IF NOT EXISTS bt_payee_status ON bank_txns(payee, status, amount, category_id, "
     "transfer_pair_id, invoice_id)"},
    // Deleting a journal entry unlinks the invoice and the card payment that
    // pointed at it (every repost deletes one).
    {"inv_entry", "CREATE INDEX IF NOT EXISTS inv_entry ON invoices(entry_id)"},
    {"sp_entry", "CREATE INDEX IF NOT EXISTS sp_entry ON stripe_payments(entry_id)"},
    // A deposit's filing asks whether a card payout claims it, and excluding
    // a row frees its payout.
    {"po_bank_txn", "CREATE INDEX IF NOT EXISTS po_bank_txn ON stripe_payouts(bank_txn_id)"},
    // An invoice's total and payments read from the index alone, without
    // visiting every line and bank row, when matching deposits to invoices.
    {"il_invoice_amount",
     "CREATE INDEX IF NOT EXISTS il_invoice_amount ON invoice_lines(invoice_id, amount)"},
    {"bt_invoice_amount",
     "CREATE INDEX IF NOT EXISTS bt_invoice_amount ON bank_txns(invoice_id, status, amount)"},
    // The dashboard counts rows waiting for a category, and sums the bank and
    // receivables accounts, from these instead of every bank row and line.
    {"bt_category",
     "CREATE INDEX IF NOT EXISTS bt_category ON bank_txns(category_id, status, transfer_pair_id)"},
    {"jl_account_amount",
     "CREATE INDEX IF NOT EXISTS jl_account_amount ON journal_lines(account_id, amount)"},
    // The review queue's list, newest first, reads the newest waiting rows
    // in order instead of sorting them all.
    {"bt_status_date", "CREATE INDEX IF NOT EXISTS bt_status_date ON bank_txns(status, date)"},
    // The bank accounts' row and review counts from the index alone.
    {"bt_account_status", "CREATE INDEX IF NOT EXISTS bt_account_status ON bank_txns(account_id, status)"},
    // The books check's whole audit reads what it needs of every bank row
    // here, in entry order, instead of every page of the wide rows.
    {"bt_audit",
     "CREATE INDEX IF NOT EXISTS bt_audit ON bank_txns(entry_id, account_id, amount, transfer_pair_id)"},
}};

int64_t user_version(db::Conn& c) { return c.i64_or(0, "PRAGMA user_version"); }

bool speed_indexes_present(db::Conn& c) {
  for (const SpeedIndex& ix : kSpeedIndexes) {
    if (!c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1", ix.name)) return false;
  }
  return true;
}

// Adds the speed indexes to a database at exactly kVersion; a newer format
// is not ours to change. Reads only when they are all there.
void add_speed_indexes(db::Conn& c) {
  if (speed_indexes_present(c)) return;
  db::Tx tx(c);
  if (user_version(c) != kVersion) return;
  for (const SpeedIndex& ix : kSpeedIndexes) c.exec(ix.sql);
  tx.commit();
}

// Runs the version after the one found inside the write lock; false when the
// database is already at `until` (another connection may have migrated it).
bool step_once(db::Conn& c, int64_t until = kVersion) {
  db::Tx tx(c);
  int64_t found = std::max<int64_t>(user_version(c), 0);
  if (found >= until) return false;
  int64_t next = found + 1;
  if (next == 5) {
    c.exec(tracking::kept_book_sql());
    reports::kept::store_built(c);
  } else {
    c.exec(kSteps[static_cast<size_t>(found)]);
  }
  // PRAGMA takes no bound parameters; `next` is our own small integer.
  c.exec("PRAGMA user_version = " + std::to_string(next));
  tx.commit();
  return true;
}

// One entry of sqlite_schema: type, name, table, and its SQL (none for the
// indexes SQLite makes for a table's constraints).
using Object = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
using Objects = std::set<Object>;

Objects objects_of(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &st, nullptr) !=
      SQLITE_OK)
    throw util::Error(sqlite3_errmsg(db));
  auto text = [&](int col) -> std::optional<std::string> {
    const unsigned char* p = sqlite3_column_text(st, col);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
  };
  Objects out;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out.emplace(text(0).value_or(""), text(1).value_or(""), text(2).value_or(""), text(3));
  std::string msg = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw util::Error(msg);
  return out;
}

// What new books hold at `version`.
Objects made(int64_t version) {
  db::Conn c = db::Conn::open(":memory:");
  while (step_once(c, version)) {
  }
  return objects_of(c.raw());
}

// New books at kVersion, and what they gain beyond that as they are used.
struct Current {
  Objects fresh;
  Objects gained;
};

// Built once, from one set of books in memory: the same for every file checked.
const Current& current() {
  static const Current kCurrent = [] {
    db::Conn c = db::Conn::open(":memory:");
    while (step_once(c)) {
    }
    Current out{objects_of(c.raw()), {}};
    add_speed_indexes(c);
    c.exec(tracking::kReviewLogSql);
    c.exec(tracking::stamp_sql());
    c.exec(kRetiredLinksSql);
    c.exec(kDateOrdersSql);
    c.exec(kLagsSql);
    c.exec(kTwinsSql);
    c.exec(kOfxMadeIdsSql);
    c.exec(kCsvDatingSql);
    Objects used = objects_of(c.raw());
    std::set_difference(used.begin(), used.end(), out.fresh.begin(), out.fresh.end(),
                        std::inserter(out.gained, out.gained.end()));
    return out;
  }();
  return kCurrent;
}

}  // namespace

bool made_here(sqlite3* db) {
  int64_t version = 0;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK)
      throw util::Error(sqlite3_errmsg(db));
    if (sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  if (version < 1 || version > kVersion) return false;
  const Current& now = current();
  Objects found = objects_of(db);
  const Objects older = version == kVersion ? Objects{} : made(version);
  const Objects& needed = version == kVersion ? now.fresh : older;
  if (!std::includes(found.begin(), found.end(), needed.begin(), needed.end())) return false;
  // What use adds to the newest books may stand in books of any version:
  // all of it is made "if not exists", so no migration trips over it.
  for (const Object& o : found) {
    if (!needed.contains(o) && !now.gained.contains(o)) return false;
  }
  return true;
}

void migrate(db::Conn& c) {
  // A database from a newer program is left untouched, and a current one
  // costs no write lock.
  int64_t found = user_version(c);
  if (found > kVersion) return;
  if (found < kVersion) {
    while (step_once(c)) {
    }
  }
  add_speed_indexes(c);
}

std::optional<std::string> get_setting(db::Conn& c, std::string_view key) {
  return c.one_str("SELECT value FROM settings WHERE key = ?1", key);
}

void set_setting(db::Conn& c, std::string_view key, std::string_view value) {
  c.run(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

}  // namespace schema
