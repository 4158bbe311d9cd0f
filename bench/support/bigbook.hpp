// The large-book generator for benchmarks: a deterministic company of many
// bank rows over ten years, written as the program itself would have booked
// them, and temporary encrypted databases to hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/db.hpp"

namespace bigbook {

// The fixed raw key of every benchmark database (64 hex digits).
inline constexpr const char* kKeyHex = "6c656467657262656e63686b65792d30316c656467657262656e63686b657931";

// The first and last day of the generated books.
inline constexpr const char* kFirstDay = "2016-01-01";
inline constexpr const char* kLastDay = "2025-12-31";

struct Stats {
  int64_t bank_txns = 0;  // rows in bank_txns, both sides of every transfer included
  int64_t transfers = 0;  // transfer pairs
  int64_t invoices = 0;   // invoices, paid and open
  int64_t entries = 0;    // journal entries
};

// Fills a migrated, empty company database: the "general" chart, two
// checking, one savings and two card accounts with opening balances, forty
// income and expense categories, and n_bank_txns bank rows from kFirstDay to
// kLastDay: categorized and confirmed, in review (with and without a
// suggestion), excluded, paired transfers, and deposits paying invoices
// (customers, invoices, lines and their "invoice" entries). Every row carries
// the journal entry that ledger::repost would give it. Runs in one
// transaction (joins the caller's when one is open). Same n, same books.
Stats make(db::Conn& c, int n_bank_txns);

// A fresh database in a new temporary folder, keyed with kKeyHex, with the
// connection settings of the program (foreign keys, WAL, busy timeout) and
// migrated to the current schema. The folder goes with the object.
class TempBooks {
 public:
  TempBooks();
  ~TempBooks();
  TempBooks(const TempBooks&) = delete;
  TempBooks& operator=(const TempBooks&) = delete;

  db::Conn& conn() { return *conn_; }
  const std::filesystem::path& path() const { return path_; }
  // Another connection to the same file, configured the same way.
  db::Conn open_again() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::optional<db::Conn> conn_;
};

// Opens and configures a connection to a benchmark database file.
db::Conn open_keyed(const std::filesystem::path& file);

}  // namespace bigbook
