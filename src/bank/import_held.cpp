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
  std::string description;
  std::optional<std::string> other_date;
  // Of an amount no new row has: only its day counts (what its source lists).
  bool other_amount = false;
  bool ofx = false;  // an OFX line's, stored under a made id
};

StoredRow stored_row(const db::Stmt& st, const std::unordered_set<int64_t>& amounts) {
  const int64_t amount = st.i64(2);
  StoredRow r{st.i64(0), st.str(1), amount, {}, st.str(4), st.str(5), {}, {}, true, st.i64(8) != 0};
  if (!amounts.count(amount)) return r;
  r.payee = st.str(3);
  r.description = st.str(6);
  r.other_date = st.opt_str(7);
  r.other_amount = false;
  return r;
}

constexpr const char* kDayForm = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'";

// The columns a stored row is read with; the last tells an OFX line stored
// under a made id, once any was.
std::string stored_columns(db::Conn& c) {
  const bool marked = c.has_table("import_ofx_made_ids");
  return std::string("SELECT id, date, amount, payee, source, external_id, description, other_date, ") +
         (marked ? "EXISTS (SELECT 1 FROM import_ofx_made_ids o WHERE o.txn = bank_txns.id)" : "0") +
         " FROM bank_txns ";
}

// How far beyond the new rows' days a stored row may matter: a pairing
// reaches 4 days, whether a source lists the days around takes a week more,
// and a charge's other listings a week beyond that.
constexpr int64_t kReach = 18;

// The first and last day a duplicate test or a pairing of rows of days
// first..last could reach, as dates that sort like their text. Two empty
// texts when no row has a readable date (each row is then refused); nothing
// when a year falls outside 1000-9999.
std::optional<std::pair<std::string, std::string>> reach(std::optional<std::pair<int64_t, int64_t>> span) {
  if (!span) return std::make_pair(std::string(), std::string());
  const util::Date lo{std::chrono::sys_days{std::chrono::days{span->first - kReach}}};
  const util::Date hi{std::chrono::sys_days{std::chrono::days{span->second + kReach}}};
  if (lo.year() < std::chrono::year{1000} || hi.year() > std::chrono::year{9999}) return std::nullopt;
  return std::make_pair(util::ymd(lo), util::ymd(hi));
}

// The account's stored rows that a duplicate test of these rows could meet:
// those dated within reach, and those whose date is not in the
// "YYYY-MM-DD" form (which sorts by day) at all. Any other row has neither a
// new row's date nor a readable date within reach of one. In the order of
// their external ids, which decides between equally near rows.
std::vector<StoredRow> rows_in_reach(db::Conn& c, int64_t account_id,
                                     std::optional<std::pair<int64_t, int64_t>> span,
                                     const std::unordered_set<int64_t>& amounts) {
  std::vector<StoredRow> out;
  const std::string columns = stored_columns(c);
  const auto range = reach(span);
  if (range && range->first.empty()) return out;
  if (!range) {
    db::Stmt st = c.query(columns + "WHERE account_id = ?1 ORDER BY external_id", account_id);
    while (st.step()) out.push_back(stored_row(st, amounts));
    return out;
  }
  // "+account_id" keeps the date index in use: the account has rows of every year.
  db::Stmt st =
      c.query(columns + "WHERE date BETWEEN ?1 AND ?2 AND date GLOB " + kDayForm + " AND +account_id = ?3",
              range->first, range->second, account_id);
  while (st.step()) out.push_back(stored_row(st, amounts));
  std::vector<int64_t> odd;
  // Each distinct date is tested once: a book holds far fewer dates than rows.
  db::Stmt dates = c.query(
      std::string(
          "WITH d(date) AS MATERIALIZED (SELECT DISTINCT date FROM bank_txns) SELECT b.id FROM d JOIN "
          "bank_txns b ON b.date = d.date WHERE NOT (d.date GLOB ") +
      kDayForm + ")");
  while (dates.step()) odd.push_back(dates.i64(0));
  db::Stmt one = c.prepare(columns + "WHERE id = ?1 AND account_id = ?2");
  for (int64_t id : odd) {
    one.reset();
    one.bind_all(id, account_id);
    if (one.step()) out.push_back(stored_row(one, amounts));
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

}  // namespace

size_t kind_of(std::string_view stored, bool with_bank_id) {
  return (stored == "manual" ? 0 : stored == "sync" ? 2 : 4) + (with_bank_id ? 1 : 0);
}

HeldRows read_held(db::Conn& c, int64_t account_id, std::optional<std::pair<int64_t, int64_t>> span,
                   const std::unordered_set<int64_t>& amounts, size_t kind, bool bank_ids) {
  HeldRows h;
  size_t order = 0;
  for (StoredRow& r : rows_in_reach(c, account_id, span, amounts)) {
    std::string source = stored_source(r.source);
    const bool with_bank_id = bank_id(r.external_id);
    const size_t k = kind_of(source, with_bank_id || r.ofx);
    util::Date d;
    bool readable = true;
    try {
      d = util::parse_ymd(r.date);
    } catch (const util::Error&) {
      readable = false;
    }
    if (r.other_amount) {
      if (readable) h.days[k].push_back(day_number(d));
      continue;
    }
    if (!readable || k == kind || typed_kind(k)) ++h.key_counts[dup_key(r.date, r.amount, r.payee)];
    if (bank_ids && with_bank_id && !r.external_id.starts_with("manual:")) {
      h.stems.insert(stem_key(r.external_id, r.date, r.amount));
      const size_t mark = r.external_id.rfind('#');
      if (mark != std::string::npos)
        h.stems.insert(stem_key(r.external_id.substr(0, mark), r.date, r.amount));
    }
    if (!readable) continue;  // counted only
    std::optional<int64_t> other;
    if (r.other_date) {
      try {
        other = day_number(util::parse_ymd(*r.other_date));
      } catch (const util::Error&) {
        // no other date to pair by
      }
    }
    h.days[k].push_back(day_number(d));
    h.by_amount[r.amount].push_back(Held{day_number(d), order++,
                                         Existing{std::move(r.payee), std::move(source), r.id, d},
                                         with_bank_id, k, std::move(r.description), other});
  }
  for (auto& [amount, list] : h.by_amount) {
    std::stable_sort(list.begin(), list.end(), [](const Held& a, const Held& b) { return a.day < b.day; });
  }
  if (c.has_table("import_csv_dating")) {
    if (auto posted = c.one_i64("SELECT posted FROM import_csv_dating WHERE account_id = ?1", account_id))
      h.csv_date_posted = *posted != 0;
  }
  if (c.has_table("import_twins")) {
    std::unordered_set<int64_t> ids;
    for (const auto& [amount, list] : h.by_amount) {
      for (const Held& e : list) ids.insert(e.row.id);
    }
    db::Stmt st = c.query("SELECT txn, external_id FROM import_twins WHERE account_id = ?1", account_id);
    while (st.step()) {
      if (ids.count(st.i64(0)) && bank_id(st.str(1))) h.twins[st.i64(0)].push_back(st.str(1));
    }
  }
  for (std::vector<int64_t>& days : h.days) {
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
  }
  return h;
}

namespace {

// The numbers of three digits or more in a text, in order.
std::vector<std::string_view> numbers(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j - i >= 3) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The stored rows of one duplicate key that the key counts count, in index order.
template <class Visit>
void same_key_rows(const HeldRows& h, int64_t amount, int64_t day, std::string_view payee, size_t kind,
                   Visit&& visit) {
  auto it = h.by_amount.find(amount);
  if (it == h.by_amount.end()) return;
  const std::string lower = categorize::lower(payee);
  auto e = std::lower_bound(it->second.begin(), it->second.end(), day,
                            [](const Held& x, int64_t d) { return x.day < d; });
  for (; e != it->second.end() && e->day == day; ++e) {
    if ((e->kind == kind || typed_kind(e->kind)) && categorize::lower(e->row.payee) == lower) visit(*e);
  }
}

}  // namespace

int agreement(std::string_view a, std::string_view b) {
  if (categorize::lower(a) == categorize::lower(b)) return 2;
  const std::vector<std::string_view> na = numbers(a);
  return !na.empty() && na == numbers(b) ? 1 : 0;
}

std::vector<bool> held_by_key(const HeldRows& h, std::string_view key, int64_t amount, int64_t day,
                              std::string_view payee, size_t kind, const std::vector<std::string_view>& texts) {
  std::vector<bool> out(texts.size(), false);
  auto count = h.key_counts.find(std::string(key));
  if (count == h.key_counts.end()) return out;
  int64_t left = count->second;
  // Each stored row first takes a new row whose description agrees with its own.
  same_key_rows(h, amount, day, payee, kind, [&](const Held& e) {
    for (size_t i = 0; i < texts.size() && left > 0; ++i) {
      if (!out[i] && agreement(e.description, texts[i]) > 0) {
        out[i] = true;
        --left;
        return;
      }
    }
  });
  for (size_t i = 0; i < texts.size() && left > 0; ++i) {
    if (!out[i]) {
      out[i] = true;
      --left;
    }
  }
  return out;
}

const Held* claim_same_key(HeldRows& h, int64_t amount, int64_t day, std::string_view payee, size_t kind,
                           std::string_view description) {
  const Held* best = nullptr;
  int best_score = -1;
  same_key_rows(h, amount, day, payee, kind, [&](const Held& e) {
    if (h.matched.count(e.row.id)) return;
    const int score = agreement(e.description, description) * 2 + (e.kind == kind ? 1 : 0);
    if (score > best_score) {
      best = &e;
      best_score = score;
    }
  });
  if (best) h.matched.insert(best->row.id);
  return best;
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
