// Change tracking, every family in one place: each trigger this program makes
// and each table of its own that they write. Five families watch the books,
// each with its own log (i, u, d: insert, update, delete; "u of" lists the
// columns whose update fires it):
//
// family        | watches                        | logs                       | read by, when; cleared
// --------------+--------------------------------+----------------------------+------------------------------
// review log,   | bank_txns: i, d, u of every    | review_log: the waiting    | the review refresh
// stored: 27    | column a suggestion reads, and | rows a change can reach    | (refresh_review,
// review_*      | entry_id going;                | (by kind: a row, a payee,  | ReviewDigest, CatchUp in
//               | stripe_payouts, rules,         | near an amount and date,   | bank/review.cpp), at each
//               | accounts, closed_months,       | every deposit, every row,  | refresh and import. Cleared:
//               | invoices, invoice_lines,       | rule text, a payout, a     | review_log at the end of each
//               | stripe_payments: i, d, u of    | changed bank row with      | pass or digest; review_stale
//               | what filing reads; customers:  | flags)                     | keeps the rows a pass leaves,
//               | d, u of id, name               |                            | review_state the setting they
//               |                                |                            | were filed under
//
// touched rows, | journal_entries,               | temp.tlw_touched_<kind>:   | the books check at commit
// temporary: 21 | journal_lines, bank_txns,      | the ids written and the    | (checked_commit,
// tlw_<table>_* | invoices, invoice_lines,       | entry or invoice they      | before_commit in
// and 4 more    | quote_lines, stripe_payments:  | name;                      | check_commit.cpp). Cleared
//               | i, u, d; invoices, quotes: u   | temp.tlw_audit_<kind>: the | after each checked commit;
//               | of number; accounts: u of id,  | same ids once each, listed | the audit's lists by the
//               | subtype; d                     | by the commit              | commit that filled them
//
// clean stamp,  | accounts, journal_entries,     | check_stamp: its one row   | check::track, as a connection
// stored: 27    | journal_lines, bank_txns,      | deleted                    | begins tracking. Written
// check_stamp_* | invoices, invoice_lines,       |                            | again by a checked commit
//               | quotes, quote_lines,           |                            | that finds the books clean
//               | stripe_payments: i, u, d       |                            |
//
// kept sums'    | journal_entries: d, u of id,   | temp.tlw_kept_sums, _nets, | reports::kept (book, save),
// log,          | date, source; journal_lines:   | _dates, _paid, _bank,      | as a kept book follows the
// temporary: 19 | i, d, u of entry_id,           | _whole: the sums' changes  | changes (kept_follow.cpp).
// tlw_kept_*    | account_id, amount; bank_txns, | and the dates to read      | Cleared after each reading of
//               | stripe_payments,               | again; the touched         | the sums and each following
//               | invoice_lines: i, d, u of what | entries, by the function   | (clear_log)
//               | the sums read; accounts: u of  | tlw_kept_touch             |
//               | id, type, subtype, is_bank; d  |                            |
//
// kept book,    | accounts, journal_entries,     | kept_book.stale set to 1   | reports::kept, a process's
// stored: 18    | journal_lines, bank_txns,      |                            | first reading (the stored
// kept_book_*   | stripe_payments,               |                            | sums instead of the books).
//               | invoice_lines: i, d, u of what |                            | Cleared (stale = 0) when the
//               | the sums read                  |                            | sums are written (save,
//               |                                |                            | store_built)
//
// The logs are kept apart. The stored triggers are part of the file format
// (books written by an older build carry the same ones, so their text stays
// as it is); each log holds what its reader needs in the form it reads it
// (rows a change can reach, row ids, signed sums), is cleared at its own
// moment, and lives as long as its reader: the review log across processes,
// the check's and the kept sums' for one connection.
#pragma once

#include <array>
#include <string>

namespace tracking {

// The review log: its tables and triggers, made once and then stored with
// the books. What each kind of entry means is the review pass's own
// (bank/review.cpp).
extern const char* const kReviewLogSql;

// The books check's lists of touched rows. Each kind of row is listed in a
// table of its own, temp.tlw_touched_<kind>(id), so that a commit reads each
// kind's rows without a pass over every other kind's.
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

// Each audited table, the kind its rows are listed as, and the column (if
// any) naming the row of another kind that it touches too.
struct Watched {
  const char* table;
  Kind kind;
  const char* ref = nullptr;
  Kind ref_kind = kEntry;
};
inline constexpr std::array<Watched, 7> kWatched = {{
    {"journal_entries", kEntry},
    {"journal_lines", kJournalLine, "entry_id", kEntry},
    {"bank_txns", kBankRow, "entry_id", kEntry},
    {"invoices", kInvoice, "entry_id", kEntry},
    {"invoice_lines", kInvoiceLine, "invoice_id", kInvoice},
    {"quote_lines", kQuoteLine},
    {"stripe_payments", kCardPayment, "entry_id", kEntry},
}};

// Every kind the triggers list, kEverything last.
inline constexpr std::array<Kind, 8> kTracked = {kJournalLine, kBankRow,   kInvoiceLine, kEntry,
                                                 kInvoice,     kQuoteLine, kCardPayment, kEverything};

std::string touched_list(int kind);

// The touched rows of a kind, each once, while a commit is audited: a
// query reads its IN list straight from this table's key, where a list
// built from the tracking rows (an imported row lists its entry four times)
// would be gathered and sorted again for every query.
std::string listed(Kind kind);

// The touched lists, the audit's lists and their temporary triggers.
std::string touched_sql();

// Every table the clean stamp's triggers watch (the audit's queries read them).
inline constexpr std::array<const char*, 9> kStamped = {"accounts",  "journal_entries", "journal_lines",
                                                        "bank_txns", "invoices",        "invoice_lines",
                                                        "quotes",    "quote_lines",     "stripe_payments"};

// The stamp's table and its stored triggers.
std::string stamp_sql();

// The kept sums' log: its temporary tables and triggers. The triggers call
// tlw_kept_touch(entry, date), which the kept sums register first.
const std::string& kept_log_sql();

// Version 5 of the file: the kept sums' stored tables and the triggers that
// mark them stale.
std::string kept_book_sql();

}  // namespace tracking
