// The double-entry journal (journal_entries, journal_lines). post_entry is
// the only code that inserts entries and delete_entry the only code that
// deletes them; a bank row's entry is never edited in place but rebuilt by
// repost from the row's current columns. Nothing here opens a transaction:
// callers run these inside their command's transaction, which rolls back
// whatever a failing call already wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"

namespace ledger {

// One line of an entry: positive amount is a debit, negative a credit.
struct Line {
  int64_t account_id = 0;
  int64_t amount = 0;
  std::string memo;
};

// A bank_txns row as loaded for posting.
struct Txn {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string date;
  std::string description;
  int64_t amount = 0;
  std::string status;  // "review", "confirmed" or "excluded"
  std::optional<int64_t> category_id;
  std::optional<int64_t> transfer_pair_id;
  std::optional<int64_t> entry_id;
};

// Inserts one entry (date stored canonical) and its lines in order; answers
// the entry id. Refuses, in this order and writing nothing: "A journal entry
// needs at least two lines", "Journal entry doesn't balance (off by N
// cents)", "Invalid date: <text>". Unknown accounts fail with the database's
// message. No closed-month test: callers guard.
int64_t post_entry(db::Conn& c, std::string_view date, std::string_view memo, std::string_view source,
                   const std::vector<Line>& lines);

// Detaches the bank rows booked by the entry, then deletes it with its
// lines. A missing entry is no error.
void delete_entry(db::Conn& c, int64_t entry_id);

// One bank row; throws "Transaction <id> not found" on any failure.
Txn load(db::Conn& c, int64_t txn_id);

// Rebuilds the row's journal entry from its current columns: none when
// excluded, one "transfer" entry shared with its pair, else one "bank" entry
// against its category or the uncategorized account of its sign. Refuses a
// change to a closed month (the row's date, the old entry's date and, for a
// transfer, the other row's date and entry), "Transfer amounts don't match",
// "A transaction can't be categorized to its own account".
void repost(db::Conn& c, int64_t txn_id);

// The uncategorized account for an amount, as uncategorized_for answers it.
using Uncategorized = std::function<int64_t(int64_t amount)>;

// What repost does for a row without an entry or transfer pair, given the
// columns it is about to be written with: the same refusals, the same entry.
// Answers the entry's id for the caller to store with that write, which
// spares rewriting the row a second time. A caller filing many rows may
// pass `uncategorized` to hold uncategorized_for's answers.
int64_t post_unbooked(db::Conn& c, const Txn& t, const Uncategorized& uncategorized = {});

// What repost does for a booked row outside a transfer, given the columns it
// is about to be written with (`t.entry_id` its current entry): the same
// refusals, then the new entry, posted before the old one goes. The caller
// stores the answered id with that write and then deletes the old entry, so
// the row is written once instead of three times. Repost deletes first, so
// its ids come out the same only while the old entry and its lines are not
// the newest and no other row shares the entry: otherwise nothing is posted
// and nothing answered, and the caller writes the row and reposts it. When
// the row's entry already is the one repost would post, it answers that
// entry's id and posts nothing: the row keeps it.
std::optional<int64_t> rebook(db::Conn& c, const Txn& t, const Uncategorized& uncategorized = {});

// Makes rows a and b one transfer (each filed to the other's account,
// confirmed) and books it. Refuses "A transfer must be between two different
// accounts", "Transfer amounts must match (one in, one out)", and a closed
// month on either row or on an entry it would delete. A side already paired
// with a third row is unpaired first.
void pair_transfer(db::Conn& c, int64_t a, int64_t b);

// Undoes the row's transfer pair: both rows back to review without category,
// each reposted. A row without a pair is left unchanged. Refuses a closed
// month on either row or on an entry it would delete.
void unpair_transfer(db::Conn& c, int64_t txn_id);

// The account's is_bank flag; a missing account is an error.
bool is_bank_account(db::Conn& c, int64_t account_id);

// The uncategorized expense account for an amount below zero, else the
// uncategorized income account; throws coa::find_subtype's "Missing ..." text.
int64_t uncategorized_for(db::Conn& c, int64_t amount);

// Replaces the account's "opening" entry with one of `amount` (sign as the
// caller chose; zero leaves none) against opening-balance equity on `date`.
// Refuses "Invalid date: <text>" and a closed month on the new or old date,
// or after them where the change moves a balance sheet.
void set_opening_balance(db::Conn& c, int64_t account_id, int64_t amount, std::string_view date);

// The number of entries whose lines do not sum to zero.
int64_t unbalanced_entries(db::Conn& c);

}  // namespace ledger
