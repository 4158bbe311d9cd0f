#include "books/in_tx.hpp"

#include <optional>

#include "books/check.hpp"

namespace util::tx_detail {

namespace {

// The connection's change count; nothing when it cannot be read.
std::optional<int64_t> change_count(db::Conn& c) {
  try {
    return c.one_i64("SELECT total_changes()");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A count that can't be read stands for "unknown", which never equals a count.
constexpr int64_t kUnknown = -1;

}  // namespace

int64_t begin(db::Conn& c) {
  c.exec("BEGIN IMMEDIATE");
  return change_count(c).value_or(kUnknown);
}

void finish(db::Conn& c, int64_t before) {
  std::optional<int64_t> after = change_count(c);
  // An unreadable count is treated as moved: skipping the check could let a
  // damaging change through unaudited.
  bool moved = before == kUnknown || !after || *after != before;
  if (moved)
    check::checked_commit(c);
  else
    c.exec("COMMIT");
}

void rollback(db::Conn& c) noexcept {
  try {
    if (c.in_transaction()) c.exec("ROLLBACK");
  } catch (...) {
  }
}

}  // namespace util::tx_detail
