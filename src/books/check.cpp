/*
 * Checks a company's books and asks questions before saves. audit runs kQueries in order, and full
 * adds closed-month fingerprints, stored-sum drift and bank balance warnings, then records
 * last_check and known_problems as settings. The pre-save functions compare a new date or amount
 * with rows already kept: a future date or one before the books start, an amount ten or a hundred
 * times the largest so far, and the same amount within three days. Money is formatted from an
 * unsigned magnitude with the sign kept apart, so the most negative int64 prints.
 */
#include "books/check.hpp"

#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "reports/reports_kept.hpp"
#include "books/schema.hpp"
#include "base/digest.hpp"
#include "base/util.hpp"
#include "books/audit.hpp"

namespace check {

namespace {


// "$1,234.56" for a magnitude, with the sign given apart so that the most
// negative amount has no magnitude to overflow.
std::string money_text(bool negative, uint64_t magnitude) {
  // A comma goes before each digit whose count of digits left, itself included, is a multiple of
  // three: 123456789 cents gives units "1234567", commas before i=1 and i=4, so "$1,234,567.89".
  std::string units = std::to_string(magnitude / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  unsigned cents = static_cast<unsigned>(magnitude % 100);
  // Always two digits, so 5 cents reads ".05".
  std::string two = {static_cast<char>('0' + cents / 10), static_cast<char>('0' + cents % 10)};
  return (negative ? "-$" : "$") + grouped + "." + two;
}

uint64_t magnitude_of(int64_t v) {
  // Negation is done in unsigned arithmetic: 0 minus the cast value wraps to |v|, and for
  // INT64_MIN gives 2^63, which fits.
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// money(-v) without negating v.
std::string money_negated(int64_t v) { return money_text(v > 0, magnitude_of(v)); }

// |a - b| without overflow: the unsigned difference always fits.
uint64_t distance(int64_t a, int64_t b) {
  // The true gap is at most 2^64-1, so subtracting the smaller cast value from the larger is
  // exact: INT64_MAX and INT64_MIN give 2^64-1.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Closed months whose lines changed since their fingerprint was taken; a
// month without a fingerprint gets one now.
Problems closed_month_problems(db::Conn& c) {
  std::vector<std::pair<std::string, std::optional<std::string>>> months;
  auto st = c.query("SELECT month, fingerprint FROM closed_months ORDER BY month");
  while (st.step()) months.emplace_back(st.str(0), st.opt_str(1));
  Problems out;
  for (const auto& [month, stored] : months) {
    // A stored fingerprint of NULL is filled with today's lines, so such a month only counts
    // against changes made after this check.
    std::string now_print = month_fingerprint(c, month);
    if (!stored)
      c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, now_print);
    else if (*stored != now_print)
      out.push_back("closed month " + month + " has changed since it was closed");
  }
  return out;
}

// "March 5, 2026"
std::string long_date(util::Date d) {
  return util::month_name(static_cast<unsigned>(d.month())) + " " +
         std::to_string(static_cast<unsigned>(d.day())) + ", " + std::to_string(static_cast<int>(d.year()));
}

// Largest absolute amount and number of the account's rows that count.
std::pair<int64_t, int64_t> account_max_and_count(db::Conn& c, int64_t account_id) {
  auto st = c.query(
      "SELECT coalesce(max(abs(amount)), 0), count(*) FROM bank_txns "
      "WHERE account_id = ?1 AND status != 'excluded'",
      account_id);
  // The aggregate always returns one row; with no counted rows it is (0, 0), which big_question
  // turns away by its count and max tests.
  st.step();
  return {st.i64(0), st.i64(1)};
}

int64_t magnitude_sat(int64_t v) {
  // -INT64_MIN would overflow, so it saturates to INT64_MAX, which still passes every threshold.
  if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return v < 0 ? -v : v;
}

std::optional<Question> duplicate_question(db::Conn& c, int64_t account_id, util::Date d, int64_t amount) {
  using std::chrono::days;
  using std::chrono::sys_days;
  std::string day = util::ymd(d);
  // The window is three days either side, compared as canonical text dates; the nearest match
  // wins, so saving 2026-03-05 with matches on 03-02 and 03-07 names 03-07.
  std::string from = util::ymd(util::Date{sys_days{d} - days{3}});
  std::string to = util::ymd(util::Date{sys_days{d} + days{3}});
  auto st = c.query(
      "SELECT date, description FROM bank_txns WHERE account_id = ?1 AND amount = ?2 "
      "AND status != 'excluded' AND date BETWEEN ?3 AND ?4 "
      "ORDER BY abs(julianday(date) - julianday(?5)) LIMIT 1",
      account_id, amount, from, to, day);
  // The amount is matched exactly with its sign, so a deposit never matches a withdrawal of the
  // same size.
  if (!st.step()) return std::nullopt;
  return Question{"duplicate",
                  "This account already has " + money(amount) + " on " + st.str(0) + " (" +
                      quoted(st.str(1)) + "). Is this a second one?",
                  std::nullopt};
}

}  // namespace

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// --- JSON ---

void to_json(nlohmann::json& j, const Question& q) {
  // "suggestion" is always present, null when there is none.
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

std::string now() { return util::local_time_text("%Y-%m-%d %H:%M:%S"); }

// --- books check ---

std::vector<std::string> audit(db::Conn& c) {
  AuditCache cache(c);
  Problems problems;
  // The cap is tested only between queries, so one query can push past kMaxProblems; the list is
  // trimmed after the loop.
  for (size_t q = 0; q < kQueries.size() && problems.size() < kMaxProblems; ++q) {
    Finds found;
    kQueries.at(q)(c, Scope::kFirst20, found);
    for (auto& f : found) problems.push_back(std::move(f.text));
    // Unsound amounts would make the sums of the other queries meaningless.
    if (q == 0 && !problems.empty()) return problems;
  }
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  return problems;
}

std::vector<std::string> every_problem(db::Conn& c, bool by_queries) {
  Findings f;
  if (by_queries) {
    AuditCache cache(c);
    for (size_t q = 0; q < kQueries.size(); ++q) {
      Finds found;
      kQueries.at(q)(c, Scope::kAll, found);
      // Findings are kept per query index, and the answer lists them query by query, row by row
      // within each.
      keep(f, q, std::move(found));
      if (q == 0 && !f[0].empty()) break;
    }
  } else {
    Tracked* t = tracked(c);
    std::optional<Audited> shared;
    if (t) shared = audit_before(c, t->open_reader, c.i64_or(-1, "PRAGMA data_version"));
    f = shared ? shared->findings : audit_everything(c, 0).findings;
  }
  std::vector<std::string> out;
  for (const auto& query : f)
    for (const auto& [row, text] : query) out.push_back(text);
  return out;
}

Report full(db::Conn& c, bool stored_sums_are_problems) {
  AuditCache cache(c);
  Report r;
  // A tracking connection knows the book's problems up to the rows touched
  // since; the answer is the audit's own.
  Tracked* t = tracked(c);
  // Asked for by the user, it audits books it only knows from their stamp.
  if (t && t->committed && t->committed->stamped) t->committed.reset();
  // A tracking connection answers with the commit audit's first problems, otherwise the capped
  // audit; closed-month and drift problems are appended after either.
  r.problems = t ? first_problems(audit_for_commit(c, *t).findings) : audit(c);
  Problems months = closed_month_problems(c);
  r.problems.insert(r.problems.end(), months.begin(), months.end());
  std::optional<std::string> drift = reports::kept::stored_drift(c);
  // Drift between stored and recomputed sums is a problem only when the caller asks for it.
  if (drift && stored_sums_are_problems) r.problems.push_back(*drift);
  r.warnings = bank_warnings(c);
  r.entries = c.i64_or(0, "SELECT count(*) FROM journal_entries");
  r.compared = c.i64_or(
      0, "SELECT count(*) FROM accounts WHERE is_bank = 1 AND archived = 0 AND bank_balance IS NOT NULL");
  r.checked_at = now();
  // last_check moves only on a clean check, while known_problems is always overwritten, with "[]"
  // when clean.
  if (r.problems.empty()) schema::set_setting(c, "last_check", r.checked_at);
  schema::set_setting(c, "known_problems", nlohmann::json(r.problems).dump());
  r.ok = r.problems.empty();
  return r;
}

std::string month_fingerprint(db::Conn& c, std::string_view month) {
  std::string m(month);
  // A month "2026-03" spans the text range "2026-03-01" to "2026-03-99", which takes in every day
  // of that month. Lines are sorted by date, account and amount, so the same lines hash alike
  // whatever their ids or insertion order; only changes to those three fields alter the
  // fingerprint.
  auto st = c.query(
      "SELECT e.date, l.account_id, l.amount FROM journal_lines l JOIN journal_entries e ON e.id = "
      "l.entry_id "
      "WHERE e.date >= ?1 AND e.date < ?2 ORDER BY e.date, l.account_id, l.amount",
      m + "-01", m + "-99");
  std::string text;
  while (st.step())
    text += st.str(0) + "|" + std::to_string(st.i64(1)) + "|" + std::to_string(st.i64(2)) + "\n";
  return util::sha256_hex(text);
}

void store_closed_month_fingerprint(db::Conn& c, std::string_view month) {
  c.run("UPDATE closed_months SET fingerprint = ?2 WHERE month = ?1", month, month_fingerprint(c, month));
}

// The books' balance on the balance date is the account's whole balance
// less the lines dated after it: both sums read indexes, and a reported
// balance is usually recent, so few entries lie after it.
std::vector<Warning> bank_warnings(db::Conn& c) {
  auto st = c.query(
      "SELECT a.id, a.name, a.subtype, a.bank_balance, a.bank_balance_date, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l WHERE l.account_id = a.id) - "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "WHERE e.date > a.bank_balance_date AND l.account_id = a.id) "
      "FROM accounts a WHERE a.is_bank = 1 AND a.archived = 0 "
      "AND a.bank_balance IS NOT NULL AND a.bank_balance_date IS NOT NULL");
  std::vector<Warning> out;
  while (st.step()) {
    int64_t bank = st.i64(3);
    // Column 5 is the books' balance on the balance date, computed in the query.
    int64_t books = st.i64(5);
    if (bank == books) continue;
    // A card's debt reads as a positive amount owed.
    bool card = st.str(2) == "credit_card";
    // For a card, money_negated(-50000) reads "$500.00", a debt shown as an amount owed.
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
  if (d > util::today()) out.push_back({"future", long_date(d) + " is in the future.", std::nullopt});
  if (test_start) {
    auto start = schema::get_setting(c, "books_start");
    if (start && day < *start)
      out.push_back(
          {"before_start", long_date(d) + " is before your books start (" + *start + ").", std::nullopt});
  }
  return out;
}

std::optional<Question> big_question(int64_t value, int64_t max, int64_t count, int64_t factor,
                                     std::string_view noun) {
  int64_t threshold = 0;
  // The threshold saturates at INT64_MAX, so an overflowing max times factor asks nothing rather
  // than wrapping.
  if (__builtin_mul_overflow(max, factor, &threshold)) threshold = std::numeric_limits<int64_t>::max();
  // A question needs three earlier rows, a positive max, at least 10000 cents ($100) and the
  // threshold: with max 25000 and factor 10, 300000 cents asks and 200000 doesn't.
  if (count < 3 || max < 1 || value < 10000 || value < threshold) return std::nullopt;
  std::optional<std::string> suggestion;
  // A whole-dollar value whose hundredth fits under the max is offered that hundredth: 2500000
  // cents with max 25000 suggests 25000 cents, as if cents were typed as dollars.
  if (value % 100 == 0 && value / 100 <= max) suggestion = util::dollars(value / 100);
  std::string message = money(value) + " is much bigger than " + std::string(noun) +
                        " (the largest so far is " + money(max) + ").";
  if (suggestion) message += " Did you mean $" + *suggestion + "?";
  return Question{"big", message, suggestion};
}

std::vector<Question> txn_questions(db::Conn& c, int64_t account_id, std::string_view date, int64_t amount) {
  std::vector<Question> out = date_questions(c, date, true);
  auto [max, count] = account_max_and_count(c, account_id);
  // Transactions are compared against ten times the account's largest amount and checked against
  // the books' start date.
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
  // The document being saved is left out of the totals so it isn't compared with its own earlier
  // total; a new one passes -1.
  auto st = c.query(sql, id.value_or(-1));
  st.step();
  if (auto q = big_question(total, st.i64(0), st.i64(1), 10, noun)) out.push_back(*q);
  return out;
}

std::vector<Question> opening_questions(db::Conn& c, int64_t account_id, std::string_view date,
                                        int64_t amount) {
  // An opening amount is not tested against the books' start and needs a hundred times the largest
  // transaction before it is questioned.
  std::vector<Question> out = date_questions(c, date, false);
  auto [max, count] = account_max_and_count(c, account_id);
  if (auto q = big_question(magnitude_sat(amount), max, count, 100, "any transaction in this account"))
    out.push_back(*q);
  return out;
}

}  // namespace check
