// The books check (an audit of the company database before every commit, and
// the full check with closed-month fingerprints and bank balances) and the
// pre-save questions asked before a typed amount or date is saved.
// Every database failure is thrown as util::Error with the engine's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"

namespace check {

// One pre-save question. kind: "future", "before_start", "big" or
// "duplicate" (a statement import's kinds: bank/import_questions.hpp);
// suggestion: for "big" only, an amount such as "15.00".
struct Question {
  std::string kind;
  std::string message;
  std::optional<std::string> suggestion;
};

// One difference between the balance the bank reported and the books.
struct Warning {
  int64_t account_id = 0;
  std::string message;
};

// The full books check.
struct Report {
  bool ok = true;
  std::vector<std::string> problems;
  std::vector<Warning> warnings;
  std::string checked_at;  // "%Y-%m-%d %H:%M:%S" local time
  int64_t entries = 0;     // journal entries
  int64_t compared = 0;    // active bank/card accounts with a reported balance
};

// JSON forms: {kind, message, suggestion (null when none)}, {account_id,
// message}, {ok, problems, warnings, checked_at, entries, compared}.
void to_json(nlohmann::json& j, const Question& q);
void to_json(nlohmann::json& j, const Warning& w);
void to_json(nlohmann::json& j, const Report& r);

// Amount text of check messages: "-" when negative, "$", thousands grouped
// with ",", two decimals (-$1,234.56). Cannot fail.
std::string money(int64_t cents);

// Local date and time "%Y-%m-%d %H:%M:%S".
std::string now();

// --- books check ---

// The problems of the books, in audit order, at most 20. Amounts that are not
// whole cents stop the audit after its first query.
std::vector<std::string> audit(db::Conn& c);

// The commit-time check, run inside the open transaction. Passes when the
// audit is clean (storing last_check) or every problem is already in the
// setting known_problems; otherwise throws "Orvo double-checked this change
// and found a problem: " + first new problem + ". Nothing was saved.".
void before_commit(db::Conn& c);

// Makes the connection list the rows each change touches (temporary
// triggers, seen by this connection only), so checked_commit re-audits only
// those rows and what depends on them. Call outside a transaction; inside
// one it does nothing. Books that a checked commit left clean, unwritten
// since, carry a stamp, and the first checked commit starts from them as
// clean. Otherwise, with `open_reader` (a new connection to the same
// file), the whole audit of the books as they are now runs in a background
// thread on that reader, and the first checked commit starts from it instead
// of auditing everything itself; one still running then is stopped. A
// commit with nothing to start from audits the books its transaction began
// from on several new readers in threads, then the rows it touched. The
// thread stops when the connection closes; `open_reader` is kept until then.
void track(db::Conn& c, const std::function<db::Conn()>& open_reader = {});
// Every problem the whole audit finds (no limit of 20), in audit order, as
// a commit on this connection would find them: shared among readers when it
// is tracked with a reader and inside a write transaction. With
// `by_queries`, what the audit's queries alone find. For tests.
std::vector<std::string> every_problem(db::Conn& c, bool by_queries);

// Whether the next checked commit starts from findings already known (its
// last checked commit's, the stamp's or the background audit's, waiting for that) rather
// than auditing everything. For tests and benchmarks.
bool knows_books(db::Conn& c);

// Whether the background audit tracking began is still running: a checked
// commit now would stop it and audit the whole book itself.
bool auditing(db::Conn& c);

// Room for another module's state on a tracked connection, living and dying
// with it; nothing when the connection is not tracked.
std::shared_ptr<void>* kept_state(db::Conn& c);

// A new connection to the same file, from the opener the connection was
// tracked with; nothing without one. Throws what opening throws.
std::optional<db::Conn> open_reader(db::Conn& c);

// before_commit, then "COMMIT". On a tracked connection the audit covers the
// rows touched since the last checked commit, and what it found is kept for
// the next one; a commit by another connection, or a changed account subtype,
// makes it audit everything again. Books it finds clean are stamped (see
// track). Throws like before_commit, or the commit's message; the caller
// rolls back.
void checked_commit(db::Conn& c);

// The full check: audit (of the whole book when the connection knows it only
// from its stamp), closed months against their fingerprints (storing
// one where none is stored yet), bank-balance warnings, counts. Stores the
// problems as known_problems, and last_check when there are none. Report
// sums stored with the books that don't match them are set aside either way;
// `stored_sums_are_problems` false leaves them out of the problems (they are
// read from the books, not the books themselves).
Report full(db::Conn& c, bool stored_sums_are_problems = true);

// Lower-case hex SHA-256 of the journal lines dated in month "YYYY-MM".
std::string month_fingerprint(db::Conn& c, std::string_view month);

// For the month close: stores month_fingerprint of a month that has just been
// closed on its closed_months row, so later changes to it are found by full().
void store_closed_month_fingerprint(db::Conn& c, std::string_view month);

// One warning per active bank or card account whose reported balance differs
// from the books on the balance date.
std::vector<Warning> bank_warnings(db::Conn& c);

// --- pre-save questions (read only) ---

// "future" when the date is after today; with test_start, "before_start" when
// it is before the setting books_start. Throws "Invalid date: " + text.
std::vector<Question> date_questions(db::Conn& c, std::string_view date, bool test_start);

// "big" when count >= 3, max >= 1, value >= $100.00 and value >= max * factor;
// suggests value / 100 when that reads like a forgotten decimal point.
std::optional<Question> big_question(int64_t value, int64_t max, int64_t count, int64_t factor,
                                     std::string_view noun);

// Questions for a manual bank transaction: dates, "big" (factor 10), and a
// "duplicate" of the same amount within three days.
std::vector<Question> txn_questions(db::Conn& c, int64_t account_id, std::string_view date, int64_t amount);

// Questions for an invoice or quote (kind "quotes" selects quotes, anything
// else invoices); `id` is the document being edited, nothing for a new one.
std::vector<Question> invoice_questions(db::Conn& c, std::string_view kind, std::optional<int64_t> id,
                                        std::string_view date, int64_t total);

// Questions for an opening balance: the date, and "big" (factor 100).
std::vector<Question> opening_questions(db::Conn& c, int64_t account_id, std::string_view date,
                                        int64_t amount);

}  // namespace check
