// OFX and QFX statements, in SGML form (no closing tags) and XML form.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bank/import.hpp"

namespace import {

namespace {

constexpr std::string_view kOpen = "<STMTTRN>";
constexpr std::string_view kClose = "</STMTTRN>";

// &amp; &lt; &gt; &apos; &quot; decoded left to right: a decoded "&" never
// starts another entity, so "&amp;lt;" stays "&lt;".
std::string decode_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool decoded = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(s[i++]);
  }
  return out;
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// ofx_tag over a block given both as written and upper-cased. XML exports may
// wrap a value in CDATA sections, whose text is taken as written.
std::optional<std::string> tag_in(std::string_view block, std::string_view upper, std::string_view name) {
  std::string needle = "<" + std::string(name) + ">";
  size_t at = upper.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + needle.size();
  std::string value;
  while (true) {
    size_t to = block.find('<', from);
    if (to == std::string_view::npos) to = block.size();
    value += decode_entities(block.substr(from, to - from));
    if (!block.substr(to).starts_with(kCdataOpen)) break;
    size_t text = to + kCdataOpen.size();
    size_t end = block.find(kCdataClose, text);
    if (end == std::string_view::npos) break;
    value.append(block.substr(text, end - text));
    from = end + kCdataClose.size();
  }
  std::string_view trimmed = detail::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string description_of(const std::optional<std::string>& name, const std::optional<std::string>& memo) {
  if (name && memo) {
    if (detail::ascii_lower(*memo).find(detail::ascii_lower(*name)) != std::string::npos) return *name;
    return *name + " " + *memo;
  }
  if (name) return *name;
  if (memo) return *memo;
  return "(no description)";
}

// OFX lets an amount use a comma as its decimal mark and groups no
// thousands, so a single comma followed by digits ("-222,22", "24783,31") is
// the decimal mark; anything else reads as a typed amount would.
std::optional<int64_t> ofx_amount(std::string_view text) {
  std::string_view s = detail::trim(text);
  const size_t comma = s.find(',');
  if (comma != std::string_view::npos && comma + 1 < s.size() && s.find('.') == std::string_view::npos &&
      std::all_of(s.begin() + static_cast<std::ptrdiff_t>(comma) + 1, s.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    std::string point(s);
    point[comma] = '.';
    return util::parse_money(point);
  }
  return util::parse_money(s);
}

std::optional<Row> block_row(std::string_view block, std::string_view upper) {
  auto posted = tag_in(block, upper, "DTPOSTED");
  auto date = posted ? util::parse_date(*posted) : std::nullopt;
  auto trnamt = tag_in(block, upper, "TRNAMT");
  auto amount = trnamt ? ofx_amount(*trnamt) : std::nullopt;
  if (!date || !amount || *amount == 0) return std::nullopt;
  Row r{
      *date,
      util::without_bidi_controls(description_of(tag_in(block, upper, "NAME"), tag_in(block, upper, "MEMO"))),
      *amount, std::nullopt};
  if (auto fitid = tag_in(block, upper, "FITID")) r.external_id = "ofx:" + *fitid;
  return r;
}

// The next occurrence of `what` at or after `from`, remembering the last
// answer so that a file of many unclosed blocks is still read in one pass.
class Finder {
 public:
  Finder(std::string_view upper, std::string_view what) : upper_(upper), what_(what) {}
  size_t next(size_t from) {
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

// Refuses a file holding more than one statement: its rows would all go into
// the one account the user chose. Account numbers don't tell statements
// apart (a checking and a savings statement may share one), so every bank,
// card or investment statement counts. Investment statements (holdings and
// trades) are refused too: their cash lines are no account's whole story.
void one_bank_statement_only(std::string_view upper) {
  size_t statements = 0;
  bool investment = false;
  for (std::string_view open : {std::string_view("<STMTRS>"), std::string_view("<CCSTMTRS>"),
                                std::string_view("<INVSTMTRS>")}) {
    for (size_t at = upper.find(open); at != std::string_view::npos; at = upper.find(open, at + 1)) {
      ++statements;
      investment = investment || open == "<INVSTMTRS>";
    }
  }
  if (statements > 1) throw util::Error(kSeveralAccounts);
  if (investment) throw util::Error(kInvestmentStatement);
}

// A bank that uses one FITID for two different transactions would have the
// second taken for the first: each later transaction whose date, amount or
// text differ from every earlier one of that id gets the id with "#2", "#3",
// ... (one no other transaction of the file has), the same each time the file
// is read. The first keeps the bank's id, and a true repeat the id its first
// reading got. Hashed, so a file of one id read in one pass.
void distinct_ids(std::vector<Row>& rows) {
  std::unordered_set<std::string> ids;
  for (const Row& r : rows) {
    if (r.external_id) ids.insert(*r.external_id);
  }
  std::unordered_map<std::string, std::string> given;  // bank id and contents: the id given
  std::unordered_map<std::string, size_t> next;         // bank id: the next number to try
  for (Row& r : rows) {
    if (!r.external_id) continue;
    std::string key = *r.external_id;
    for (const std::string& part : {r.date, std::to_string(r.amount), r.description}) {
      key += '\0';
      key += part;
    }
    auto [it, first_content] = given.try_emplace(std::move(key), *r.external_id);
    if (first_content) {
      auto [n, first_id] = next.try_emplace(*r.external_id, 2);
      if (!first_id) {
        std::string id;
        do id = *r.external_id + "#" + std::to_string(n->second++);
        while (!ids.insert(id).second);
        it->second = std::move(id);
      }
    }
    r.external_id = it->second;
  }
}

}  // namespace

bool is_ofx(std::string_view text) {
  // The first 2,000 characters: count code points, not bytes.
  size_t end = 0;
  size_t chars = 0;
  while (end < text.size()) {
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
  std::string upper = detail::ascii_upper(block);
  return tag_in(block, upper, name);
}

Preview read_ofx(std::string_view text) {
  std::string upper = detail::ascii_upper(text);
  one_bank_statement_only(upper);
  Preview p;
  p.format = "ofx";
  Finder opens(upper, kOpen);
  Finder closes(upper, kClose);
  size_t start = opens.next(0);
  while (start != std::string_view::npos) {
    size_t after_tag = start + kOpen.size();
    size_t end = closes.next(after_tag);
    if (end == std::string_view::npos) end = opens.next(after_tag);
    if (end == std::string_view::npos) end = text.size();
    std::string_view block = text.substr(start, end - start);
    std::string_view block_upper = std::string_view(upper).substr(start, end - start);
    if (auto row = block_row(block, block_upper)) {
      p.rows.push_back(std::move(*row));
    } else {
      ++p.skipped;  // no readable date or amount, or 0: said, never dropped unseen
    }
    start = opens.next(std::max(end, after_tag));
  }
  distinct_ids(p.rows);
  return p;
}

}  // namespace import
