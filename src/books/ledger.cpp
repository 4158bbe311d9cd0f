#include "books/ledger.hpp"

#include <algorithm>
#include <string>

#include "books/close.hpp"
#include "books/coa.hpp"
#include "base/util.hpp"

namespace ledger {

namespace {

// A repost runs the same few statements for every row it files; the
// connection keeps them compiled.
template <class... A>
std::optional<int64_t> one_i64(db::Conn& c, std::string_view sql, const A&... args) {
  db::Stmt st = c.cached_query(sql, args...);
  if (!st.step()) return std::nullopt;
  return st.opt_i64(0);
}

// Wide enough that the sum of any int64 amounts cannot overflow.
__extension__ typedef __int128 Wide;

std::string wide_text(Wide v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  std::string digits;
  while (v != 0) {
    const int d = static_cast<int>(v % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  return neg ? "-" + digits : digits;
}

std::optional<std::string> entry_date(db::Conn& c, std::optional<int64_t> entry_id) {
  if (!entry_id) return std::nullopt;
  db::Stmt st = c.cached_query("SELECT date FROM journal_entries WHERE id = ?1", *entry_id);
  if (!st.step()) return std::nullopt;
  return st.opt_str(0);
}

// Deleting an entry changes the month it is dated in, which may differ from
// the row's own month (a transfer entry takes the earlier side's date).
void guard_entry(db::Conn& c, std::optional<int64_t> entry_id) {
  if (auto date = entry_date(c, entry_id)) close_::guard(c, *date);
}

void delete_if(db::Conn& c, std::optional<int64_t> entry_id) {
  if (entry_id) delete_entry(c, *entry_id);
}

// The other side when the row's pair counts as a transfer: it points back at
// this row and is not excluded.
std::optional<Txn> transfer_side(db::Conn& c, const Txn& t) {
  if (!t.transfer_pair_id) return std::nullopt;
  Txn other = load(c, *t.transfer_pair_id);
  if (other.status == "excluded" || other.transfer_pair_id != t.id) return std::nullopt;
  return other;
}

void set_entry(db::Conn& c, int64_t entry_id, int64_t txn_id) {
  c.cached_run("UPDATE bank_txns SET entry_id = ?1 WHERE id = ?2", entry_id, txn_id);
}

void post_transfer(db::Conn& c, const Txn& t, const Txn& other) {
  if (static_cast<Wide>(t.amount) + other.amount != 0) throw util::Error("Transfer amounts don't match");
  delete_if(c, other.entry_id);
  const std::string& date = other.date < t.date ? other.date : t.date;
  const int64_t entry = post_entry(
      c, date, "Transfer: " + t.description, "transfer",
      {{t.account_id, t.amount, t.description}, {other.account_id, other.amount, other.description}});
  c.cached_run("UPDATE bank_txns SET entry_id = ?1 WHERE id IN (?2, ?3)", entry, t.id, other.id);
}

// A suggested transfer still in review is not booked against the other bank
// account until the user confirms it.
int64_t category_for(db::Conn& c, const Txn& t, const Uncategorized& uncategorized) {
  auto uncat = [&] { return uncategorized ? uncategorized(t.amount) : uncategorized_for(c, t.amount); };
  if (!t.category_id) return uncat();
  if (t.status == "review" && is_bank_account(c, *t.category_id)) return uncat();
  return *t.category_id;
}

std::vector<Line> bank_lines(db::Conn& c, const Txn& t, const Uncategorized& uncategorized = {}) {
  const int64_t category = category_for(c, t, uncategorized);
  if (category == t.account_id) throw util::Error("A transaction can't be categorized to its own account");
  return {{t.account_id, t.amount, ""}, {category, -t.amount, ""}};
}

int64_t bank_entry(db::Conn& c, const Txn& t, const std::vector<Line>& lines) {
  return post_entry(c, t.date, t.description, "bank", lines);
}

int64_t bank_entry(db::Conn& c, const Txn& t, const Uncategorized& uncategorized = {}) {
  return bank_entry(c, t, bank_lines(c, t, uncategorized));
}

// Whether the row's entry already is the "bank" entry of these lines, as
// posting them would write it: then it is kept as it is, and a refiling
// that leaves the booking alone (a confirmation, a new reason) writes
// nothing to the journal.
bool keeps_entry(db::Conn& c, const Txn& t, const std::vector<Line>& lines) {
  if (!t.entry_id) return false;
  std::string day;
  try {
    day = util::canon_ymd(t.date);
  } catch (const util::Error&) {
    return false;  // posting refuses it
  }
  db::Stmt st = c.cached_query(
      "SELECT e.date = ?2 AND e.memo = ?3 AND e.source = 'bank', l.account_id, l.amount, l.memo "
      "FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id WHERE e.id = ?1 ORDER BY l.id",
      *t.entry_id, day, t.description);
  for (const Line& l : lines) {
    if (!st.step() || st.i64(0) == 0 || st.i64(1) != l.account_id || st.i64(2) != l.amount || st.str(3) != l.memo)
      return false;
  }
  return !st.step();
}

}  // namespace

int64_t post_entry(db::Conn& c, std::string_view date, std::string_view memo, std::string_view source,
                   const std::vector<Line>& lines) {
  if (lines.size() < 2) throw util::Error("A journal entry needs at least two lines");
  Wide sum = 0;
  for (const Line& l : lines) sum += l.amount;
  if (sum != 0) throw util::Error("Journal entry doesn't balance (off by " + wide_text(sum) + " cents)");
  const std::string day = util::canon_ymd(date);
  c.cached_run("INSERT INTO journal_entries(date, memo, source) VALUES (?1, ?2, ?3)", day, memo, source);
  const int64_t entry = c.last_insert_rowid();
  db::Stmt st =
      c.cached("INSERT INTO journal_lines(entry_id, account_id, amount, memo) VALUES (?1, ?2, ?3, ?4)");
  for (const Line& l : lines) {
    st.reset();
    st.bind_all(entry, l.account_id, l.amount, l.memo);
    st.run();
  }
  return entry;
}

void delete_entry(db::Conn& c, int64_t entry_id) {
  c.cached_run("UPDATE bank_txns SET entry_id = NULL WHERE entry_id = ?1", entry_id);
  c.cached_run("DELETE FROM journal_entries WHERE id = ?1", entry_id);
}

Txn load(db::Conn& c, int64_t txn_id) {
  try {
    db::Stmt st = c.cached_query(
        "SELECT id, account_id, date, description, amount, status, category_id, transfer_pair_id, entry_id "
        "FROM bank_txns WHERE id = ?1",
        txn_id);
    if (st.step()) {
      return Txn{st.i64(0), st.i64(1),     st.str(2),     st.str(3),    st.i64(4),
                 st.str(5), st.opt_i64(6), st.opt_i64(7), st.opt_i64(8)};
    }
  } catch (const std::exception&) {
    // Reported below like a missing row.
  }
  throw util::Error("Transaction " + std::to_string(txn_id) + " not found");
}

void repost(db::Conn& c, int64_t txn_id) {
  const Txn t = load(c, txn_id);
  close_::guard(c, t.date);
  guard_entry(c, t.entry_id);
  if (t.status == "excluded") {
    delete_if(c, t.entry_id);
    return;
  }
  const std::optional<Txn> other = transfer_side(c, t);
  if (other) {
    close_::guard(c, other->date);
    guard_entry(c, other->entry_id);
    delete_if(c, t.entry_id);
    post_transfer(c, t, *other);
    return;
  }
  // A refusal comes after the old entry is gone, as it always has.
  std::optional<std::vector<Line>> lines;
  try {
    lines = bank_lines(c, t);
  } catch (const std::exception&) {
  }
  if (lines && keeps_entry(c, t, *lines)) return;
  delete_if(c, t.entry_id);
  set_entry(c, lines ? bank_entry(c, t, *lines) : bank_entry(c, t), t.id);
}

int64_t post_unbooked(db::Conn& c, const Txn& t, const Uncategorized& uncategorized) {
  if (t.entry_id || t.transfer_pair_id || t.status == "excluded")
    throw util::Error("Only an unbooked row outside a transfer can be booked this way");
  close_::guard(c, t.date);
  return bank_entry(c, t, uncategorized);
}

std::optional<int64_t> rebook(db::Conn& c, const Txn& t, const Uncategorized& uncategorized) {
  if (!t.entry_id || t.transfer_pair_id || t.status == "excluded")
    throw util::Error("Only a booked row outside a transfer can be booked this way");
  close_::guard(c, t.date);
  std::string date;
  bool as_repost = false;
  {
    db::Stmt st = c.cached_query(
        "SELECT e.date, e.id = (SELECT max(id) FROM journal_entries) "
        "OR (SELECT max(id) FROM journal_lines WHERE entry_id = e.id) = (SELECT max(id) FROM journal_lines) "
        "OR (SELECT count(*) FROM bank_txns WHERE entry_id = e.id) != 1 "
        "FROM journal_entries e WHERE e.id = ?1",
        *t.entry_id);
    if (!st.step()) return std::nullopt;
    date = st.str(0);
    as_repost = st.is_null(1) || st.i64(1) != 0;
  }
  close_::guard(c, date);
  const std::vector<Line> lines = bank_lines(c, t, uncategorized);
  if (keeps_entry(c, t, lines)) return t.entry_id;
  if (as_repost) return std::nullopt;
  return bank_entry(c, t, lines);
}

void pair_transfer(db::Conn& c, int64_t a, int64_t b) {
  const Txn ta = load(c, a);
  const Txn tb = load(c, b);
  if (ta.account_id == tb.account_id) throw util::Error("A transfer must be between two different accounts");
  if (static_cast<Wide>(ta.amount) + tb.amount != 0) {
    throw util::Error("Transfer amounts must match (one in, one out)");
  }
  // Either side may sit in a closed month, or carry an entry dated in one.
  for (const Txn* t : {&ta, &tb}) {
    close_::guard(c, t->date);
    guard_entry(c, t->entry_id);
  }
  for (const Txn* t : {&ta, &tb}) {
    if (t->transfer_pair_id && *t->transfer_pair_id != a && *t->transfer_pair_id != b) {
      unpair_transfer(c, t->id);
    }
  }
  const char* pair_sql =
      "UPDATE bank_txns SET transfer_pair_id = ?2, category_id = ?3, invoice_id = NULL, status = "
      "'confirmed', "
      "suggestion_source = 'transfer' WHERE id = ?1";
  c.run(pair_sql, a, b, tb.account_id);
  c.run(pair_sql, b, a, ta.account_id);
  repost(c, a);
}

void unpair_transfer(db::Conn& c, int64_t txn_id) {
  const Txn t = load(c, txn_id);
  if (!t.transfer_pair_id) return;
  const Txn pair = load(c, *t.transfer_pair_id);
  for (const Txn* side : {&t, &pair}) {
    close_::guard(c, side->date);
    guard_entry(c, side->entry_id);
  }
  delete_if(c, t.entry_id);
  c.run(
      "UPDATE bank_txns SET transfer_pair_id = NULL, category_id = NULL, status = 'review', "
      "suggestion_source = '', suggestion_reason = '' WHERE id IN (?1, ?2)",
      t.id, pair.id);
  repost(c, t.id);
  repost(c, pair.id);
}

bool is_bank_account(db::Conn& c, int64_t account_id) {
  std::optional<int64_t> flag = one_i64(c, "SELECT is_bank FROM accounts WHERE id = ?1", account_id);
  if (!flag) throw util::Error("Query returned no rows");
  return *flag != 0;
}

int64_t uncategorized_for(db::Conn& c, int64_t amount) {
  return amount < 0 ? coa::find_subtype(c, "expense", "uncat") : coa::find_subtype(c, "income", "uncat");
}

void set_opening_balance(db::Conn& c, int64_t account_id, int64_t amount, std::string_view date) {
  const std::string day = util::canon_ymd(date);
  db::Stmt old = c.query(
      "SELECT e.id, e.date, l.amount FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "WHERE e.source = 'opening' AND l.account_id = ?1 LIMIT 1",
      account_id);
  const bool has_old = old.step();
  // Saving the balance that is already there changes nothing, so a closed
  // month has nothing to refuse.
  if (has_old ? old.str(1) == day && old.i64(2) == amount : amount == 0) return;
  close_::guard(c, day);
  if (has_old) {
    const int64_t old_id = old.i64(0);
    const std::string old_date = old.str(1);
    const int64_t old_amount = old.i64(2);
    old.reset();
    close_::guard(c, old_date);
    // Every balance sheet after the opening moves with it, so a closed month
    // after either date is refused too; the same amount on another date moves
    // only the months between the two.
    const std::string& first = std::min(old_date, day);
    if (old_amount != amount)
      close_::guard_span(c, first);
    else if (old_date != day)
      close_::guard_span(c, first, std::max(old_date, day));
    delete_entry(c, old_id);
  } else if (amount != 0) {
    close_::guard_span(c, day);
  }
  if (amount == 0) return;
  const int64_t equity = coa::find_subtype(c, "equity", "opening");
  post_entry(c, day, "Opening balance", "opening", {{account_id, amount, ""}, {equity, -amount, ""}});
}

int64_t unbalanced_entries(db::Conn& c) {
  return c.i64_or(0,
                  "SELECT count(*) FROM (SELECT entry_id, SUM(amount) s FROM journal_lines GROUP BY entry_id "
                  "HAVING s != 0)");
}

}  // namespace ledger
