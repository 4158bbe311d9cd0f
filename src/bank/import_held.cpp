// The rows an account already holds, as add_rows's duplicate tests read them.
#include "bank/import_held.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bank/categorize.hpp"
#include "base/digest.hpp"

namespace import::held {

namespace {

// Byte length of the UTF-8 sequence led by c (1 for a stray byte).
size_t seq_len(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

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

std::string first_chars(std::string_view s, size_t limit) {
  size_t i = 0;
  for (size_t n = 0; n < limit && i < s.size(); ++n) i += seq_len(static_cast<unsigned char>(s[i]));
  return std::string(s.substr(0, std::min(i, s.size())));
}

int64_t day_number(const util::Date& d) { return std::chrono::sys_days(d).time_since_epoch().count(); }

bool bank_id(std::string_view external_id) { return !external_id.starts_with("file:"); }

namespace {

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

}  // namespace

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
    b.shortened = first_chars(b.bank, 150) + "~" + util::sha256_hex(b.bank).substr(0, 32);
  b.stored = fits(external_id, kIdChars) ? external_id : *b.shortened + b.suffix;
  return b;
}

namespace {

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

// A source as the near match tells sources apart: the stored source and
// whether with the bank's ids.
size_t kind(std::string_view stored, bool with_bank_id) {
  return (stored == "manual" ? 0 : stored == "sync" ? 2 : 4) + (with_bank_id ? 1 : 0);
}

}  // namespace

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
    std::string source = stored_source(r.source);
    const bool with_bank_id = bank_id(r.external_id);
    h.days[kind(source, with_bank_id)].push_back(day_number(d));
    h.by_amount[r.amount].push_back(
        Held{day_number(d), order++, Existing{std::move(r.payee), std::move(source), r.id, d}, with_bank_id});
  }
  for (auto& [amount, list] : h.by_amount) {
    std::stable_sort(list.begin(), list.end(), [](const Held& a, const Held& b) { return a.day < b.day; });
  }
  for (std::vector<int64_t>& days : h.days) {
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
  }
  return h;
}

namespace {

// Whether a payee is that of a row without a description (an OFX block
// without NAME or MEMO): it names nothing to compare, so a near match of
// another source rests on the amount and the date alone.
bool no_description(std::string_view payee) {
  static const std::string kNone = categorize::normalize_payee("(no description)");
  return payee == kNone;
}

}  // namespace

namespace {

// Whether a stored row may stand for a new row of this source: another
// source (or the other of bank ids and made ids), not yet taken, and a
// similar payee.
bool similar(const Held& e, const NearRow& r) {
  return similar_payee(e.row.payee, r.payee) || no_description(e.row.payee) || no_description(r.payee);
}

bool may_pair(const HeldRows& h, const Held& e, const NearRow& r, std::string_view source) {
  if ((e.row.source == source && e.bank_id == r.with_bank_id) || h.matched.count(e.row.id)) return false;
  return similar(e, r);
}

}  // namespace

void claim_same_key(HeldRows& h, int64_t amount, int64_t day, std::string_view payee, std::string_view source,
                    bool with_bank_id) {
  auto it = h.by_amount.find(amount);
  if (it == h.by_amount.end()) return;
  const std::string lower = categorize::lower(payee);
  const Held* other = nullptr;
  auto e = std::lower_bound(it->second.begin(), it->second.end(), day,
                            [](const Held& x, int64_t d) { return x.day < d; });
  for (; e != it->second.end() && e->day == day; ++e) {
    if (h.matched.count(e->row.id) || categorize::lower(e->row.payee) != lower) continue;
    if (e->row.source == source && e->bank_id == with_bank_id) {
      h.matched.insert(e->row.id);
      return;
    }
    if (!other) other = &*e;
  }
  if (other) h.matched.insert(other->row.id);
}

// The most days a statement goes without a row while it still counts as
// listing the days between: a week, as a quiet account's statement does.
constexpr int64_t kListedGap = 7;

void near_matches(HeldRows& h, std::vector<NearRow>& rows, std::string_view source,
                  const std::vector<int64_t>& days) {
  if (days.empty()) return;
  const int64_t from = days.front(), to = days.back();
  std::vector<NearRow*> by_day;
  for (NearRow& r : rows) {
    if (h.by_amount.count(r.amount)) by_day.push_back(&r);
  }
  std::stable_sort(by_day.begin(), by_day.end(),
                   [](const NearRow* a, const NearRow* b) { return a->day < b->day; });
  auto from_day = [](const std::vector<Held>& list, int64_t day) {
    return std::lower_bound(list.begin(), list.end(), day,
                            [](const Held& e, int64_t d) { return e.day < d; });
  };
  // The same day first: where both date a transaction alike, it is paired
  // with itself before a near day could take it.
  for (NearRow* r : by_day) {
    const std::vector<Held>& list = h.by_amount.at(r->amount);
    for (auto e = from_day(list, r->day); e != list.end() && e->day == r->day; ++e) {
      if (!may_pair(h, *e, *r, source)) continue;
      h.matched.insert(e->row.id);
      r->held = true;
      break;
    }
  }
  // Whether the stored row's source lists days on both sides of the new
  // row's, at most a week apart, between which the new rows fall on its day
  // alone (else it lists none of theirs: the other source's period has a
  // hole there), and no other listing of the charge lies beyond the new row:
  // a row between two listings of a repeated charge is one its source didn't
  // list, not one it dated otherwise.
  auto listed_around = [&](const Held& e, const NearRow& r, const std::vector<Held>& list) {
    const std::vector<int64_t>& listed = h.days[kind(e.row.source, e.bank_id)];
    const auto after = std::upper_bound(listed.begin(), listed.end(), r.day);
    if (after == listed.end() || after == listed.begin()) return false;
    auto before = std::prev(after);
    if (*before == r.day) {
      if (before == listed.begin()) return false;
      before = std::prev(before);
    }
    if (*after - r.day > kListedGap || r.day - *before > kListedGap) return false;
    for (auto n = std::upper_bound(days.begin(), days.end(), *before); n != days.end() && *n < *after; ++n) {
      if (*n != r.day) return false;
    }
    for (auto x = from_day(list, r.day - kListedGap); x != list.end() && x->day <= r.day + kListedGap; ++x) {
      if ((x->day - r.day) * (e.day - r.day) < 0 && x->row.source == e.row.source &&
          x->bank_id == e.bank_id && similar(*x, r))
        return false;
    }
    return true;
  };
  for (NearRow* r : by_day) {
    if (r->held) continue;
    const std::vector<Held>& list = h.by_amount.at(r->amount);
    const Held* typed = nullptr;
    const Held* listed = nullptr;
    for (auto e = from_day(list, r->day - 4); e != list.end() && e->day <= r->day + 4; ++e) {
      if (!may_pair(h, *e, *r, source)) continue;
      if (e->row.source == "manual") {
        const int64_t gap = std::abs(e->day - r->day);
        if (!typed || gap < std::abs(typed->day - r->day) ||
            (gap == std::abs(typed->day - r->day) && e->order < typed->order))
          typed = &*e;
      } else if (!listed && ((from < e->day && e->day < to) || listed_around(*e, *r, list))) {
        listed = &*e;
      }
    }
    if (const Held* e = typed ? typed : listed) {
      h.matched.insert(e->row.id);
      r->held = true;
    }
  }
}

namespace {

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

}  // namespace

SameRowIds::SameRowIds(db::Conn& c)
    // "+account_id" keeps the amount and date index in use: by the account
    // alone it reads all the account's rows.
    : stmt_(c.prepare(
          "SELECT external_id FROM bank_txns WHERE amount = ?1 AND date = ?2 AND +account_id = ?3 AND "
          "description = ?4")) {}

int64_t SameRowIds::count(const HeldRows& held, int64_t account_id, const BankId& b, const std::string& date,
                          int64_t amount, const std::string& description) {
  auto stored_near = [&](std::string_view stem) {
    return held.stems.count(stem_key(stem, date, amount)) > 0;
  };
  if (!stored_near(b.bank) && !(b.shortened && stored_near(*b.shortened)) &&
      !(b.long_bank && stored_near(first_chars(b.bank, kIdChars))))
    return 0;
  int64_t n = 0;
  stmt_.reset();
  stmt_.bind_all(amount, date, account_id, description);
  while (stmt_.step()) n += given_to(stmt_.str(0), b);
  stmt_.reset();
  return n;
}

}  // namespace import::held
