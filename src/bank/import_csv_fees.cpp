// Which of a CSV's fees become rows of their own.
#include "bank/import_csv_fees.hpp"

#include <string_view>
#include <unordered_map>

#include "bank/import.hpp"

namespace import::csv_fees {

namespace {

// Whether a step of the balance is the line's movement: its amount, with or
// without its fee.
bool explains(const Line& l, int64_t step) {
  const int64_t a = l.amount.value_or(0);
  return step == a || (l.fee && step == a + *l.fee);
}

// Whether the file lists its lines newest first: the order in which more
// steps of the balance are the lines' movements.
bool newest_first(const std::vector<Line>& lines) {
  size_t up = 0, down = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].balance || !lines[i - 1].balance) continue;
    const int64_t step = *lines[i].balance - *lines[i - 1].balance;
    up += explains(lines[i], step);
    down += explains(lines[i - 1], -step);
  }
  return down > up;
}

bool names_a_fee(std::string_view description) {
  const std::string d = detail::ascii_lower(description);
  for (std::string_view w : {"fee", "charge", "commission"})
    if (d.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<bool> fee_rows(const std::vector<Line>& lines) {
  enum class Seen { apart, inside, unknown };
  std::vector<Seen> seen(lines.size(), Seen::unknown);
  const bool reverse = newest_first(lines);
  size_t apart = 0, inside = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t prev = reverse ? i + 1 : i - 1;  // i - 1 wraps past the end for the first
    if (!lines[i].fee || prev >= lines.size() || !lines[i].balance || !lines[prev].balance) continue;
    const int64_t step = *lines[i].balance - *lines[prev].balance;
    const int64_t a = lines[i].amount.value_or(0);
    if (step == a + *lines[i].fee) {
      seen[i] = Seen::apart;
      ++apart;
    } else if (step == a) {
      seen[i] = Seen::inside;
      ++inside;
    }
  }
  // Lines of the same day that name a fee and take just its amount, each
  // standing for one fee.
  std::unordered_map<std::string, std::vector<size_t>> listed;
  for (size_t j = 0; j < lines.size(); ++j) {
    const Line& l = lines[j];
    if (!l.fee && l.amount && *l.amount < 0 && names_a_fee(l.description))
      listed[l.date + "|" + std::to_string(*l.amount)].push_back(j);
  }
  std::vector<bool> out(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].fee) continue;
    if (seen[i] != Seen::unknown) {
      out[i] = seen[i] == Seen::apart;
      continue;
    }
    auto it = listed.find(lines[i].date + "|" + std::to_string(*lines[i].fee));
    if (it != listed.end() && !it->second.empty()) {
      it->second.pop_back();
      continue;
    }
    out[i] = apart > 0 || inside == 0;
  }
  return out;
}

}  // namespace import::csv_fees
