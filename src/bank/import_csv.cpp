// CSV statements: the record reader, the header row and column detection, and
// the rows a mapping gives.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <tuple>
#include <unordered_map>

#include "bank/import.hpp"
#include "bank/import_csv_fees.hpp"
#include "base/util.hpp"

namespace import {

namespace detail {

std::string_view trim(std::string_view s) { return util::trim(s); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view first_word(std::string_view s) {
  std::string_view t = trim(s);
  size_t end = 0;
  while (end < t.size() && util::space_at(t, end) == 0) ++end;
  return t.substr(0, end);
}

}  // namespace detail

namespace {

using csv_fees::fee_rows;
using csv_fees::Line;
using Record = std::vector<std::string>;

// Reads one field starting at i (just after a separator or at a record's
// start); i ends on the ",", the line end, or the text's end. The trimmed
// field is a view of the text, or of `quoted` for a quoted field.
std::string_view read_field(std::string_view text, size_t& i, bool& empty_raw, std::string& quoted) {
  size_t start = i;
  size_t j = i;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  const bool is_quoted = j < text.size() && text[j] == '"';
  if (is_quoted) {
    quoted.clear();
    i = j + 1;
    while (true) {
      size_t q = text.find('"', i);
      if (q == std::string_view::npos) {  // unterminated: the rest of the text
        quoted.append(text.substr(i));
        i = text.size();
        break;
      }
      quoted.append(text.substr(i, q - i));
      if (q + 1 < text.size() && text[q + 1] == '"') {
        quoted.push_back('"');
        i = q + 2;
        continue;
      }
      i = q + 1;
      break;
    }
  }
  // Unquoted text, or what follows a closing quote, up to the field's end.
  size_t stop = text.find_first_of(",\r\n", i);
  if (stop == std::string_view::npos) stop = text.size();
  std::string_view rest = text.substr(i, stop - i);
  i = stop;
  empty_raw = i == start;
  if (!is_quoted) return detail::trim(rest);
  quoted.append(rest);
  return detail::trim(quoted);
}

// Reads one record starting at i, handing each cell to add; i ends after its
// line end. Answers whether the line was blank (no text at all).
template <class Add>
bool read_record(std::string_view text, size_t& i, std::string& quoted, Add&& add) {
  size_t cells = 0;
  bool empty_raw = false;
  while (true) {
    add(read_field(text, i, empty_raw, quoted));
    ++cells;
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  if (i < text.size() && text[i] == '\r') {
    ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  } else if (i < text.size() && text[i] == '\n') {
    ++i;
  }
  return cells == 1 && empty_raw;
}

size_t after_byte_order_marks(std::string_view text) {
  size_t i = 0;
  while (text.substr(i, 3) == "\xEF\xBB\xBF") i += 3;
  return i;
}

constexpr size_t kMaxColumns = 16'384;  // a spreadsheet's full width

// The records of a CSV text as csv_records reads them, one at a time into
// the same flat buffer (every cell's text in one string, each cell as its
// end in it). Empty cells at a record's end are only counted: a cell past a
// record's end reads as empty anyway. Reading takes memory for one record,
// not a string per cell of the file, so each step of the reading reads the
// text again instead of keeping its records.
class Records {
 public:
  explicit Records(std::string_view text) : text_(text), at_(after_byte_order_marks(text)) {}

  // Reads the next record; false after the last. Blank lines are no records;
  // records that aren't valid UTF-8 are passed over and counted.
  bool next() {
    while (at_ < text_.size()) {
      cells_.clear();
      ends_.clear();
      width_ = 0;
      uint32_t empty_run = 0;  // empty cells not held yet
      bool readable = true;
      bool blank = read_record(text_, at_, quoted_, [&](std::string_view cell) {
        if (++width_ > kMaxColumns)
          throw util::Error(
              "This file has more than 16,384 columns, so it isn't a bank statement. Is it the file your bank "
              "exported?");
        if (cell.empty()) {
          ++empty_run;
          return;
        }
        for (; empty_run > 0; --empty_run) ends_.push_back(cells_.size());
        readable = readable && util::valid_utf8(cell);
        cells_.append(cell);
        ends_.push_back(cells_.size());
      });
      if (blank) continue;
      if (!readable) {
        ++unreadable_;
        continue;
      }
      ++index_;
      return true;
    }
    return false;
  }

  // The current record's index among the records (from 0).
  uint64_t index() const { return index_ - 1; }

  // Cell `col` of the current record; empty text past its end or without a column.
  std::string_view cell(const std::optional<uint64_t>& col) const {
    if (!col || *col >= ends_.size()) return {};
    const size_t k = static_cast<size_t>(*col);
    const size_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(cells_).substr(from, ends_[k] - from);
  }

  // The cells held: all of them but the empty ones at the record's end.
  size_t held() const { return ends_.size(); }

  // The last cell held is never empty.
  bool all_empty() const { return ends_.empty(); }

  // The current record's cells as read, empty ones at its end included.
  std::vector<std::string> cells() const {
    std::vector<std::string> out(width_);
    for (size_t c = 0; c < held(); ++c) out[c] = std::string(cell(c));
    return out;
  }

  // Records passed over so far for not being readable text.
  uint64_t unreadable() const { return unreadable_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  std::string quoted_;
  std::string cells_;
  std::vector<size_t> ends_;
  size_t width_ = 0;
  uint64_t index_ = 0;
  uint64_t unreadable_ = 0;
};

// ---------------------------------------------------------------------------
// Header row detection

constexpr std::array<std::string_view, 6> kDateNames = {
    "date", "posted date", "posting date", "transaction date", "trans. date", "post date"};
constexpr std::array<std::string_view, 7> kDescriptionNames = {
    "description", "payee", "name", "merchant", "details", "memo", "transaction"};
constexpr std::array<std::string_view, 5> kDebitNames = {"debit", "withdrawal", "withdrawals", "money out",
                                                         "charges"};
constexpr std::array<std::string_view, 5> kCreditNames = {"credit", "deposit", "deposits", "money in",
                                                          "payments"};
constexpr std::array<std::string_view, 4> kAmountNames = {"amount", "amt", "amount ($)",
                                                          "transaction amount"};
constexpr std::array<std::string_view, 3> kFeeNames = {"fee", "fees", "commission"};
constexpr std::array<std::string_view, 2> kStatusNames = {"state", "status"};
constexpr std::array<std::string_view, 2> kBalanceNames = {"balance", "running bal"};
// Exact names only: "Payee Account Number" is the other side's account.
constexpr std::array<std::string_view, 9> kAccountNames = {"account",    "account number", "account name",
                                                           "account #",  "account no",     "account no.",
                                                           "account id", "acct",           "acct #"};

// For each name in order the first cell equal to it; failing that, for each
// name in order the first cell containing it.
template <size_t N>
std::optional<uint64_t> find_column(const std::vector<std::string>& cells,
                                    const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k] == name) return k;
    }
  }
  for (std::string_view name : names) {
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k].find(name) != std::string::npos) return k;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> exact_amount_column(const std::vector<std::string>& cells) {
  for (size_t k = 0; k < cells.size(); ++k) {
    for (std::string_view name : kAmountNames) {
      if (cells[k] == name) return k;
    }
  }
  return std::nullopt;
}

// The mapping a record gives when it is a header row, else nothing. Empty
// cells at the record's end name no column.
std::optional<Mapping> header_mapping(const Records& rec, uint64_t index) {
  std::vector<std::string> cells;
  cells.reserve(rec.held());
  for (size_t k = 0; k < rec.held(); ++k) cells.push_back(detail::ascii_lower(rec.cell(k)));

  Mapping m;
  m.header_row = index;
  m.date = find_column(cells, kDateNames);
  m.description = find_column(cells, kDescriptionNames);
  m.debit = find_column(cells, kDebitNames);
  m.credit = find_column(cells, kCreditNames);
  m.amount = exact_amount_column(cells);
  if (!m.amount && !m.debit) m.amount = find_column(cells, std::array<std::string_view, 1>{"amount"});

  bool money = m.amount || (m.debit && m.credit);
  if (!m.date || !m.description || !money) return std::nullopt;
  // Exports listing a posted and a transaction date mean the latter.
  for (size_t k = 0; k < cells.size(); ++k) {
    if (cells[k] == "transaction date") {
      m.date = k;
      break;
    }
  }
  // A line begun on one day (created, initiated, started, submitted) is the
  // bank's when it completes; until then it has no completed date.
  std::optional<uint64_t> started, completed;
  for (size_t k = 0; k < cells.size(); ++k) {
    if (cells[k].find("date") == std::string::npos) continue;
    if (!completed && cells[k].find("completed") != std::string::npos) completed = k;
    for (std::string_view w : {"created", "initiated", "started", "submitted"})
      if (!started && cells[k].find(w) != std::string::npos) started = k;
  }
  if (started && completed) m.date = completed;
  // The day a line posted, where the file gives it beside the date (Post
  // Date, Posted Date, Posting Date, ...). A lone date column of that name
  // is no surer than any: banks' files and OFX date a row days apart.
  for (size_t k = 0; k < cells.size() && !m.posted; ++k) {
    if (cells[k].find("date") != std::string::npos &&
        (cells[k].find("post") != std::string::npos || cells[k].find("settle") != std::string::npos) &&
        k != m.date && k != m.description && k != m.amount && k != m.debit && k != m.credit)
      m.posted = k;
  }
  // A column that already holds another role is none of these.
  auto other = [&](const std::optional<uint64_t>& col) -> std::optional<uint64_t> {
    if (!col) return std::nullopt;
    for (const auto& role : {m.date, m.description, m.amount, m.debit, m.credit})
      if (role == col) return std::nullopt;
    return col;
  };
  m.fee = other(find_column(cells, kFeeNames));
  m.status = other(find_column(cells, kStatusNames));
  return m;
}

// Whether a cell is an amount written with another currency's sign
// ("£12.50", "-€3,00"), which these books can't take for dollars.
bool foreign_amount(std::string_view cell) {
  static constexpr std::array<std::string_view, 2> kSigns = {"\u00A3", "\u20AC"};  // £ €
  bool sign = false, digit = false;
  for (size_t i = 0; i < cell.size();) {
    auto at = std::find_if(kSigns.begin(), kSigns.end(),
                           [&](std::string_view s) { return cell.substr(i, s.size()) == s; });
    if (at != kSigns.end()) {
      sign = true;
      i += at->size();
      continue;
    }
    const char c = cell[i++];
    digit = digit || (c >= '0' && c <= '9');
    if (std::string_view("0123456789.,-+() ").find(c) == std::string_view::npos) return false;
  }
  return sign && digit;
}

// The header row among the first 20 records, its mapping and its cells.
std::pair<Mapping, std::vector<std::string>> detect(std::string_view text) {
  Records rec(text);
  bool foreign = false;
  while (rec.next() && rec.index() < 20) {
    if (auto m = header_mapping(rec, rec.index())) return {*m, rec.cells()};
    for (size_t k = 0; k < rec.held() && !foreign; ++k) foreign = foreign_amount(rec.cell(k));
  }
  if (foreign) throw util::Error(kOtherCurrency);
  throw util::Error(kUnrecognizedColumns);
}

// ---------------------------------------------------------------------------
// Rows

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// A money cell's own mark: true for "Dr" (money out), false for "Cr" (in),
// as util::parse_money reads them, inside brackets too.
std::optional<bool> own_mark(std::string_view cell) {
  std::string_view s = detail::trim(cell);
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  if (s.size() < 2) return std::nullopt;
  const std::string end = detail::ascii_lower(s.substr(s.size() - 2));
  if (end == "dr") return true;
  if (end == "cr") return false;
  return std::nullopt;
}

// A money cell's cents, a marked cell's signed by its mark. A cell signed both
// by a minus or brackets and by a mark is refused: "-5.00Dr" is money out to
// one bank and a reversed debit, money in, to another.
std::optional<int64_t> money_cell(std::string_view cell) {
  const std::optional<int64_t> v = util::parse_money(cell);
  const std::optional<bool> out = own_mark(cell);
  if (v && out && *v != 0 && (*v < 0) != *out) throw util::Error(kSignAndMark);
  return v;
}

// The line's amount, 0 included; nothing when none is written. Debit and
// credit are magnitudes whatever sign the bank prints, money out and in, but
// a cell's own Dr or Cr says its direction wherever it stands.
std::optional<int64_t> written_amount(const Records& rec, const Mapping& m) {
  if (m.amount) return money_cell(rec.cell(m.amount));
  auto side = [&](const std::optional<uint64_t>& col, int64_t way) -> std::optional<int64_t> {
    const std::optional<int64_t> v = money_cell(rec.cell(col));
    if (!v || own_mark(rec.cell(col))) return v;
    return way * magnitude(*v);
  };
  const std::optional<int64_t> debit = side(m.debit, -1), credit = side(m.credit, 1);
  if (!debit && !credit) return std::nullopt;
  return debit.value_or(0) + credit.value_or(0);
}

// The line's amount; nothing when the line is skipped (no amount, or 0).
std::optional<int64_t> line_amount(const Records& rec, const Mapping& m) {
  std::optional<int64_t> amount = written_amount(rec, m);
  if (amount && *amount == 0) return std::nullopt;
  return amount;
}

// The fee charged on a line, as money out; nothing without one. A fee is a
// charge whatever sign the bank prints.
std::optional<int64_t> line_fee(const Records& rec, const Mapping& m) {
  std::optional<int64_t> fee = util::parse_money(rec.cell(m.fee));
  if (!fee || *fee == 0) return std::nullopt;
  return -magnitude(*fee);
}

// Whether a line's status says the bank hasn't settled it (or never will): a
// pending line comes back completed, with other figures, in the next export.
bool unsettled(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kWords = {"pending", "reverted", "declined",
                                                             "failed",  "cancelled", "canceled"};
  if (status.size() > 9) return false;
  const std::string word = detail::ascii_lower(status);
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// How the date column is read: day first when some cell reads only that way
// (14/12/2024), since exports from outside the US write the whole column day
// first and reading each cell on its own would take 07/12/2024 for July 12;
// month first when some cell reads only that way (12/14/2024); otherwise,
// when no cell decides (every day 12 or less), the order given. Also answers
// the order the cells proved, if any.
std::pair<util::DayOrder, std::optional<util::DayOrder>> date_order(std::string_view text, const Mapping& m,
                                                                    util::DayOrder undecided) {
  using util::DayOrder;
  bool month_only = false;
  Records rec(text);
  while (rec.next()) {
    if (rec.index() <= m.header_row) continue;
    std::string_view date = rec.cell(m.date);
    const bool month = util::parse_date(date).has_value();
    if (!month && util::parse_date(date, DayOrder::day_first)) return {DayOrder::day_first, DayOrder::day_first};
    if (month && !month_only) month_only = !util::parse_date(date, DayOrder::day_first);
  }
  if (month_only) return {DayOrder::month_first, DayOrder::month_first};
  return {undecided, std::nullopt};
}

// A line break inside a quoted description reads as a space, so that
// "Line one\nline two" is not stored as "Line oneline two".
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether a cell names the direction of money: debit (out) or credit (in).
std::optional<bool> debit_word(std::string_view cell) {
  static constexpr std::array<std::string_view, 3> kDebit = {"debit", "dr", "d"};
  static constexpr std::array<std::string_view, 3> kCredit = {"credit", "cr", "c"};
  if (cell.size() > 6) return std::nullopt;
  const std::string word = detail::ascii_lower(cell);
  for (std::string_view w : kDebit) {
    if (word == w) return true;
  }
  for (std::string_view w : kCredit) {
    if (word == w) return false;
  }
  return std::nullopt;
}

// Some exports write every amount unsigned and the direction in a column of
// its own ("Transaction Type": debit, credit). When the amount column holds
// no negative amount and exactly one other column holds only such words on
// every line that gives a row, that column signs the amounts.
std::optional<uint64_t> sign_column(std::string_view text, const Mapping& m, util::DayOrder order) {
  if (!m.amount) return std::nullopt;
  std::vector<uint64_t> candidates;
  bool first = true;
  Records rec(text);
  while (rec.next()) {
    if (rec.index() <= m.header_row || !util::parse_date(rec.cell(m.date), order)) continue;
    const std::optional<int64_t> amount = line_amount(rec, m);
    if (!amount) continue;
    // Amounts signed by a minus or by their own Dr or Cr are signed already.
    if (*amount < 0 || own_mark(rec.cell(m.amount))) return std::nullopt;
    if (first) {
      for (uint64_t c = 0; c < rec.held(); ++c) {
        if (c != *m.amount && debit_word(rec.cell(c))) candidates.push_back(c);
      }
      first = false;
    } else {
      std::erase_if(candidates, [&](uint64_t c) { return !debit_word(rec.cell(c)); });
    }
    if (candidates.empty()) return std::nullopt;
  }
  if (candidates.size() != 1) return std::nullopt;
  return candidates[0];
}

// ---------------------------------------------------------------------------
// Fees


// Whether the mapping gives the column any role.
bool has_role(const Mapping& m, uint64_t col) {
  for (const auto& role : {m.date, m.description, m.amount, m.debit, m.credit, m.fee, m.status})
    if (role == col) return true;
  return false;
}

// The column of the running balance, when the header names one that holds
// no other role.
std::optional<uint64_t> balance_column(const std::vector<std::string>& headers, const Mapping& m) {
  std::vector<std::string> cells;
  for (const std::string& h : headers) cells.push_back(detail::ascii_lower(h));
  std::optional<uint64_t> col = find_column(cells, kBalanceNames);
  if (col && has_role(m, *col)) return std::nullopt;
  return col;
}

// Which lines' fees become rows of their own: see import_csv_fees.hpp.

// Refuses a file whose account column names more than one account: its
// lines would all go into the one account the user chose.
class OneAccount {
 public:
  OneAccount(const std::vector<std::string>& headers, const Mapping& m) {
    for (uint64_t k = 0; k < headers.size(); ++k) {
      const std::string h = detail::ascii_lower(headers[k]);
      if (std::find(kAccountNames.begin(), kAccountNames.end(), h) == kAccountNames.end()) continue;
      if (!has_role(m, k)) columns_.push_back({k, {}});
    }
  }

  void check(const Records& rec) {
    for (auto& [col, first] : columns_) {
      std::string_view cell = rec.cell(col);
      if (cell.empty()) continue;
      if (first.empty()) {
        first = cell;
      } else if (first != cell) {
        throw util::Error(kSeveralAccounts);
      }
    }
  }

 private:
  std::vector<std::pair<uint64_t, std::string>> columns_;
};

void read_lines(std::string_view text, Preview& p, util::DayOrder undecided) {
  const Mapping& m = p.mapping;
  util::DayOrder order;
  std::tie(order, p.proved_order) = date_order(text, m, undecided);
  const std::optional<uint64_t> sign = sign_column(text, m, order);
  const std::optional<uint64_t> balance = m.fee ? balance_column(p.headers, m) : std::nullopt;
  OneAccount accounts(p.headers, m);
  std::vector<Line> lines;
  uint64_t foreign = 0;  // lines skipped for amounts in another currency
  Records rec(text);
  std::optional<uint64_t> unreadable_before;  // records passed over before the first line
  while (rec.next()) {
    if (rec.index() < m.header_row) continue;
    if (rec.index() == m.header_row) {
      unreadable_before = rec.unreadable();
      continue;
    }
    if (unsettled(rec.cell(m.status))) {
      ++p.skipped;
      continue;
    }
    const std::optional<std::string> date = util::parse_date(rec.cell(m.date), order);
    if (!date) {
      if (!rec.all_empty()) ++p.skipped;
      continue;
    }
    accounts.check(rec);
    auto amount = line_amount(rec, m);
    const std::optional<int64_t> fee = line_fee(rec, m);
    // A line of only a fee still took the fee.
    if (!amount && !(fee && written_amount(rec, m) == 0)) {
      ++p.skipped;
      for (const auto& col : {m.amount, m.debit, m.credit}) {
        if (foreign_amount(rec.cell(col))) {
          ++foreign;
          break;
        }
      }
      continue;
    }
    if (amount && sign && *debit_word(rec.cell(sign))) *amount = -*amount;
    // Each line held gives a row (a fee counted elsewhere is rare).
    if (lines.size() == kMaxRows) throw util::Error(kTooManyRows);
    std::string_view cell = rec.cell(m.description);
    lines.push_back(Line{*date,
                         cell.empty() ? "(no description)" : util::without_bidi_controls(one_line(cell)),
                         amount, fee, balance ? util::parse_money(rec.cell(balance)) : std::nullopt,
                         m.posted ? util::parse_date(rec.cell(m.posted), order) : std::nullopt});
  }
  // A line that isn't readable text gave no row either.
  if (unreadable_before) p.skipped += rec.unreadable() - *unreadable_before;
  if (lines.empty() && foreign > 0) throw util::Error(kOtherCurrency);

  // The fee is a row of its own right after the line's, so that the line
  // keeps the amount its other side shows (a transfer, an invoice paid) and
  // the fee can be filed as one.
  const std::vector<bool> fees = fee_rows(lines);
  auto add = [&](const Line& l, std::string description, int64_t cents) {
    if (p.rows.size() == kMaxRows) throw util::Error(kTooManyRows);
    p.rows.push_back(Row{l.date, std::move(description), cents, std::nullopt, l.posted});
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    if (fees[i]) {
      std::string fee_text = "Fee: " + l.description;
      if (l.amount) add(l, std::move(l.description), *l.amount);
      add(l, std::move(fee_text), *l.fee);
    } else if (l.amount) {
      add(l, std::move(l.description), *l.amount);
    } else {
      ++p.skipped;  // only a fee, which the file counts elsewhere
    }
  }
}

// Refuses a securities account's history: its cash lines are no account's
// whole story, and its buys and sells no bank rows. A line holding a security
// tells it: a symbol, ticker or CUSIP (not a blank or a dash), or a quantity
// with a price, each other than 0. A header doesn't (a cash-management
// account lists cash under the same columns), nor does a quantity alone (a
// payment service's count of items).
void refuse_securities(std::string_view text, const Preview& p) {
  std::vector<uint64_t> symbols, prices, quantities;
  for (uint64_t k = 0; k < p.headers.size(); ++k) {
    const std::string h = detail::ascii_lower(p.headers[k]);
    auto names = [&](auto... words) { return ((h.find(words) != h.npos) || ...); };
    if (names("symbol", "ticker", "cusip"))
      symbols.push_back(k);
    else if (names("price"))
      prices.push_back(k);
    else if (names("quantity", "qty", "shares", "units"))
      quantities.push_back(k);
  }
  if (symbols.empty() && (prices.empty() || quantities.empty())) return;
  Records rec(text);
  auto any = [&](const std::vector<uint64_t>& cols, auto holds) {
    return std::any_of(cols.begin(), cols.end(), [&](uint64_t c) { return holds(rec.cell(c)); });
  };
  auto named = [](std::string_view c) {
    return std::any_of(c.begin(), c.end(),
                       [](char x) { return std::isalnum(static_cast<unsigned char>(x)); });
  };
  auto figure = [](std::string_view c) {
    return util::parse_money(c) && c.find_first_of("123456789") != c.npos;
  };
  while (rec.next()) {
    if (rec.index() > p.mapping.header_row &&
        (any(symbols, named) || (any(prices, figure) && any(quantities, figure))))
      throw util::Error(kInvestmentStatement);
  }
}

}  // namespace

std::vector<std::vector<std::string>> csv_records(std::string_view text) {
  size_t i = after_byte_order_marks(text);
  std::string quoted;
  std::vector<Record> out;
  while (i < text.size()) {
    Record rec;
    bool blank = read_record(text, i, quoted, [&](std::string_view cell) { rec.emplace_back(cell); });
    if (blank) continue;
    bool readable = true;
    for (const std::string& c : rec) readable = readable && util::valid_utf8(c);
    if (readable) out.push_back(std::move(rec));
  }
  return out;
}

namespace detail {

std::vector<std::vector<std::string>> held_records(std::string_view text) {
  Records rec(text);
  std::vector<std::vector<std::string>> out;
  while (rec.next()) out.push_back(rec.cells());
  return out;
}

}  // namespace detail

Preview read_csv(std::string_view text, const std::optional<Mapping>& mapping, util::DayOrder undecided) {
  Preview p;
  p.format = "csv";
  if (mapping) {
    p.mapping = *mapping;
    Records rec(text);
    bool any = false;
    while (rec.next()) {
      any = true;
      if (rec.index() == p.mapping.header_row) {
        p.headers = rec.cells();
        break;
      }
    }
    if (!any) throw util::Error("This file is empty.");
  } else {
    if (!Records(text).next()) throw util::Error("This file is empty.");
    std::tie(p.mapping, p.headers) = detect(text);
  }
  refuse_securities(text, p);
  read_lines(text, p, undecided);
  // What the date column's header says its dates are: the day a line posted
  // or the day it was made; a plain "Date" says neither.
  if (p.mapping.date && *p.mapping.date < p.headers.size()) {
    const std::string h = detail::ascii_lower(p.headers[*p.mapping.date]);
    std::optional<bool> posted;
    if (h.find("trans") != std::string::npos) posted = false;
    if (h.find("post") != std::string::npos || h.find("settle") != std::string::npos) posted = true;
    for (Row& r : p.rows) r.date_posted = posted;
  }
  return p;
}

ColumnSample column_sample(std::string_view text, const std::optional<Mapping>& mapping) {
  constexpr size_t kRecords = 20, kCells = 200, kCellBytes = 80;
  ColumnSample s;
  Records rec(text);
  size_t most = 0;  // filled cells of the fullest record so far
  while (s.records.size() < kRecords && rec.next()) {
    std::vector<std::string>& cells = s.records.emplace_back();
    size_t filled = 0;
    for (size_t k = 0; k < rec.held() && k < kCells; ++k) {
      cells.push_back(util::cut_for_message(rec.cell(k), kCellBytes));
      filled += !cells.back().empty();
    }
    if (filled > most) {
      most = filled;
      s.mapping.header_row = rec.index();
    }
  }
  if (mapping) {
    s.mapping = *mapping;
  } else {
    try {
      s.mapping = detect(text).first;
    } catch (const util::Error&) {
      // No header row: the user names every column.
    }
  }
  return s;
}

}  // namespace import
