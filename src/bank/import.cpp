// Statement preview (format detection and the finished result) and add_rows.
#include "bank/import.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bank/categorize.hpp"
#include "bank/import_held.hpp"
#include "bank/import_pairing.hpp"
#include "base/db.hpp"
#include "base/digest.hpp"
#include "books/close.hpp"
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
  j = json{{"header_row", m.header_row}, {"date", opt(m.date)},    {"description", opt(m.description)},
           {"amount", opt(m.amount)},    {"debit", opt(m.debit)},  {"credit", opt(m.credit)},
           {"fee", opt(m.fee)},          {"status", opt(m.status)}};
  // Only where the file has one, so the form stays as it was for the others.
  if (m.posted) j["posted"] = *m.posted;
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
  m.posted = column(j, "posted");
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
    if (k && k->text == text && k->mapping == mapping && k->undecided == undecided)
      return std::move(k->preview);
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
  if (account_id && c.has_table("import_date_orders")) {
    if (auto day_first =
            c.one_i64("SELECT day_first FROM import_date_orders WHERE account_id = ?1", *account_id))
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

using held::bank_id;
using held::bank_id_of;
using held::BankId;
using held::claim_same_key;
using held::day_number;
using held::dup_key;
using held::first_chars;
using held::HeldRows;
using held::read_held;
using held::stored_source;
using util::sha256_hex;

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

std::string first_word(std::string_view text) { return categorize::lower(detail::first_word(text)); }

struct Stored {
  std::string date;
  int64_t id = 0;
  std::optional<categorize::NewRow> row;  // not stored yet: the filing stores it
};

// The statements run once per row, prepared once per call.
struct RowStatements {
  explicit RowStatements(db::Conn& c)
      : held_id(c.prepare("SELECT 1 FROM bank_txns WHERE account_id = ?1 AND external_id = ?2")),
        lacking(c.prepare(
            "SELECT id FROM bank_txns WHERE account_id = ?1 AND external_id = ?2 AND other_date IS NULL")),
        fill(c.prepare("UPDATE bank_txns SET other_date = ?2 WHERE id = ?1 AND other_date IS NULL")),
        same_ids(c),
        insert(c.prepare(
            "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, "
            "other_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")),
        status(c.prepare("SELECT status FROM bank_txns WHERE id = ?1")) {
    if (c.has_table("import_twins"))
      twin = c.prepare("SELECT txn FROM import_twins WHERE account_id = ?1 AND external_id = ?2");
  }

  // Whether the account holds a row of this id, or an earlier import took a
  // row of it for another source's (which then pairs with no other row). A
  // row held by its id gains the other date it lacked.
  bool has_external_id(int64_t account_id, const std::string& external_id, HeldRows& held,
                       const std::optional<std::string>& other_date) {
    if (later.count(external_id)) return true;
    held_id.reset();
    held_id.bind_all(account_id, external_id);
    bool found = held_id.step();
    held_id.reset();
    if (found && other_date) {
      // Read from the row only where there is a date to give: the id alone
      // is answered by its index.
      lacking.reset();
      lacking.bind_all(account_id, external_id);
      if (lacking.step()) give_other_date(lacking.i64(0), *other_date);
      lacking.reset();
    }
    if (found || !twin) return found;
    twin->reset();
    twin->bind_all(account_id, external_id);
    found = twin->step();
    if (found) held.matched.insert(twin->i64(0));
    twin->reset();
    return found;
  }

  void give_other_date(int64_t id, const std::string& other_date) {
    fill.reset();
    fill.bind_all(id, other_date);
    fill.run();
    fill.reset();
  }

  std::string status_of(int64_t id) {
    status.reset();
    status.bind(1, id);
    std::string out = status.step() ? status.str(0) : std::string();
    status.reset();
    return out;
  }

  db::Stmt held_id;
  db::Stmt lacking;
  db::Stmt fill;
  // A row an earlier import took for another source's (once any was).
  std::optional<db::Stmt> twin;
  held::SameRowIds same_ids;
  db::Stmt insert;
  db::Stmt status;
  // When rows are stored as they are filed (by date), each gets the id that
  // storing them in file order gives.
  std::optional<int64_t> next_id;
  // The external ids of the rows of this call that no test so far found
  // held: rows are stored only once every row was tested.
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

// A row as read at the door: its dates read once, its text cleaned, its
// payee and duplicate key made. Refuses "Invalid date: <text>" and "An
// amount on <date> is out of range", row by row.
struct Incoming {
  std::string date;  // "YYYY-MM-DD"
  int64_t day = 0;
  std::optional<std::string> other_date;  // a readable other date only
  std::optional<int64_t> other_day;
  std::string description;
  std::string payee;
  std::string key;
  int64_t n = 0;  // how many rows of the call so far, this one included, have its key
  const Row* row = nullptr;
};

std::vector<Incoming> at_the_door(const std::vector<Row>& rows) {
  std::vector<Incoming> out;
  out.reserve(rows.size());
  std::unordered_map<std::string, int64_t> counts;
  for (const Row& row : rows) {
    const util::Date d = util::parse_ymd(row.date);
    if (row.amount == 0 || row.amount > util::kMaxMoney || row.amount < -util::kMaxMoney)
      throw util::Error("An amount on " + row.date + " is out of range");
    Incoming& in = out.emplace_back();
    in.date = util::ymd(d);
    in.day = day_number(d);
    if (row.other_date) {
      try {
        const util::Date other = util::parse_ymd(*row.other_date);
        in.other_date = util::ymd(other);
        in.other_day = day_number(other);
      } catch (const util::Error&) {
        // no other date to keep
      }
    }
    in.description = clean_description(row.description);
    in.payee = categorize::normalize_payee(in.description);
    in.key = dup_key(in.date, row.amount, in.payee);
    in.n = ++counts[in.key];
    in.row = &row;
  }
  return out;
}

// Of the rows with made ids, those the stored rows of their duplicate key hold.
std::vector<bool> held_by_keys(const HeldRows& held, const std::vector<Incoming>& rows, size_t kind) {
  std::vector<bool> out(rows.size(), false);
  std::unordered_map<std::string_view, std::vector<size_t>> by_key;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].row->external_id && held.key_counts.count(rows[i].key)) by_key[rows[i].key].push_back(i);
  }
  for (const auto& [key, at] : by_key) {
    // As many stored as new: each is held, whatever its description.
    if (held.key_counts.at(std::string(key)) >= static_cast<int64_t>(at.size())) {
      for (size_t i : at) out[i] = true;
      continue;
    }
    const Incoming& first = rows[at.front()];
    std::vector<std::string_view> texts;
    for (size_t i : at) texts.push_back(rows[i].description);
    const std::vector<bool> held_rows =
        held::held_by_key(held, key, first.row->amount, first.day, first.payee, kind, texts);
    for (size_t k = 0; k < at.size(); ++k) out[at[k]] = held_rows[k];
  }
  return out;
}

// A row as it is stored, once no test but the pairing finds it held.
struct Fresh {
  size_t at = 0;  // its place in the call
  std::string date;
  int64_t day = 0;
  std::optional<std::string> other_date;
  std::optional<int64_t> other_day;
  std::string description;
  std::string payee;
  int64_t amount = 0;
  std::string external_id;
};

// Checks one row: nothing when the account holds it already by its id or its
// duplicate key (`by_key`), else the row to store unless the pairing finds it held.
std::optional<Fresh> check_row(RowStatements& sql, int64_t account_id, size_t at, Incoming& in,
                               const std::string& source, size_t kind, HeldRows& held, bool by_key,
                               std::unordered_map<std::string, SameRows>& same_rows) {
  const Row& row = *in.row;
  const std::string& date = in.date;
  const std::string& description = in.description;
  bool synthesized = !row.external_id.has_value();
  std::optional<BankId> bank;
  if (!synthesized) bank = bank_id_of(*row.external_id);
  std::string external_id =
      synthesized
          ? "file:" + sha256_hex(in.key + "|" + description + "|" + std::to_string(in.n)).substr(0, 24)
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
    if (sql.has_external_id(account_id, external_id, held, in.other_date)) return std::nullopt;
    if (same) {
      if (!same->held)
        same->held = sql.same_ids.count(held, account_id, *bank, date, row.amount, description);
      if (*same->held >= same->seen) return std::nullopt;
    } else if (bank && sql.same_ids.count(held, account_id, *bank, date, row.amount, description) > 0) {
      return std::nullopt;  // a bank id the file uses once, held under another form of it
    }
    if (synthesized && by_key) {
      // The stored row it stands for pairs with no other row, and gains the
      // other date its own source gives now.
      const held::Held* e = claim_same_key(held, row.amount, in.day, in.payee, kind, description);
      if (e && e->kind == kind && !e->other_day && in.other_date)
        sql.give_other_date(e->row.id, *in.other_date);
      return std::nullopt;
    }
  }
  // Later rows of this call with the same id are this row again.
  sql.later.insert(external_id);
  return Fresh{at,
               in.date,
               in.day,
               std::move(in.other_date),
               in.other_day,
               std::move(in.description),
               std::move(in.payee),
               row.amount,
               std::move(external_id)};
}

// Stores a row that no test found held.
void store_row(db::Conn& c, RowStatements& sql, int64_t account_id, Fresh row, const std::string& source,
               std::vector<Stored>& stored) {
  if (sql.next_id) {
    const int64_t id = (*sql.next_id)++;
    stored.push_back(
        Stored{row.date, id,
               categorize::NewRow{id, account_id, row.date, std::move(row.description), std::move(row.payee),
                                  row.amount, std::move(row.external_id), source, std::move(row.other_date)}});
    return;
  }
  sql.insert.reset();
  sql.insert.bind_all(account_id, row.date, row.description, row.payee, row.amount, row.external_id, source,
                      row.other_date);
  sql.insert.run();
  sql.insert.reset();
  stored.push_back(Stored{row.date, c.last_insert_rowid(), std::nullopt});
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
  if (rows.size() > kMaxRows) throw util::Error(kTooManyRows);
  const std::string src = stored_source(source);
  return util::in_tx(c, [&](db::Conn& tx) {
    std::vector<Incoming> incoming = at_the_door(rows);
    std::optional<std::pair<int64_t, int64_t>> span;
    std::unordered_set<int64_t> amounts;
    for (const Incoming& in : incoming) {
      amounts.insert(in.row->amount);
      span = span ? std::make_pair(std::min(span->first, in.day), std::max(span->second, in.day))
                  : std::make_pair(in.day, in.day);
    }
    const bool bank_ids = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.external_id; });
    // An OFX line without a FITID is dated as the file's other lines are.
    const size_t kind = held::kind_of(src, bank_ids || source == "ofx");
    HeldRows held = read_held(tx, account_id, span, amounts, kind, bank_ids);
    RowStatements sql(tx);
    // A row the user typed stays one INSERT as it comes, so that a clash of
    // its id is met where it always was. SQLite gives the largest id plus
    // one until the largest possible id is taken.
    if (one_insert && src != "manual") {
      const int64_t last = tx.i64_or(0, "SELECT max(id) FROM bank_txns");
      if (last < INT64_MAX - static_cast<int64_t>(rows.size())) sql.next_id = last + 1;
    }
    const std::vector<bool> by_key = held_by_keys(held, incoming, kind);
    std::unordered_map<std::string, SameRows> same_rows;
    std::vector<Fresh> fresh;
    ImportResult result;
    // The pairing sees every row of the call, held already or not.
    std::vector<pairing::CallRow> call;
    call.reserve(incoming.size());
    for (const Incoming& in : incoming) call.push_back(pairing::CallRow{in.row->amount, in.day, {}});
    for (size_t i = 0; i < incoming.size(); ++i) {
      if (auto f = check_row(sql, account_id, i, incoming[i], src, kind, held, by_key[i], same_rows)) {
        fresh.push_back(std::move(*f));
      } else {
        ++result.duplicates;
      }
    }
    // Rows another source stored are paired after every other test.
    std::vector<pairing::NewRow> pairs;
    if (src != "manual") {
      for (size_t i = 0; i < incoming.size(); ++i) call[i].payee = incoming[i].payee;
      for (const Fresh& f : fresh) call[f.at].payee = f.payee;
      pairs.reserve(fresh.size());
      for (const Fresh& f : fresh) {
        pairing::NewRow r{.at = f.at,
                          .amount = f.amount,
                          .day = f.day,
                          .payee = f.payee,
                          .description = f.description,
                          .id = f.external_id,
                          .date_posted = incoming[f.at].row->date_posted};
        if (source == "csv" && f.other_day) {
          r.made = f.day;
          r.posted = f.other_day;
        }
        if (source == "ofx" || source == "sync") {
          r.posted = f.day;
          r.made = f.other_day;
        }
        pairs.push_back(r);
      }
      pairing::pair_rows(tx, account_id, held, pairs, call, kind);
    }
    // The next import reads this file's rows as its header dated them.
    if (source == "csv" && !rows.empty() && rows.front().date_posted &&
        held.csv_date_posted != rows.front().date_posted) {
      tx.exec(schema::kCsvDatingSql);
      tx.run(
          "INSERT INTO import_csv_dating(account_id, posted) VALUES (?1, ?2) "
          "ON CONFLICT(account_id) DO UPDATE SET posted = excluded.posted",
          account_id, *rows.front().date_posted ? 1 : 0);
    }
    std::vector<Stored> stored;
    std::vector<int64_t> ofx_made_ids;
    std::optional<db::Stmt> twin;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (!pairs.empty() && pairs[i].held) {
        // Held again by its id when the same file comes again, whatever the
        // pairing would say then.
        if (!twin) {
          tx.exec(schema::kTwinsSql);
          twin = tx.prepare("INSERT OR IGNORE INTO import_twins(account_id, external_id, txn) VALUES (?1, ?2, ?3)");
        }
        twin->reset();
        twin->bind_all(account_id, fresh[i].external_id, pairs[i].with);
        twin->run();
        ++result.duplicates;
        continue;
      }
      const bool made_id = !bank_id(fresh[i].external_id);
      store_row(tx, sql, account_id, std::move(fresh[i]), src, stored);
      if (source == "ofx" && made_id) ofx_made_ids.push_back(stored.back().id);
      ++result.imported;
    }
    finish(tx, sql, std::move(stored), auto_confirm, result);
    if (!ofx_made_ids.empty()) {
      tx.exec(schema::kOfxMadeIdsSql);
      db::Stmt mark = tx.prepare("INSERT OR IGNORE INTO import_ofx_made_ids(txn) VALUES (?1)");
      for (int64_t id : ofx_made_ids) {
        mark.reset();
        mark.bind(1, id);
        mark.run();
      }
      mark.reset();
    }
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
