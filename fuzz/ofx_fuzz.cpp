// libFuzzer target: the OFX/QFX statement reader and ofx_tag. Never crashes,
// hangs, or yields a row without a valid date, a description and an amount
// other than 0; a refusal is an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bank/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  (void)import::is_ofx(text);
  import::Preview p;
  try {
    p = import::read_ofx(text);
  } catch (const util::Error&) {
    // statements of several accounts are refused
  }
  for (const import::Row& r : p.rows) {
    if (r.amount == 0 || r.description.empty()) std::abort();
    try {
      util::parse_ymd(r.date);
    } catch (const util::Error&) {
      std::abort();
    }
    if (r.external_id && r.external_id->size() <= 4) std::abort();
  }
  for (const char* name : {"NAME", "MEMO", "TRNAMT", "DTPOSTED", "FITID"}) {
    if (auto v = import::ofx_tag(text, name); v && v->empty()) std::abort();
  }
  return 0;
}
