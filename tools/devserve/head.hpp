// A whole request head as the front checks it before the HTTP library
// parses it. The library reads a path's type and a Range header with regular
// expressions that recurse once for each character they take: a long enough
// text ends the process whatever its stack limit, and a shorter one keeps
// megabytes of a worker's stack touched and costs milliseconds. So the front
// refuses a request line holding a control character (a path's NUL would
// name one file and give it the type written after it) and reads Range
// itself; the library never sees that header.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>

namespace devserve {

struct Head {
  // The request line holds a control character, as sent or once its path's
  // escapes are read: the request is refused.
  bool refused = false;
  // The Range header taken out of the head, and the ranges it asks for when
  // they are answered: one, or at most a few that don't overlap. A Range
  // asking for more, or that doesn't read, is ignored and the whole file
  // answered once, as HTTP allows.
  std::string range;
  std::optional<httplib::Ranges> ranges;
};

// Checks the head that fills the first `end` bytes of `bytes` and takes its
// Range header out of them (`end` then shrinks with them); what follows the
// head stays as it came.
Head check_head(std::string& bytes, size_t& end);

}  // namespace devserve
