// libFuzzer target: the CSV statement reader, with a detected or a given
// column mapping. Never crashes, hangs, or yields a row that breaks Row's
// promises (a valid date, a description, an amount other than 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bank/import.hpp"
#include "base/util.hpp"

namespace {

// The first byte chooses detection or a mapping made of the next six bytes
// (255 is no column); the rest is the file's text.
std::optional<import::Mapping> mapping_from(std::string_view& data) {
  if (data.size() < 7 || (data[0] & 1) == 0) {
    if (!data.empty()) data.remove_prefix(1);
    return std::nullopt;
  }
  auto col = [&](size_t k) -> std::optional<uint64_t> {
    unsigned char b = static_cast<unsigned char>(data[k]);
    if (b == 255) return std::nullopt;
    return b == 254 ? UINT64_MAX : b % 16;
  };
  import::Mapping m{col(1).value_or(0), col(2), col(3), col(4), col(5), col(6)};
  data.remove_prefix(7);
  return m;
}

void check(const import::Row& r) {
  if (r.amount == 0 || r.description.empty()) std::abort();
  try {
    try {
      util::parse_ymd(r.date);
    } catch (const util::Error&) {
      std::abort();
    }
  } catch (const util::Error&) {
    std::abort();
  }
  if (!util::valid_utf8(r.description)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // The first byte's second bit: the order of dates that no row decides.
  const util::DayOrder undecided =
      !data.empty() && (data[0] & 2) ? util::DayOrder::day_first : util::DayOrder::month_first;
  std::optional<import::Mapping> mapping = mapping_from(data);
  try {
    import::Preview p = import::read_csv(data, mapping, undecided);
    if (!mapping && p.mapping.header_row >= 20) std::abort();
    for (const import::Row& r : p.rows) check(r);
    // Every text is valid UTF-8, so the answer serialises.
    (void)nlohmann::json(p.headers).dump();
  } catch (const util::Error&) {
  }
  return 0;
}
