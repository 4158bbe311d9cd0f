// Filing bank rows: the payee a description names, the proposal for one row
// (card payout, invoice payment, the user's rules, a transfer, the payee's
// history, a keyword, or nothing) and the review queue. Nothing here opens a
// transaction: callers run it inside their command's transaction, which a
// failure rolls back. Database failures are thrown as util::Error with the
// engine's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};

// The short payee name of a bank description ("SQ *BLUE BOTTLE COFFEE #123
// OAKLAND CA" -> "Blue Bottle Coffee Oakland"); the trimmed description when
// nothing of it is left. Pure; never throws. Malformed UTF-8 is read with
// each bad sequence as U+FFFD, so the answer is always valid UTF-8.
std::string normalize_payee(std::string_view description);

// Lower case under full Unicode case mapping (the texts rules, keywords and
// customer names are searched in).
std::string lower(std::string_view text);

// The haystack of a row: its description and its payee, each lower-cased,
// joined by one space.
std::string haystack(std::string_view description, std::string_view payee);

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

// Files every unpaired row in review, by date then id, skipping rows an
// earlier pairing in the same pass confirmed. Answers how many this call
// confirmed; the first failure stops the pass and is thrown.
//
// Writes, answers and counts exactly as refresh_review_all, but visits only
// the waiting rows whose filing can differ from what they carry: triggers
// stored with the books log every change to what a suggestion reads, and the
// rows a pass may leave behind stale are kept for the next one.
int64_t refresh_review(db::Conn& c, bool auto_confirm);

// Follows what an import's filings log, as the next refresh would read it,
// and leaves the waiting rows the changes reach in the refresh's stale list,
// so that the log is empty again after the import. The rows the import files
// are current as it files them (unless the last refresh ran under the other
// auto-confirm setting): the next refresh doesn't file them again. Call
// filed() after each row is filed, in queue order, and finish() at the end.
// Does nothing on books whose review log isn't made yet.
class ReviewDigest {
 public:
  ReviewDigest(db::Conn& c, bool auto_confirm);
  ~ReviewDigest();
  ReviewDigest(const ReviewDigest&) = delete;
  ReviewDigest& operator=(const ReviewDigest&) = delete;
  void filed(int64_t id, const std::string& date);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the review log and its triggers, as the first refresh would; books
// without a bank row start as refreshed under `auto_confirm`.
void track_review(db::Conn& c, bool auto_confirm);

// The first refresh of books made before the review log files every
// waiting row; this does that pass a part at a time (each in a transaction
// of its own, such as between commands when the books are opened), so that
// no command pays for all of it. Between parts the books read as a pass that
// stopped there leaves them: the rows still to file are stale, and any
// refresh in between files them as the pass would have.
class CatchUp {
 public:
  // Nothing for books that have the review log.
  static std::unique_ptr<CatchUp> for_books(db::Conn& c);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // Files up to `rows` more rows (fewer when `until` comes first) inside the
  // caller's transaction. Books without the log first have their waiting
  // rows read, up to 16 × `rows` rows of the table a part, and then the log
  // made with every waiting row stale.
  // The part goes on with the same pass when `undisturbed` (nothing was
  // written since the last part committed) and under the same setting;
  // otherwise a new pass files what is stale or logged then. Answers
  // whether rows are left; false once a pass has ended. After a failure
  // (the caller rolls back) the next part begins a new pass.
  bool step(db::Conn& c, bool auto_confirm, bool undisturbed, size_t rows,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  CatchUp();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same pass over every waiting row, each suggestion read by its queries
// alone: the reference the pass above is tested against.
int64_t refresh_review_all(db::Conn& c, bool auto_confirm);

}  // namespace categorize
