// Filing bank rows: the proposal for one row (card payout, invoice payment,
// the user's rules, a transfer, the payee's history, a keyword, or nothing)
// and writing it. Nothing here opens a transaction: callers run it inside
// their command's transaction, which a failure rolls back. Database failures
// are thrown as util::Error with the engine's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/db.hpp"

namespace categorize {

// One proposal for one bank row.
struct Suggestion {
  std::optional<int64_t> category_id;    // account to file the row under
  std::optional<int64_t> transfer_with;  // the other row of a transfer
  std::optional<int64_t> invoice_id;     // invoice the deposit pays
  std::optional<int64_t> payout_id;      // card payout the deposit is
  std::string reason;                    // the sentence shown to the user
  std::string source;  // "stripe", "invoice", "rule", "transfer", "history", "keyword" or "none"
  bool sure = false;   // may be confirmed without the user's review
};

// A bank row about to be stored (by an import), with the id it will have.
struct NewRow {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string date;
  std::string description;
  std::string payee;
  int64_t amount = 0;
  std::string external_id;
  std::string source;
  std::optional<std::string> other_date = std::nullopt;  // the other date its source gave
};

// Files many rows in one go (a statement import, a pass over the review
// queue). Statements are prepared once; the user's rules and the accounts
// the proposals name are read once, and the open invoices' balances once and
// then kept current by the filing done through this object, so a deposit
// sees what an earlier one in the same pass took. Only filing through this
// object may change the company's books while it lives (no new rules,
// accounts or invoice payments from elsewhere). Answers exactly as the free
// functions below, which each use a Filer of their own.
class Filer {
 public:
  // one_write false books a row not yet booked as any other: its filing is
  // written, then the row reposted (the reference the one write is tested
  // against). held_history false counts a payee's confirmed history with a
  // query for every row (the reference for the counts the filer holds).
  explicit Filer(db::Conn& c, bool one_write = true, bool held_history = true);
  ~Filer();
  Filer(const Filer&) = delete;
  Filer& operator=(const Filer&) = delete;

  Suggestion suggest(int64_t id);
  bool apply(int64_t id, bool auto_confirm);
  // Stores `row` with its given id and files it, leaving every table as
  // storing it and then apply() would. A row filed under a category (not a
  // transfer or a filed payout) is stored already filed, with its entry, in
  // one INSERT: the review log then holds one insert row for it, which
  // reaches the same rows as the insert and update rows of two writes.
  // Answers as apply().
  bool store(const NewRow& row, bool auto_confirm);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The proposal for bank row `id`. Writes nothing, except that a payout
// proposal creates the "Stripe balance" account when it is missing. Throws
// "Query returned no rows" for an id that does not exist, and the message of
// coa::find_subtype when a deposit matches an invoice but the company has no
// receivables account.
Suggestion suggest(db::Conn& c, int64_t id);

// Files row `id` by its suggestion and reposts it. Answers true when this
// call confirmed it (a paired transfer, a filed payout or a confirmed
// category); false when it stays in review or nothing changed. A proposal is
// confirmed only when it is sure and `auto_confirm` is on; otherwise it is
// stored as the row's suggestion in review. Throws the first failure.
bool apply(db::Conn& c, int64_t id, bool auto_confirm);

}  // namespace categorize
