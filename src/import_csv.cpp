// CSV statements: the record reader, the header row and column detection, and
// the rows a mapping gives.
#include <array>
#include <cstdlib>

#include "import.hpp"
#include "util.hpp"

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

using Record = std::vector<std::string>;

// Reads one field starting at i (just after a separator or at a record's
// start); i ends on the ",", the line end, or the text's end.
std::string read_field(std::string_view text, size_t& i, bool& empty_raw) {
  size_t start = i;
  size_t j = i;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  std::string field;
  if (j < text.size() && text[j] == '"') {
    i = j + 1;
    while (true) {
      size_t q = text.find('"', i);
      if (q == std::string_view::npos) {  // unterminated: the rest of the text
        field.append(text.substr(i));
        i = text.size();
        break;
      }
      field.append(text.substr(i, q - i));
      if (q + 1 < text.size() && text[q + 1] == '"') {
        field.push_back('"');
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
  field.append(text.substr(i, stop - i));
  i = stop;
  empty_raw = i == start;
  return std::string(detail::trim(field));
}

// Reads one record starting at i; i ends after its line end.
Record read_record(std::string_view text, size_t& i, bool& blank) {
  Record rec;
  bool empty_raw = false;
  while (true) {
    rec.push_back(read_field(text, i, empty_raw));
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  blank = rec.size() == 1 && empty_raw;
  if (i < text.size() && text[i] == '\r') {
    ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  } else if (i < text.size() && text[i] == '\n') {
    ++i;
  }
  return rec;
}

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

// The mapping a record gives when it is a header row, else nothing.
std::optional<Mapping> header_mapping(const Record& rec, uint64_t index) {
  std::vector<std::string> cells;
  cells.reserve(rec.size());
  for (const std::string& cell : rec) cells.push_back(detail::ascii_lower(detail::trim(cell)));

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
  return m;
}

Mapping detect(const std::vector<Record>& records) {
  for (size_t k = 0; k < records.size() && k < 20; ++k) {
    if (auto m = header_mapping(records[k], k)) return *m;
  }
  throw util::Error(
      "We couldn't recognize the columns in this file. It needs a date, a description and an amount (or "
      "debit "
      "and credit) column.");
}

// ---------------------------------------------------------------------------
// Rows

std::string_view cell(const Record& rec, const std::optional<uint64_t>& col) {
  if (!col || *col >= rec.size()) return {};
  return rec[*col];
}

bool all_empty(const Record& rec) {
  for (const std::string& c : rec) {
    if (!c.empty()) return false;
  }
  return true;
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// The line's amount; nothing when the line is skipped. Debit and credit are
// magnitudes whatever sign the bank prints.
std::optional<int64_t> line_amount(const Record& rec, const Mapping& m) {
  std::optional<int64_t> amount;
  if (m.amount) {
    amount = util::parse_money(cell(rec, m.amount));
  } else {
    auto debit = util::parse_money(cell(rec, m.debit));
    int64_t d = debit ? magnitude(*debit) : 0;
    auto credit = util::parse_money(cell(rec, m.credit));
    if (credit) {
      if (d != 0 || *credit != 0) amount = magnitude(*credit) - d;
    } else if (d != 0) {
      amount = -d;
    }
  }
  if (amount && *amount == 0) return std::nullopt;
  return amount;
}

// The date of each line after the header. Day first when some cell reads
// only that way (14/12/2024): exports from outside the US write the whole
// column day first, and reading each cell on its own would take 07/12/2024
// for July 12.
std::vector<std::optional<std::string>> line_dates(const std::vector<Record>& records, const Mapping& m) {
  std::vector<std::optional<std::string>> dates;
  const size_t first = static_cast<size_t>(m.header_row) + 1;
  for (size_t k = first; k < records.size(); ++k) {
    std::string_view text = cell(records[k], m.date);
    dates.push_back(util::parse_date(text));
    if (!dates.back() && util::parse_date(text, util::DayOrder::day_first)) {
      dates.clear();
      for (size_t j = first; j < records.size(); ++j)
        dates.push_back(util::parse_date(cell(records[j], m.date), util::DayOrder::day_first));
      break;
    }
  }
  return dates;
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

void read_lines(const std::vector<Record>& records, Preview& p) {
  const Mapping& m = p.mapping;
  if (m.header_row >= records.size()) return;
  const size_t first = static_cast<size_t>(m.header_row) + 1;
  const std::vector<std::optional<std::string>> dates = line_dates(records, m);
  for (size_t k = first; k < records.size(); ++k) {
    const Record& rec = records[k];
    const std::optional<std::string>& date = dates[k - first];
    if (!date) {
      if (!all_empty(rec)) ++p.skipped;
      continue;
    }
    auto amount = line_amount(rec, m);
    if (!amount) {
      ++p.skipped;
      continue;
    }
    std::string_view desc = cell(rec, m.description);
    p.rows.push_back(Row{*date, desc.empty() ? "(no description)" : one_line(desc), *amount, std::nullopt});
  }
}

}  // namespace

std::vector<std::vector<std::string>> csv_records(std::string_view text) {
  size_t i = 0;
  while (text.substr(i, 3) == "\xEF\xBB\xBF") i += 3;
  std::vector<Record> out;
  while (i < text.size()) {
    bool blank = false;
    Record rec = read_record(text, i, blank);
    if (blank) continue;
    bool readable = true;
    for (const std::string& c : rec) readable = readable && util::valid_utf8(c);
    if (readable) out.push_back(std::move(rec));
  }
  return out;
}

Preview read_csv(std::string_view text, const std::optional<Mapping>& mapping) {
  std::vector<Record> records = csv_records(text);
  if (records.empty()) throw util::Error("This file is empty.");
  Preview p;
  p.format = "csv";
  p.mapping = mapping ? *mapping : detect(records);
  if (p.mapping.header_row < records.size()) p.headers = records[p.mapping.header_row];
  read_lines(records, p);
  return p;
}

}  // namespace import
