// OFX and QFX statements, in SGML form (no closing tags) and XML form.
#include <algorithm>
#include <unordered_map>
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
  // The day the purchase was made, where the bank gives it beside the posting.
  if (auto user = tag_in(block, upper, "DTUSER")) r.other_date = util::parse_date(*user);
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

// Whether an investment statement holds trades or positions. Every
// investment transaction other than a cash line (INVBANKTRAN) is one of these
// and carries an INVTRAN; every position an INVPOS. Both are looked for with
// the aggregates' own names, for files that leave them out. BUYPOWER and the
// other balances are not trades, nor is an empty position list.
bool trades_or_positions(std::string_view upper) {
  static constexpr std::string_view kTags[] = {
      "<INVTRAN>",  "<INVPOS>",   "<BUYDEBT>",    "<BUYMF>",          "<BUYOPT>",    "<BUYOTHER>",
      "<BUYSTOCK>", "<SELLDEBT>", "<SELLMF>",     "<SELLOPT>",        "<SELLOTHER>", "<SELLSTOCK>",
      "<INCOME>",   "<REINVEST>", "<TRANSFER>",   "<SPLIT>",          "<RETOFCAP>",  "<INVEXPENSE>",
      "<JRNLFUND>", "<JRNLSEC>",  "<CLOSUREOPT>", "<MARGININTEREST>", "<POSSTOCK>",  "<POSMF>",
      "<POSDEBT>",  "<POSOPT>",   "<POSOTHER>"};
  return std::any_of(std::begin(kTags), std::end(kTags),
                     [&](std::string_view tag) { return upper.find(tag) != std::string_view::npos; });
}

// Refuses a file holding more than one statement: its rows would all go into
// the one account the user chose. Account numbers don't tell statements
// apart (a checking and a savings statement may share one), so every bank,
// card or investment statement counts. Investment statements with trades or
// positions are refused too: their cash lines are no account's whole story.
// One of cash lines only (a brokerage's cash-management account) is read as
// the bank rows it carries.
void one_bank_statement_only(std::string_view upper) {
  size_t statements = 0;
  bool investment = false;
  for (std::string_view open :
       {std::string_view("<STMTRS>"), std::string_view("<CCSTMTRS>"), std::string_view("<INVSTMTRS>")}) {
    for (size_t at = upper.find(open); at != std::string_view::npos; at = upper.find(open, at + 1)) {
      ++statements;
      investment = investment || open == "<INVSTMTRS>";
    }
  }
  if (statements > 1) throw util::Error(kSeveralAccounts);
  if (investment && trades_or_positions(upper)) throw util::Error(kInvestmentStatement);
}

// 64-bit FNV-1a, written out here: stored ids depend on it.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Some banks give several transactions one FITID (all of a day's, say), so
// the id alone would take the second for the first. Each row of an id the
// file uses more than once gets the id, "#" and 16 hex digits hashed from its
// date, amount and text and how many identical rows of that id come before
// it. Its id then depends on the transaction, not on where the file lists
// it: overlapping exports give each transaction the same id, and a row the
// bank lists twice is two rows. An id used once stays the bank's own.
void distinct_ids(std::vector<Row>& rows) {
  std::unordered_map<std::string, size_t> uses;  // bank id: rows with it
  for (const Row& r : rows) {
    if (r.external_id) ++uses[*r.external_id];
  }
  std::unordered_map<std::string, size_t> seen;  // bank id and contents: rows so far
  for (Row& r : rows) {
    if (!r.external_id || uses[*r.external_id] < 2) continue;
    std::string content = r.date + '\0' + std::to_string(r.amount) + '\0' + r.description;
    const size_t n = ++seen[*r.external_id + '\0' + content];
    const uint64_t h = fnv1a(content + '\0' + std::to_string(n));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = *r.external_id + "#";
    for (int shift = 60; shift >= 0; shift -= 4) id += kHex[(h >> shift) & 0xF];
    r.external_id = std::move(id);
  }
}

// A bank that has no statement to give answers with a status of severity
// ERROR, and a MESSAGE after it in the same status when it says why. A file
// without rows that holds one is refused with the bank's own words.
void refuse_error_response(std::string_view text, std::string_view upper) {
  constexpr std::string_view kSeverity = "<SEVERITY>";
  Finder severities(upper, kSeverity);
  Finder status_ends(upper, "</STATUS>");
  for (size_t at = severities.next(0); at != std::string_view::npos; at = severities.next(at + 1)) {
    const size_t end = std::min({status_ends.next(at), severities.next(at + 1), upper.size()});
    std::string_view status = text.substr(at, end - at);
    std::string_view status_upper = upper.substr(at, end - at);
    auto severity = tag_in(status, status_upper, "SEVERITY");
    if (!severity || detail::ascii_upper(*severity) != "ERROR") continue;
    // The message as one line of at most 200 characters.
    std::string line;
    size_t chars = 0;
    for (char c : util::utf8_lossy(
             util::without_bidi_controls(tag_in(status, status_upper, "MESSAGE").value_or("")))) {
      const auto byte = static_cast<unsigned char>(c);
      const bool blank = byte <= 0x20 || byte == 0x7F;
      if (blank && (line.empty() || line.ends_with(' '))) continue;
      if ((byte & 0xC0) != 0x80 && ++chars > 200) break;
      line.push_back(blank ? ' ' : c);
    }
    while (line.ends_with(' ')) line.pop_back();
    throw util::Error(
        "Your bank's file reports an error instead of transactions" +
        (line.empty() ? std::string(".") : ": \"" + line + "\".") +
        " Export the statement again, perhaps for other dates, or ask your bank about the error.");
  }
}

// The statement's kind and the last digits of the account number in its
// BANKACCTFROM or CCACCTFROM (not an ACCTID of a transfer's other side).
void describe_account(std::string_view text, std::string_view upper, Preview& p) {
  const bool card = upper.find("<CCSTMTRS>") != std::string_view::npos;
  if (card || upper.find("<STMTRS>") != std::string_view::npos) p.statement = card ? "card" : "bank";
  const std::string_view from_tag = card ? "<CCACCTFROM>" : "<BANKACCTFROM>";
  const size_t from = upper.find(from_tag);
  if (from == std::string_view::npos) return;
  const size_t end =
      std::min(upper.find(card ? "</CCACCTFROM>" : "</BANKACCTFROM>", from), upper.find(kOpen, from));
  const size_t length = end == std::string_view::npos ? end : end - from;
  auto id = tag_in(text.substr(from, length), upper.substr(from, length), "ACCTID");
  if (!id) return;
  std::string digits;
  for (char c : *id) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (!digits.empty()) p.account_last4 = digits.substr(digits.size() - std::min<size_t>(digits.size(), 4));
}

// A currency code as safe to show: a file's value may be anything, so only
// its ASCII letters (upper-cased) and digits are kept, at most 12.
std::string clean_code(std::string_view value) {
  std::string code;
  for (char c : value) {
    if (code.size() == 12) break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code.push_back(c);
  }
  return code;
}

// The currency the statement names in CURDEF. Nothing when the file names none.
std::optional<std::string> named_currency(std::string_view text, std::string_view upper) {
  auto value = tag_in(text, upper, "CURDEF");
  if (!value) return std::nullopt;
  return clean_code(*value);
}

// The currency a transaction block names for its own amount: the CURSYM of
// its CURRENCY aggregate (the aggregate ends at its closing tag, or in SGML
// at an ORIGCURRENCY or the block's end). ORIGCURRENCY names the currency an
// amount was converted from, so it asks nothing.
std::optional<std::string> line_currency(std::string_view block, std::string_view upper) {
  const size_t at = upper.find("<CURRENCY>");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = std::min(upper.find("</CURRENCY>", at), upper.find("<ORIGCURRENCY>", at));
  const size_t length = end == std::string_view::npos ? end : end - at;
  auto value = tag_in(block.substr(at, length), upper.substr(at, length), "CURSYM");
  if (!value) return std::nullopt;
  return clean_code(*value);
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
  describe_account(text, upper, p);
  p.currency = named_currency(text, upper);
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
      auto code = line_currency(block, block_upper);
      if (code && !code->empty() && *code != "USD" && code != p.currency &&
          p.line_currencies.size() < kMaxLineCurrencies &&
          std::find(p.line_currencies.begin(), p.line_currencies.end(), *code) == p.line_currencies.end())
        p.line_currencies.push_back(std::move(*code));
    } else {
      ++p.skipped;  // no readable date or amount, or 0: said, never dropped unseen
    }
    start = opens.next(std::max(end, after_tag));
  }
  if (p.rows.empty()) refuse_error_response(text, upper);
  distinct_ids(p.rows);
  return p;
}

}  // namespace import
