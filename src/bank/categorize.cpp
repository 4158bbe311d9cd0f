#include "bank/categorize.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "books/coa.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "sales/stripe.hpp"
#include "base/util.hpp"

namespace categorize {

namespace {

// ---------------------------------------------------------------------------
// Text

icu::UnicodeString ustr(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Most bank text is ASCII: it is valid UTF-8 as it stands, and its case
// mapping is A-Z <-> a-z, so ICU's conversions are spared for it.
bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

std::string ascii_case(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= from && ch <= from + 25) ch = static_cast<char>(ch - from + to);
  }
  return out;
}

// The text with every malformed byte replaced by U+FFFD, so that the rest
// of the work (and the JSON the page reads) sees valid UTF-8.
std::string valid_utf8(std::string_view text) {
  return is_ascii(text) ? std::string(text) : utf8(ustr(text));
}

// Calls f(code point, byte offset, byte length) for each character of valid
// UTF-8 text.
template <class F>
void each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(s, i, n, cp);
    f(cp, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
}

std::string trim(std::string_view text) {
  size_t begin = text.size(), end = 0;
  each_char(text, [&](UChar32 cp, size_t pos, size_t len) {
    if (u_isUWhiteSpace(cp)) return;
    if (begin == text.size()) begin = pos;
    end = pos + len;
  });
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  each_char(text, [&](UChar32 cp, size_t pos, size_t len) {
    if (u_isUWhiteSpace(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(pos, len));
    }
  });
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool has_letter(std::string_view word) {
  bool found = false;
  each_char(word, [&](UChar32 cp, size_t, size_t) { found = found || u_isUAlphabetic(cp); });
  return found;
}

std::string upper(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'a', 'A');
  return utf8(ustr(text).toUpper(icu::Locale::getRoot()));
}

// The word in lower case with its first character upper-cased.
std::string capitalized(std::string_view word) {
  size_t first = 0;
  each_char(word.substr(0, 4), [&](UChar32, size_t pos, size_t len) {
    if (pos == 0) first = len;
  });
  return upper(word.substr(0, first)) + lower(word.substr(first));
}

// ---------------------------------------------------------------------------
// The two patterns of payee normalisation

// Bank prefixes removed once from the start of a description.
constexpr std::string_view kPrefixes =
    R"((?i)^(sq \*|sq\*|tst\*|tst \*|sp \*|sp\*|paypal \*|pp\*|py \*|pos (debit|purchase)?|debit card purchase|dbt crd|card purchase|purchase authorized on \d+/\d+|recurring payment|ach (debit|credit)|checkcard \d*|visa purchase)\s*)";
// Store numbers, dates, masked card numbers, references and web addresses.
constexpr std::string_view kNoise =
    R"((?i)(#\s*\d+|\b\d{3,}\b|\b\d+/\d+(/\d+)?\b|\bx{2,}\d*\b|\*+\d*|\bref\b.*$|\bid:.*$|\bppd\b.*$|\bweb\b.*$|\bccd\b.*$|https?://\S+|www\.\S+|\.com\b))";
static_assert(kPrefixes.size() == 225 && kNoise.size() == 146);

// A compiled pattern, shared read-only by every thread once built. Matching
// data is per call. Classes and \b are Unicode-aware, "." stops at a line
// feed and "$" is only the end of the text.
class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc) pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &at, cc);
    pcre2_compile_context_free(cc);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional speed-up
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // End of the match at the start of the text, or nothing.
  std::optional<size_t> match_end(std::string_view text) const {
    if (!code_) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return std::nullopt;
    std::optional<size_t> end;
    if (pcre2_match(code_, subject(text), text.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr) >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      if (ov[0] == 0) end = ov[1];
    }
    pcre2_match_data_free(md);
    return end;
  }

  // Every match replaced by `with`; the text unchanged when that fails.
  std::string replace_all(std::string_view text, std::string_view with) const {
    if (!code_) return std::string(text);
    // Each match is at least one byte and becomes one, so this is enough.
    std::string out(text.size() + with.size() + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE len = out.size();
      const int rc =
          pcre2_substitute(code_, subject(text), text.size(), 0,
                           PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                           nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                           reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        out.resize(len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(len + 1, '\0');
    }
    return std::string(text);
  }

 private:
  static PCRE2_SPTR subject(std::string_view text) {
    static const char kEmpty = 0;
    return reinterpret_cast<PCRE2_SPTR>(text.empty() ? &kEmpty : text.data());
  }
  pcre2_code* code_ = nullptr;
};

const Pattern& prefixes() {
  static const Pattern p(kPrefixes);
  return p;
}

const Pattern& noise() {
  static const Pattern p(kNoise);
  return p;
}

// The 50 states and the District of Columbia.
constexpr std::array<std::string_view, 51> kStates = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY",
    "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND",
    "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC"};

bool is_state(std::string_view word) {
  const std::string up = upper(word);
  for (std::string_view s : kStates) {
    if (s == up) return true;
  }
  return false;
}

}  // namespace

std::string lower(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'A', 'a');
  return utf8(ustr(text).toLower(icu::Locale::getRoot()));
}

std::string haystack(std::string_view description, std::string_view payee) {
  return lower(description) + " " + lower(payee);
}

std::string normalize_payee(std::string_view description) {
  const std::string trimmed = trim(valid_utf8(description));
  std::string text = trimmed;
  if (std::optional<size_t> end = prefixes().match_end(text)) text.erase(0, *end);
  text = noise().replace_all(text, " ");
  for (char& ch : text) {
    if (ch == '#' || ch == '*' || ch == '_') ch = ' ';
  }
  std::vector<std::string> words;
  for (std::string& w : split_words(text)) {
    if (has_letter(w)) words.push_back(std::move(w));
  }
  if (words.size() >= 3 && is_state(words.back())) words.pop_back();
  if (words.size() > 4) words.resize(4);
  std::string payee;
  for (const std::string& w : words) {
    if (!payee.empty()) payee += ' ';
    payee += capitalized(w);
  }
  return payee.empty() ? trimmed : payee;
}

namespace {

// ---------------------------------------------------------------------------
// The fixed lists of the suggestion

constexpr std::array<std::string_view, 9> kTransferWords = {
    "transfer",     "xfer", "payment thank you", "autopay", "online payment", "credit card payment",
    "card payment", "epay", "payment - thank"};

enum class Dir { kIn, kOut };

struct Keyword {
  std::string_view text;
  std::string_view category;
  Dir dir;
};

constexpr std::string_view kAds = "Advertising & marketing";
constexpr std::string_view kOffice = "Office, software & supplies";
constexpr std::string_view kFuel = "Vehicle & fuel";
constexpr std::string_view kRepairs = "Repairs & maintenance";
constexpr std::string_view kUtilities = "Utilities & phone";
constexpr std::string_view kInsurance = "Insurance";
constexpr std::string_view kMeals = "Meals";
constexpr std::string_view kTravel = "Travel";
constexpr std::string_view kShipping = "Shipping & postage";
constexpr std::string_view kWages = "Wages & payroll";
constexpr std::string_view kFees = "Bank & payment fees";
constexpr std::string_view kPropertyTax = "Property taxes";
constexpr std::string_view kLicenses = "Taxes & licenses";
constexpr std::string_view kOtherIncome = "Other income";
constexpr std::string_view kSales = "Sales";
constexpr std::string_view kStorageRent = "Storage rent";

constexpr Dir kOut = Dir::kOut;
constexpr Dir kIn = Dir::kIn;

// Searched in order: the first keyword found wins, so a longer or more
// specific text stands before any text it contains ("uber eats" before
// "uber", "t-mobile" before "mobil" so that phone bills are not fuel).
constexpr std::array<Keyword, 91> kKeywords = {{
    {"google ads", kAds, kOut},
    {"facebk", kAds, kOut},
    {"facebook", kAds, kOut},
    {"meta ads", kAds, kOut},
    {"yelp", kAds, kOut},
    {"sparefoot", kAds, kOut},
    {"adobe", kOffice, kOut},
    {"google", kOffice, kOut},
    {"microsoft", kOffice, kOut},
    {"zoom", kOffice, kOut},
    {"dropbox", kOffice, kOut},
    {"slack", kOffice, kOut},
    {"github", kOffice, kOut},
    {"openai", kOffice, kOut},
    {"anthropic", kOffice, kOut},
    {"intuit", kOffice, kOut},
    {"apple.com", kOffice, kOut},
    {"storedge", kOffice, kOut},
    {"sitelink", kOffice, kOut},
    {"storable", kOffice, kOut},
    {"cubby", kOffice, kOut},
    {"ccstorage", kOffice, kOut},
    {"t-mobile", kUtilities, kOut},
    {"shell", kFuel, kOut},
    {"chevron", kFuel, kOut},
    {"exxon", kFuel, kOut},
    {"mobil", kFuel, kOut},
    {"arco", kFuel, kOut},
    {"speedway", kFuel, kOut},
    {"wawa", kFuel, kOut},
    {"home depot", kRepairs, kOut},
    {"lowe's", kRepairs, kOut},
    {"lowes", kRepairs, kOut},
    {"ace hardware", kRepairs, kOut},
    {"menards", kRepairs, kOut},
    {"comcast", kUtilities, kOut},
    {"xfinity", kUtilities, kOut},
    {"verizon", kUtilities, kOut},
    {"at&t", kUtilities, kOut},
    {"spectrum", kUtilities, kOut},
    {"pg&e", kUtilities, kOut},
    {"edison", kUtilities, kOut},
    {"electric", kUtilities, kOut},
    {"water", kUtilities, kOut},
    {"waste management", kUtilities, kOut},
    {"energy", kUtilities, kOut},
    {"state farm", kInsurance, kOut},
    {"geico", kInsurance, kOut},
    {"progressive", kInsurance, kOut},
    {"insurance", kInsurance, kOut},
    {"uber eats", kMeals, kOut},
    {"doordash", kMeals, kOut},
    {"grubhub", kMeals, kOut},
    {"starbucks", kMeals, kOut},
    {"mcdonald", kMeals, kOut},
    {"chipotle", kMeals, kOut},
    {"uber", kTravel, kOut},
    {"lyft", kTravel, kOut},
    {"airbnb", kTravel, kOut},
    {"marriott", kTravel, kOut},
    {"hilton", kTravel, kOut},
    {"delta air", kTravel, kOut},
    {"united air", kTravel, kOut},
    {"southwest", kTravel, kOut},
    {"american air", kTravel, kOut},
    {"staples", kOffice, kOut},
    {"office depot", kOffice, kOut},
    {"uline", kOffice, kOut},
    {"usps", kShipping, kOut},
    {"fedex", kShipping, kOut},
    {"ups ", kShipping, kOut},
    {"gusto", kWages, kOut},
    {"adp ", kWages, kOut},
    {"paychex", kWages, kOut},
    {"service charge", kFees, kOut},
    {"monthly fee", kFees, kOut},
    {"overdraft", kFees, kOut},
    {"wire fee", kFees, kOut},
    {"stripe fee", kFees, kOut},
    {"property tax", kPropertyTax, kOut},
    {"county tax", kPropertyTax, kOut},
    {"secretary of state", kLicenses, kOut},
    {"franchise tax", kLicenses, kOut},
    {"interest paid", kOtherIncome, kIn},
    {"interest payment", kOtherIncome, kIn},
    {"interest earned", kOtherIncome, kIn},
    {"stripe", kSales, kIn},
    {"square inc", kSales, kIn},
    {"storedge", kStorageRent, kIn},
    {"sitelink", kStorageRent, kIn},
    {"cubby", kStorageRent, kIn},
}};

// ---------------------------------------------------------------------------
// The row being filed

struct Row {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string date;
  std::string description;
  std::string payee;
  int64_t amount = 0;
  bool no_invoice_match = false;
  std::string bank_type;
  std::optional<int64_t> invoice_id;
  std::string status;
  std::string hay;
};

// The invoice whose paid amount counts a row with these columns.
std::optional<int64_t> counted_for(const std::optional<int64_t>& invoice_id, std::string_view status) {
  return status == "excluded" ? std::nullopt : invoice_id;
}

// One of the user's rules, as the rule step tries them.
struct Rule {
  std::string text;
  std::string lowered;
  std::string direction;
  int64_t category_id = 0;
  std::string category;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != hay.npos; }

bool has_transfer_word(std::string_view description) {
  const std::string text = lower(description);
  for (std::string_view w : kTransferWords) {
    if (contains(text, w)) return true;
  }
  return false;
}

// A statement prepared on first use and reset after each use, so it never
// stays open between uses.
class Prepared {
 public:
  explicit Prepared(const char* sql) : sql_(sql) {}

  class Use {
   public:
    explicit Use(db::Stmt& st) : st_(st) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { st_.reset(); }
    db::Stmt* operator->() { return &st_; }
    db::Stmt& operator*() { return st_; }

   private:
    db::Stmt& st_;
  };

  template <class... A>
  Use use(db::Conn& c, const A&... args) {
    if (!st_) st_.emplace(c.prepare(sql_));
    st_->reset();
    st_->bind_all(args...);
    return Use(*st_);
  }

 private:
  const char* sql_;
  std::optional<db::Stmt> st_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The filer's state: its statements and what it has read once

struct Filer::State {
  State(db::Conn& conn, bool one, bool held) : c(conn), one_write(one), held_history(held) {}

  db::Conn& c;
  const bool one_write;
  const bool held_history;
  Prepared row_sql{
      "SELECT t.account_id, t.date, t.description, t.payee, t.amount, t.no_invoice_match, b.type, "
      "t.invoice_id, t.status FROM bank_txns t JOIN accounts b ON b.id = t.account_id WHERE t.id = ?1"};
  Prepared payout_of_sql{"SELECT 1 FROM stripe_payouts WHERE bank_txn_id = ?1"};
  // Only rows still waiting in review are offered: a row the user filed, one
  // that is a card payout's deposit, or one in a closed month is settled and
  // must not be pulled into a transfer.
  Prepared transfer_sql{
      "SELECT t.id, a.name, t.description FROM bank_txns t JOIN accounts a ON a.id = t.account_id "
      "WHERE t.account_id != ?1 AND t.amount = ?2 AND t.transfer_pair_id IS NULL AND t.invoice_id IS NULL "
      "AND t.status = 'review' "
      "AND abs(julianday(t.date) - julianday(?3)) <= 5 AND t.id != ?4 "
      "AND NOT EXISTS (SELECT 1 FROM stripe_payouts p WHERE p.bank_txn_id = t.id) "
      "AND substr(t.date, 1, 7) NOT IN (SELECT month FROM closed_months) "
      "ORDER BY abs(julianday(t.date) - julianday(?3)) LIMIT 1"};
  Prepared history_sql{
      "SELECT t.category_id, a.name, count(*) n FROM bank_txns t JOIN accounts a ON a.id = t.category_id "
      "WHERE t.payee = ?1 AND t.status = 'confirmed' AND t.transfer_pair_id IS NULL "
      "AND ((t.amount > 0) = (?2 > 0)) "
      "AND a.archived = 0 AND t.id != ?3 AND t.invoice_id IS NULL "
      "AND a.subtype NOT IN ('ar', 'stripe', 'opening', 'retained') "
      "GROUP BY t.category_id ORDER BY n DESC"};
  Prepared filed_sql{
      "SELECT category_id, suggestion_source, suggestion_reason, status, invoice_id, entry_id, "
      "account_id, date, description, amount, transfer_pair_id FROM bank_txns WHERE id = ?1"};
  // The filing's UPDATE, one form per set of indexed columns that change
  // (category, status, invoice, entry): a column written with its own value
  // would still rewrite every index that holds it.
  std::array<std::optional<db::Stmt>, 16> file_sql;
  Prepared payment_sql{"SELECT invoice_id, status FROM bank_txns WHERE id = ?1"};
  // The review log's line for a row whose entry goes, as its trigger writes it.
  Prepared own_sql{"INSERT INTO review_log(kind, txn) VALUES (1, ?1)"};
  bool has_log = false;  // once made, the log stays
  bool logged() {
    if (!has_log)
      has_log = c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'review_bt_e'")
                    .has_value();
    return has_log;
  }
  Prepared account_type_sql{"SELECT type FROM accounts WHERE id = ?1"};
  Prepared store_sql{
      "INSERT INTO bank_txns(id, account_id, date, description, payee, amount, external_id, source) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"};
  Prepared store_filed_sql{
      "INSERT INTO bank_txns(id, account_id, date, description, payee, amount, external_id, source, status, "
      "category_id, suggestion_source, suggestion_reason, invoice_id, entry_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"};
  std::unordered_map<int64_t, std::string> account_types;  // bank accounts rows were stored into

  std::optional<std::vector<Rule>> rules;
  std::vector<std::pair<std::string_view, std::optional<int64_t>>> named;  // keyword categories
  std::optional<int64_t> receivables;
  std::optional<int64_t> sales;
  std::optional<int64_t> uncategorized[2];  // for money out, money in
  // Each new row without a category is booked against one of these.
  const ledger::Uncategorized held_uncategorized = [this](int64_t amount) {
    std::optional<int64_t>& id = uncategorized[amount < 0 ? 0 : 1];
    if (!id) id = ledger::uncategorized_for(c, amount);
    return *id;
  };
  std::optional<invoices::OpenBalances> open;  // read on the first deposit that needs it
  // For rows being stored (an import): the amounts of every row a transfer
  // could be sought among (waiting, no invoice; any account, date or pair)
  // and of the rows stored since. A row whose opposite amount isn't here
  // finds no transfer, so the query is skipped. Filing a new row only takes
  // rows out (a pairing confirms both sides, and a new row has no partner to
  // free); apply() may free a partner, so it drops the amounts.
  std::optional<std::unordered_set<int64_t>> waiting_amounts;
  bool storing = false;
  // A payee's confirmed history, counted once per payee and sign of amount
  // and then kept current by the filings made here: a payee with thousands
  // of waiting rows is otherwise counted again for each one (and each one
  // auto-confirm takes adds a row to the count).
  struct History {
    std::map<int64_t, int64_t> n;  // by category: unpaired, uninvoiced confirmed rows
    std::optional<int64_t> tie;    // the query's choice among equal counts, while they stand
  };
  std::map<std::pair<std::string, bool>, History> histories;
  // By category: its name when the history step may propose it.
  std::unordered_map<int64_t, std::optional<std::string>> history_names;
  Prepared history_count_sql{
      "SELECT category_id, count(*) FROM bank_txns WHERE payee = ?1 AND status = 'confirmed' "
      "AND transfer_pair_id IS NULL AND invoice_id IS NULL AND (amount > 0) = ?2 AND category_id IS NOT NULL "
      "GROUP BY category_id"};
  Prepared history_name_sql{
      "SELECT name FROM accounts WHERE id = ?1 AND archived = 0 "
      "AND subtype NOT IN ('ar', 'stripe', 'opening', 'retained')"};
  const std::optional<std::string>& history_name(int64_t category);
  History& history_of(const std::string& payee, bool in);
  // A row of `payee` and `amount` stops or starts counting under `category`.
  void count(const std::string& payee, int64_t amount, const std::optional<int64_t>& category, int64_t by);

  Row read_row(int64_t id);
  Suggestion suggest(const Row& r);
  bool apply(int64_t id, bool auto_confirm);
  bool file(const Row& r, const Suggestion& s, bool auto_confirm);
  bool store(const NewRow& n, bool auto_confirm);

  std::optional<Suggestion> from_payout(const Row& r);
  std::optional<Suggestion> from_invoice(const Row& r);
  std::optional<Suggestion> from_rules(const Row& r);
  std::optional<Suggestion> from_transfer(const Row& r);
  std::optional<Suggestion> from_history(const Row& r);
  std::optional<Suggestion> from_keywords(const Row& r);
  Suggestion fallback(const Row& r);

  const std::vector<Rule>& rule_list();
  std::optional<int64_t> category_named(std::string_view name);
  bool file_transfer(int64_t id, const Suggestion& s, bool auto_confirm);
  bool file_payout(int64_t id, const Suggestion& s);
  bool file_category(const Row& r, const Suggestion& s, const std::string& status);
  void follow_payment(const Row& before);
};

Row Filer::State::read_row(int64_t id) {
  Prepared::Use st = row_sql.use(c, id);
  if (!st->step()) throw util::Error("Query returned no rows");
  Row r{id,         st->i64(0),     st->str(1), st->str(2), st->str(3), st->i64(4), st->i64(5) != 0,
        st->str(6), st->opt_i64(7), st->str(8), {}};
  r.hay = haystack(r.description, r.payee);
  return r;
}

// ---------------------------------------------------------------------------
// The steps of the suggestion; each answers nothing when it has no proposal.

std::optional<Suggestion> Filer::State::from_payout(const Row& r) {
  std::optional<std::pair<int64_t, std::string>> payout = stripe::payout_for_deposit(c, r.date, r.amount);
  if (!payout) return std::nullopt;
  Suggestion s;
  s.category_id = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  s.payout_id = payout->first;
  s.reason = "Stripe payout (arrived " + payout->second + ")";
  s.source = "stripe";
  s.sure = true;
  return s;
}

std::optional<Suggestion> Filer::State::from_invoice(const Row& r) {
  if (r.no_invoice_match) return std::nullopt;
  // A deposit that carries a card payout is that payout's money; filing it to
  // an invoice as well would count the same dollars twice.
  if (payout_of_sql.use(c, r.id)->step()) return std::nullopt;
  if (!open) open.emplace(c);
  std::optional<invoices::Suggestion> inv =
      open->suggest(r.date, r.amount, r.hay, counted_for(r.invoice_id, r.status));
  if (!inv) return std::nullopt;
  Suggestion s;
  if (!receivables) receivables = coa::find_subtype(c, "asset", "ar");
  s.category_id = receivables;
  s.invoice_id = inv->invoice_id;
  s.reason = inv->reason;
  s.source = "invoice";
  s.sure = inv->sure;
  return s;
}

const std::vector<Rule>& Filer::State::rule_list() {
  if (rules) return *rules;
  rules.emplace();
  db::Stmt st = c.query(
      "SELECT r.match_text, r.direction, r.category_id, a.name FROM rules r "
      "JOIN accounts a ON a.id = r.category_id "
      "WHERE a.archived = 0 AND a.subtype NOT IN ('ar', 'opening', 'retained') "
      "ORDER BY length(r.match_text) DESC, r.id DESC");
  while (st.step()) {
    std::string text = st.str(0);
    if (text.empty()) continue;  // matches nothing
    std::string lowered = lower(text);
    rules->push_back(Rule{std::move(text), std::move(lowered), st.str(1), st.i64(2), st.str(3)});
  }
  return *rules;
}

std::optional<Suggestion> Filer::State::from_rules(const Row& r) {
  for (const Rule& rule : rule_list()) {
    if (!contains(r.hay, rule.lowered)) continue;
    if ((rule.direction == "out" && r.amount >= 0) || (rule.direction == "in" && r.amount <= 0)) continue;
    if (rule.category_id == r.account_id) continue;
    Suggestion s;
    s.category_id = rule.category_id;
    s.reason = "Your rule: \"" + rule.text + "\" \u2192 " + rule.category;
    s.source = "rule";
    s.sure = true;
    return s;
  }
  return std::nullopt;
}

std::optional<Suggestion> Filer::State::from_transfer(const Row& r) {
  if (r.amount == INT64_MIN) return std::nullopt;
  if (storing && waiting_amounts && !waiting_amounts->contains(-r.amount)) return std::nullopt;
  Prepared::Use st = transfer_sql.use(c, r.account_id, -r.amount, r.date, r.id);
  if (!st->step()) return std::nullopt;
  Suggestion s;
  s.transfer_with = st->i64(0);
  s.reason = "Looks like a transfer with " + st->str(1);
  s.source = "transfer";
  s.sure = has_transfer_word(r.description) || has_transfer_word(st->str(2));
  return s;
}

const std::optional<std::string>& Filer::State::history_name(int64_t category) {
  auto it = history_names.find(category);
  if (it != history_names.end()) return it->second;
  Prepared::Use st = history_name_sql.use(c, category);
  std::optional<std::string> name;
  if (st->step()) name = st->str(0);
  return history_names.emplace(category, std::move(name)).first->second;
}

Filer::State::History& Filer::State::history_of(const std::string& payee, bool in) {
  auto [it, fresh] = histories.try_emplace({payee, in});
  if (fresh) {
    try {
      Prepared::Use st = history_count_sql.use(c, payee, static_cast<int64_t>(in));
      while (st->step()) it->second.n[st->i64(0)] = st->i64(1);
    } catch (...) {
      histories.erase(it);
      throw;
    }
  }
  return it->second;
}

void Filer::State::count(const std::string& payee, int64_t amount, const std::optional<int64_t>& category,
                         int64_t by) {
  if (!category) return;
  auto it = histories.find({payee, amount > 0});
  if (it == histories.end()) return;  // counted when first needed
  if ((it->second.n[*category] += by) == 0) it->second.n.erase(*category);
  it->second.tie.reset();
}

// Nothing also when the payee's usual category is the row's own account:
// the keywords are tried next.
std::optional<Suggestion> Filer::State::from_history(const Row& r) {
  if (trim(r.payee).empty()) return std::nullopt;
  int64_t category = 0, n = 0, total = 0;
  std::string name;
  if (held_history && r.status != "confirmed") {
    // Most rows first; which of equal counts the query puts first is the
    // engine's, so a tie is put to the query (once while the counts stand).
    // A confirmed row would count itself: it takes the query.
    History& h = history_of(r.payee, r.amount > 0);
    bool tied = false;
    for (const auto& [cat, rows] : h.n) {
      const std::optional<std::string>& known = history_name(cat);
      if (!known) continue;
      total += rows;
      tied = rows == n || (rows < n && tied);
      if (rows > n) {
        category = cat;
        n = rows;
        name = *known;
      }
    }
    if (n == 0) return std::nullopt;
    if (tied) {
      if (!h.tie) {
        Prepared::Use st = history_sql.use(c, r.payee, r.amount, r.id);
        if (!st->step()) throw util::Error("The payee's history changed while it was counted");
        h.tie = st->i64(0);
      }
      category = *h.tie;
      name = *history_name(category);
    }
  } else {
    Prepared::Use st = history_sql.use(c, r.payee, r.amount, r.id);
    if (!st->step()) return std::nullopt;
    category = st->i64(0);
    name = st->str(1);
    n = st->i64(2);
    total = n;
    while (st->step()) total += st->i64(2);
  }
  if (category == r.account_id) return std::nullopt;
  Suggestion s;
  s.category_id = category;
  if (n == total) {
    s.reason =
        "Same as your last " + std::to_string(n) + " " + (n == 1 ? "charge" : "charges") + " from " + r.payee;
  } else {
    s.reason = "You usually file " + r.payee + " under " + name + " (" + std::to_string(n) + " of " +
               std::to_string(total) + ")";
  }
  s.source = "history";
  s.sure = n == total && n > 1;
  return s;
}

std::optional<int64_t> Filer::State::category_named(std::string_view name) {
  for (const auto& [known, id] : named) {
    if (known == name) return id;
  }
  std::optional<int64_t> id = coa::find_by_name(c, name);
  named.emplace_back(name, id);
  return id;
}

std::optional<Suggestion> Filer::State::from_keywords(const Row& r) {
  if (r.amount == 0) return std::nullopt;
  const Dir wrong = r.amount < 0 ? Dir::kIn : Dir::kOut;
  for (const Keyword& k : kKeywords) {
    if (k.dir == wrong || !contains(r.hay, k.text)) continue;
    std::optional<int64_t> category = category_named(k.category);
    if (!category || *category == r.account_id) continue;
    Suggestion s;
    s.category_id = category;
    s.reason = "Looks like " + lower(k.category);
    s.source = "keyword";
    return s;
  }
  return std::nullopt;
}

Suggestion Filer::State::fallback(const Row& r) {
  Suggestion s;
  if (r.amount > 0) {
    try {
      if (!sales) sales = coa::find_subtype(c, "income", "sales");
      s.category_id = sales;
      s.reason = "Money in \u2014 probably a sale. Is that right?";
      s.source = "keyword";
      return s;
    } catch (const util::Error&) {
      // No sales account: nothing to propose.
    }
  }
  s.reason = "New payee \u2014 what is this?";
  s.source = "none";
  return s;
}

Suggestion Filer::State::suggest(const Row& r) {
  std::optional<Suggestion> s;
  if (r.amount > 0 && r.bank_type == "asset") {
    s = from_payout(r);
    if (!s) s = from_invoice(r);
  }
  if (!s) s = from_rules(r);
  if (!s) s = from_transfer(r);
  if (!s) s = from_history(r);
  if (!s) s = from_keywords(r);
  return s ? *s : fallback(r);
}

// ---------------------------------------------------------------------------
// Filing

bool Filer::State::file_transfer(int64_t id, const Suggestion& s, bool auto_confirm) {
  const int64_t other = *s.transfer_with;
  if (auto_confirm && s.sure) {
    ledger::pair_transfer(c, id, other);
    c.run("UPDATE bank_txns SET suggestion_reason = ?2 WHERE id IN (?1, ?3)", id, s.reason, other);
    return true;
  }
  std::optional<int64_t> account = c.one_i64("SELECT account_id FROM bank_txns WHERE id = ?1", other);
  if (!account) throw util::Error("Query returned no rows");
  c.run(
      "UPDATE bank_txns SET category_id = ?2, invoice_id = NULL, suggestion_source = 'transfer', "
      "suggestion_reason = ?3 WHERE id = ?1",
      id, *account, s.reason);
  ledger::repost(c, id);
  return false;
}

bool Filer::State::file_payout(int64_t id, const Suggestion& s) {
  std::optional<std::string> arrival =
      c.one_str("SELECT arrival_date FROM stripe_payouts WHERE id = ?1", *s.payout_id);
  if (!arrival) throw util::Error("Query returned no rows");
  stripe::file_as_payout(c, id, *s.payout_id, *arrival);
  return true;
}

bool Filer::State::file_category(const Row& r, const Suggestion& s, const std::string& status) {
  const int64_t id = r.id;
  unsigned changed = 0;
  std::optional<int64_t> counted_before;  // the category its payee's history counted it under
  bool paired = false;
  // A row outside a transfer gets its new entry first, and the filing and
  // the entry's id are then written at once (a booked row's old entry is
  // deleted after).
  std::optional<ledger::Txn> unbooked, booked;
  {
    Prepared::Use st = filed_sql.use(c, id);
    if (!st->step()) throw util::Error("Query returned no rows");
    const bool same_category = st->opt_i64(0) == s.category_id;
    const bool same_status = st->str(3) == status;
    const bool same_invoice = st->opt_i64(4) == s.invoice_id;
    // Already carries exactly this filing and has its entry.
    if (same_category && st->str(1) == s.source && st->str(2) == s.reason && same_status && same_invoice &&
        !st->is_null(5))
      return false;
    changed = (same_category ? 0u : 1u) | (same_status ? 0u : 2u) | (same_invoice ? 0u : 4u);
    paired = !st->is_null(10);
    if (st->str(3) == "confirmed" && st->is_null(4) && !paired) counted_before = st->opt_i64(0);
    if (one_write && !paired) {
      (st->is_null(5) ? unbooked : booked) = ledger::Txn{
          id, st->i64(6), st->str(7), st->str(8), st->i64(9), status, s.category_id, std::nullopt, st->opt_i64(5)};
    }
  }
  std::optional<int64_t> entry;
  bool kept = false;  // its entry stays as it is
  if (unbooked) entry = ledger::post_unbooked(c, *unbooked, held_uncategorized);
  if (booked) {
    entry = ledger::rebook(c, *booked, held_uncategorized);
    if (entry == booked->entry_id) {
      kept = true;
      entry.reset();
    }
  }
  if (entry) changed |= 8u;
  const int64_t entry_id = entry ? *entry : 0;
  std::optional<db::Stmt>& slot = file_sql[changed];
  if (!slot) {
    std::string sql = "UPDATE bank_txns SET suggestion_source = ?3, suggestion_reason = ?4";
    if (changed & 1u) sql += ", category_id = ?2";
    if (changed & 2u) sql += ", status = ?5";
    if (changed & 4u) sql += ", invoice_id = ?6";
    if (changed & 8u) sql += ", entry_id = ?7";
    slot.emplace(c.prepare(sql + " WHERE id = ?1"));
  }
  slot->reset();
  slot->bind(1, id).bind(3, s.source).bind(4, s.reason);
  if (changed & 1u) slot->bind(2, s.category_id);
  if (changed & 2u) slot->bind(5, status);
  if (changed & 4u) slot->bind(6, s.invoice_id);
  if (changed & 8u) slot->bind(7, entry_id);
  Prepared::Use(*slot)->run();
  count(r.payee, r.amount, counted_before, -1);
  if (status == "confirmed" && !s.invoice_id && !paired) count(r.payee, r.amount, s.category_id, 1);
  if (booked && entry) {
    ledger::delete_entry(c, *booked->entry_id);
    // As the row's entry going would have logged it.
    if (logged()) own_sql.use(c, id)->run();
  } else if (!unbooked && !kept) {
    ledger::repost(c, id);
  }
  return status == "confirmed";
}

// Brings the held invoice balances up to date with the row's payment after
// it was filed.
void Filer::State::follow_payment(const Row& before) {
  if (!open) return;
  Prepared::Use st = payment_sql.use(c, before.id);
  if (!st->step()) throw util::Error("Query returned no rows");
  const std::optional<int64_t> was = counted_for(before.invoice_id, before.status);
  const std::optional<int64_t> now = counted_for(st->opt_i64(0), st->str(1));
  if (was == now) return;
  if (was) open->paid(*was, -before.amount);
  if (now) open->paid(*now, before.amount);
}

bool Filer::State::apply(int64_t id, bool auto_confirm) {
  waiting_amounts.reset();
  const Row r = read_row(id);
  return file(r, suggest(r), auto_confirm);
}

bool Filer::State::file(const Row& r, const Suggestion& s, bool auto_confirm) {
  const int64_t id = r.id;
  bool confirmed = false;
  // A confirmed row filed as a transfer or payout may leave its payee's
  // history (or take a partner out of a pair): counted afresh.
  if (r.status == "confirmed" && (s.transfer_with || (s.payout_id && auto_confirm))) histories.clear();
  if (s.transfer_with) {
    // Pairing may take other rows out of their pairs: read balances afresh.
    if (auto_confirm && s.sure) open.reset();
    confirmed = file_transfer(id, s, auto_confirm);
  } else if (s.payout_id && auto_confirm) {
    // A payout is filed for good only when the company lets sure proposals
    // through; otherwise it waits in review like any other proposal.
    confirmed = file_payout(id, s);
    if (r.status != "confirmed") count(r.payee, r.amount, s.category_id, 1);
  } else {
    confirmed = file_category(r, s, auto_confirm && s.sure ? "confirmed" : "review");
  }
  follow_payment(r);
  return confirmed;
}

// The row as read_row would read it once stored: nothing but its own columns
// and its account's type, since a new row has no invoice, no pair and no
// payout yet. Its suggestion is the same before the INSERT as after: no step
// reads the row itself, and a transfer is sought in other accounts only.
bool Filer::State::store(const NewRow& n, bool auto_confirm) {
  if (!waiting_amounts) {
    waiting_amounts.emplace();
    db::Stmt st =
        c.query("SELECT DISTINCT amount FROM bank_txns WHERE invoice_id IS NULL AND status = 'review'");
    while (st.step()) waiting_amounts->insert(st.i64(0));
  }
  auto type = account_types.find(n.account_id);
  if (type == account_types.end()) {
    Prepared::Use st = account_type_sql.use(c, n.account_id);
    if (!st->step()) throw util::Error("Query returned no rows");
    type = account_types.emplace(n.account_id, st->str(0)).first;
  }
  const Row r{n.id,
              n.account_id,
              n.date,
              n.description,
              n.payee,
              n.amount,
              false,
              type->second,
              std::nullopt,
              "review",
              haystack(n.description, n.payee)};
  storing = true;
  const Suggestion s = suggest(r);
  storing = false;
  waiting_amounts->insert(n.amount);
  if (s.transfer_with || (s.payout_id && auto_confirm) || !one_write) {
    // These are written through the row's other tables: stored first.
    store_sql.use(c, n.id, n.account_id, n.date, n.description, n.payee, n.amount, n.external_id, n.source)
        ->run();
    return file(r, s, auto_confirm);
  }
  const std::string status = auto_confirm && s.sure ? "confirmed" : "review";
  const int64_t entry = ledger::post_unbooked(c,
                                              ledger::Txn{n.id, n.account_id, n.date, n.description, n.amount,
                                                          status, s.category_id, std::nullopt, std::nullopt},
                                              held_uncategorized);
  store_filed_sql
      .use(c, n.id, n.account_id, n.date, n.description, n.payee, n.amount, n.external_id, n.source, status,
           s.category_id, s.source, s.reason, s.invoice_id, entry)
      ->run();
  if (status == "confirmed" && !s.invoice_id) count(n.payee, n.amount, s.category_id, 1);
  follow_payment(r);
  return status == "confirmed";
}

// ---------------------------------------------------------------------------
// The public face

Filer::Filer(db::Conn& c, bool one_write, bool held_history)
    : s_(std::make_unique<State>(c, one_write, held_history)) {}
Filer::~Filer() = default;

Suggestion Filer::suggest(int64_t id) {
  return util::e([&] { return s_->suggest(s_->read_row(id)); });
}

namespace {

// What a failed filing already wrote is unknown: the filer forgets it.
template <class State, class F>
bool filing(State& s, F&& f) {
  return util::e([&] {
    try {
      return f();
    } catch (...) {
      s.open.reset();
      s.waiting_amounts.reset();
      s.histories.clear();
      s.storing = false;
      throw;
    }
  });
}

}  // namespace

bool Filer::apply(int64_t id, bool auto_confirm) {
  return filing(*s_, [&] { return s_->apply(id, auto_confirm); });
}

bool Filer::store(const NewRow& row, bool auto_confirm) {
  return filing(*s_, [&] { return s_->store(row, auto_confirm); });
}

Suggestion suggest(db::Conn& c, int64_t id) { return Filer(c).suggest(id); }

bool apply(db::Conn& c, int64_t id, bool auto_confirm) { return Filer(c).apply(id, auto_confirm); }

namespace {

// ---------------------------------------------------------------------------
// What the review queue's refresh reads, and what changed since the last one
//
// A waiting row's filing reads its own columns, the payee's confirmed
// history, the rows it may be a transfer with, the card payouts and open
// invoice balances a deposit may match, the rules, the accounts and the
// closed months. Triggers stored with the books (so every connection's
// changes count, and they outlive the process) log each change to those as
// the rows it can reach. A refresh files, in the queue's order, only the rows
// so reached, the rows an earlier pass left stale, and the rows waiting as an
// unconfirmed transfer (whose filing is rewritten on every pass); every other
// waiting row already carries exactly what filing it again would write.

// Log kinds; each names the waiting rows whose filing the change can reach.
enum Kind : int64_t {
  kOwn = 1,       // row `txn`; `amount` 1/0 when it waited or not before, NULL unknown
  kPayee = 2,     // rows of payee `text` (its confirmed history changed)
  kNear = 3,      // rows a row of `amount` dated `date` can be a transfer with
  kDeposits = 4,  // every deposit (open invoice balances changed)
  kAll = 5,       // every waiting row
  kRule = 6,      // rows whose haystack may hold rule text `text`
  kPayout = 7,    // deposits of `amount` a payout arriving `date` can match
  kRow = 8,       // bank row `txn` changed from (amount, date, text: payee) to (amount2, date2, text2)
};

// What a kRow change reaches, as the trigger marks it in `flags`.
constexpr int64_t kWaited = 1;    // the row waited before the change
constexpr int64_t kHistory = 2;   // its payees' confirmed history changed
constexpr int64_t kTransfer = 4;  // what a transfer with it reads changed
constexpr int64_t kInvoice = 8;   // what it pays on an invoice changed
constexpr int64_t kRenumbered = 16;

constexpr const char* kTrackingSql = R"sql(
CREATE TABLE IF NOT EXISTS review_log(seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL, txn INTEGER,
  amount INTEGER, date TEXT, text TEXT, amount2 INTEGER, date2 TEXT, text2 TEXT, flags INTEGER);
CREATE TABLE IF NOT EXISTS review_stale(txn INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS review_state(id INTEGER PRIMARY KEY CHECK (id = 1), auto_confirm INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS review_bt_i AFTER INSERT ON bank_txns BEGIN
  INSERT INTO review_log(kind, txn, amount2, date2, text2, flags)
    VALUES (8, NEW.id, NEW.amount, NEW.date, NEW.payee,
            4 | (NEW.status = 'confirmed') * 2 | (NEW.invoice_id IS NOT NULL) * 8);
END;
CREATE TRIGGER IF NOT EXISTS review_bt_d AFTER DELETE ON bank_txns BEGIN
  INSERT INTO review_log(kind, txn, amount, date, text, flags)
    VALUES (8, OLD.id, OLD.amount, OLD.date, OLD.payee,
            4 | (OLD.status = 'confirmed') * 2 | (OLD.invoice_id IS NOT NULL) * 8);
END;
CREATE TRIGGER IF NOT EXISTS review_bt_u AFTER UPDATE OF id, account_id, date, description, payee, amount,
  no_invoice_match, invoice_id, status, transfer_pair_id, category_id, suggestion_source, suggestion_reason
  ON bank_txns WHEN OLD.id IS NOT NEW.id OR OLD.account_id IS NOT NEW.account_id OR OLD.date IS NOT NEW.date
  OR OLD.description IS NOT NEW.description OR OLD.payee IS NOT NEW.payee OR OLD.amount IS NOT NEW.amount
  OR OLD.no_invoice_match IS NOT NEW.no_invoice_match OR OLD.invoice_id IS NOT NEW.invoice_id
  OR OLD.status IS NOT NEW.status OR OLD.transfer_pair_id IS NOT NEW.transfer_pair_id
  OR OLD.category_id IS NOT NEW.category_id OR OLD.suggestion_source IS NOT NEW.suggestion_source
  OR OLD.suggestion_reason IS NOT NEW.suggestion_reason
BEGIN
  INSERT INTO review_log(kind, txn, amount, date, text, amount2, date2, text2, flags)
    VALUES (8, NEW.id, OLD.amount, OLD.date, OLD.payee, NEW.amount, NEW.date, NEW.payee,
      (OLD.status = 'review' AND OLD.transfer_pair_id IS NULL)
      | ((OLD.status = 'confirmed' OR NEW.status = 'confirmed') AND (OLD.status IS NOT NEW.status
         OR OLD.category_id IS NOT NEW.category_id OR OLD.transfer_pair_id IS NOT NEW.transfer_pair_id
         OR OLD.invoice_id IS NOT NEW.invoice_id OR OLD.amount IS NOT NEW.amount OR OLD.payee IS NOT NEW.payee)) * 2
      | (OLD.account_id IS NOT NEW.account_id OR OLD.amount IS NOT NEW.amount
         OR OLD.transfer_pair_id IS NOT NEW.transfer_pair_id OR OLD.invoice_id IS NOT NEW.invoice_id
         OR OLD.status IS NOT NEW.status OR OLD.date IS NOT NEW.date OR OLD.description IS NOT NEW.description) * 4
      | ((OLD.invoice_id IS NOT NULL OR NEW.invoice_id IS NOT NULL) AND (OLD.invoice_id IS NOT NEW.invoice_id
         OR OLD.status IS NOT NEW.status OR OLD.amount IS NOT NEW.amount)) * 8
      | (OLD.id IS NOT NEW.id) * 16);
END;
CREATE TRIGGER IF NOT EXISTS review_bt_e AFTER UPDATE OF entry_id ON bank_txns
  WHEN OLD.entry_id IS NOT NULL AND NEW.entry_id IS NULL
BEGIN
  INSERT INTO review_log(kind, txn) VALUES (1, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS review_po_i AFTER INSERT ON stripe_payouts BEGIN
  INSERT INTO review_log(kind, amount, date) VALUES (7, NEW.amount, NEW.arrival_date);
  INSERT INTO review_log(kind, txn) SELECT 1, NEW.bank_txn_id WHERE NEW.bank_txn_id IS NOT NULL;
  INSERT INTO review_log(kind, amount, date) SELECT 3, amount, date FROM bank_txns WHERE id = NEW.bank_txn_id;
END;
CREATE TRIGGER IF NOT EXISTS review_po_d AFTER DELETE ON stripe_payouts BEGIN
  INSERT INTO review_log(kind, amount, date) VALUES (7, OLD.amount, OLD.arrival_date);
  INSERT INTO review_log(kind, txn) SELECT 1, OLD.bank_txn_id WHERE OLD.bank_txn_id IS NOT NULL;
  INSERT INTO review_log(kind, amount, date) SELECT 3, amount, date FROM bank_txns WHERE id = OLD.bank_txn_id;
END;
CREATE TRIGGER IF NOT EXISTS review_po_u AFTER UPDATE OF id, amount, arrival_date, bank_txn_id ON stripe_payouts WHEN OLD.id IS NOT NEW.id
  OR OLD.amount IS NOT NEW.amount OR OLD.arrival_date IS NOT NEW.arrival_date
  OR OLD.bank_txn_id IS NOT NEW.bank_txn_id
BEGIN
  INSERT INTO review_log(kind, amount, date) VALUES (7, OLD.amount, OLD.arrival_date),
    (7, NEW.amount, NEW.arrival_date);
  INSERT INTO review_log(kind, txn) SELECT 1, x FROM (SELECT OLD.bank_txn_id AS x UNION SELECT NEW.bank_txn_id)
    WHERE x IS NOT NULL;
  INSERT INTO review_log(kind, amount, date) SELECT 3, amount, date FROM bank_txns
    WHERE id IN (OLD.bank_txn_id, NEW.bank_txn_id);
END;
CREATE TRIGGER IF NOT EXISTS review_ru_i AFTER INSERT ON rules BEGIN
  INSERT INTO review_log(kind, text) VALUES (6, NEW.match_text);
END;
CREATE TRIGGER IF NOT EXISTS review_ru_d AFTER DELETE ON rules BEGIN
  INSERT INTO review_log(kind, text) VALUES (6, OLD.match_text);
END;
CREATE TRIGGER IF NOT EXISTS review_ru_u AFTER UPDATE OF id, match_text, direction, category_id ON rules WHEN OLD.id IS NOT NEW.id
  OR OLD.match_text IS NOT NEW.match_text OR OLD.direction IS NOT NEW.direction
  OR OLD.category_id IS NOT NEW.category_id
BEGIN
  INSERT INTO review_log(kind, text) VALUES (6, OLD.match_text), (6, NEW.match_text);
END;
CREATE TRIGGER IF NOT EXISTS review_ac_i AFTER INSERT ON accounts BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_ac_d AFTER DELETE ON accounts BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_ac_u AFTER UPDATE OF id, code, name, type, subtype, archived ON accounts
  WHEN OLD.id IS NOT NEW.id
  OR OLD.code IS NOT NEW.code OR OLD.name IS NOT NEW.name OR OLD.type IS NOT NEW.type
  OR OLD.subtype IS NOT NEW.subtype OR OLD.archived IS NOT NEW.archived
BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_cm_i AFTER INSERT ON closed_months BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_cm_d AFTER DELETE ON closed_months BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_cm_u AFTER UPDATE OF month ON closed_months WHEN OLD.month IS NOT NEW.month BEGIN
  INSERT INTO review_log(kind) VALUES (5);
END;
CREATE TRIGGER IF NOT EXISTS review_iv_i AFTER INSERT ON invoices BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_iv_d AFTER DELETE ON invoices BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_iv_u AFTER UPDATE OF id, number, customer_id, issue_date, due_date, status
  ON invoices WHEN OLD.id IS NOT NEW.id
  OR OLD.number IS NOT NEW.number OR OLD.customer_id IS NOT NEW.customer_id
  OR OLD.issue_date IS NOT NEW.issue_date OR OLD.due_date IS NOT NEW.due_date OR OLD.status IS NOT NEW.status
BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_cu_d AFTER DELETE ON customers BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_cu_u AFTER UPDATE OF id, name ON customers WHEN OLD.id IS NOT NEW.id
  OR OLD.name IS NOT NEW.name
BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_il_i AFTER INSERT ON invoice_lines BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_il_d AFTER DELETE ON invoice_lines BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_il_u AFTER UPDATE OF invoice_id, amount ON invoice_lines WHEN OLD.invoice_id IS NOT NEW.invoice_id
  OR OLD.amount IS NOT NEW.amount
BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_sp_i AFTER INSERT ON stripe_payments BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_sp_d AFTER DELETE ON stripe_payments BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
CREATE TRIGGER IF NOT EXISTS review_sp_u AFTER UPDATE OF invoice_id, gross ON stripe_payments WHEN OLD.invoice_id IS NOT NEW.invoice_id
  OR OLD.gross IS NOT NEW.gross
BEGIN
  INSERT INTO review_log(kind) VALUES (4);
END;
)sql";

// Creates the log, the stale list and their triggers on first use. Until
// then nothing was logged, so the first pass after files every waiting row.
bool tracking(db::Conn& c) {
  return c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'review_sp_u'").has_value();
}

// Books without a bank row have nothing to file: they start as filed under
// the setting given, where others start with every row to file.
void ensure_tracking(db::Conn& c, std::optional<bool> auto_confirm = std::nullopt) {
  if (tracking(c)) return;
  c.exec(kTrackingSql);
  if (auto_confirm && !c.one_i64("SELECT 1 FROM bank_txns LIMIT 1")) {
    c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
          static_cast<int64_t>(*auto_confirm));
    return;
  }
  c.run("INSERT INTO review_log(kind) VALUES (?1)", static_cast<int64_t>(kAll));
}

constexpr const char* kWaiting = " AND status = 'review' AND transfer_pair_id IS NULL";

// Where a row stands in the queue: by date, then id.
using Pos = std::pair<std::string, int64_t>;

// One pass that files only the rows whose filing can differ.
class Pass {
 public:
  Pass(db::Conn& c, bool auto_confirm) : c_(c), auto_(auto_confirm) {}

  // Following an import's filings instead: every waiting row a change
  // reaches is left stale for the next pass, but for the row being filed,
  // which is current when the import files as the last pass did.
  void begin_digest() {
    digest_ = true;
    skip_own_ = c_.one_i64("SELECT auto_confirm FROM review_state WHERE id = 1") == static_cast<int64_t>(auto_);
    read_log();
  }
  void digest_filed(int64_t id, std::string date) {
    // Its filing reads every change logged before it.
    if (skip_own_) stale_.erase(id);
    current_ = Pos{std::move(date), id};
    filing_ = skip_own_ ? id : 0;
    read_log();
    keep_if_transfer(id);
    filing_ = 0;
  }
  void end_digest() { finish(); }

  int64_t run() {
    begin(false);
    file_some(std::numeric_limits<size_t>::max(), std::nullopt);
    finish();
    return confirmed_;
  }

  // What the pass files: the stale rows and what the log reaches. With
  // `listed`, the stale list keeps its rows until each is filed (a pass in
  // parts), instead of being emptied at once; `known` are its rows when
  // they were just written.
  void begin(bool listed, std::vector<Pos>* known = nullptr) {
    ensure_tracking(c_);
    // Rows left as the other setting files them are all out of date.
    if (c_.one_i64("SELECT auto_confirm FROM review_state WHERE id = 1") != static_cast<int64_t>(auto_))
      reach(kAll, std::nullopt, "", "");
    if (known) {
      // The stale list as just written.
      for (Pos& pos : *known) {
        listed_.insert(pos.second);
        ahead_.push(std::move(pos));
      }
    } else {
      db::Stmt st = c_.query(
          std::string(
              "SELECT s.txn, t.date FROM review_stale s CROSS JOIN bank_txns t ON t.id = s.txn WHERE 1") +
          kWaiting);
      while (st.step()) {
        if (listed) listed_.insert(st.i64(0));
        ahead_.emplace(st.str(1), st.i64(0));
      }
    }
    if (!known) {
      c_.exec(listed ? std::string("DELETE FROM review_stale WHERE NOT EXISTS (SELECT 1 FROM bank_txns WHERE "
                                   "id = txn") +
                           kWaiting + ")"
                     : std::string("DELETE FROM review_stale"));
    }
    read_log();
    filer_.emplace(c_);
  }

  // Files up to `rows` rows, in queue order, stopping early at `until`.
  // Answers whether rows are left.
  bool file_some(size_t rows, std::optional<std::chrono::steady_clock::time_point> until) {
    if (!status_) status_.emplace(c_.prepare("SELECT status FROM bank_txns WHERE id = ?1"));
    while (!ahead_.empty()) {
      if (rows == 0 || (until && std::chrono::steady_clock::now() >= *until)) return true;
      Pos pos = ahead_.top();
      ahead_.pop();
      if (current_ && pos <= *current_) continue;  // already filed, or queued twice
      const int64_t id = pos.second;
      unlist(id);
      if (auto was = waited_.find(id); was != waited_.end() && !was->second) {
        // It joined the queue during this pass, which files only the rows
        // waiting when it began.
        if (waiting(id)) stale_.insert(id);
        continue;
      }
      status_->reset();
      status_->bind(1, id);
      const bool review = status_->step() && status_->str(0) == "review";
      status_->reset();
      if (!review) continue;
      --rows;
      current_ = std::move(pos);
      filing_ = id;
      if (filer_->apply(id, auto_)) ++confirmed_;
      read_log();
      keep_if_transfer(id);
      filing_ = 0;
    }
    return false;
  }

  // Between two parts of a pass, the books read as if the pass had ended
  // there: the rows still ahead of it wait in the stale list with the rows it
  // left behind, and the log is read and emptied. Any refresh in between
  // then files what this pass would have.
  void pause() {
    keep_reached();
    db::Stmt& keep = keep_stmt();
    auto list = [&](int64_t id) {
      if (listed_.contains(id)) return;
      keep.reset();
      keep.bind(1, id);
      keep.run();
      if (c_.changes() > 0) listed_.insert(id);
    };
    for (int64_t id : stale_) list(id);
    for (const Pos& pos : ahead_.items())
      if (!current_ || pos > *current_) list(pos.second);
    end_log();
  }

  // The last part of a pass in parts.
  void end() { finish(); }

  bool auto_confirm() const { return auto_; }
  db::Conn& conn() const { return c_; }

 private:
  // A kind of change the pass has seen, and where the pass stood then.
  struct Reached {
    int64_t kind = 0;
    std::optional<int64_t> amount;
    std::string date, text;
    std::optional<Pos> first;  // nothing: before the first filing
    std::optional<Pos> last;   // the last time a filing in the pass made it
    int64_t last_filing = 0;
    std::optional<Pos> kept;  // `last` when its stale rows were last kept
  };

  // An unconfirmed transfer is written again by every pass: it stays stale.
  void keep_if_transfer(int64_t id) {
    static const std::string sql =
        std::string("SELECT 1 FROM bank_txns WHERE id = ?1 AND suggestion_source = 'transfer'") + kWaiting;
    if (c_.cached_query(sql, id).step()) stale_.insert(id);
  }

  bool waiting(int64_t id) {
    return c_.one_i64(std::string("SELECT 1 FROM bank_txns WHERE id = ?1") + kWaiting, id).has_value();
  }

  // A waiting row a change reaches: filed later in this pass when it is
  // still ahead, else left stale for the next one. A filing leaves its own
  // row as filing it again would.
  void found(int64_t id, std::string date, int64_t skip) {
    if (id == skip) return;
    if (digest_) {
      stale_.insert(id);
      return;
    }
    Pos pos{std::move(date), id};
    if (!current_ || pos > *current_) {
      ahead_.push(std::move(pos));
    } else {
      stale_.insert(id);
    }
  }

  // The waiting rows a logged change of this kind reaches. An import reaches
  // the rows near each row it files: compiled once per connection.
  db::Stmt rows_of(const Reached& r) {
    const std::string head = "SELECT id, date FROM bank_txns WHERE ";
    switch (r.kind) {
      case kPayee:
        return c_.cached_query(head + "payee = ?1" + kWaiting, r.text);
      case kNear:
        return c_.cached_query(head + "amount = ?1 AND abs(julianday(date) - julianday(?2)) <= 6" + kWaiting,
                        -*r.amount, r.date);
      case kPayout:
        return c_.cached_query(head + "amount = ?1 AND julianday(date) - julianday(?2) BETWEEN -3 AND 6" + kWaiting,
                        *r.amount, r.date);
      case kDeposits:
        return c_.cached_query(head + "amount > 0" + kWaiting);
      case kRule: {
        // LIKE folds ASCII letters only; a row with any other character may
        // still lower-case to the text, so it is always reached.
        std::string pattern = "%";
        for (char ch : lower(r.text)) {
          if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
          pattern += ch;
        }
        pattern += '%';
        return c_.cached_query(
            head + "((description || ' ' || payee) LIKE ?1 ESCAPE '\\' OR (description || payee) GLOB ?2)" +
                kWaiting,
            pattern, std::string("*[^\x01-\x7f]*"));
      }
      default:
        return c_.cached_query(head + "1" + kWaiting);
    }
  }

  // The rows of a change are looked up once per pass; when filings reach it
  // again, the rows already passed are left stale at the end.
  void reach(int64_t kind, std::optional<int64_t> amount, std::string date, std::string text) {
    if ((kind == kNear || kind == kPayout) && !amount) return;
    if (kind == kNear && *amount == INT64_MIN) return;  // no amount is its opposite
    if (kind != kNear && kind != kPayout) {
      amount.reset();
      date.clear();
    }
    if (kind != kPayee && kind != kRule) text.clear();
    std::string key = std::to_string(kind) + '\x1f' + (amount ? std::to_string(*amount) : "") + '\x1f' +
                      date + '\x1f' + text;
    auto [it, fresh] = reached_.try_emplace(std::move(key));
    Reached& r = it->second;
    if (fresh) {
      r.kind = kind;
      r.amount = amount;
      r.date = std::move(date);
      r.text = std::move(text);
      r.first = current_;
      db::Stmt st = rows_of(r);
      while (st.step()) found(st.i64(0), st.str(1), filing_);
    }
    if (current_) {
      r.last = current_;
      r.last_filing = filing_;
    }
  }

  // The row itself, when it waits.
  void own(int64_t id) {
    if (id == filing_) return;
    if (!date_of_)
      date_of_.emplace(c_.prepare(std::string("SELECT date FROM bank_txns WHERE id = ?1") + kWaiting));
    date_of_->reset();
    date_of_->bind(1, id);
    std::optional<std::string> date;
    if (date_of_->step()) date = date_of_->str(0);
    date_of_->reset();
    if (date) found(id, std::move(*date), filing_);
  }

  void read_log() {
    struct Entry {
      int64_t seq, kind;
      std::optional<int64_t> txn, amount, amount2;
      std::optional<std::string> date, text, date2, text2;
      int64_t flags;
    };
    std::vector<Entry> entries;
    {
      // Read after every row a pass files: compiled once per connection.
      db::Stmt st = c_.cached_query(
          "SELECT seq, kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log "
          "WHERE seq > ?1 ORDER BY seq",
          seq_);
      while (st.step()) {
        entries.push_back(Entry{st.i64(0), st.i64(1), st.opt_i64(2), st.opt_i64(3), st.opt_i64(6),
                                st.opt_str(4), st.opt_str(5), st.opt_str(7), st.opt_str(8),
                                st.is_null(9) ? 0 : st.i64(9)});
      }
    }
    for (Entry& e : entries) {
      seq_ = e.seq;
      if (e.kind == kOwn) {
        if (e.txn) own(*e.txn);
      } else if (e.kind == kRow) {
        if (!e.txn) continue;
        // Whether a row changed in this pass was in the queue when it began.
        if (current_) waited_.try_emplace(*e.txn, (e.flags & kWaited) != 0);
        if (e.flags & kRenumbered) reach(kAll, std::nullopt, "", "");
        own(*e.txn);
        if (e.flags & kHistory) {
          if (e.text) reach(kPayee, std::nullopt, "", *e.text);
          if (e.text2 && e.text2 != e.text) reach(kPayee, std::nullopt, "", *e.text2);
        }
        if (e.flags & kTransfer) {
          if (e.date) reach(kNear, e.amount, *e.date, "");
          if (e.date2 && (e.amount2 != e.amount || e.date2 != e.date)) reach(kNear, e.amount2, *e.date2, "");
        }
        if (e.flags & kInvoice) reach(kDeposits, std::nullopt, "", "");
      } else {
        reach(e.kind, e.amount, e.date.value_or(""), e.text.value_or(""));
      }
    }
  }

  // The rows of changes reached again after their rows were filed: the
  // rows passed by then are stale. Each change is looked up once per time
  // the pass stood further on.
  void keep_reached() {
    for (auto& [key, r] : reached_) {
      if (!r.last || (r.first && *r.last <= *r.first) || r.kept == r.last) continue;
      r.kept = r.last;
      db::Stmt st = rows_of(r);
      while (st.step()) {
        Pos pos{st.str(1), st.i64(0)};
        if (pos <= *r.last && pos.second != r.last_filing) stale_.insert(pos.second);
      }
    }
  }

  db::Stmt& keep_stmt() {
    if (!keep_)
      keep_.emplace(c_.prepare(
          std::string("INSERT OR IGNORE INTO review_stale(txn) SELECT id FROM bank_txns WHERE id = ?1") +
          kWaiting));
    return *keep_;
  }

  // A row about to be filed leaves the stale list a pause put it in.
  void unlist(int64_t id) {
    if (listed_.erase(id)) c_.cached_query("DELETE FROM review_stale WHERE txn = ?1", id).run();
  }

  // Every entry is read: the log starts again (its numbers with it).
  void end_log() {
    c_.exec("DELETE FROM review_log");
    seq_ = 0;
    if (digest_) return;  // the rows' filings are as the last pass left them
    c_.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
           static_cast<int64_t>(auto_));
  }

  void finish() {
    keep_reached();
    db::Stmt& keep = keep_stmt();
    for (int64_t id : stale_) {
      keep.reset();
      keep.bind(1, id);
      keep.run();
    }
    end_log();
  }

  // The queue, whose rows a pause lists.
  struct Queue : std::priority_queue<Pos, std::vector<Pos>, std::greater<>> {
    const std::vector<Pos>& items() const { return c; }
  };

  db::Conn& c_;
  const bool auto_;
  Queue ahead_;
  std::optional<Pos> current_;  // the row filed last
  int64_t filing_ = 0;          // the row being filed, 0 between filings
  int64_t seq_ = 0;             // the last log entry read
  std::set<int64_t> stale_;
  std::unordered_map<int64_t, bool> waited_;  // in the queue when the pass began
  std::unordered_map<std::string, Reached> reached_;
  std::optional<db::Stmt> date_of_, status_, keep_;
  std::optional<Filer> filer_;
  std::unordered_set<int64_t> listed_;  // put in the stale list by a pause
  int64_t confirmed_ = 0;
  bool digest_ = false;
  bool skip_own_ = false;
};

}  // namespace

struct ReviewDigest::Impl {
  Impl(db::Conn& c, bool auto_confirm) : pass(c, auto_confirm) {}
  Pass pass;
};

ReviewDigest::ReviewDigest(db::Conn& c, bool auto_confirm) {
  util::e([&] {
    if (!tracking(c)) return;  // nothing is logged until a refresh makes the log
    impl_ = std::make_unique<Impl>(c, auto_confirm);
    impl_->pass.begin_digest();
  });
}
ReviewDigest::~ReviewDigest() = default;

void ReviewDigest::filed(int64_t id, const std::string& date) {
  if (impl_) util::e([&] { impl_->pass.digest_filed(id, date); });
}

void ReviewDigest::finish() {
  if (impl_) util::e([&] { impl_->pass.end_digest(); });
}

void track_review(db::Conn& c, bool auto_confirm) {
  util::e([&] { ensure_tracking(c, auto_confirm); });
}

struct CatchUp::Impl {
  std::optional<Pass> pass;
  // Before the log is made: the waiting rows of the table read so far, up
  // to row `read_to`.
  std::vector<Pos> waiting;
  std::optional<int64_t> read_to;
};

CatchUp::CatchUp() : impl_(std::make_unique<Impl>()) {}
CatchUp::~CatchUp() = default;

std::unique_ptr<CatchUp> CatchUp::for_books(db::Conn& c) {
  return util::e([&] { return tracking(c) ? nullptr : std::unique_ptr<CatchUp>(new CatchUp()); });
}

bool CatchUp::step(db::Conn& c, bool auto_confirm, bool undisturbed, size_t rows,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  Impl& s = *impl_;
  try {
    return util::e([&] {
      if (!undisturbed) {
        s.waiting.clear();
        s.read_to.reset();
      }
      if (s.pass && (!undisturbed || s.pass->auto_confirm() != auto_confirm || &s.pass->conn() != &c))
        s.pass.reset();
      if (!tracking(c)) {
        // The waiting rows are read in table order (a quarter of a book may
        // wait, and the status index would look each one up in the table),
        // a few parts of the table at a time: read at once, a large book's
        // held the books lock for a tenth of a second.
        const int64_t most = static_cast<int64_t>(std::min<size_t>(rows, 1'000'000)) * 16;
        int64_t read = 0;
        bool done = true;
        {
          db::Stmt st = c.query(
              "SELECT id, date, status = 'review' AND transfer_pair_id IS NULL FROM bank_txns WHERE id > ?1 "
              "ORDER BY id",
              s.read_to.value_or(std::numeric_limits<int64_t>::min()));
          while (st.step()) {
            s.read_to = st.i64(0);
            if (st.i64(2)) s.waiting.emplace_back(st.str(1), st.i64(0));
            if (++read >= most || (until && read % 256 == 0 && std::chrono::steady_clock::now() >= *until)) {
              done = false;
              break;
            }
          }
        }
        if (!done) return true;
        // Made as the first refresh makes the log, but with every waiting
        // row listed stale (the same rows to file) rather than logged, so
        // that the pass's parts take them off the list as they file them.
        c.exec(kTrackingSql);
        c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
              static_cast<int64_t>(auto_confirm));
        db::Stmt add = c.prepare("INSERT INTO review_stale(txn) VALUES (?1)");
        for (const Pos& pos : s.waiting) {
          add.reset();
          add.bind(1, pos.second);
          add.run();
        }
        s.pass.emplace(c, auto_confirm);
        s.pass->begin(true, &s.waiting);
        s.waiting.clear();
        s.read_to.reset();
      }
      if (!s.pass) {
        s.pass.emplace(c, auto_confirm);
        s.pass->begin(true);
      }
      if (s.pass->file_some(rows, until)) {
        s.pass->pause();
        return true;
      }
      s.pass->end();
      s.pass.reset();
      return false;
    });
  } catch (...) {
    // What it did is rolled back with the caller's transaction.
    s.pass.reset();
    s.waiting.clear();
    s.read_to.reset();
    throw;
  }
}

int64_t refresh_review(db::Conn& c, bool auto_confirm) {
  return util::e([&] { return Pass(c, auto_confirm).run(); });
}

int64_t refresh_review_all(db::Conn& c, bool auto_confirm) {
  return util::e([&] {
    // What this pass changes is logged as it goes; that is all a later
    // pass needs to know.
    ensure_tracking(c);
    c.exec("DELETE FROM review_log; DELETE FROM review_stale;");
    c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
          static_cast<int64_t>(auto_confirm));
    std::vector<int64_t> queue;
    {
      db::Stmt st = c.query(
          "SELECT id FROM bank_txns WHERE status = 'review' AND transfer_pair_id IS NULL ORDER BY date, id");
      while (st.step()) queue.push_back(st.i64(0));
    }
    Filer filer(c, true, false);
    db::Stmt status = c.prepare("SELECT status FROM bank_txns WHERE id = ?1");
    int64_t confirmed = 0;
    for (int64_t id : queue) {
      // An earlier pairing in this pass may already have confirmed the row.
      status.reset();
      status.bind(1, id);
      const bool waiting = status.step() && status.str(0) == "review";
      status.reset();
      if (!waiting) continue;
      if (filer.apply(id, auto_confirm)) ++confirmed;
    }
    return confirmed;
  });
}

}  // namespace categorize
