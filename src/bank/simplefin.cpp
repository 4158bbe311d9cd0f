// Bank sync: claiming the access URL, downloading the accounts and taking
// them into the books.
#include "bank/simplefin.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include "books/coa.hpp"
#include "bank/categorize.hpp"
#include "books/ledger.hpp"
#include "base/util.hpp"

namespace simplefin {

using nlohmann::json;

// Each SyncResult field goes out under a key of the same name; the two string vectors become JSON
// arrays in their stored order.
void to_json(json& j, const SyncResult& r) {
  j = json{{"accounts", r.accounts},     {"new_accounts", r.new_accounts}, {"imported", r.imported},
           {"duplicates", r.duplicates}, {"auto_filed", r.auto_filed},     {"to_review", r.to_review},
           {"warnings", r.warnings},     {"reopened", r.reopened}};
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Only the standard alphabet is accepted: '=', '-', '_' and whitespace all give -1, so
// base64_decode refuses any text holding them outside the trailing padding. For example 'a' gives
// 26 and '0' gives 52.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ASCII upper and lower case letters differ only in bit 0x20, so OR-ing it folds 'A'-'F' onto
// 'a'-'f'. Digits already carry that bit and are unchanged. hex_value assumes hex_digit held; for
// 'B' it gives 0x62 - 'a' + 10 = 11.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Unpadded input such as "YQ" is refused by this length check; empty text passes and decodes to
  // "".
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken as padding. A third one, or an '=' anywhere earlier, reaches
  // b64_value as data and is refused.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is emitted whenever 8 or more are held. Bits shifted
  // past the top of acc are never read again. Tracing "TWE=": pad is 1; T(19) and W(22) make 12
  // bits and emit 0x4D 'M' with 4 bits left; E(4) makes 10 bits and emits 0x61 'a' with 2 zero
  // bits left, so the result is "Ma".
  for (size_t i = 0; i + pad < text.size(); ++i) {
    int v = b64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical: the bits left over after the last whole byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// For example "a%2Fb" becomes "a/b". A '%' without two hex digits after it, as in "%zz" or a
// trailing "%4", is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      // Two hex digits make one byte, e.g. "%41" gives 4*16+1 = 65, 'A'.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // This skips the two digits; the loop's own increment then moves past the last of them.
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Decoded bytes need not form valid UTF-8, so invalid sequences are replaced here rather than
  // passed on.
  return util::utf8_lossy(bytes);
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // This is a linear scan of the fixed table. A code that is not listed, such as 299, still yields
  // its number followed by the placeholder phrase.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

// ---------------------------------------------------------------------------
// Claim and fetch

namespace {

// A status outside 200-299 that has no sentence of its own.
[[noreturn]] void refuse_status(long status) {
  // This yields text such as "SimpleFIN returned an error (500 Internal Server Error)".
  throw util::Error("SimpleFIN returned an error (" + status_text(status) + ")");
}

// A new client is built for each request. Only NoAnswer, meaning no answer arrived at all, is
// worded here; http::Unexpected passes through so that claim and fetch can each give it their own
// message.
http::Response send(const http::Request& request) {
  http::Client c = client();
  try {
    return c.send(request);
  } catch (const http::NoAnswer& e) {
    throw util::Error(std::string("Couldn't reach SimpleFIN: ") + e.what());
  }
}

}  // namespace

// The limit 32 << 20 is 33,554,432 bytes.
http::Client client() {
  // Ninety days of busy accounts come to a few MB; a bank's answer has no
  // reason to be larger than this.
  return util::e([] { return http::Client(std::chrono::seconds(60), size_t{32} << 20); });
}

// Whitespace of any length is dropped, so a token pasted across line breaks still decodes. When
// space_at finds no space at i, one byte is copied and i advances past it; otherwise i jumps over
// the whole space. The checks then run in the order of the header's refusals: Base64, then UTF-8,
// then the https prefix.
std::string claim_url(std::string_view token) {
  std::string compact;
  for (size_t i = 0; i < token.size();) {
    size_t n = util::space_at(token, i);
    if (n == 0) compact += token[i++];
    i += n;
  }
  std::optional<std::string> decoded = base64_decode(compact);
  if (!decoded) {
    throw util::Error(
        "That doesn't look like a SimpleFIN setup token. Copy the whole token from SimpleFIN Bridge.");
  }
  if (!util::valid_utf8(*decoded)) throw util::Error("Invalid setup token");
  if (!starts_with(*decoded, "https://")) {
    throw util::Error("Invalid setup token (it should decode to an https link).");
  }
  return *decoded;
}

std::string claim(std::string_view token) {
  http::Request request;
  request.method = "POST";
  // claim_url runs before anything is sent, so a bad token costs no request.
  request.url = claim_url(token);
  request.body = "";
  // The empty POST body is declared explicitly with a length of zero.
  request.headers.emplace_back("Content-Length", "0");
  http::Response answer;
  try {
    answer = send(request);
  } catch (const http::Unexpected&) {
    throw util::Error("SimpleFIN returned an unexpected response.");
  }
  // 403 is tested before the general range because it has a sentence of its own.
  if (answer.status == 403) {
    throw util::Error(
        "This setup token was already used or has expired. Create a new one in SimpleFIN Bridge.");
  }
  if (answer.status < 200 || answer.status > 299) refuse_status(answer.status);
  // The access URL is read from the body with surrounding whitespace trimmed. Anything that does
  // not start with https is refused, just as a malformed answer is.
  std::string access(util::trim(util::utf8_lossy(answer.body)));
  if (!starts_with(access, "https://")) throw util::Error("SimpleFIN returned an unexpected response.");
  return access;
}

std::optional<AccessUrl> split_access_url(std::string_view text) {
  std::optional<url::Url> u = url::parse(text);
  if (!u || u->scheme != "https") return std::nullopt;
  AccessUrl out{"", u->user, u->password};
  u->user.clear();
  u->password.clear();
  out.base = url::serialize(*u);
  while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
  return out;
}

SfResponse fetch(std::string_view access_url, int64_t start) {
  std::optional<AccessUrl> access = split_access_url(access_url);
  if (!access) throw util::Error("Saved bank connection is invalid. Please reconnect.");
  http::Request request;
  // The start date is sent as decimal Unix seconds, e.g. "?start-date=1700000000".
  request.url = access->base + "/accounts?start-date=" + std::to_string(start);
  // Without a user name no Authorization header goes out, whatever the password.
  if (!access->user.empty())
    request.basic.emplace(percent_decode(access->user), percent_decode(access->password));
  http::Response answer;
  try {
    answer = send(request);
  } catch (const http::Unexpected& e) {
    throw util::Error(std::string("Unexpected response from SimpleFIN: ") + e.what());
  }
  // A 403 here means the saved access was withdrawn, so it gets the reconnect message rather than
  // the generic one.
  if (answer.status == 403) {
    throw util::Error("Your bank connection was revoked or expired. Please reconnect in Bank accounts.");
  }
  if (answer.status < 200 || answer.status > 299) refuse_status(answer.status);
  return parse_response(answer.body);
}

// ---------------------------------------------------------------------------
// Reading the accounts answer

namespace {

// A fault in the answer's shape; `why` follows "Unexpected response from SimpleFIN: ".
struct Malformed {
  std::string why;
};

// The pointer refers into obj and is valid only while obj lives; it is nullptr when the key is
// absent.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// This builds the error path: where("accounts[0]", "id") gives "accounts[0].id", and at the top
// level only the key is used.
std::string where(const std::string& at, const char* key) { return at.empty() ? key : at + "." + key; }

// Required or defaulted text: null is not a text.
std::optional<std::string> text_of(const json& obj, const char* key, const std::string& at, bool required) {
  // Only an absent key counts as missing. A key that is present with a null value is refused as
  // "not a string" even when the field is not required.
  const json* v = member(obj, key);
  if (!v) {
    if (required) throw Malformed{"missing \"" + where(at, key) + "\""};
    return std::nullopt;
  }
  if (!v->is_string()) throw Malformed{"\"" + where(at, key) + "\" is not a string"};
  return v->get<std::string>();
}

// Optional text: absent and null are both nothing.
std::optional<std::string> opt_text(const json& obj, const char* key, const std::string& at) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Malformed{"\"" + where(at, key) + "\" is not a string or null"};
  return v->get<std::string>();
}

int64_t int_value(const json& v, const std::string& name) {
  // Floating-point numbers such as 1.5 are refused. Unsigned values above INT64_MAX are excluded
  // because get<int64_t> cannot hold them.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
    return v.get<int64_t>();
  throw Malformed{"\"" + name + "\" is not a 64-bit integer"};
}

const json* list_of(const json& obj, const char* key, const std::string& at) {
  // An absent list gives nullptr, which callers read as empty. A null list is refused, because
  // null is not an array.
  const json* v = member(obj, key);
  if (v && !v->is_array()) throw Malformed{"\"" + where(at, key) + "\" is not a list"};
  return v;
}

SfTxn read_txn(const json& t, const std::string& at) {
  if (!t.is_object()) throw Malformed{"\"" + at + "\" is not an object"};
  SfTxn out;
  // id, posted and amount are required. A missing description becomes "", but a null description
  // is refused by text_of.
  out.id = *text_of(t, "id", at, true);
  const json* posted = member(t, "posted");
  if (!posted) throw Malformed{"missing \"" + where(at, "posted") + "\""};
  out.posted = int_value(*posted, where(at, "posted"));
  out.amount = *text_of(t, "amount", at, true);
  out.description = text_of(t, "description", at, false).value_or("");
  out.payee = opt_text(t, "payee", at);
  out.memo = opt_text(t, "memo", at);
  // Unlike posted, a transacted_at value that is not an in-range integer is silently dropped
  // rather than refused.
  if (const json* when = member(t, "transacted_at");
      when && when->is_number_integer() && !(when->is_number_unsigned() && when->get<uint64_t>() > INT64_MAX))
    out.transacted = when->get<int64_t>();
  // A null pending value is treated like an absent one and leaves pending unset.
  if (const json* p = member(t, "pending"); p && !p->is_null()) {
    if (!p->is_boolean()) throw Malformed{"\"" + where(at, "pending") + "\" is not a boolean or null"};
    out.pending = p->get<bool>();
  }
  return out;
}

SfAccount read_account(const json& a, const std::string& at) {
  if (!a.is_object()) throw Malformed{"\"" + at + "\" is not an object"};
  SfAccount out;
  out.id = *text_of(a, "id", at, true);
  out.name = *text_of(a, "name", at, true);
  out.balance = *text_of(a, "balance", at, true);
  // A null balance-date is allowed and leaves balance_date unset; any other non-integer value is
  // refused.
  if (const json* d = member(a, "balance-date"); d && !d->is_null()) {
    out.balance_date = int_value(*d, where(at, "balance-date"));
  }
  if (const json* o = member(a, "org"); o && !o->is_null()) {
    if (!o->is_object()) throw Malformed{"\"" + where(at, "org") + "\" is not an object or null"};
    std::string org_at = where(at, "org");
    out.org = SfOrg{opt_text(*o, "name", org_at), opt_text(*o, "domain", org_at)};
  }
  if (const json* list = list_of(a, "transactions", at)) {
    for (size_t i = 0; i < list->size(); ++i) {
      // Each element's path carries its index, so a fault reads e.g.
      // "accounts[2].transactions[5].amount".
      out.transactions.push_back(
          read_txn((*list)[i], where(at, "transactions") + "[" + std::to_string(i) + "]"));
    }
  }
  return out;
}

SfResponse read_response(const json& root) {
  // Both lists are optional, so an empty object {} reads as no accounts and no errors.
  if (!root.is_object()) throw Malformed{"the answer is not a JSON object"};
  SfResponse out;
  if (const json* errors = list_of(root, "errors", "")) {
    for (size_t i = 0; i < errors->size(); ++i) {
      const json& e = (*errors)[i];
      if (!e.is_string()) throw Malformed{"\"errors[" + std::to_string(i) + "]\" is not a string"};
      out.errors.push_back(e.get<std::string>());
    }
  }
  if (const json* accounts = list_of(root, "accounts", "")) {
    for (size_t i = 0; i < accounts->size(); ++i) {
      out.accounts.push_back(read_account((*accounts)[i], "accounts[" + std::to_string(i) + "]"));
    }
  }
  return out;
}

}  // namespace

SfResponse parse_response(std::string_view body) {
  util::JsonFault fault = util::JsonFault::none;
  json root = util::parse_json(body, &fault);
  // Depth is checked first. The second parse below runs only on text that is known not to be too
  // deep.
  if (fault == util::JsonFault::too_deep) {
    throw util::Error("Unexpected response from SimpleFIN: it nests deeper than " +
                      std::to_string(util::kMaxJsonDepth) + " levels");
  }
  if (fault != util::JsonFault::none) {
    // Read again for the reader's description; the depth is known to be safe.
    std::string why = "not JSON";
    try {
      json again = json::parse(body);
    } catch (const json::exception& e) {
      // The reader's text after its "[json.exception...] " tag; it quotes
      // what it last read, which may be most of the answer.
      why = e.what();
      // nlohmann's messages begin with a bracketed tag such as "[json.exception.parse_error.101]
      // "; everything up to and including "] " is removed.
      if (size_t tag = why.find("] "); !why.empty() && why[0] == '[' && tag != std::string::npos) {
        why.erase(0, tag + 2);
      }
      why = http::excerpt(why);
    }
    throw util::Error("Unexpected response from SimpleFIN: " + why);
  }
  // This runs on the whole parsed tree before any field is read, so every text read below has
  // already passed through it.
  util::drop_bidi_controls(root);
  try {
    return read_response(root);
  } catch (const Malformed& m) {
    throw util::Error("Unexpected response from SimpleFIN: " + m.why);
  }
}

// ---------------------------------------------------------------------------
// Taking the answer into the books

std::optional<std::string> local_date(int64_t unix_seconds) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r returns null for times the C library cannot convert, and those give nothing.
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, so both are adjusted. The year is range-checked
  // before it is narrowed into std::chrono::year.
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < static_cast<int>(std::chrono::year::min()) ||
      year > static_cast<int>(std::chrono::year::max())) {
    return std::nullopt;
  }
  return util::ymd(std::chrono::year(static_cast<int>(year)) / (tm.tm_mon + 1) / tm.tm_mday);
}

std::vector<import::Row> rows_of(const SfAccount& account) {
  std::vector<import::Row> rows;
  rows.reserve(account.transactions.size());
  for (const SfTxn& t : account.transactions) {
    // Pending rows are skipped; an absent or null pending counts as posted.
    if (t.pending.value_or(false)) continue;
    std::optional<int64_t> amount = util::parse_money(t.amount);
    // Rows whose amount does not parse or is zero are dropped, as are rows whose posted time gives
    // no local date.
    if (!amount || *amount == 0) continue;
    std::optional<std::string> date = local_date(t.posted);
    if (!date) continue;
    std::string description;
    // The blank test trims, but the untrimmed description is kept. Otherwise the first fallback
    // that applies is used: a non-empty payee, then the memo even if it is empty, then the
    // placeholder. For example, description "  ", payee "" and memo "X" give "X".
    if (!util::trim(t.description).empty()) {
      description = t.description;
    } else if (t.payee && !t.payee->empty()) {
      description = *t.payee;
    } else if (t.memo) {
      description = *t.memo;
    } else {
      description = "(no description)";
    }
    // The row key is "sf:" followed by the bridge's transaction id. A transacted time that yields
    // no date leaves that field empty.
    rows.push_back(import::Row{*date, std::move(description), *amount, "sf:" + t.id,
                               t.transacted ? local_date(*t.transacted) : std::nullopt});
  }
  return rows;
}

std::string kind_of(std::string_view name, int64_t balance) {
  std::string lower = categorize::lower(name);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // Card words are tested first, so "Savings Visa" is a credit_card. Matching is by substring of
  // the lower-cased name.
  for (std::string_view word : {"card", "credit", "visa", "mastercard", "amex", "spark", "ink"}) {
    if (has(word)) return "credit_card";
  }
  if (has("saving") || has("money market")) return "savings";
  // With no word matched, the sign of the balance decides: for example "Everyday" at -120.00 is a
  // credit_card, and at 0 it is checking.
  return balance < 0 ? "credit_card" : "checking";
}

namespace {

// Creates the bank or card account of a bridge account seen for the first time.
int64_t create_account(db::Conn& c, const SfAccount& a, int64_t balance, const std::string& external_id) {
  std::string kind = kind_of(a.name, balance);
  // Cards are booked as liabilities; savings and checking accounts are assets.
  const char* type = kind == "credit_card" ? "liability" : "asset";
  const std::string code = coa::next_bank_code(c, type);
  std::string institution;
  // The institution is the org's name, else its domain, else "".
  if (a.org) institution = a.org->name ? *a.org->name : a.org->domain.value_or("");
  c.run(
      "INSERT INTO accounts(code, name, type, subtype, is_bank, institution, external_id) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
      code, a.name, type, kind, institution, external_id);
  return c.last_insert_rowid();
}

// Books the difference between the reported balance and what the imported
// rows add up to as the opening balance, the day before the first row.
void open_account(db::Conn& c, int64_t account_id, int64_t balance) {
  // This sums every line already booked to the account except opening entries. apply calls it
  // after add_rows, so the rows just imported are included.
  int64_t booked = c.i64_or(0,
                            "SELECT coalesce(sum(l.amount), 0) FROM journal_lines l JOIN journal_entries e "
                            "ON e.id = l.entry_id WHERE l.account_id = ?1 AND e.source != 'opening'",
                            account_id);
  std::optional<std::string> first =
      c.one_str("SELECT min(date) FROM bank_txns WHERE account_id = ?1", account_id);
  // With no bank rows, the opening is dated the day before today.
  util::Date day = first ? util::parse_ymd(*first) : util::today();
  std::string date = util::ymd(std::chrono::sys_days(day) - std::chrono::days(1));
  // The opening is what the imported rows leave unexplained. For example, a reported balance of
  // 1000 with 250 already booked gives an opening of 750.
  ledger::set_opening_balance(c, account_id, balance - booked, date);
}

void record_balance(db::Conn& c, int64_t account_id, const SfAccount& a) {
  std::optional<int64_t> balance = util::parse_money(a.balance);
  // A balance that does not parse leaves the stored bank balance untouched.
  if (!balance) return;
  std::optional<std::string> date;
  if (a.balance_date) date = local_date(*a.balance_date);
  // Without a usable balance-date, the balance is recorded as of today.
  if (!date) date = util::ymd(util::today());
  c.run("UPDATE accounts SET bank_balance = ?2, bank_balance_date = ?3 WHERE id = ?1", account_id, *balance,
        *date);
}

}  // namespace

SyncResult apply(db::Conn& c, SfResponse response, bool auto_confirm) {
  SyncResult result;
  // The bridge's per-connection messages are passed on as warnings, and they do not stop the sync.
  result.warnings = std::move(response.errors);
  for (const SfAccount& a : response.accounts) {
    ++result.accounts;
    std::string external_id = "simplefin:" + a.id;
    std::optional<int64_t> account_id =
        c.one_i64("SELECT id FROM accounts WHERE external_id = ?1", external_id);
    // An unparsable balance counts as 0, both for choosing the kind and for the opening balance.
    int64_t balance = util::parse_money(a.balance).value_or(0);
    bool is_new = !account_id;
    if (is_new) {
      // The account is created before add_rows so that the rows have an account id to attach to.
      account_id = create_account(c, a, balance, external_id);
      ++result.new_accounts;
    }
    import::ImportResult added = import::add_rows(c, *account_id, rows_of(a), "sync", auto_confirm);
    result.imported += added.imported;
    result.duplicates += added.duplicates;
    result.auto_filed += added.auto_filed;
    result.to_review += added.to_review;
    // Month labels are appended in account order, without merging duplicates.
    result.reopened.insert(result.reopened.end(), added.reopened.begin(), added.reopened.end());
    // Only new accounts get an opening balance. Existing accounts keep the opening they already
    // have.
    if (is_new) open_account(c, *account_id, balance);
    // last_sync is written as local time text, so it can be compared as text with other values in
    // the same format.
    c.run("UPDATE accounts SET last_sync = ?2 WHERE id = ?1", *account_id,
          util::local_time_text("%Y-%m-%d %H:%M:%S"));
    record_balance(c, *account_id, a);
  }
  return result;
}

}  // namespace simplefin
