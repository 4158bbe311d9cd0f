// Exports into the Downloads folder: the CSV writer every export file goes
// through, the complete books export, the accountant's year-end package and
// the QuickBooks Online and Xero import files.
//
// Exports only read the books. Each one reads a single consistent state: its
// queries run inside one read transaction on the connection it is given (an
// open transaction is joined). Failures throw util::Error with the failing
// layer's own message; files already written stay where they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"
#include "reports/reports.hpp"

namespace export_ {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Longest file or folder name the file system takes, in bytes.
inline constexpr size_t kNameMax = 255;

// ---------------------------------------------------------------------------
// CSV files

// Creates or truncates `path` and writes the rows: UTF-8, "," between cells,
// "\n" after every row; a cell is quoted only when it holds , " CR or LF
// (quotes doubled); a cell that a spreadsheet would read as a formula gets
// an apostrophe in front. Refuses a row whose cell count differs from the
// first row's (nothing is written then); a file-system failure throws the
// system's message.
void write_csv(const std::filesystem::path& path, Rows rows);

// The cell as written before quoting: an apostrophe in front of a leading
// tab, CR, "+", "=", "@", or "-" not followed by a number.
std::string guard_cell(std::string_view cell);

// "MM/DD/YYYY" from "YYYY-MM-DD" (only positions 1-4, 6-7, 9-10 are read);
// a text shorter than 10 bytes is returned unchanged.
std::string us_date(std::string_view text);

// Appends [title, ""], ["  " + guarded name, amount] per line, and
// ["Total " + lower-case title, total]; amounts as plain amount text.
void section_rows(Rows& rows, std::string_view title, const reports::Section& section);

// Writes `lines` as one UTF-8 text, each line ended by "\n". Throws the
// system's message.
void write_text(const std::filesystem::path& path, const std::vector<std::string>& lines);

// ---------------------------------------------------------------------------
// Names and folders

// The company name with every character that is not a Unicode letter or
// number, a space, "-" or "_" replaced by "-". Nothing trimmed.
std::string safe_name(std::string_view name);

// The account name with every character that is not a Unicode letter or
// number or a space replaced by "-" (an underscore and "-" included).
std::string statement_name(std::string_view name);

// head + tail, with head cut on a character boundary so that the whole is at
// most kNameMax bytes.
std::string fit_name(std::string_view head, std::string_view tail);

// Creates downloads (with missing parents) and in it a new folder named
// safe + words, or safe + words + " (n)" for n = 2, 3, ... when a name is
// taken by anything; the safe part is cut to fit kNameMax. The folder is
// made with one mkdir, so two exports never share one. Answers its path.
std::filesystem::path new_folder(const std::filesystem::path& downloads, std::string_view safe,
                                 std::string_view words);

// A folder of export files written under a hidden working name in
// downloads (".tlw-export-" + random letters) and renamed into place by
// finish(), so a folder under a finished name is always complete. Dropped
// unfinished (a failure), the working folder and its files are removed;
// ones left by killed exports (not locked by a live one) go on the next.
class WorkFolder {
 public:
  explicit WorkFolder(const std::filesystem::path& downloads);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& path() const { return work_; }
  // Renames the working folder to the name new_folder would choose; answers it.
  std::filesystem::path finish(std::string_view safe, std::string_view words);

 private:
  std::filesystem::path downloads_;
  std::filesystem::path work_;
  bool done_ = false;
  int lock_fd_ = -1;  // flock on the folder while this export lives
};

// Full Unicode lower case of UTF-8 text.
std::string lower(std::string_view text);

// ---------------------------------------------------------------------------
// The books export

// One read transaction around an export's queries, so every file shows the
// same state of the books while other commands write. Begins a deferred
// transaction on a connection in autocommit mode and ends it when it goes; a
// connection already inside a transaction is left to its owner.
class ReadTx {
 public:
  explicit ReadTx(db::Conn& c);
  ~ReadTx();
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

 private:
  db::Conn& c_;
  bool own_ = false;
};

// Writes "<safe name> books <today>" in downloads: transactions, general
// ledger, chart of accounts, profit and loss (fiscal year to date, total and
// by month), balance sheet and trial balance as of today, the two import
// folders and README.txt. Answers the folder's path.
std::string export_all(db::Conn& conn, std::string_view company_name, const std::string& downloads);

// First day of the fiscal year containing `today`, from the setting
// fiscal_year_start_month (an unsigned decimal, optional "+"; missing,
// unreadable or outside 1..12 means January), as "YYYY-MM-DD".
std::string fiscal_year_from(db::Conn& conn, const util::Date& today);

// The setting `basis` unchanged, "cash" when absent.
std::string basis_setting(db::Conn& conn);

// The profit-and-loss file's rows for from..to on the basis.
Rows pnl_rows(db::Conn& conn, std::string_view from, std::string_view to, std::string_view basis);
// The trial-balance file's rows as of the date on the basis.
Rows trial_balance_rows(db::Conn& conn, std::string_view as_of, std::string_view basis);
// The general-ledger file's rows: every journal line, or those of entries
// dated from..to (text comparison, both inclusive).
Rows ledger_rows(db::Conn& conn);
Rows ledger_rows(db::Conn& conn, std::string_view from, std::string_view to);
// The balance-sheet file's rows under the given title row text.
Rows balance_sheet_rows(db::Conn& conn, std::string title, std::string_view as_of, std::string_view basis);

// ---------------------------------------------------------------------------
// The accountant's year-end package

// Writes "<safe name> accountant package <year>" in downloads: seven
// numbered CSV files for the calendar year up to today, and README.txt.
// Refuses "Pick a year" for a year outside 1990 to 2100 before anything is
// created. Answers the folder's path.
std::string accountant_package(db::Conn& conn, std::string_view company_name, int32_t year,
                               const std::string& downloads);

// The calendar years a package can be made for: from the year of the first
// journal entry or bank row to the last one's, not past `today`'s year
// (unless every date is later), oldest first; none for empty books. Dates
// that aren't dates, or years outside 1990 to 2100, are left out.
std::vector<int32_t> package_years(db::Conn& conn, util::Date today);

// ---------------------------------------------------------------------------
// QuickBooks Online and Xero import files

// One account as the import files need it.
struct Acct {
  std::string code;
  std::string name;
  std::string type;
  std::string subtype;
  bool is_bank = false;
};

// Every account, archived ones included, in code order.
std::vector<Acct> all_accounts(db::Conn& conn);

struct QbType {
  std::string type;
  std::string detail;
};

// The QuickBooks account type and detail type of an account.
QbType qb_type(const Acct& a);

// The Xero account type, or nothing when the account is left out of the
// Xero chart (bank and card accounts, receivables).
std::optional<std::string> xero_type(const Acct& a);

// Writes for-quickbooks (chart, journal entries, README.txt) and for-xero
// (chart, one bank statement per bank or card account, README.txt) inside
// folder. Two accounts whose statement names are equal get distinct files;
// an account of over 1,000 rows gets consecutive files of at most 1,000
// ("... (part 2 of 3).csv"), which the README names.
void accounting_imports(db::Conn& conn, const std::filesystem::path& folder);

}  // namespace export_
