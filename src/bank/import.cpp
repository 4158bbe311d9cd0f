// Longer than most, with its header: the one door for bank rows, whose types
// and rules are set out there for its many callers.
// Statement preview (format detection and the finished result) and add_rows.
#include "bank/import.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bank/categorize.hpp"
#include "books/close.hpp"
#include "base/db.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"

namespace import {

using nlohmann::json;

// ---------------------------------------------------------------------------
// JSON forms

namespace {

json opt(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A number of the mapping as sent: a whole JSON number from 0 that fits a
// signed 64-bit integer. The JSON reader's own conversion would take -1 for
// the largest number, 1.9 for 1 and 1e300 for anything at all.
uint64_t whole_number(const json& v, std::string_view what) {
  const bool whole = v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(INT64_MAX)
                                            : v.is_number_integer() && v.get<int64_t>() >= 0;
  if (!whole)
    throw util::Error("The column mapping's " + std::string(what) + " must be a whole number from 0 up");
  return v.get<uint64_t>();
}

std::optional<uint64_t> column(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return whole_number(j.at(key), std::string(key) + " column");
}

}  // namespace

void to_json(json& j, const Row& r) {
  j = json{{"date", r.date},
           {"description", r.description},
           {"amount", r.amount},
           {"external_id", opt(r.external_id)}};
}

void to_json(json& j, const Mapping& m) {
  j = json{{"header_row", m.header_row}, {"date", opt(m.date)},   {"description", opt(m.description)},
           {"amount", opt(m.amount)},    {"debit", opt(m.debit)}, {"credit", opt(m.credit)},
           {"fee", opt(m.fee)},          {"status", opt(m.status)}};
}

void from_json(const json& j, Mapping& m) {
  m.header_row = whole_number(j.at("header_row"), "header row");
  m.date = column(j, "date");
  m.description = column(j, "description");
  m.amount = column(j, "amount");
  m.debit = column(j, "debit");
  m.credit = column(j, "credit");
  m.fee = column(j, "fee");
  m.status = column(j, "status");
}

void to_json(json& j, const Preview& p) {
  j = json{{"format", p.format},
           {"headers", p.headers},
           {"mapping", p.mapping},
           {"rows", p.rows},
           {"skipped", p.skipped},
           {"negative_share", p.negative_share},
           {"date_from", opt(p.date_from)},
           {"date_to", opt(p.date_to)}};
  if (p.statement) j["statement"] = *p.statement;
  if (p.account_last4) j["account_last4"] = *p.account_last4;
  if (p.currency) j["currency"] = *p.currency;
}

void to_json(json& j, const ImportResult& r) {
  j = json{{"imported", r.imported},
           {"duplicates", r.duplicates},
           {"auto_filed", r.auto_filed},
           {"to_review", r.to_review},
           {"reopened", r.reopened}};
}

// ---------------------------------------------------------------------------
// Preview

Preview preview(std::string_view text, const std::optional<Mapping>& mapping, util::DayOrder undecided) {
  Preview p = is_ofx(text) ? read_ofx(text) : read_csv(text, mapping, undecided);
  // Refused now rather than by the import.
  if (p.rows.size() > kMaxRows) throw util::Error(kTooManyRows);
  if (p.rows.empty()) throw util::Error(kNoTransactions);
  size_t negative = 0;
  const std::string* from = &p.rows.front().date;
  const std::string* to = from;
  for (const Row& r : p.rows) {
    negative += r.amount < 0;
    if (r.date < *from) from = &r.date;
    if (r.date > *to) to = &r.date;
  }
  p.negative_share = static_cast<double>(negative) / static_cast<double>(p.rows.size());
  p.date_from = *from;
  p.date_to = *to;
  return p;
}

namespace {

struct Kept {
  std::string text;
  std::optional<Mapping> mapping;
  util::DayOrder undecided;
  Preview preview;
};
std::mutex kept_lock;
std::optional<Kept> kept;

}  // namespace

Preview preview_and_keep(std::string_view text, const std::optional<Mapping>& mapping,
                         util::DayOrder undecided) {
  Preview p = preview(text, mapping, undecided);
  std::lock_guard<std::mutex> guard(kept_lock);
  kept = Kept{std::string(text), mapping, undecided, p};
  return p;
}

Preview take_preview(std::string_view text, const std::optional<Mapping>& mapping, util::DayOrder undecided) {
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    std::optional<Kept> k = std::move(kept);
    kept.reset();
    if (k && k->text == text && k->mapping == mapping && k->undecided == undecided) return std::move(k->preview);
  }
  return preview(text, mapping, undecided);
}

// ---------------------------------------------------------------------------
// The order of undecided dates

namespace {

// Countries whose short numeric dates put the day first.
constexpr std::array<std::string_view, 42> kDayFirstTerritories = {
    "AR", "AT", "AU", "BE", "BG", "BR", "CH", "CL", "CO", "CZ", "DE", "DK", "ES", "FI",
    "FR", "GB", "GR", "HR", "IE", "IL", "IN", "IS", "IT", "KE", "LU", "MX", "MY", "NG",
    "NL", "NO", "NZ", "PE", "PL", "PT", "RO", "RU", "SG", "SI", "SK", "TR", "UA", "UY"};

}  // namespace

std::optional<util::DayOrder> locale_day_order(std::string_view name) {
  // language[_territory][.codeset][@modifier]
  name = name.substr(0, name.find_first_of(".@"));
  const size_t bar = name.find('_');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view territory = name.substr(bar + 1);
  for (std::string_view t : kDayFirstTerritories) {
    if (t == territory) return util::DayOrder::day_first;
  }
  return std::nullopt;
}

std::optional<util::DayOrder> locale_day_order() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return locale_day_order(value);
  }
  return std::nullopt;
}

util::DayOrder account_day_order(db::Conn& c, std::optional<int64_t> account_id) {
  if (account_id &&
      c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'import_date_orders'")) {
    if (auto day_first = c.one_i64("SELECT day_first FROM import_date_orders WHERE account_id = ?1", *account_id))
      return *day_first ? util::DayOrder::day_first : util::DayOrder::month_first;
  }
  return locale_day_order().value_or(util::DayOrder::month_first);
}

void remember_day_order(db::Conn& c, int64_t account_id, util::DayOrder proved) {
  c.exec(schema::kDateOrdersSql);
  c.run(
      "INSERT INTO import_date_orders(account_id, day_first) VALUES (?1, ?2) "
      "ON CONFLICT(account_id) DO UPDATE SET day_first = excluded.day_first",
      account_id, proved == util::DayOrder::day_first ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Adding bank rows

namespace {

std::string stored_source(std::string_view source) {
  if (source == "manual" || source == "sync") return std::string(source);
  return "file";
}

std::string dup_key(std::string_view date, int64_t amount, std::string_view payee) {
  std::string key(date);
  key += '|';
  key += std::to_string(amount);
  key += '|';
  key += categorize::lower(payee);
  return key;
}

// Byte length of the UTF-8 sequence led by c (1 for a stray byte).
size_t seq_len(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// The first `limit` characters of UTF-8 text.
std::string first_chars(std::string_view s, size_t limit) {
  size_t i = 0;
  for (size_t n = 0; n < limit && i < s.size(); ++n) i += seq_len(static_cast<unsigned char>(s[i]));
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Control characters (U+0000-U+001F, U+007F-U+009F) removed, then the first
// 500 characters.
std::string clean_description(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char c2 = static_cast<unsigned char>(s[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return first_chars(out, 500);
}

std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw util::Error("SHA-256 is not available.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 0x0F];
  }
  return out;
}

int64_t day_number(const util::Date& d) { return std::chrono::sys_days(d).time_since_epoch().count(); }

std::string first_word(std::string_view text) { return categorize::lower(detail::first_word(text)); }

// An entry of the by-amount index: a stored row with its place in read order.
struct Held {
  int64_t day = 0;
  size_t order = 0;
  Existing row;
  bool bank_id = false;
};

// Whether the row's id is the bank's own rather than one made from its
// contents. A statement's CSV and its OFX export are both stored as "file",
// but one has the bank's ids and the other not, so for the near match they
// count as different sources.
bool bank_id(std::string_view external_id) { return !external_id.starts_with("file:"); }

// The account's stored rows: duplicate-key counts and, by amount, the rows
// with a readable date sorted by day.
struct HeldRows {
  std::unordered_map<std::string, int64_t> key_counts;
  std::unordered_map<int64_t, std::vector<Held>> by_amount;
  std::unordered_set<int64_t> matched;  // ids a near match already claimed
  // The bank ids of stored rows, each with and without what follows its
  // last "#", as the id, date and amount: where a row of the same bank id
  // may be held under another form of it.
  std::unordered_set<std::string> stems;
};

// One stored row as read for the duplicate tests.
struct StoredRow {
  int64_t id = 0;
  std::string date;
  int64_t amount = 0;
  std::string payee;
  std::string source;
  std::string external_id;
};

StoredRow stored_row(const db::Stmt& st) {
  return StoredRow{st.i64(0), st.str(1), st.i64(2), st.str(3), st.str(4), st.str(5)};
}

constexpr const char* kDayForm = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'";
constexpr const char* kStoredColumns = "SELECT id, date, amount, payee, source, external_id FROM bank_txns ";

// The first and last day the rows' readable dates could reach with a near
// match, as dates that sort like their text: four days before the earliest
// and after the latest. Two empty texts when no row has a readable date (each
// row is then refused); nothing when a year falls outside 1000-9999.
std::optional<std::pair<std::string, std::string>> reach(const std::vector<Row>& rows) {
  std::optional<int64_t> first, last;
  for (const Row& r : rows) {
    int64_t day = 0;
    try {
      day = day_number(util::parse_ymd(r.date));
    } catch (const util::Error&) {
      continue;  // refused when the row is stored
    }
    if (!first || day < *first) first = day;
    if (!last || day > *last) last = day;
  }
  if (!first) return std::make_pair(std::string(), std::string());
  const util::Date lo{std::chrono::sys_days{std::chrono::days{*first - 4}}};
  const util::Date hi{std::chrono::sys_days{std::chrono::days{*last + 4}}};
  if (lo.year() < std::chrono::year{1000} || hi.year() > std::chrono::year{9999}) return std::nullopt;
  return std::make_pair(util::ymd(lo), util::ymd(hi));
}

// The account's stored rows that a duplicate test of these rows could meet:
// those dated within reach, and those whose date is not in the
// "YYYY-MM-DD" form (which sorts by day) at all. Any other row has neither a
// new row's date nor a readable date within four days of one. In the order of
// their external ids, which decides between equally near rows.
std::vector<StoredRow> rows_in_reach(db::Conn& c, int64_t account_id, const std::vector<Row>& rows) {
  std::vector<StoredRow> out;
  const auto range = reach(rows);
  if (range && range->first.empty()) return out;
  if (!range) {
    db::Stmt st =
        c.query(std::string(kStoredColumns) + "WHERE account_id = ?1 ORDER BY external_id", account_id);
    while (st.step()) out.push_back(stored_row(st));
    return out;
  }
  // "+account_id" keeps the date index in use: the account has rows of every year.
  db::Stmt st = c.query(std::string(kStoredColumns) + "WHERE date BETWEEN ?1 AND ?2 AND date GLOB " +
                            kDayForm + " AND +account_id = ?3",
                        range->first, range->second, account_id);
  while (st.step()) out.push_back(stored_row(st));
  std::vector<int64_t> odd;
  // Each distinct date is tested once: a book holds far fewer dates than rows.
  db::Stmt dates = c.query(
      std::string(
          "WITH d(date) AS MATERIALIZED (SELECT DISTINCT date FROM bank_txns) SELECT b.id FROM d JOIN "
          "bank_txns b ON b.date = d.date WHERE NOT (d.date GLOB ") +
      kDayForm + ")");
  while (dates.step()) odd.push_back(dates.i64(0));
  db::Stmt one = c.prepare(std::string(kStoredColumns) + "WHERE id = ?1 AND account_id = ?2");
  for (int64_t id : odd) {
    one.reset();
    one.bind_all(id, account_id);
    if (one.step()) out.push_back(stored_row(one));
  }
  one.reset();
  std::sort(out.begin(), out.end(),
            [](const StoredRow& a, const StoredRow& b) { return a.external_id < b.external_id; });
  return out;
}

// The FITID id ("ofx:" and the FITID) of an id the OFX reader made for a
// FITID the file used more than once (it and "#" and 16 hex digits), else
// nothing.
std::optional<std::string_view> repeated_fitid(std::string_view id) {
  constexpr size_t kMade = 17;
  if (!id.starts_with("ofx:") || id.size() < 4 + kMade || id[id.size() - kMade] != '#') return std::nullopt;
  for (char ch : id.substr(id.size() - kMade + 1)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  return id.substr(0, id.size() - kMade);
}

// Whether a stored id is one that earlier builds gave a row of FITID id
// `fitid`: the FITID id itself or, for a later transaction of a repeated
// FITID, it and "#2", "#3", ... by its place in the file.
bool earlier_build_id(std::string_view stored, std::string_view fitid) {
  if (stored == fitid) return true;
  if (!stored.starts_with(fitid) || stored.size() < fitid.size() + 2 || stored.size() > fitid.size() + 10 ||
      stored[fitid.size()] != '#')
    return false;
  return std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(fitid.size()) + 1, stored.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Ids are stored in at most 200 characters.
constexpr size_t kIdChars = 200;
constexpr size_t kMadeChars = 17;  // a made id's "#" and 16 hex digits

// Whether text has at most `chars` characters, counted as first_chars does.
bool fits(std::string_view s, size_t chars) { return first_chars(s, chars).size() == s.size(); }

// A row's bank id as the duplicate tests see it.
struct BankId {
  std::string bank;    // "ofx:" and the FITID, "sf:" and the bridge's id, ...
  std::string suffix;  // a repeated FITID's made "#" and 16 hex digits, or nothing
  // An id too long to store whole keeps its first 150 characters and a
  // digest of the whole in place of the rest: ids alike in their first 200
  // characters stay apart, and a made suffix still fits after it.
  std::optional<std::string> shortened;  // when the bank id with a suffix would be too long
  bool long_bank = false;                // the bank id alone is too long
  std::string stored;                    // the id the row is stored under
};

BankId bank_id_of(const std::string& external_id) {
  BankId b;
  if (auto fitid = repeated_fitid(external_id)) {
    b.bank = std::string(*fitid);
    b.suffix = external_id.substr(fitid->size());
  } else {
    b.bank = external_id;
  }
  b.long_bank = !fits(b.bank, kIdChars);
  if (!fits(b.bank, kIdChars - kMadeChars))
    b.shortened = first_chars(b.bank, 150) + "~" + sha256_hex(b.bank).substr(0, 32);
  b.stored = fits(external_id, kIdChars) ? external_id : *b.shortened + b.suffix;
  return b;
}

// Whether a stored id is what earlier builds, which cut every id at 200
// characters, stored for a row of this bank id: its first 200 characters,
// or it with a made suffix cut short.
bool cut_by_earlier_builds(std::string_view stored, std::string_view bank) {
  if (!fits(bank, kIdChars)) return stored == first_chars(bank, kIdChars);
  if (fits(bank, kIdChars - kMadeChars) || !stored.starts_with(bank) || stored.size() <= bank.size() ||
      stored[bank.size()] != '#' || fits(stored, kIdChars - 1))
    return false;
  return std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(bank.size()) + 1, stored.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string stem_key(std::string_view stem, std::string_view date, int64_t amount) {
  return std::string(stem) + '\0' + std::string(date) + '\0' + std::to_string(amount);
}

HeldRows read_held(db::Conn& c, int64_t account_id, const std::vector<Row>& rows) {
  HeldRows h;
  const bool bank_ids = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.external_id; });
  size_t order = 0;
  for (StoredRow& r : rows_in_reach(c, account_id, rows)) {
    ++h.key_counts[dup_key(r.date, r.amount, r.payee)];
    if (bank_ids && bank_id(r.external_id) && !r.external_id.starts_with("manual:")) {
      h.stems.insert(stem_key(r.external_id, r.date, r.amount));
      const size_t mark = r.external_id.rfind('#');
      if (mark != std::string::npos)
        h.stems.insert(stem_key(r.external_id.substr(0, mark), r.date, r.amount));
    }
    util::Date d;
    try {
      d = util::parse_ymd(r.date);
    } catch (const util::Error&) {
      continue;  // counted only
    }
    h.by_amount[r.amount].push_back(Held{day_number(d), order++,
                                         Existing{std::move(r.payee), stored_source(r.source), r.id, d},
                                         bank_id(r.external_id)});
  }
  for (auto& [amount, list] : h.by_amount) {
    std::stable_sort(list.begin(), list.end(), [](const Held& a, const Held& b) { return a.day < b.day; });
  }
  return h;
}

// Whether a payee is that of a row without a description (an OFX block
// without NAME or MEMO): it names nothing to compare, so a near match of
// another source rests on the amount and the date alone.
bool no_description(std::string_view payee) {
  static const std::string kNone = categorize::normalize_payee("(no description)");
  return payee == kNone;
}

// Claims the nearest stored row of another source with the same amount, at
// most 4 days away and a similar payee (or none on one side); false when
// there is none.
bool near_match(HeldRows& h, int64_t amount, int64_t day, std::string_view payee, std::string_view source,
                bool with_bank_id) {
  auto it = h.by_amount.find(amount);
  if (it == h.by_amount.end()) return false;
  const std::vector<Held>& list = it->second;
  auto lo =
      std::lower_bound(list.begin(), list.end(), day - 4, [](const Held& e, int64_t d) { return e.day < d; });
  const Held* best = nullptr;
  int64_t best_gap = 0;
  for (auto e = lo; e != list.end() && e->day <= day + 4; ++e) {
    if ((e->row.source == source && e->bank_id == with_bank_id) || h.matched.count(e->row.id)) continue;
    if (!similar_payee(e->row.payee, payee) && !no_description(e->row.payee) && !no_description(payee))
      continue;
    int64_t gap = std::abs(e->day - day);
    if (!best || gap < best_gap || (gap == best_gap && e->order < best->order)) {
      best = &*e;
      best_gap = gap;
    }
  }
  if (!best) return false;
  h.matched.insert(best->row.id);
  return true;
}

struct Stored {
  std::string date;
  int64_t id = 0;
  std::optional<categorize::NewRow> row;  // not stored yet: the filing stores it
};

// The statements run once per row, prepared once per call.
struct RowStatements {
  explicit RowStatements(db::Conn& c)
      : held_id(c.prepare("SELECT 1 FROM bank_txns WHERE account_id = ?1 AND external_id = ?2")),
        // "+account_id" keeps the amount and date index in use: by the
        // account alone it reads all the account's rows.
        same_row(c.prepare(
            "SELECT external_id FROM bank_txns WHERE amount = ?1 AND date = ?2 AND +account_id = ?3 AND "
            "description = ?4")),
        insert(c.prepare(
            "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")),
        status(c.prepare("SELECT status FROM bank_txns WHERE id = ?1")) {}

  bool has_external_id(int64_t account_id, const std::string& external_id) {
    if (later.count(external_id)) return true;
    held_id.reset();
    held_id.bind_all(account_id, external_id);
    bool found = held_id.step();
    held_id.reset();
    return found;
  }

  std::string status_of(int64_t id) {
    status.reset();
    status.bind(1, id);
    std::string out = status.step() ? status.str(0) : std::string();
    status.reset();
    return out;
  }

  // Whether the account holds a row of this date, amount and description
  // whose id passes the test.
  template <class Test>
  bool holds_same_row(int64_t account_id, const std::string& date, int64_t amount,
                      const std::string& description, Test test) {
    same_row.reset();
    same_row.bind_all(amount, date, account_id, description);
    bool found = false;
    while (!found && same_row.step()) found = test(same_row.str(0));
    same_row.reset();
    return found;
  }

  db::Stmt held_id;
  db::Stmt same_row;
  db::Stmt insert;
  db::Stmt status;
  // When rows are stored as they are filed (by date), each gets the id that
  // storing them in file order gives; `later` holds the external ids the
  // file took so far.
  std::optional<int64_t> next_id;
  std::unordered_set<std::string> later;
};

// Rows of one bank id with the same date, amount and description: how many
// of this call came so far, and how many the account held before the call.
// Asked at the first of them whose id isn't held: none of them was stored
// before it.
struct SameRows {
  int64_t seen = 0;
  std::optional<int64_t> held;
};

// Whether a stored id is one given to a row of this bank id: the id itself
// or its shortened form, a made id of it (a repeated FITID's), one of the
// "#2", "#3", ... earlier builds gave a repeated FITID's rows, or the id cut
// to 200 characters as earlier builds stored a longer one.
bool given_to(std::string_view stored, const BankId& b) {
  if (stored == b.bank || (b.shortened && stored == *b.shortened)) return true;
  if (auto fitid = repeated_fitid(stored);
      fitid && (*fitid == b.bank || (b.shortened && *fitid == *b.shortened)))
    return true;
  if (b.bank.starts_with("ofx:") && earlier_build_id(stored, b.bank)) return true;
  return cut_by_earlier_builds(stored, b.bank);
}

// How many rows of this bank id with the row's date, amount and description
// the account holds. Only asked of the database when a stored row of the
// bank id (in any form) has the date and amount.
int64_t held_same_rows(RowStatements& sql, const HeldRows& held, int64_t account_id, const BankId& b,
                       const std::string& date, int64_t amount, const std::string& description) {
  auto stored_near = [&](std::string_view stem) {
    return held.stems.count(stem_key(stem, date, amount)) > 0;
  };
  if (!stored_near(b.bank) && !(b.shortened && stored_near(*b.shortened)) &&
      !(b.long_bank && stored_near(first_chars(b.bank, kIdChars))))
    return 0;
  int64_t n = 0;
  sql.holds_same_row(account_id, date, amount, description, [&](std::string_view id) {
    n += given_to(id, b);
    return false;
  });
  return n;
}

// Checks one row, and stores it unless it is held already. Answers whether it
// was stored.
bool store_row(db::Conn& c, RowStatements& sql, int64_t account_id, const Row& row, const std::string& source,
               HeldRows& held, std::unordered_map<std::string, int64_t>& call_counts,
               std::unordered_map<std::string, SameRows>& same_rows, std::vector<Stored>& stored) {
  util::Date d = util::parse_ymd(row.date);
  std::string date = util::ymd(d);
  if (row.amount == 0 || row.amount > util::kMaxMoney || row.amount < -util::kMaxMoney)
    throw util::Error("An amount on " + row.date + " is out of range");
  std::string description = clean_description(row.description);
  std::string payee = categorize::normalize_payee(description);
  std::string key = dup_key(date, row.amount, payee);
  int64_t n = ++call_counts[key];
  bool synthesized = !row.external_id.has_value();
  std::optional<BankId> bank;
  if (!synthesized) bank = bank_id_of(*row.external_id);
  std::string external_id =
      synthesized ? "file:" + sha256_hex(key + "|" + description + "|" + std::to_string(n)).substr(0, 24)
                  : bank->stored;

  // Rows the user typed are never taken for rows already held.
  if (source != "manual") {
    // The n-th row of a repeated FITID with this date, amount and
    // description is held when the account held n such rows of the FITID,
    // whatever ids they took. Counted before the id test, which may find
    // an earlier one of them.
    SameRows* same = nullptr;
    if (bank && !bank->suffix.empty()) {
      same = &same_rows[bank->bank + '\0' + date + '\0' + std::to_string(row.amount) + '\0' + description];
      ++same->seen;
    }
    if (sql.has_external_id(account_id, external_id)) return false;
    if (same) {
      if (!same->held)
        same->held = held_same_rows(sql, held, account_id, *bank, date, row.amount, description);
      if (*same->held >= same->seen) return false;
    } else if (bank && held_same_rows(sql, held, account_id, *bank, date, row.amount, description) > 0) {
      return false;  // a bank id the file uses once, held under another form of it
    }
    if (synthesized) {
      auto count = held.key_counts.find(key);
      if (count != held.key_counts.end() && count->second >= n) return false;
    }
    if (near_match(held, row.amount, day_number(d), payee, source, bank_id(external_id))) return false;
  }
  if (sql.next_id) {
    const int64_t id = (*sql.next_id)++;
    sql.later.insert(external_id);
    stored.push_back(Stored{date, id,
                            categorize::NewRow{id, account_id, date, std::move(description), std::move(payee),
                                               row.amount, std::move(external_id), source}});
    return true;
  }
  sql.insert.reset();
  sql.insert.bind_all(account_id, date, description, payee, row.amount, external_id, source);
  sql.insert.run();
  sql.insert.reset();
  stored.push_back(Stored{date, c.last_insert_rowid(), std::nullopt});
  return true;
}

// Reopens the months that received rows, files each new row, and counts.
void finish(db::Conn& c, RowStatements& sql, std::vector<Stored> stored, bool auto_confirm,
            ImportResult& result) {
  std::set<std::string> dates;
  for (const Stored& s : stored) dates.insert(s.date);
  if (!dates.empty())
    result.reopened = close_::reopen_for(c, std::vector<std::string>(dates.begin(), dates.end()));

  std::stable_sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
    return a.date != b.date ? a.date < b.date : a.id < b.id;
  });
  // Filing one row may pair an earlier one, so each status is read afresh.
  // The reference way (stored first) also counts each payee's history by query.
  categorize::Filer filer(c, true, sql.next_id.has_value());
  categorize::ReviewDigest digest(c, auto_confirm);
  for (const Stored& s : stored) {
    if (s.row) {
      filer.store(*s.row, auto_confirm);
    } else if (sql.status_of(s.id) == "review") {
      filer.apply(s.id, auto_confirm);
    } else {
      continue;
    }
    digest.filed(s.id, s.date);
  }
  digest.finish();
  for (const Stored& s : stored) {
    if (sql.status_of(s.id) == "confirmed") {
      ++result.auto_filed;
    } else {
      ++result.to_review;
    }
    result.new_ids.push_back(s.id);
  }
}

void check_account(db::Conn& c, int64_t account_id) {
  std::optional<int64_t> usable;
  try {
    usable = c.one_i64("SELECT is_bank AND NOT archived FROM accounts WHERE id = ?1", account_id);
  } catch (const std::exception&) {
    throw util::Error("Account not found");
  }
  if (!usable) throw util::Error("Account not found");
  if (*usable == 0) throw util::Error("Transactions can only be added to a bank or card account");
}

}  // namespace

ImportResult add_rows(db::Conn& c, int64_t account_id, const std::vector<Row>& rows, std::string_view source,
                      bool auto_confirm, bool one_insert) {
  check_account(c, account_id);
  if (rows.size() > kMaxRows)
    throw util::Error(kTooManyRows);
  const std::string src = stored_source(source);
  return util::in_tx(c, [&](db::Conn& tx) {
    HeldRows held = read_held(tx, account_id, rows);
    RowStatements sql(tx);
    // A row the user typed stays one INSERT as it comes, so that a clash of
    // its id is met where it always was. SQLite gives the largest id plus
    // one until the largest possible id is taken.
    if (one_insert && src != "manual") {
      const int64_t last = tx.i64_or(0, "SELECT max(id) FROM bank_txns");
      if (last < INT64_MAX - static_cast<int64_t>(rows.size())) sql.next_id = last + 1;
    }
    std::unordered_map<std::string, int64_t> call_counts;
    std::unordered_map<std::string, SameRows> same_rows;
    std::vector<Stored> stored;
    ImportResult result;
    for (const Row& row : rows) {
      if (store_row(tx, sql, account_id, row, src, held, call_counts, same_rows, stored)) {
        ++result.imported;
      } else {
        ++result.duplicates;
      }
    }
    finish(tx, sql, std::move(stored), auto_confirm, result);
    return result;
  });
}

bool similar_payee(std::string_view a, std::string_view b) {
  std::string wa = first_word(a);
  std::string wb = first_word(b);
  // An empty payee names nothing; otherwise a row without one would match
  // every row of the same amount.
  if (wa.empty() || wb.empty()) return false;
  if (wa == wb) return true;
  if (categorize::lower(b).find(wa) != std::string::npos) return true;
  return categorize::lower(a).find(wb) != std::string::npos;
}

}  // namespace import
