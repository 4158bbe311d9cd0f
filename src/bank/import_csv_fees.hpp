// A CSV's lines as read, before their rows are made, and which of the fees
// they charge become rows of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace import::csv_fees {

// A line that gave a row or a fee, held until the file's fees are settled.
struct Line {
  std::string date;
  std::string description;
  std::optional<int64_t> amount;   // the line's own row
  std::optional<int64_t> fee;      // charged on the line, as money out
  std::optional<int64_t> balance;  // the running balance after the line
  std::optional<std::string> posted = std::nullopt;  // the posting date, from a column of its own
};

// Which lines' fees become rows of their own. A file may take a fee with its
// line (the balance moves by the amount and the fee), put it in the amount
// already (a net amount; the fee column only tells it), or list it as a line
// of its own as well: each fee is counted once.
std::vector<bool> fee_rows(const std::vector<Line>& lines);

}  // namespace import::csv_fees
