// This connection's log of changes since the kept sums were read, and
// following it: the entries touched (noted by the log's triggers), the log's
// clearing, and bringing a book up to date from it. Only the kept sums'
// rooms include it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "reports/reports_kept.hpp"

namespace reports::kept {

// The entries the logged changes touched, with their dates then, noted by
// the log's triggers through the function tlw_kept_touch: kept in memory,
// a large filing's many cost less than a table's rows. A rollback doesn't
// take them back, but after one the book is read again anyway.
using Touched = std::vector<std::pair<int64_t, std::string>>;

void clear_log(db::Conn& c);

// Runs `f` inside a transaction of its own when none is open, so that what
// it reads is one state of the books.
template <class F>
void in_read(db::Conn& c, F&& f) {
  bool own = !c.in_transaction();
  if (own) c.exec("BEGIN");
  try {
    f();
    if (own) c.exec("COMMIT");
  } catch (...) {
    if (own && c.in_transaction()) c.exec("ROLLBACK");
    throw;
  }
}

// Brings the book up to date with this connection's logged changes; false
// when they can't be followed (then the whole book must be read again).
bool catch_up(db::Conn& c, Book& b, const Touched& touched);

}  // namespace reports::kept
