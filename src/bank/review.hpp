// The review queue kept current: the refresh that files only the waiting
// rows a change can reach, the digest of an import's filings, the first
// refresh of older books in parts, and the reference pass over every row.
// The log these read is written by triggers stored with the books
// (books/tracking.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/db.hpp"

namespace categorize {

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
