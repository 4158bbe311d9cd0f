// Bank statements and bank rows: reading CSV, OFX and QFX statement files into
// rows (preview), and add_rows, the one way bank rows enter a company's books.
//
// The readers (preview, read_csv, read_ofx, csv_records, ofx_tag) read no
// database and depend only on util, so they also build alone for fuzzing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.hpp"

namespace db {
class Conn;
}

namespace import {

// One bank row to import. Rows built by the readers always have a description
// and an amount other than 0.
struct Row {
  std::string date;                        // "YYYY-MM-DD"
  std::string description;                 // the bank's text
  int64_t amount = 0;                      // cents; money in positive
  std::optional<std::string> external_id;  // the bank's own id, prefixed ("ofx:...")
  // Not part of the JSON form: the other date the source gives, "YYYY-MM-DD":
  // a CSV's posting date (a column beside its date), an OFX line's DTUSER,
  // the bank sync's transaction time.
  std::optional<std::string> other_date = std::nullopt;
  // Not part of the JSON form: whether the row's date is the day it posted
  // (true) or was made (false), where a CSV's date column header says.
  std::optional<bool> date_posted = std::nullopt;
};

// Which columns of a CSV file hold what; all indexes count from 0.
struct Mapping {
  uint64_t header_row = 0;  // index of the header record among all records
  std::optional<uint64_t> date;
  std::optional<uint64_t> description;
  std::optional<uint64_t> amount;  // a signed amount
  std::optional<uint64_t> debit;   // money out
  std::optional<uint64_t> credit;  // money in
  // Initialised, so that a mapping written out with the six fields above
  // is complete.
  std::optional<uint64_t> fee = std::nullopt;     // a fee charged on the line: a row of its own
  std::optional<uint64_t> status = std::nullopt;  // the line's state: pending, reverted, ... skipped
  std::optional<uint64_t> posted = std::nullopt;  // the day the line posted, kept beside its date
  bool operator==(const Mapping&) const = default;
};

// What a statement file holds, for the page to check before committing.
struct Preview {
  std::string format;                // "csv" or "ofx" (QFX reports "ofx")
  std::vector<std::string> headers;  // cells of the header record; empty for OFX
  Mapping mapping;                   // given, detected, or header_row 0 and no columns for OFX
  std::vector<Row> rows;             // every row read, in file order
  uint64_t skipped = 0;              // CSV lines after the header, not empty, and OFX blocks that gave no row
  double negative_share = 0;         // rows below zero / all rows
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  // Not part of the JSON form: the order a CSV date column's own dates
  // proved (some day over 12), to be kept with the account it goes into.
  std::optional<util::DayOrder> proved_order;
  // OFX only, in the JSON form when known: the statement's kind ("bank" or
  // "card") and the last digits (up to 4) of its account number, so the
  // user is asked when a file goes into an account it isn't for.
  std::optional<std::string> statement;
  std::optional<std::string> account_last4;
  // OFX only, in the JSON form when the file names one (CURDEF): its
  // currency code, upper-cased, its ASCII letters and digits only and at most
  // 12 of them (empty when nothing of it is left), as it is shown to the user.
  std::optional<std::string> currency;
  // OFX only, not in the JSON form: the currencies that lines name for their
  // own amounts (a CURRENCY aggregate's CURSYM, not ORIGCURRENCY, whose amount
  // is already converted), cleaned like `currency`, each once in file order,
  // leaving out USD and the statement's own; at most kMaxLineCurrencies.
  std::vector<std::string> line_currencies;
};
inline constexpr size_t kMaxLineCurrencies = 8;

// The answer of add_rows. new_ids is not part of the JSON form.
struct ImportResult {
  uint64_t imported = 0;              // rows stored
  uint64_t duplicates = 0;            // rows already held, not stored
  uint64_t auto_filed = 0;            // stored rows confirmed by filing
  uint64_t to_review = 0;             // stored rows left in any other status
  std::vector<std::string> reopened;  // labels of closed months reopened
  std::vector<int64_t> new_ids;       // stored rows, by date then id
};

// One already stored row of the account, held during one add_rows call.
struct Existing {
  std::string payee;   // as stored
  std::string source;  // "manual", "sync" or "file"
  int64_t id = 0;
  util::Date date;
};

void to_json(nlohmann::json& j, const Row& r);
void to_json(nlohmann::json& j, const Mapping& m);
// header_row is required; each column key (fee and status too) may be
// missing or null (no such column); other keys are ignored. A number that
// isn't a whole one from 0 within a signed 64-bit integer (-1, 1.9, 1e300,
// true, "1") is refused: "The column mapping's <date column | header row
// ...> must be a whole number from 0 up". Throws the JSON reader's own
// exceptions for a missing header_row or a mapping that is no object.
void from_json(const nlohmann::json& j, Mapping& m);
void to_json(nlohmann::json& j, const Preview& p);
void to_json(nlohmann::json& j, const ImportResult& r);

// ---------------------------------------------------------------------------
// Statement reading

// The most rows one file may add, and the refusal of more.
inline constexpr size_t kMaxRows = 50'000;
inline constexpr const char* kTooManyRows =
    "That file has too many rows. Split it into smaller files (one year each).";

// The refusals of a CSV file whose columns the guess couldn't make out.
inline constexpr const char* kUnrecognizedColumns =
    "We couldn't recognize the columns in this file. It needs a date, a description and an amount (or debit "
    "and credit) column.";
inline constexpr const char* kNoTransactions =
    "We couldn't find any transactions in this file. Is it a CSV, OFX or QFX export from your bank?";

// Reads a statement file's whole text: OFX/QFX when its first 2,000
// characters contain "<OFX>" or "OFXHEADER" (any letter case), else CSV with
// the given mapping or, without one, the detected header row and columns.
// Refuses "This file is empty." (CSV without records), "We couldn't recognize
// the columns in this file. It needs a date, a description and an amount (or
// debit and credit) column." (no header row among the first 20 records) and
// "We couldn't find any transactions in this file. Is it a CSV, OFX or QFX
// export from your bank?" (no rows), and an OFX file holding several
// statements or an investment statement (see read_ofx), and what read_csv
// refuses. A given mapping's columns are never refused.
// A CSV date column that no date decides (every day 12 or less) is read in
// the order `undecided`.
Preview preview(std::string_view text, const std::optional<Mapping>& mapping,
                util::DayOrder undecided = util::DayOrder::month_first);

// preview(), keeping what was read until the next take_preview(): the page
// commits the file it has just previewed, and reading it is a pure function
// of the text, the mapping and the undecided order.
Preview preview_and_keep(std::string_view text, const std::optional<Mapping>& mapping,
                         util::DayOrder undecided = util::DayOrder::month_first);
// What preview() answers: the kept reading when it was of this text, mapping
// and order, else a new one. The kept reading is let go either way.
Preview take_preview(std::string_view text, const std::optional<Mapping>& mapping,
                     util::DayOrder undecided = util::DayOrder::month_first);

// The order in which the desktop's locale writes numeric dates: day first
// for the locales of countries that write the day first (en_GB, en_AU,
// fr_FR, de_DE, ...), else nothing. `name` is a locale name such as
// "en_GB.UTF-8"; locale_day_order() takes the first set of LC_ALL, LC_TIME
// and LANG.
std::optional<util::DayOrder> locale_day_order(std::string_view name);
std::optional<util::DayOrder> locale_day_order();

// The order a date column that no date decides is read in for a bank
// account: the one its earlier imports proved, else the desktop locale's,
// else month first. remember_day_order keeps what an import proved. Kept in
// a table outside the numbered schema, made by the first remembered import,
// so files stay readable by every build.
util::DayOrder account_day_order(db::Conn& c, std::optional<int64_t> account_id);
void remember_day_order(db::Conn& c, int64_t account_id, util::DayOrder proved);

// Whether the text is read as OFX (the marker within its first 2,000 characters).
bool is_ofx(std::string_view text);

// The records of CSV text, each a list of trimmed cells. Leading U+FEFF are
// dropped; empty lines are no records; spaces before an opening quote are
// ignored; an unterminated quote runs to the end of the text; a record that
// is not valid UTF-8 is dropped.
std::vector<std::vector<std::string>> csv_records(std::string_view text);

// The start of a CSV file whose columns the user chooses by hand: its first
// 20 records (at most 200 cells each, a longer cell cut to 80 bytes and "…") and the
// mapping to start from: the one given, else the detected one, else no
// columns with the header row at the first record with the most filled cells.
struct ColumnSample {
  std::vector<std::vector<std::string>> records;
  Mapping mapping;
};
ColumnSample column_sample(std::string_view text, const std::optional<Mapping>& mapping);

// The refusal of an investment statement (holdings and trades): an OFX one,
// or a CSV some line of which holds a security (a symbol, ticker or CUSIP,
// or a quantity with a price).
inline constexpr const char* kInvestmentStatement =
    "This file is an investment account's statement (holdings and trades), which can't be imported. "
    "Export the statement of a bank or card account instead.";

// The refusal of a file holding several accounts' lines.
inline constexpr const char* kSeveralAccounts =
    "This file holds statements for more than one account. Export one account at a time from your bank "
    "and import each file into its account.";

// The refusal of a CSV amount signed both by a minus or brackets and by its
// own Dr or Cr, which banks mean either way.
inline constexpr const char* kSignAndMark =
    "Some amounts in this file carry both a minus sign (or brackets) and a Dr or Cr mark, so we can't tell "
    "money in from money out. Export the statement again, as OFX or QFX if your bank offers it.";

// The refusal of a CSV whose amounts carry another currency's sign (£, €).
inline constexpr const char* kOtherCurrency =
    "The amounts in this file are in another currency, and these books keep US dollars, so it can't be "
    "imported. Export the statement of a US dollar account instead.";

// The CSV part of preview, without the final "no rows" refusal and the
// share and range (format, headers, mapping, rows, skipped only). Reads in
// memory about proportional to the text: refuses a record of more than
// 16,384 cells ("This file has more than 16,384 columns, so it isn't a bank
// statement. Is it the file your bank exported?") and more than kMaxRows
// rows (kTooManyRows) as soon as it meets them. A line with a fee gives a
// second row right after it ("Fee: " and the line's text, the fee as money
// out); a line whose status is pending, reverted, declined, failed or
// cancelled is skipped. Each fee is counted once: where the header names a
// running balance, a line's fee row is added only when the balance moved by
// the amount and the fee (not by the amount alone); where that can't be told,
// not when another line of the same day lists the fee as a row of its own,
// and otherwise as the file's other lines show (added when none shows).
// A money cell's own Dr or Cr says its direction, also under the other
// column of a debit and a credit column.
// With a date column of when a line began (created, initiated, started,
// submitted) and one of when it completed, the completed one is the date: a
// line not completed is skipped.
// Refuses, given mapping or not, kInvestmentStatement (a line holding a
// security: a symbol, ticker or CUSIP, or a quantity with a price),
// kSeveralAccounts (an account column holding more than one account) and
// kSignAndMark, and instead of no rows or no columns kOtherCurrency (amounts
// written with a pound or euro sign).
Preview read_csv(std::string_view text, const std::optional<Mapping>& mapping,
                 util::DayOrder undecided = util::DayOrder::month_first);

// The OFX part of preview, likewise unfinished: format "ofx", the rows and
// the transaction blocks that gave none (skipped). Each row of a FITID that
// the file uses more than once gets the FITID, "#" and 16 lower-case hex
// digits made from the row's date, amount and text and how many identical
// rows of that FITID come before it, so each transaction is a row of its own
// whatever its place in the file.
// Refuses kSeveralAccounts when it holds more than one statement (bank,
// card or investment), whatever their account numbers, kInvestmentStatement for an investment statement
// with trades or positions (one of cash lines only gives them as rows), and
// a file without rows whose status is an error with "Your bank's file
// reports an error instead of transactions", the bank's message when it has
// one, and what to do.
Preview read_ofx(std::string_view text);

// Text helpers the readers share.
namespace detail {
// The text without leading and trailing white space (ASCII and the Unicode
// spaces that bank exports put around cells).
std::string_view trim(std::string_view s);
// ASCII letters changed to upper / lower case, every other byte kept, so
// positions in the copy are positions in the text.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// The first white-space separated word of the text (empty when it has none).
std::string_view first_word(std::string_view s);
// csv_records as read_csv holds them (flat, empty cells at a record's end
// only counted), given back as lists: the same answer in less memory.
std::vector<std::vector<std::string>> held_records(std::string_view text);
}  // namespace detail

// The value of element `name` (capitals) in one OFX transaction block: the
// text after "<NAME>" up to the next "<" or the block's end, with &amp; &lt;
// &gt; &apos; &quot; decoded in one pass and the text of CDATA sections taken
// as written, trimmed; nothing when absent or empty.
std::optional<std::string> ofx_tag(std::string_view block, std::string_view name);

// ---------------------------------------------------------------------------
// Adding bank rows

// Stores rows into bank or card account `account_id` and files each new row
// (categorize::apply with auto_confirm). Source "manual" is never
// de-duplicated, "sync" is stored as "sync", any other as "file". Rows held
// already (same external id, or one taken for another source's row before;
// same date/amount/payee counted among the rows of its own source and typed
// ones, those whose description agrees first; or paired with another
// source's row, see import_pairing.hpp) are counted as duplicates. Each
// row's other date (Row::other_date) is stored beside it, and given to the
// stored row that lacked it when the row is held by its id or duplicate key.
// An OFX line without a FITID is dated for the pairing as the file's other
// lines are, and remembered so (`import_ofx_made_ids`). The n-th row of one bank id
// with the same date, amount and description is held when the account holds
// n such rows under any id that bank id was given (see read_ofx). An
// external id of up to 200 characters is stored as it comes; a longer one as
// the bank id's first 150 characters, "~" and 32 hex digits of its SHA-256,
// then the made suffix if any. Closed months that receive rows are reopened
// and reported. Runs inside the caller's transaction or its own
// (util::in_tx); any failure leaves none of the call's rows.
// Refuses "Account not found", "Transactions can only be added to a bank or
// card account", "That file has too many rows. Split it into smaller files
// (one year each)." (over 50,000), "Invalid date: <text>", "An amount on
// <date> is out of range" (0 or beyond 100,000,000,000 cents), and passes on
// database, month-reopening and filing errors.
//
// Each new row is stored as it is filed (by date, then file order), with the
// id storing the rows in file order would give it; a row filed under a
// category is stored already filed in one INSERT. one_insert false stores
// every row first and then files it (the reference that is tested against).
ImportResult add_rows(db::Conn& c, int64_t account_id, const std::vector<Row>& rows, std::string_view source,
                      bool auto_confirm, bool one_insert = true);

// Whether stored payee a and new payee b name the same payee: their first
// words (lower case) are equal, or one contains the other's first word. An
// empty payee on either side is similar to nothing.
bool similar_payee(std::string_view a, std::string_view b);

}  // namespace import
