// The CSV writer, export names and folders, and the books export.
#include "reports/export.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "base/folders.hpp"
#include "books/schema.hpp"

namespace export_ {

namespace fs = std::filesystem;

namespace {

// The number of bytes gathered before each write to the file.
constexpr size_t kBufferSize = 8192;

// Throws the system's message for err, such as the text for ENOSPC when the disk is full.
[[noreturn]] void fail_errno(int err) { throw util::Error(std::system_category().message(err)); }

// A file written through one fixed buffer; closed (and its error reported)
// by finish().
class OutFile {
 public:
  // O_TRUNC empties any file already at the path, and mode 0600 applies only when the file is
  // created.
  explicit OutFile(const fs::path& path) {
    // The books unencrypted: the owner's alone, as the company files are.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail_errno(errno);
    buf_.reserve(kBufferSize);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // When this runs after an exception, it closes without reporting; finish() is the only path that
  // reports a failed close.
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Copies as much as fits and flushes each time the buffer fills; a 20000-byte text put into an
  // empty buffer writes 8192 and 8192 bytes and leaves 3616 buffered.
  void put(std::string_view s) {
    while (!s.empty()) {
      size_t n = std::min(kBufferSize - buf_.size(), s.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buf_.size() == kBufferSize) flush();
    }
  }
  void put(char ch) {
    buf_.push_back(ch);
    if (buf_.size() == kBufferSize) flush();
  }

  void finish() {
    flush();
    int fd = fd_;
    // fd_ is cleared before close so the destructor never closes it a second time, even when close
    // fails.
    fd_ = -1;
    // close can report an earlier write that failed, so its error is thrown too.
    if (::close(fd) != 0) fail_errno(errno);
  }

 private:
  void flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      // write may take only part of the data; the loop carries on from where it stopped until all
      // of it is written.
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      // A write interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno(errno);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
  }

  int fd_ = -1;
  std::string buf_;
};

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Only the first argument is folded to lower case, so b must already be lower case, as the
// literals is_float passes are.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A floating-point number: optional sign, digits with an optional point and
// exponent, or inf, infinity, nan in any case.
bool is_float(std::string_view s) {
  // "-12.5", "1e3", ".5" and "NaN" count as floats; "1e", "." and "12a" do not.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity") || ascii_iequal(s, "nan")) return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // At least one digit is needed, before or after the point.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any trailing text means the whole is no number.
  return i == s.size();
}

// Whether a spreadsheet could take the cell for a formula.
bool formula_like(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    // A leading tab or carriage return is guarded as well.
    case '\t':
    case '\r':
    case '+':
    case '=':
    case '@':
      return true;
    case '-':
      // A minus is guarded unless a plain number follows, so "-12.50" stays a negative amount
      // while "-A1" and a lone "-" are guarded.
      return !is_float(s.substr(1));
    default:
      return false;
  }
}

void put_cell(OutFile& out, std::string_view raw) {
  std::string guarded;
  std::string_view cell = raw;
  if (formula_like(raw)) {
    // guard_cell puts an apostrophe in front of the cell.
    guarded = guard_cell(raw);
    cell = guarded;
  }
  // Cells with no comma, quote or line break are written bare.
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.put(cell);
    return;
  }
  out.put('"');
  // Each quote is written with a second one after it, so a"b becomes "a""b" once the surrounding
  // quotes are added.
  for (size_t q; (q = cell.find('"')) != std::string_view::npos; cell.remove_prefix(q + 1)) {
    out.put(cell.substr(0, q + 1));
    out.put('"');
  }
  out.put(cell);
  out.put('"');
}

void check_widths(const fs::path& path, const Rows& rows) {
  // An empty table passes the check.
  if (rows.empty()) return;
  size_t width = rows.front().size();
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      // Rows are counted from 1 with the header included; the third row, holding 5 cells against a
      // 9-cell header, is reported as row 3.
      throw util::Error("Could not write " + path.filename().string() + ": row " + std::to_string(r + 1) +
                        " has " + std::to_string(rows[r].size()) + " cells but the first row has " +
                        std::to_string(width) + ".");
    }
  }
}

// Unicode alphabetic, or a decimal, letter or other number.
bool letter_or_number(UChar32 ch) {
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(ch);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Every character kept when keep() says so, else "-" (a byte that is no
// UTF-8 character counts as one character).
template <class Keep>
std::string replace_others(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t, so text longer than INT32_MAX bytes is cut at that length.
  int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 ch;
    // U8_NEXT moves i past one character and sets ch negative for an ill-formed sequence, which
    // then becomes a single "-".
    U8_NEXT(p, i, n, ch);
    if (ch >= 0 && keep(ch)) {
      // Kept characters are copied as their original bytes.
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      out += '-';
    }
  }
  return out;
}

// The setting's month number, or 1 when it is no unsigned decimal 1..12.
unsigned start_month(const std::optional<std::string>& setting) {
  if (!setting) return 1;
  std::string_view s = *setting;
  // A leading plus is accepted, as in "+7".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  unsigned m = 0;
  for (char ch : s) {
    if (!is_digit(ch)) return 1;
    // The cap at 100 stops long digit strings from overflowing while still landing outside 1..12;
    // "0007" gives 7, while "13" and "99999" give 1.
    m = std::min(m * 10 + static_cast<unsigned>(ch - '0'), 100u);
  }
  return m >= 1 && m <= 12 ? m : 1;
}

std::string padded(std::string_view name, size_t width) {
  std::string out(name);
  // A name longer than width is left whole, with no padding.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Zero and negative amounts give an empty cell.
std::string amount_or_empty(int64_t cents) { return cents >= 1 ? util::dollars(cents) : std::string(); }

Rows transaction_rows(db::Conn& conn) {
  // Rows follow date, then id; the Transfer column holds "yes" for transactions paired with
  // another.
  Rows rows{{"Date", "Account", "Description", "Payee", "Amount", "Category", "Status", "Transfer", "Note"}};
  db::Stmt st = conn.query(
      "SELECT t.date, b.name, t.description, t.payee, t.amount, coalesce(c.name, ''), t.status, "
      "t.transfer_pair_id IS NOT NULL, t.note "
      "FROM bank_txns t JOIN accounts b ON b.id = t.account_id LEFT JOIN accounts c ON c.id = t.category_id "
      "ORDER BY t.date, t.id");
  while (st.step()) {
    rows.push_back({st.str(0), st.str(1), st.str(2), st.str(3), util::dollars(st.i64(4)), st.str(5),
                    st.str(6), st.i64(7) ? "yes" : "", st.str(8)});
  }
  return rows;
}

Rows ledger_rows_of(db::Stmt& st) {
  Rows rows{{"Date", "Entry", "Account code", "Account", "Debit", "Credit", "Memo", "Source"}};
  while (st.step()) {
    int64_t amount = st.i64(4);
    // Positive amounts fill Debit and negative ones fill Credit as positive dollars; -1500 cents
    // fills only Credit, with dollars(1500).
    rows.push_back({st.str(0), std::to_string(st.i64(1)), st.str(2), st.str(3),
                    amount > 0 ? util::dollars(amount) : "", amount < 0 ? util::dollars(-amount) : "",
                    st.str(5), st.str(6)});
  }
  return rows;
}

// Both ledger_rows overloads append their own WHERE and ORDER BY after the trailing space; a
// line's own memo is used when it is not empty, otherwise the entry's memo.
constexpr const char* kLedgerSelect =
    "SELECT e.date, e.id, a.code, a.name, l.amount, CASE WHEN l.memo != '' THEN l.memo ELSE e.memo END, "
    "e.source FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
    "JOIN accounts a ON a.id = l.account_id ";

Rows chart_rows(db::Conn& conn) {
  Rows rows{{"Code", "Name", "Type", "Hidden"}};
  db::Stmt st = conn.query("SELECT code, name, type, archived FROM accounts ORDER BY code");
  while (st.step()) rows.push_back({st.str(0), st.str(1), st.str(2), st.i64(3) ? "yes" : ""});
  return rows;
}

Rows pnl_by_month_rows(db::Conn& conn, std::string_view from, std::string_view to, std::string_view basis) {
  reports::PnlByMonth p = reports::pnl_by_month(conn, from, to, basis);
  Row header{"Type", "Category"};
  // After Type and Category comes one column for each month the report returns.
  header.insert(header.end(), p.months.begin(), p.months.end());
  Rows rows{std::move(header)};
  for (const reports::PnlRow& r : p.rows) {
    Row row{r.type, r.name};
    for (int64_t cents : r.amounts) row.push_back(util::dollars(cents));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> readme_lines(std::string_view company_name, const std::string& today,
                                      const std::string& basis) {
  // The width of the file-name column; names are padded to it so the descriptions line up.
  constexpr size_t w = 26;
  return {
      std::string(company_name) + ": complete books export, " + today,
      "",
      "These files are yours. They open in Excel, Numbers or Google Sheets and need no subscription.",
      "",
      padded("transactions.csv", w) + "Every bank and card transaction with its category",
      padded("general-ledger.csv", w) +
          "Every double-entry journal line (debits and credits), for your accountant",
      padded("chart-of-accounts.csv", w) + "Your categories and accounts",
      padded("profit-and-loss.csv", w) + "This year to date, " + basis + " basis",
      "profit-and-loss-by-month.csv",
      padded("balance-sheet.csv", w) + "As of " + today,
      padded("trial-balance.csv", w) + "As of " + today,
      "",
      padded("for-quickbooks/", w) + "Files QuickBooks Online can import (see the README inside)",
      padded("for-xero/", w) + "Files Xero can import (see the README inside)",
      "",
      "Prepared with Tallowmere.",
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// CSV files

void write_csv(const fs::path& path, Rows rows) {
  // Widths are checked before the file is opened, so a ragged table creates no file.
  check_widths(path, rows);
  OutFile out(path);
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      // Cells are separated by commas, and each row ends with a bare "\n".
      if (i > 0) out.put(',');
      put_cell(out, row[i]);
    }
    out.put('\n');
  }
  // Only finish() reports a failed close; an exception before it leaves the partly written file in
  // place.
  out.finish();
}

std::string guard_cell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size() + 1);
  // An apostrophe in front keeps spreadsheets from reading the cell as a formula, so "=SUM(A1)"
  // becomes "'=SUM(A1)".
  if (formula_like(cell)) out += '\'';
  out.append(cell);
  return out;
}

std::string us_date(std::string_view text) {
  // Shorter text is returned unchanged.
  if (text.size() < 10) return std::string(text);
  std::string out;
  out.reserve(10);
  // Reads YYYY-MM-DD by position and writes MM/DD/YYYY; anything past the tenth byte is dropped.
  out.append(text.substr(5, 2)).append("/").append(text.substr(8, 2)).append("/").append(text.substr(0, 4));
  return out;
}

void section_rows(Rows& rows, std::string_view title, const reports::Section& section) {
  rows.push_back({std::string(title), ""});
  // The indent would hide a formula from the writer's guard: guard the name first.
  for (const reports::ReportLine& line : section.lines)
    rows.push_back({"  " + guard_cell(line.name), util::dollars(line.amount)});
  // The title "Money in" gives the total row "Total money in".
  rows.push_back({"Total " + lower(title), util::dollars(section.total)});
}

void write_text(const fs::path& path, const std::vector<std::string>& lines) {
  OutFile out(path);
  for (const std::string& line : lines) {
    out.put(line);
    out.put('\n');
  }
  out.finish();
}

// ---------------------------------------------------------------------------
// Names and folders

std::string safe_name(std::string_view name) {
  // "Bay & Co./Ltd" gives "Bay - Co--Ltd".
  return replace_others(
      name, [](UChar32 ch) { return letter_or_number(ch) || ch == ' ' || ch == '-' || ch == '_'; });
}

std::string statement_name(std::string_view name) {
  // Hyphens and underscores are replaced as well, so "a_b" gives "a-b".
  return replace_others(name, [](UChar32 ch) { return letter_or_number(ch) || ch == ' '; });
}

std::string fit_name(std::string_view head, std::string_view tail) {
  // Only the head is shortened; the tail, with its words and any number, is kept whole.
  if (head.size() + tail.size() > kNameMax) {
    // When the tail alone reaches kNameMax, the head is dropped entirely.
    size_t cut = tail.size() >= kNameMax ? 0 : kNameMax - tail.size();
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head = head.substr(0, cut);
  }
  std::string out(head);
  out.append(tail);
  return out;
}

fs::path new_folder(const fs::path& downloads, std::string_view safe, std::string_view words) {
  util::make_private_dirs(downloads);
  for (uint64_t n = 1;; ++n) {
    std::string tail(words);
    // With the words " books", the names tried are " books", then " books (2)", " books (3)" and
    // so on, each after the safe name.
    if (n > 1) tail += " (" + std::to_string(n) + ")";
    fs::path path = downloads / fit_name(safe, tail);
    // mkdir either makes the folder or finds the name taken, in one step, so
    // an export started at the same moment takes the next name.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Any failure other than a taken name is thrown.
    if (errno != EEXIST) fail_errno(errno);
  }
}

namespace {

bool same_file(int fd, const fs::path& p) {
  struct stat a {};
  struct stat b {};
  // Compares the device and inode of the open folder with whatever the path names now; lstat does
  // not follow a link, so a symlink at the path never matches.
  return ::fstat(fd, &a) == 0 && ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes working folders of killed exports: a live export holds a lock on
// its folder, so one we can lock has no owner left.
void remove_stale_work(const fs::path& downloads) {
  std::error_code ec;
  for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only names of the form WorkFolder makes qualify: ".tlw-export-" (12 bytes) followed by 8
    // lowercase hex digits, 20 bytes in all.
    if (name.size() != 20 || !name.starts_with(".tlw-export-") ||
        name.find_first_not_of("0123456789abcdef", 12) != std::string::npos)
      continue;
    // O_NOFOLLOW refuses a symlink at the name.
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // LOCK_NB fails at once while a live export holds the lock, and same_file makes sure the
    // locked folder is still the one at that name before it is removed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, it->path())) {
      std::error_code rm;
      // Errors are ignored, and a folder that cannot be removed is left for a later export.
      fs::remove_all(it->path(), rm);
    }
    ::close(fd);
  }
}

}  // namespace

WorkFolder::WorkFolder(const fs::path& downloads) : downloads_(downloads) {
  util::make_private_dirs(downloads);
  // Cleanup runs before the new folder is made, so it never meets this export's own folder.
  remove_stale_work(downloads);
  std::random_device rd;
  for (;;) {
    char name[32];
    // A random 32-bit value written as eight hex digits, the form remove_stale_work looks for.
    std::snprintf(name, sizeof name, ".tlw-export-%08x", static_cast<unsigned>(rd()));
    fs::path p = downloads / name;
    if (::mkdir(p.c_str(), 0700) != 0) {
      // A taken name just draws another.
      if (errno != EEXIST) fail_errno(errno);
      continue;
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // The folder vanished between mkdir and open, for example removed by another export's
      // cleanup, so another name is drawn.
      if (errno == ENOENT) continue;
      fail_errno(errno);
    }
    // Blocks until the lock is taken, retrying waits that a signal interrupted.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    // Another export's cleanup may have taken the folder before we locked it.
    if (!same_file(fd, p)) {
      ::close(fd);
      continue;
    }
    // The lock lasts until the destructor closes lock_fd_ and marks this folder as live for other
    // exports' cleanup.
    work_ = p;
    lock_fd_ = fd;
    return;
  }
}

WorkFolder::~WorkFolder() {
  // Unless finish() succeeded, the folder and everything written into it are removed.
  if (!done_) {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  ::close(lock_fd_);
}

fs::path WorkFolder::finish(std::string_view safe, std::string_view words) {
  for (uint64_t n = 1;; ++n) {
    std::string tail(words);
    if (n > 1) tail += " (" + std::to_string(n) + ")";
    fs::path path = downloads_ / fit_name(safe, tail);
    // Never over a folder that is there already, even an empty one.
    if (::renameat2(AT_FDCWD, work_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      done_ = true;
      return path;
    }
    // A taken name moves on to the next number.
    if (errno == EEXIST) continue;
    // Only EINVAL and ENOSYS, which mean the flag is not supported, fall through to the mkdir
    // path.
    if (errno != EINVAL && errno != ENOSYS) fail_errno(errno);
    // A file system without that rename: take the name with mkdir, then
    // replace the empty folder.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      fail_errno(errno);
    }
    // rename may replace an empty directory, which is the one mkdir just made.
    if (::rename(work_.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::rmdir(path.c_str());
      fail_errno(err);
    }
    done_ = true;
    return path;
  }
}

std::string lower(std::string_view text) {
  std::string out;
  // Lower-cases by Unicode rules in the root locale, so "Équité" becomes "équité".
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------------------
// The books export

ReadTx::ReadTx(db::Conn& c) : c_(c) {
  // Inside a transaction that is already open, the caller's transaction is used and left alone.
  if (c_.in_transaction()) return;
  // A single transaction gives every query of the export the same snapshot.
  c_.exec("BEGIN");
  own_ = true;
}

ReadTx::~ReadTx() {
  if (!own_) return;
  try {
    // Rolled back, since this transaction only read.
    c_.exec("ROLLBACK");
  } catch (...) {
    // Nothing was written; a failed end only drops the read snapshot.
  }
}

std::string fiscal_year_from(db::Conn& conn, const util::Date& today) {
  unsigned m = start_month(schema::get_setting(conn, "fiscal_year_start_month"));
  int y = static_cast<int>(today.year());
  // With a start month of 7 and today in March, the year steps back one, giving July 1 of the
  // previous year; in August or later it is July 1 of this year.
  if (static_cast<unsigned>(today.month()) < m) --y;
  return util::ymd(util::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{1}});
}

// "cash" when the setting is absent.
std::string basis_setting(db::Conn& conn) { return schema::get_setting(conn, "basis").value_or("cash"); }

Rows pnl_rows(db::Conn& conn, std::string_view from, std::string_view to, std::string_view basis) {
  reports::Pnl p = reports::pnl(conn, from, to, basis);
  Rows rows;
  // The first row is the report's title, with an empty second cell to keep the table two cells
  // wide.
  rows.push_back({"Profit & Loss, " + std::string(from) + " to " + std::string(to) + " (" +
                      std::string(basis) + " basis)",
                  ""});
  section_rows(rows, "Money in", p.income);
  section_rows(rows, "Cost to deliver", p.cogs);
  rows.push_back({"Gross profit", util::dollars(p.gross_profit)});
  section_rows(rows, "Running the business", p.expenses);
  rows.push_back({"Net profit", util::dollars(p.net)});
  return rows;
}

Rows balance_sheet_rows(db::Conn& conn, std::string title, std::string_view as_of, std::string_view basis) {
  reports::BalanceSheet b = reports::balance_sheet(conn, as_of, basis);
  Rows rows{{std::move(title), ""}};
  section_rows(rows, "Assets", b.assets);
  section_rows(rows, "Liabilities", b.liabilities);
  section_rows(rows, "Equity", b.equity);
  return rows;
}

Rows trial_balance_rows(db::Conn& conn, std::string_view as_of, std::string_view basis) {
  reports::TrialBalance tb = reports::trial_balance(conn, as_of, basis);
  Rows rows{{"Code", "Account", "Debit", "Credit"}};
  for (const reports::TbLine& l : tb.lines) {
    rows.push_back({l.code, l.name, amount_or_empty(l.debit), amount_or_empty(l.credit)});
  }
  // The last row holds the total debits and credits.
  rows.push_back({"", "Total", util::dollars(tb.total_debit), util::dollars(tb.total_credit)});
  return rows;
}

Rows ledger_rows(db::Conn& conn) {
  db::Stmt st = conn.query(std::string(kLedgerSelect) + "ORDER BY e.date, e.id, l.id");
  return ledger_rows_of(st);
}

Rows ledger_rows(db::Conn& conn, std::string_view from, std::string_view to) {
  db::Stmt st = conn.query(
      std::string(kLedgerSelect) + "WHERE e.date >= ?1 AND e.date <= ?2 ORDER BY e.date, e.id, l.id", from,
      to);
  return ledger_rows_of(st);
}

std::string export_all(db::Conn& conn, std::string_view company_name, const std::string& downloads) {
  // Declared first so it is destroyed last: on an exception the work folder is removed first, then
  // the snapshot is rolled back.
  ReadTx snapshot(conn);
  util::Date today_date = util::today();
  std::string today = util::ymd(today_date);
  // Every file is written inside a hidden work folder, so no partly written export ever appears
  // under its final name.
  WorkFolder work(downloads);
  const fs::path& folder = work.path();

  write_csv(folder / "transactions.csv", transaction_rows(conn));
  write_csv(folder / "general-ledger.csv", ledger_rows(conn));
  write_csv(folder / "chart-of-accounts.csv", chart_rows(conn));

  std::string from = fiscal_year_from(conn, today_date);
  std::string basis = basis_setting(conn);
  // The profit and loss reports cover the fiscal year from its start to today.
  write_csv(folder / "profit-and-loss.csv", pnl_rows(conn, from, today, basis));
  write_csv(folder / "profit-and-loss-by-month.csv", pnl_by_month_rows(conn, from, today, basis));
  write_csv(folder / "balance-sheet.csv",
            balance_sheet_rows(conn, "Balance Sheet as of " + today, today, basis));
  write_csv(folder / "trial-balance.csv", trial_balance_rows(conn, today, basis));

  accounting_imports(conn, folder);
  write_text(folder / "README.txt", readme_lines(company_name, today, basis));
  // The folder is renamed to the company's safe name followed by " books " and today's date, with
  // a number added if that name is taken; only then is it kept.
  return work.finish(safe_name(company_name), " books " + today).string();
}

}  // namespace export_
