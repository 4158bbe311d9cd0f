// OFX and QFX statements, in SGML form (no closing tags) and XML form.
#include <algorithm>

#include "import.hpp"

namespace import {

namespace {

// Both tags are matched against the upper-cased text, so any letter case is found; the closing tag
// is optional, since SGML statements leave it out.
constexpr std::string_view kOpen = "<STMTTRN>";
constexpr std::string_view kClose = "</STMTTRN>";

// &amp; &lt; &gt; decoded left to right: a decoded "&" never starts another
// entity, so "&amp;lt;" stays "&lt;".
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      std::string_view rest = s.substr(i);
      if (rest.starts_with("&amp;")) {
        out.push_back('&');
        i += 5;
        continue;
      }
      if (rest.starts_with("&lt;")) {
        out.push_back('<');
        i += 4;
        continue;
      }
      if (rest.starts_with("&gt;")) {
        out.push_back('>');
        i += 4;
        continue;
      }
    }
    // Any '&' that does not start one of the three entities is copied as it stands, so "&quot;" is
    // kept unchanged.
    out.push_back(s[i++]);
  }
  return out;
}

// ofx_tag over a block given both as written and upper-cased.
std::optional<std::string> tag_in(std::string_view block, std::string_view upper, std::string_view name) {
  // The tag is found in the upper-cased view, but the value is read from the original block at the
  // same offsets, so both views must line up byte for byte.
  std::string needle = "<" + std::string(name) + ">";
  size_t at = upper.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + needle.size();
  // A value ends at the next '<', so SGML "<TRNAMT>-12.50\n<FITID>" and XML
  // "<TRNAMT>-12.50</TRNAMT>" both give "-12.50".
  size_t to = block.find('<', from);
  if (to == std::string_view::npos) to = block.size();
  std::string_view value = detail::trim(block.substr(from, to - from));
  if (value.empty()) return std::nullopt;
  return decode_entities(value);
}

std::string description_of(const std::optional<std::string>& name, const std::optional<std::string>& memo) {
  // The match ignores case. For example, name "ACME" and memo "Acme card 1234" give "ACME", while
  // memo "Refund" gives "ACME Refund".
  if (name && memo) {
    if (detail::ascii_lower(*memo).find(detail::ascii_lower(*name)) != std::string::npos) return *name;
    return *name + " " + *memo;
  }
  if (name) return *name;
  if (memo) return *memo;
  return "(no description)";
}

std::optional<Row> block_row(std::string_view block, std::string_view upper) {
  auto posted = tag_in(block, upper, "DTPOSTED");
  auto date = posted ? util::parse_date(*posted) : std::nullopt;
  auto trnamt = tag_in(block, upper, "TRNAMT");
  auto amount = trnamt ? util::parse_money(*trnamt) : std::nullopt;
  // A block with no parseable date or amount, or with an amount of zero, yields no row.
  if (!date || !amount || *amount == 0) return std::nullopt;
  Row r{*date, description_of(tag_in(block, upper, "NAME"), tag_in(block, upper, "MEMO")), *amount,
        std::nullopt};
  if (auto fitid = tag_in(block, upper, "FITID")) r.external_id = "ofx:" + *fitid;
  return r;
}

// The next occurrence of `what` at or after `from`, remembering the last
// answer so that a file of many unclosed blocks is still read in one pass.
class Finder {
 public:
  Finder(std::string_view upper, std::string_view what) : upper_(upper), what_(what) {}
  size_t next(size_t from) {
    // A new search runs on the first call, when `from` moves back, or when the cached hit lies
    // before `from`. A cached npos is kept for any later `from`, since no match after an earlier
    // start means none after a later one.
    if (!searched_ || from < from_ || (cached_ != std::string_view::npos && cached_ < from)) {
      cached_ = upper_.find(what_, from);
      searched_ = true;
    }
    from_ = from;
    return cached_;
  }

 private:
  std::string_view upper_;
  std::string_view what_;
  size_t cached_ = std::string_view::npos;
  size_t from_ = 0;
  bool searched_ = false;
};

}  // namespace

bool is_ofx(std::string_view text) {
  // The first 2,000 characters: count code points, not bytes.
  size_t end = 0;
  size_t chars = 0;
  while (end < text.size()) {
    // Continuation bytes (10xxxxxx) are not counted. The loop stops on the lead byte of the
    // 2,001st code point, so no character is split.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (chars == 2000) break;
      ++chars;
    }
    ++end;
  }
  std::string head = detail::ascii_upper(text.substr(0, end));
  return head.find("<OFX>") != std::string::npos || head.find("OFXHEADER") != std::string::npos;
}

std::optional<std::string> ofx_tag(std::string_view block, std::string_view name) {
  // The block is upper-cased on every call. read_ofx upper-cases the whole text once and slices it
  // instead.
  std::string upper = detail::ascii_upper(block);
  return tag_in(block, upper, name);
}

Preview read_ofx(std::string_view text) {
  std::string upper = detail::ascii_upper(text);
  Preview p;
  p.format = "ofx";
  Finder opens(upper, kOpen);
  Finder closes(upper, kClose);
  size_t start = opens.next(0);
  while (start != std::string_view::npos) {
    size_t after_tag = start + kOpen.size();
    size_t end = closes.next(after_tag);
    // Without a closing tag, a block runs to the next opening tag, and the last one runs to the
    // end of the text.
    if (end == std::string_view::npos) end = opens.next(after_tag);
    if (end == std::string_view::npos) end = text.size();
    std::string_view block = text.substr(start, end - start);
    std::string_view block_upper = std::string_view(upper).substr(start, end - start);
    if (auto row = block_row(block, block_upper)) p.rows.push_back(std::move(*row));
    // The next search starts after this block, so its closing tag and its contents are not scanned
    // again.
    start = opens.next(std::max(end, after_tag));
  }
  return p;
}

}  // namespace import
