/*
 * Audits the books with fixed SQL queries and builds the questions asked before a save. audit runs
 * one gate query and then nine more in a fixed order, collecting readable problem texts up to
 * twenty. before_commit lets a commit through only if every problem it finds is already in the
 * known_problems setting. full writes that list after adding closed-month fingerprint checks and
 * bank balance warnings. The pre-save functions gather date, size and duplicate questions for the
 * caller, and the money helpers format amounts down to the most negative int64 without overflow.
 */
#include "check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "schema.hpp"
#include "util.hpp"

namespace check {

namespace {

// Each query already stops at 20 rows; audit uses this cap to skip later queries and to trim the
// final list.
constexpr size_t kMaxProblems = 20;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// "$1,234.56" for a magnitude, with the sign given apart so that the most
// negative amount has no magnitude to overflow.
std::string money_text(bool negative, uint64_t magnitude) {
  // Worked example: magnitude 123456 gives units "1234" and 56 cents; at i = 1, (4 - 1) % 3 == 0
  // puts a comma before '2', so the text is "$1,234.56", and 5 cents would print as "05".
  std::string units = std::to_string(magnitude / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  unsigned cents = static_cast<unsigned>(magnitude % 100);
  std::string two = {static_cast<char>('0' + cents / 10), static_cast<char>('0' + cents % 10)};
  return (negative ? "-$" : "$") + grouped + "." + two;
}

// Negation is done in unsigned arithmetic, which wraps by definition: for INT64_MIN the cast gives
// 2^63 and 0 - 2^63 wraps back to 2^63, the true magnitude.
uint64_t magnitude_of(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// money(-v) without negating v.
std::string money_negated(int64_t v) { return money_text(v > 0, magnitude_of(v)); }

// |a - b| without overflow: the unsigned difference always fits.
uint64_t distance(int64_t a, int64_t b) {
  // Subtracting the smaller from the larger as unsigned fits even for INT64_MAX against INT64_MIN,
  // whose distance is 2^64 - 1.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// The audit reads most of the book several times over; a page cache that
// holds it keeps each page from being decrypted once per query. The
// connection's own setting is restored afterwards.
class AuditCache {
 public:
  // A negative cache_size is KiB and a positive one is pages, converted through page_size. The
  // default -2000 gives 2000 KiB, below the target, so it is raised to -65536 and -2000 is
  // remembered. A cache already that large is left alone.
  explicit AuditCache(db::Conn& c) : c_(c) {
    int64_t pages = c_.i64_or(0, "PRAGMA cache_size");
    int64_t kib = pages < 0 ? -pages : pages * c_.i64_or(4096, "PRAGMA page_size") / 1024;
    if (kib >= kAuditCacheKib) return;
    old_ = pages;
    c_.exec("PRAGMA cache_size = -" + std::to_string(kAuditCacheKib));
  }
  AuditCache(const AuditCache&) = delete;
  AuditCache& operator=(const AuditCache&) = delete;
  // Restores only a setting this object changed, swallowing errors because a destructor must not
  // throw.
  ~AuditCache() {
    if (!old_) return;
    try {
      c_.exec("PRAGMA cache_size = " + std::to_string(*old_));
    } catch (...) {
    }
  }

 private:
  static constexpr int64_t kAuditCacheKib = 64 * 1024;
  db::Conn& c_;
  // Empty unless the constructor changed cache_size, so nested AuditCache objects do not restore
  // anything twice.
  std::optional<int64_t> old_;
};

// --- the audit queries, in audit order; each adds at most 20 problems ---

using Problems = std::vector<std::string>;

// The bound is written as two comparisons rather than abs(amount) > limit:
// abs() of the most negative integer fails with "integer overflow", which
// would make every later change fail instead of naming the damaged amount.
// Bank amounts are read from the table, not from an index on amount: the
// later queries read the table's pages anyway, and every row here yields the
// same text, so the order rows come in does not matter.
void unsound_amounts(db::Conn& c, Problems& out) {
  const std::string limit = std::to_string(util::kMaxMoney);
  const std::string too_large = "amount < -" + limit + " OR amount > " + limit;
  // The LIMIT covers the whole UNION ALL, so all three tables together give at most 20 rows. The
  // typeof test catches real, text and NULL amounts, since none of them is 'integer'.
  auto st =
      c.query("SELECT 'a journal line' FROM journal_lines WHERE typeof(amount) != 'integer' OR " + too_large +
              " UNION ALL SELECT 'a bank transaction' FROM bank_txns NOT INDEXED WHERE typeof(amount) != "
              "'integer' OR " +
              too_large +
              " UNION ALL SELECT 'an invoice line' FROM invoice_lines WHERE typeof(amount) != 'integer' OR "
              "typeof(rate) != 'integer' OR " +
              too_large + " LIMIT 20");
  while (st.step()) out.push_back(st.str(0) + " has an amount that isn't whole cents or is too large");
}

void unbalanced_entries(db::Conn& c, Problems& out) {
  // LEFT JOIN keeps entries with no lines (count 0, sum coalesced to 0), so an empty entry is
  // reported too.
  auto st = c.query(
      "SELECT e.id, e.memo, count(l.id), coalesce(sum(l.amount), 0) FROM journal_entries e "
      "LEFT JOIN journal_lines l ON l.entry_id = e.id "
      "GROUP BY e.id HAVING count(l.id) < 2 OR sum(l.amount) != 0 LIMIT 20");
  while (st.step()) {
    std::string head = "entry " + std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) + ")";
    int64_t lines = st.i64(2);
    // Too few lines is reported before any imbalance, so a one-line entry reads "has only 1 line",
    // not "is off by".
    if (lines < 2)
      out.push_back(head + " has only " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s"));
    else
      out.push_back(head + " is off by " + money(st.i64(3)));
  }
}

void impossible_dates(db::Conn& c, Problems& out) {
  // An unparsable date, or one that date() rewrites such as an invalid day of a month, is not
  // given back unchanged and is reported.
  auto st = c.query("SELECT id, date FROM journal_entries WHERE date(date) IS NOT date LIMIT 20");
  while (st.step())
    out.push_back("entry " + std::to_string(st.i64(0)) + " has an impossible date " + quoted(st.str(1)));
}

// The rule checked is that excluded rows carry no entry and every other row carries one.
void bank_rows_without_entries(db::Conn& c, Problems& out) {
  // (status != 'excluded') = (entry_id IS NULL), spelt as two cases so that
  // the status and entry indexes find the few candidates.
  auto st = c.query(
      "SELECT id, description, status FROM bank_txns "
      "WHERE (status = 'excluded' AND entry_id IS NOT NULL) OR (status != 'excluded' AND entry_id IS NULL) "
      "ORDER BY id LIMIT 20");
  while (st.step()) {
    std::string row = std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) + ")";
    // The status alone tells which half of the WHERE matched.
    if (st.str(2) == "excluded")
      out.push_back("excluded transaction " + row + " is still in the books");
    else
      out.push_back("transaction " + row + " isn't in the books");
  }
}

void bank_rows_booked_otherwise(db::Conn& c, Problems& out) {
  // The entry's lines on the bank row's own account must add up to the bank amount. For example, a
  // 5000 row whose lines on that account sum to 4500 is reported. INDEXED BY makes SQLite fail the
  // query if jl_entry is missing instead of scanning.
  auto st = c.query(
      "SELECT t.id, t.description, t.amount, coalesce(sum(l.amount), 0) "
      "FROM bank_txns t LEFT JOIN journal_lines l INDEXED BY jl_entry "
      "ON l.entry_id = t.entry_id AND l.account_id = t.account_id "
      "WHERE t.entry_id IS NOT NULL GROUP BY t.id "
      "HAVING coalesce(sum(l.amount), 0) != t.amount LIMIT 20");
  while (st.step())
    out.push_back("transaction " + std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) + ") is " +
                  money(st.i64(2)) + " at the bank but " + money(st.i64(3)) + " in the books");
}

// Only the two rows of one transfer pair may share an entry, and they must
// point at each other: the pair ids are exactly the two row ids, crosswise
// (ids that merely add up alike, or rows pointing at themselves, are caught).
// Shared entries are found first on the entry index alone, so only those
// few groups read their rows.
void shared_entries(db::Conn& c, Problems& out) {
  // Worked example: rows 7 and 9 with pair ids 9 and 7 pass (min 7 = 7, max 9 = 9, none equal
  // their own id). Rows pointing at themselves (7→7, 9→9) match min and max but give sum = 2 and
  // are caught. count(transfer_pair_id) = 2 rejects a NULL pair id.
  auto st = c.query(
      "WITH s(entry_id) AS MATERIALIZED (SELECT entry_id FROM bank_txns WHERE entry_id IS NOT NULL "
      "GROUP BY entry_id HAVING count(*) > 1) "
      "SELECT s.entry_id FROM s JOIN bank_txns b ON b.entry_id = s.entry_id GROUP BY s.entry_id "
      "HAVING count(*) > 2 OR (count(*) = 2 AND NOT (count(b.transfer_pair_id) = 2 "
      "AND min(b.transfer_pair_id) = min(b.id) AND max(b.transfer_pair_id) = max(b.id) "
      "AND sum(b.transfer_pair_id = b.id) = 0)) LIMIT 20");
  while (st.step())
    out.push_back("entry " + std::to_string(st.i64(0)) +
                  " is shared by transactions that aren't a transfer pair");
}

// A bank or transfer entry is looked up on the bank rows' entry index rather
// than against a list built from every bank row (same rows: ids are never null).
void orphan_entries(db::Conn& c, Problems& out) {
  // 'opening' entries need no owner, and any unknown source is reported. The IS NOT NULL filters
  // matter because NOT IN against a list holding a NULL never evaluates true.
  auto st = c.query(
      "SELECT e.id, e.memo FROM journal_entries e WHERE "
      "(e.source IN ('bank', 'transfer') AND NOT EXISTS "
      "(SELECT 1 FROM bank_txns b WHERE b.entry_id = e.id)) "
      "OR (e.source = 'invoice' AND e.id NOT IN (SELECT entry_id FROM invoices WHERE entry_id IS NOT NULL)) "
      "OR (e.source = 'stripe' AND e.id NOT IN "
      "(SELECT entry_id FROM stripe_payments WHERE entry_id IS NOT NULL)) "
      "OR e.source NOT IN ('bank', 'transfer', 'invoice', 'stripe', 'opening') LIMIT 20");
  while (st.step())
    out.push_back("entry " + std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) +
                  ") doesn't belong to anything");
}

// Amounts are compared with quantity × rate rounded to whole cents. For example, quantity 1.5 at
// rate 333 is 499.5, which SQLite's round() takes to 500.
void document_lines(db::Conn& c, Problems& out) {
  auto st = c.query(
      "SELECT 'Invoice #' || i.number, l.description FROM invoice_lines l JOIN invoices i ON i.id = "
      "l.invoice_id "
      "WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER) "
      "UNION ALL "
      "SELECT 'Quote #' || q.number, l.description FROM quote_lines l JOIN quotes q ON q.id = l.quote_id "
      "WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER) LIMIT 20");
  while (st.step())
    out.push_back(st.str(0) + " line " + quoted(st.str(1)) + " doesn't equal quantity \u00d7 rate");
}

void invoices_against_entries(db::Conn& c, Problems& out) {
  // Only open and void invoices are checked; any other status passes. total sums the invoice's
  // lines, and owed sums its entry's lines on 'ar' accounts, so an open invoice of 1000 needs 1000
  // on receivables.
  auto st = c.query(
      "SELECT number, status, entry_id, total, owed FROM ("
      "SELECT i.number AS number, i.status AS status, i.entry_id AS entry_id, "
      "(SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = i.id) AS total, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = i.entry_id AND a.subtype = 'ar') AS owed "
      "FROM invoices i) "
      "WHERE (status = 'void' AND entry_id IS NOT NULL) "
      "OR (status = 'open' AND (entry_id IS NULL OR total != owed)) LIMIT 20");
  while (st.step()) {
    std::string number = std::to_string(st.i64(0));
    // Void is tested first, then a missing entry; only an open invoice with an entry reaches the
    // amount message.
    if (st.str(1) == "void")
      out.push_back("void Invoice #" + number + " is still in the books");
    else if (st.is_null(2))
      out.push_back("Invoice #" + number + " isn't in the books");
    else
      out.push_back("Invoice #" + number + " totals " + money(st.i64(3)) + " but the books say " +
                    money(st.i64(4)) + " is owed");
  }
}

void card_payments(db::Conn& c, Problems& out) {
  // Receivables must be credited by exactly the gross and the 'fees' accounts must hold exactly
  // the fee. The inner join means only payments whose invoice row exists are checked.
  auto st = c.query(
      "SELECT number, gross, fee FROM ("
      "SELECT i.number AS number, p.gross AS gross, p.fee AS fee, p.entry_id AS entry_id, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'ar') AS ar, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'fees') AS fees "
      "FROM stripe_payments p JOIN invoices i ON i.id = p.invoice_id) "
      "WHERE entry_id IS NULL OR ar != -gross OR fees != fee LIMIT 20");
  while (st.step())
    out.push_back("the online payment for Invoice #" + std::to_string(st.i64(0)) + " (" + money(st.i64(1)) +
                  ", fee " + money(st.i64(2)) + ") isn't recorded for those amounts");
}

// The problems already acknowledged by the last full check; a setting that
// is not a JSON list of texts counts as empty.
std::vector<std::string> known_problems(db::Conn& c) {
  // A missing setting, unparsable text (parse with exceptions off gives a discarded value, not an
  // array), a non-array or any non-string item all give an empty list.
  auto text = schema::get_setting(c, "known_problems");
  if (!text) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> known;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    known.push_back(item.get<std::string>());
  }
  return known;
}

// Closed months whose lines changed since their fingerprint was taken; a
// month without a fingerprint gets one now.
Problems closed_month_problems(db::Conn& c) {
  // All months are read before any fingerprint is taken, so no UPDATE runs while this SELECT is
  // still stepping.
  std::vector<std::pair<std::string, std::optional<std::string>>> months;
  auto st = c.query("SELECT month, fingerprint FROM closed_months ORDER BY month");
  while (st.step()) months.emplace_back(st.str(0), st.opt_str(1));
  Problems out;
  for (const auto& [month, stored] : months) {
    std::string now_print = month_fingerprint(c, month);
    // A month closed without a fingerprint is stamped with the current one and reports no problem
    // this time.
    if (!stored)
      c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, now_print);
    else if (*stored != now_print)
      out.push_back("closed month " + month + " has changed since it was closed");
  }
  return out;
}

// Returns lowercase hex, two characters per digest byte (64 for SHA-256), and throws if OpenSSL
// reports failure.
std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw util::Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, then low, so byte 0xA5 becomes "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// "March 5, 2026"
std::string long_date(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())) + " " +
         std::to_string(static_cast<unsigned>(d.day())) + ", " + std::to_string(static_cast<int>(d.year()));
}

// Largest absolute amount and number of the account's rows that count.
std::pair<int64_t, int64_t> account_max_and_count(db::Conn& c, int64_t account_id) {
  // Excluded rows are left out; an account without rows gives max 0 and count 0, which
  // big_question then declines.
  auto st = c.query(
      "SELECT coalesce(max(abs(amount)), 0), count(*) FROM bank_txns "
      "WHERE account_id = ?1 AND status != 'excluded'",
      account_id);
  st.step();
  return {st.i64(0), st.i64(1)};
}

// Saturates instead of negating INT64_MIN, which would overflow.
int64_t magnitude_sat(int64_t v) {
  if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return v < 0 ? -v : v;
}

std::optional<Question> duplicate_question(db::Conn& c, int64_t account_id, util::Date d, int64_t amount) {
  using std::chrono::days;
  using std::chrono::sys_days;
  std::string day = util::ymd(d);
  // The window is three days either side; the 5th searches the 2nd to the 8th. BETWEEN works on
  // the text because ymd gives canonical, chronologically sorting dates.
  std::string from = util::ymd(util::Date{sys_days{d} - days{3}});
  std::string to = util::ymd(util::Date{sys_days{d} + days{3}});
  auto st = c.query(
      "SELECT date, description FROM bank_txns WHERE account_id = ?1 AND amount = ?2 "
      "AND status != 'excluded' AND date BETWEEN ?3 AND ?4 "
      "ORDER BY abs(julianday(date) - julianday(?5)) LIMIT 1",
      account_id, amount, from, to, day);
  // Only the nearest match by date is quoted; with none, no question is asked.
  if (!st.step()) return std::nullopt;
  return Question{"duplicate",
                  "This account already has " + money(amount) + " on " + st.str(0) + " (" +
                      quoted(st.str(1)) + "). Is this a second one?",
                  std::nullopt};
}

}  // namespace

// --- JSON ---

void to_json(nlohmann::json& j, const Question& q) {
  // suggestion is always present in the JSON, as null when unset.
  j = nlohmann::json{{"kind", q.kind}, {"message", q.message}, {"suggestion", nullptr}};
  if (q.suggestion) j["suggestion"] = *q.suggestion;
}

void to_json(nlohmann::json& j, const Warning& w) {
  j = nlohmann::json{{"account_id", w.account_id}, {"message", w.message}};
}

void to_json(nlohmann::json& j, const Report& r) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : r.warnings) warnings.push_back(w);
  j = nlohmann::json{{"ok", r.ok},           {"problems", r.problems},
                     {"warnings", warnings}, {"checked_at", r.checked_at},
                     {"entries", r.entries}, {"compared", r.compared}};
}

// --- amounts and time ---

std::string money(int64_t cents) { return money_text(cents < 0, magnitude_of(cents)); }

// Local time in a text form that sorts chronologically.
std::string now() { return util::local_time_text("%Y-%m-%d %H:%M:%S"); }

// --- books check ---

std::vector<std::string> audit(db::Conn& c) {
  // In full this is the second AuditCache; it finds the cache already large and leaves it alone.
  AuditCache cache(c);
  Problems problems;
  // Runs first and alone because the later sums mean nothing over non-integer or oversized
  // amounts.
  unsound_amounts(c, problems);
  // Unsound amounts would make the sums below meaningless.
  if (!problems.empty()) return problems;
  using Query = void (*)(db::Conn&, Problems&);
  // The order matters: a query is skipped once 20 problems exist, so earlier queries take
  // precedence.
  static constexpr std::array<Query, 9> kQueries = {unbalanced_entries,
                                                    impossible_dates,
                                                    bank_rows_without_entries,
                                                    bank_rows_booked_otherwise,
                                                    shared_entries,
                                                    orphan_entries,
                                                    document_lines,
                                                    invoices_against_entries,
                                                    card_payments};
  for (Query q : kQueries) {
    if (problems.size() >= kMaxProblems) break;
    q(c, problems);
  }
  // A query can push past the cap. For example, 18 problems plus 5 more gives 23, trimmed to the
  // first 20.
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  return problems;
}

// A clean audit stamps last_check. Otherwise each problem must match a known text exactly, so the
// first new problem throws and the caller's commit does not happen. Problem texts must stay stable
// for this matching to work.
void before_commit(db::Conn& c) {
  Problems problems = audit(c);
  if (problems.empty()) {
    schema::set_setting(c, "last_check", now());
    return;
  }
  std::vector<std::string> known = known_problems(c);
  for (const auto& p : problems) {
    if (std::find(known.begin(), known.end(), p) == known.end())
      throw util::Error("Orvo double-checked this change and found a problem: " + p + ". Nothing was saved.");
  }
}

// Unlike before_commit this never throws over problems; it reports them and makes them the known
// list.
Report full(db::Conn& c) {
  AuditCache cache(c);
  Report r;
  r.problems = audit(c);
  Problems months = closed_month_problems(c);
  r.problems.insert(r.problems.end(), months.begin(), months.end());
  r.warnings = bank_warnings(c);
  r.entries = c.i64_or(0, "SELECT count(*) FROM journal_entries");
  r.compared = c.i64_or(
      0, "SELECT count(*) FROM accounts WHERE is_bank = 1 AND archived = 0 AND bank_balance IS NOT NULL");
  r.checked_at = now();
  if (r.problems.empty()) schema::set_setting(c, "last_check", r.checked_at);
  // Replaced every time, even with an empty list, so later commits tolerate exactly the problems
  // this check reported.
  schema::set_setting(c, "known_problems", nlohmann::json(r.problems).dump());
  r.ok = r.problems.empty();
  return r;
}

std::string month_fingerprint(db::Conn& c, std::string_view month) {
  std::string m(month);
  // "-01" to "-99" as text bounds takes every date in the month. Lines are sorted by date, account
  // and amount, so the same lines hash alike whatever their ids or order. Memos and entry ids are
  // not hashed.
  auto st = c.query(
      "SELECT e.date, l.account_id, l.amount FROM journal_lines l JOIN journal_entries e ON e.id = "
      "l.entry_id "
      "WHERE e.date >= ?1 AND e.date < ?2 ORDER BY e.date, l.account_id, l.amount",
      m + "-01", m + "-99");
  std::string text;
  while (st.step())
    text += st.str(0) + "|" + std::to_string(st.i64(1)) + "|" + std::to_string(st.i64(2)) + "\n";
  return sha256_hex(text);
}

void store_closed_month_fingerprint(db::Conn& c, std::string_view month) {
  // Overwrites any earlier fingerprint with the month's current lines.
  c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, month_fingerprint(c, month));
}

std::vector<Warning> bank_warnings(db::Conn& c) {
  // The books' balance is the sum of the account's lines dated on or before the bank balance date,
  // compared with the bank's figure for that day.
  auto st = c.query(
      "SELECT a.id, a.name, a.subtype, a.bank_balance, a.bank_balance_date, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
      "WHERE l.account_id = a.id AND e.date <= a.bank_balance_date) "
      "FROM accounts a WHERE a.is_bank = 1 AND a.archived = 0 "
      "AND a.bank_balance IS NOT NULL AND a.bank_balance_date IS NOT NULL");
  std::vector<Warning> out;
  while (st.step()) {
    int64_t bank = st.i64(3);
    int64_t books = st.i64(5);
    if (bank == books) continue;
    // A card's debt reads as a positive amount owed.
    bool card = st.str(2) == "credit_card";
    std::string bank_text = card ? money_negated(bank) : money(bank);
    std::string books_text = card ? money_negated(books) : money(books);
    out.push_back(
        {st.i64(0), st.str(1) + ": the bank says " + bank_text + " on " + st.str(4) + ", the books say " +
                        books_text + " (" + money_text(false, distance(bank, books)) +
                        " apart). A missing or extra transaction usually explains it; pending items "
                        "can too."});
  }
  return out;
}

// --- pre-save questions ---

std::vector<Question> date_questions(db::Conn& c, std::string_view date, bool test_start) {
  util::Date d = util::parse_ymd(date);
  // Compared as canonical text, so "2026-3-5" sorts like "2026-03-05".
  std::string day = util::ymd(d);
  std::vector<Question> out;
  // A future date is a question, not an error; the caller decides.
  if (d > util::today()) out.push_back({"future", long_date(d) + " is in the future.", std::nullopt});
  if (test_start) {
    auto start = schema::get_setting(c, "books_start");
    // Compared as text against the stored setting, which is used as stored.
    if (start && day < *start)
      out.push_back(
          {"before_start", long_date(d) + " is before your books start (" + *start + ").", std::nullopt});
  }
  return out;
}

std::optional<Question> big_question(int64_t value, int64_t max, int64_t count, int64_t factor,
                                     std::string_view noun) {
  int64_t threshold = 0;
  // The threshold saturates instead of overflowing, so a huge max simply makes the question
  // impossible.
  if (__builtin_mul_overflow(max, factor, &threshold)) threshold = std::numeric_limits<int64_t>::max();
  // A question needs at least three earlier amounts, a positive largest one, a value of at least
  // $100.00 and at least factor times the largest.
  if (count < 3 || max < 1 || value < 10000 || value < threshold) return std::nullopt;
  std::optional<std::string> suggestion;
  // For example, with max 25000 and factor 10, a value of 2000000 passes the 250000 threshold; it
  // is whole dollars and 20000 ≤ 25000, so util::dollars(20000) is offered as the likely amount.
  if (value % 100 == 0 && value / 100 <= max) suggestion = util::dollars(value / 100);
  std::string message = money(value) + " is much bigger than " + std::string(noun) +
                        " (the largest so far is " + money(max) + ").";
  if (suggestion) message += " Did you mean $" + *suggestion + "?";
  return Question{"big", message, suggestion};
}

std::vector<Question> txn_questions(db::Conn& c, int64_t account_id, std::string_view date, int64_t amount) {
  // Bank rows are also tested against the books start; amounts are compared with the account's
  // non-excluded rows at ten times the largest.
  std::vector<Question> out = date_questions(c, date, true);
  auto [max, count] = account_max_and_count(c, account_id);
  if (auto q = big_question(magnitude_sat(amount), max, count, 10, "anything else in this account"))
    out.push_back(*q);
  if (auto q = duplicate_question(c, account_id, util::parse_ymd(date), amount)) out.push_back(*q);
  return out;
}

std::vector<Question> invoice_questions(db::Conn& c, std::string_view kind, std::optional<int64_t> id,
                                        std::string_view date, int64_t total) {
  // Any kind other than "quotes" is treated as invoices.
  bool quotes = kind == "quotes";
  // Table and column come from these two fixed choices only.
  const char* sql =
      quotes ? "SELECT coalesce(max(t), 0), count(*) FROM (SELECT sum(amount) t FROM quote_lines "
               "WHERE quote_id != ?1 GROUP BY quote_id)"
             : "SELECT coalesce(max(t), 0), count(*) FROM (SELECT sum(amount) t FROM invoice_lines "
               "WHERE invoice_id != ?1 GROUP BY invoice_id)";
  const char* noun = quotes ? "your other quotes" : "your other invoices";
  std::vector<Question> out = date_questions(c, date, false);
  // The document's own lines are left out of the comparison; -1 stands for no document to leave
  // out.
  auto st = c.query(sql, id.value_or(-1));
  st.step();
  if (auto q = big_question(total, st.i64(0), st.i64(1), 10, noun)) out.push_back(*q);
  return out;
}

std::vector<Question> opening_questions(db::Conn& c, int64_t account_id, std::string_view date,
                                        int64_t amount) {
  // Opening balances get a factor of 100, as they can fairly exceed any single transaction.
  std::vector<Question> out = date_questions(c, date, false);
  auto [max, count] = account_max_and_count(c, account_id);
  if (auto q = big_question(magnitude_sat(amount), max, count, 100, "any transaction in this account"))
    out.push_back(*q);
  return out;
}

}  // namespace check
