// The checked transaction: a change to a company database runs as one
// immediate transaction, audited by the books check before it commits.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/db.hpp"

namespace util {

namespace tx_detail {

// "BEGIN IMMEDIATE" (waits up to the busy timeout for the write lock) and the
// change count at the start; throws the database's message when BEGIN fails.
int64_t begin(db::Conn& c);
// Runs the books check when the change count moved from `before` (or either
// count cannot be read), then "COMMIT". Throws the check's refusal or
// failure, or the commit's message; the caller rolls back.
void finish(db::Conn& c, int64_t before);
// "ROLLBACK", its own failure ignored.
void rollback(db::Conn& c) noexcept;

}  // namespace tx_detail

// Runs change(c) as one checked change and answers its value. On a connection
// already inside a transaction it only runs the change: the open transaction
// (a command's, or an outer in_tx) decides, nothing is committed or rolled
// back here. Otherwise: BEGIN IMMEDIATE; the change; check::before_commit when
// the connection's change count moved; COMMIT. Any exception of the change,
// the check's refusal ("Orvo double-checked this change and found a problem:
// ..."), or a failed COMMIT rolls everything back and propagates unchanged.
template <class F>
auto in_tx(db::Conn& c, F&& change) -> std::invoke_result_t<F&, db::Conn&> {
  using R = std::invoke_result_t<F&, db::Conn&>;
  if (c.in_transaction()) return change(c);
  int64_t before = tx_detail::begin(c);
  try {
    if constexpr (std::is_void_v<R>) {
      change(c);
      tx_detail::finish(c, before);
    } else {
      R value = change(c);
      tx_detail::finish(c, before);
      return value;
    }
  } catch (...) {
    tx_detail::rollback(c);
    throw;
  }
}

}  // namespace util
