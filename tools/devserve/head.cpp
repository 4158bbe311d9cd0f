#include "head.hpp"

#include <algorithm>
#include <string_view>

namespace devserve {

namespace {

// A browser asks for one range of a file at most. More, or ranges that
// overlap, could make one answer many times the file: the library builds it
// whole in memory before any bound applies.
constexpr size_t kMostRanges = 8;
// Longer than "bytes=" and kMostRanges ranges of two 18-digit numbers, each
// after a comma and a space, no Range is read at all.
constexpr size_t kLongestRange = 6 + kMostRanges * 40;
constexpr size_t kMostDigits = 18;

bool is_control(unsigned v) { return v < 0x20 || v == 0x7f; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `count` hex digits at `at`, or -1.
long hex_at(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return -1;
  long v = 0;
  for (size_t k = at; k < at + count; ++k) {
    int d = hex_digit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether the request line (without its line end) holds a control character
// as sent, or its path once its escapes are read as the library reads them
// (%XX, and %uXXXX as the character's UTF-8).
bool line_has_control(std::string_view line) {
  for (char c : line)
    if (is_control(static_cast<unsigned char>(c))) return true;
  // The target is the second word; its path ends at the first '?'.
  size_t from = line.find_first_not_of(' ');
  from = line.find(' ', from == std::string_view::npos ? line.size() : from);
  from = line.find_first_not_of(' ', from == std::string_view::npos ? line.size() : from);
  if (from == std::string_view::npos) return false;
  std::string_view path = line.substr(from, line.find_first_of(" ?", from) - from);
  for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    long v = at + 1 < path.size() && path[at + 1] == 'u' ? hex_at(path, at + 2, 4) : hex_at(path, at + 1, 2);
    if (v >= 0 && is_control(static_cast<unsigned>(v))) return true;
  }
  return false;
}

// Whether `ranges` ask for each byte once at most, in kMostRanges at most.
bool modest(const httplib::Ranges& ranges) {
  if (ranges.size() <= 1) return true;
  httplib::Ranges parts = ranges;
  // Without the file's length, a range counted from its end may meet any other.
  for (const httplib::Range& r : parts)
    if (r.first < 0) return false;
  std::sort(parts.begin(), parts.end());
  for (size_t k = 1; k < parts.size(); ++k)
    if (parts[k - 1].second < 0 || parts[k].first <= parts[k - 1].second) return false;
  return true;
}

// The ranges "bytes=A-B, C-D, ..." asks for (an end left out is -1), when
// they are modest; none otherwise.
std::optional<httplib::Ranges> read_ranges(std::string_view v) {
  if (v.size() > kLongestRange || !v.starts_with("bytes=")) return std::nullopt;
  size_t at = 6;
  auto number = [&](long long& n) {
    size_t from = at;
    n = 0;
    for (; at < v.size() && v[at] >= '0' && v[at] <= '9'; ++at)
      if (at - from < kMostDigits) n = n * 10 + (v[at] - '0');
    if (at == from) n = -1;
    return at - from <= kMostDigits;
  };
  httplib::Ranges ranges;
  for (;;) {
    while (at < v.size() && (v[at] == ' ' || v[at] == '\t')) ++at;
    long long first = 0, last = 0;
    if (!number(first) || at == v.size() || v[at++] != '-' || !number(last)) return std::nullopt;
    if (first >= 0 && last >= 0 && first > last) return std::nullopt;
    ranges.emplace_back(first, last);
    if (ranges.size() > kMostRanges) return std::nullopt;
    if (at == v.size()) break;
    if (v[at++] != ',') return std::nullopt;
  }
  if (!modest(ranges)) return std::nullopt;
  return ranges;
}

bool is_range_name(std::string_view name) {
  return name.size() == 5 && std::equal(name.begin(), name.end(), "range", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

Head check_head(std::string& bytes, size_t& end) {
  Head head;
  const std::string_view all(bytes.data(), end);
  const size_t first_end = all.find('\n');
  std::string_view line = all.substr(0, first_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line_has_control(line)) {
    head.refused = true;
    return head;
  }
  // The header lines, each kept but Range's. The library takes only lines
  // that end in CRLF, a header's name being all before the first colon.
  std::string kept(all.substr(0, first_end + 1));
  int seen = 0;
  for (size_t from = first_end + 1; from < end;) {
    size_t to = all.find('\n', from) + 1;
    std::string_view text = all.substr(from, to - from);
    size_t colon = text.find(':');
    if (text.ends_with("\r\n") && colon != std::string_view::npos && is_range_name(text.substr(0, colon))) {
      std::string_view value = text.substr(colon + 1, text.size() - colon - 3);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      value.remove_suffix(value.size() - (value.find_last_not_of(" \t") + 1));
      if (++seen == 1) head.range = std::string(value.substr(0, kLongestRange));
      head.ranges = seen == 1 ? read_ranges(value) : std::nullopt;
    } else {
      kept.append(text);
    }
    from = to;
  }
  if (seen > 0) {
    bytes.replace(0, end, kept);
    end = kept.size();
  }
  return head;
}

}  // namespace devserve
