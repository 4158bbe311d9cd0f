// The company database's format: its tables, the migrations to the current
// version, and the settings table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

#include "base/db.hpp"

namespace schema {

inline constexpr int64_t kVersion = 6;

// Brings the database to kVersion, one version per transaction. Each version
// runs under BEGIN IMMEDIATE and re-reads user_version inside it, so two
// connections migrating one file at once both succeed. Throws the SQL
// layer's message; earlier versions that committed stay. A database above
// kVersion (written by a newer program) is left unchanged. Relies on the
// connection's busy timeout to wait for another connection's write lock.
void migrate(db::Conn& c);

// Tables the books gain when first used, outside the numbered versions: the
// card-payment links taken off invoices, each account's order of statement
// dates, the lags between its sources, the rows taken for another's, the OFX
// rows stored without the bank's ids and how its CSVs date their rows.
inline constexpr const char* kRetiredLinksSql =
    "CREATE TABLE IF NOT EXISTS stripe_retired_links ("
    "link_id TEXT PRIMARY KEY, "
    "invoice_id INTEGER NOT NULL REFERENCES invoices(id), "
    "off_at INTEGER)";
// How far apart each pair of an account's sources dates one transaction,
// as statement imports learn it.
inline constexpr const char* kLagsSql =
    "CREATE TABLE IF NOT EXISTS import_lags ("
    "account_id INTEGER NOT NULL REFERENCES accounts(id), "
    "sources TEXT NOT NULL, "
    "earliest INTEGER NOT NULL, "
    "latest INTEGER NOT NULL, "
    "seen INTEGER NOT NULL, "
    "PRIMARY KEY (account_id, sources))";
// The ids of statement rows that were taken for a row another source stored
// (`txn`), so that the same file again finds them held, by that row.
inline constexpr const char* kTwinsSql =
    "CREATE TABLE IF NOT EXISTS import_twins ("
    "account_id INTEGER NOT NULL REFERENCES accounts(id), "
    "external_id TEXT NOT NULL, "
    "txn INTEGER NOT NULL REFERENCES bank_txns(id), "
    "PRIMARY KEY (account_id, external_id))";
// Rows of OFX lines without a FITID: stored under ids made like a CSV row's,
// yet dated by the day they posted, as the file's other rows are.
inline constexpr const char* kOfxMadeIdsSql =
    "CREATE TABLE IF NOT EXISTS import_ofx_made_ids ("
    "txn INTEGER PRIMARY KEY REFERENCES bank_txns(id))";
// Whether an account's CSV statements date their rows by the day posted (1)
// or made (0), as the last whose date column said so.
inline constexpr const char* kCsvDatingSql =
    "CREATE TABLE IF NOT EXISTS import_csv_dating ("
    "account_id INTEGER PRIMARY KEY, "
    "posted INTEGER NOT NULL)";
inline constexpr const char* kDateOrdersSql =
    "CREATE TABLE IF NOT EXISTS import_date_orders ("
    "account_id INTEGER PRIMARY KEY, "
    "day_first INTEGER NOT NULL)";

// Whether the database is laid out as this program makes it, which is all a
// file from elsewhere (a backup) may bring: a user_version from 1 to
// kVersion, every table, index and trigger the versions up to it make, and
// besides only what the books gain as they are used (speed indexes, the
// review log, the books check's stamp, the tables above), each word for word
// as made here. No views, no other triggers. Throws SQLite's message when
// the schema can't be read.
bool made_here(sqlite3* db);

// The value of a setting, or nothing when the key is absent.
std::optional<std::string> get_setting(db::Conn& c, std::string_view key);

// Inserts or replaces a setting inside the caller's transaction.
void set_setting(db::Conn& c, std::string_view key, std::string_view value);

}  // namespace schema
