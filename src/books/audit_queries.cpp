// The audit's ten queries, each in the scopes it runs in: the commit-time
// audit's first 20 rows, every row, the rows a change touched, or one part
// of every row.
#include <array>
#include <cstdint>
#include <string>

#include "base/util.hpp"
#include "books/audit.hpp"
#include "books/check.hpp"

namespace check {

// " AND <column> IN (touched rows of kind)" in the touched scope, else "".
std::string only_touched(Scope s, const char* column, Kind kind) {
  if (s == Scope::kPart) {
    auto it = s.part->find(kind);
    if (it == s.part->end()) return "";
    std::string sql;
    if (it->second.above) sql += std::string(" AND ") + column + " > " + std::to_string(*it->second.above);
    if (it->second.upto) sql += std::string(" AND ") + column + " <= " + std::to_string(*it->second.upto);
    return sql;
  }
  if (s != Scope::kTouched) return "";
  return std::string(" AND ") + column + " IN (SELECT id FROM " + listed(kind) + ")";
}

std::string limit(Scope s) { return s == Scope::kFirst20 ? " LIMIT 20" : ""; }

std::string unsound_text(int branch) {
  static constexpr std::array<const char*, 3> kWhat = {"a journal line", "a bank transaction",
                                                       "an invoice line"};
  return std::string(kWhat.at(static_cast<size_t>(branch))) +
         " has an amount that isn't whole cents or is too large";
}

std::string date_text(int64_t entry, const std::string& date) {
  return "entry " + std::to_string(entry) + " has an impossible date " + quoted(date);
}

std::string shared_text(int64_t entry) {
  return "entry " + std::to_string(entry) + " is shared by transactions that aren't a transfer pair";
}

std::string orphan_text(int64_t entry, const std::string& memo) {
  return "entry " + std::to_string(entry) + " (" + quoted(memo) + ") doesn't belong to anything";
}

std::string booked_text(int64_t row, const std::string& description, int64_t bank, int64_t books) {
  return "transaction " + std::to_string(row) + " (" + quoted(description) + ") is " + money(bank) +
         " at the bank but " + money(books) + " in the books";
}

// The bound is written as two comparisons rather than abs(amount) > limit:
// abs() of the most negative integer fails with "integer overflow", which
// would make every later change fail instead of naming the damaged amount.
// Bank amounts are read from the table, not from an index on amount: the
// later queries read the table's pages anyway, and every row here yields the
// same text, so the order rows come in does not matter.
std::string too_large() {
  const std::string bound = std::to_string(util::kMaxMoney);
  return "amount < -" + bound + " OR amount > " + bound;
}

// Unsound amounts' invoice-lines branch (their rate is money too).
std::string unsound_invoice_lines_sql(Scope s) {
  return "SELECT 2, id FROM invoice_lines WHERE (typeof(amount) != 'integer' OR typeof(rate) != 'integer' "
         "OR " +
         too_large() + ")" + only_touched(s, "id", kInvoiceLine);
}

void unsound_amounts(db::Conn& c, Scope s, Finds& out) {
  const std::string large = too_large();
  const char* bank = s == Scope::kTouched ? "bank_txns" : "bank_txns NOT INDEXED";
  auto st =
      c.query("SELECT 0, id FROM journal_lines WHERE (typeof(amount) != 'integer' OR " + large + ")" +
              only_touched(s, "id", kJournalLine) + " UNION ALL SELECT 1, id FROM " + bank +
              " WHERE (typeof(amount) != 'integer' OR " + large + ")" + only_touched(s, "id", kBankRow) +
              " UNION ALL " + unsound_invoice_lines_sql(s) + limit(s));
  while (st.step()) {
    int branch = static_cast<int>(st.i64(0));
    out.push_back({branch, st.i64(1), unsound_text(branch)});
  }
}

// Unsound amounts' third table alone, for the one pass below.
void unsound_invoice_lines(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(unsound_invoice_lines_sql(s));
  while (st.step()) out.push_back({2, st.i64(1), unsound_text(2)});
}

std::string unbalanced_text(int64_t entry, const std::string& memo, int64_t lines, int64_t sum) {
  std::string head = "entry " + std::to_string(entry) + " (" + quoted(memo) + ")";
  if (lines < 2) return head + " has only " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s");
  return head + " is off by " + money(sum);
}

void unbalanced_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT e.id, e.memo, count(l.id), coalesce(sum(l.amount), 0) FROM journal_entries e "
      "LEFT JOIN journal_lines l ON l.entry_id = e.id WHERE 1" +
      only_touched(s, "e.id", kEntry) +
      " GROUP BY e.id HAVING count(l.id) < 2 OR sum(l.amount) != 0 ORDER BY e.id" + limit(s));
  while (st.step())
    out.push_back({0, st.i64(0), unbalanced_text(st.i64(0), st.str(1), st.i64(2), st.i64(3))});
}

void impossible_dates(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query("SELECT id, date FROM journal_entries WHERE date(date) IS NOT date" +
                    only_touched(s, "id", kEntry) + " ORDER BY id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), date_text(st.i64(0), st.str(1))});
}

void bank_rows_without_entries(db::Conn& c, Scope s, Finds& out) {
  // (status != 'excluded') = (entry_id IS NULL), spelt as two cases so that
  // the status and entry indexes find the few candidates.
  auto st = c.query(
      "SELECT id, description, status FROM bank_txns "
      "WHERE ((status = 'excluded' AND entry_id IS NOT NULL) OR (status != 'excluded' AND entry_id IS "
      "NULL))" +
      only_touched(s, "id", kBankRow) + " ORDER BY id" + limit(s));
  while (st.step()) {
    std::string row = std::to_string(st.i64(0)) + " (" + quoted(st.str(1)) + ")";
    if (st.str(2) == "excluded")
      out.push_back({0, st.i64(0), "excluded transaction " + row + " is still in the books"});
    else
      out.push_back({0, st.i64(0), "transaction " + row + " isn't in the books"});
  }
}

void bank_rows_booked_otherwise(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT t.id, t.description, t.amount, coalesce(sum(l.amount), 0) "
      "FROM bank_txns t LEFT JOIN journal_lines l INDEXED BY jl_entry "
      "ON l.entry_id = t.entry_id AND l.account_id = t.account_id "
      "WHERE t.entry_id IS NOT NULL" +
      only_touched(s, "t.id", kBankRow) +
      " GROUP BY t.id HAVING coalesce(sum(l.amount), 0) != t.amount ORDER BY t.id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), booked_text(st.i64(0), st.str(1), st.i64(2), st.i64(3))});
}

// Only the two rows of one transfer pair may share an entry, and they must
// point at each other: the pair ids are exactly the two row ids, crosswise
// (ids that merely add up alike, or rows pointing at themselves, are caught).
// Shared entries are found first on the entry index alone, so only those
// few groups read their rows.
void shared_entries(db::Conn& c, Scope s, Finds& out) {
  auto st =
      c.query("WITH s(entry_id) AS MATERIALIZED (SELECT entry_id FROM bank_txns WHERE entry_id IS NOT NULL" +
              only_touched(s, "entry_id", kEntry) +
              " GROUP BY entry_id HAVING count(*) > 1) "
              "SELECT s.entry_id FROM s JOIN bank_txns b ON b.entry_id = s.entry_id GROUP BY s.entry_id "
              "HAVING count(*) > 2 OR (count(*) = 2 AND NOT (count(b.transfer_pair_id) = 2 "
              "AND min(b.transfer_pair_id) = min(b.id) AND max(b.transfer_pair_id) = max(b.id) "
              "AND sum(b.transfer_pair_id = b.id) = 0)) ORDER BY s.entry_id" +
              limit(s));
  while (st.step()) out.push_back({0, st.i64(0), shared_text(st.i64(0))});
}

// Bank and invoice entries are looked up on the rows' entry indexes rather
// than against a list built from every row (same rows: ids are never null).
void orphan_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT e.id, e.memo FROM journal_entries e WHERE ("
      "(e.source IN ('bank', 'transfer') AND NOT EXISTS "
      "(SELECT 1 FROM bank_txns b WHERE b.entry_id = e.id)) "
      "OR (e.source = 'invoice' AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.entry_id = e.id)) "
      "OR (e.source = 'stripe' AND e.id NOT IN "
      "(SELECT entry_id FROM stripe_payments WHERE entry_id IS NOT NULL)) "
      "OR e.source NOT IN ('bank', 'transfer', 'invoice', 'stripe', 'opening'))" +
      only_touched(s, "e.id", kEntry) + " ORDER BY e.id" + limit(s));
  while (st.step()) out.push_back({0, st.i64(0), orphan_text(st.i64(0), st.str(1))});
}

void document_lines(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT 0, l.id, 'Invoice #' || i.number, l.description FROM invoice_lines l "
      "JOIN invoices i ON i.id = l.invoice_id WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER)" +
      only_touched(s, "l.id", kInvoiceLine) +
      " UNION ALL "
      "SELECT 1, l.id, 'Quote #' || q.number, l.description FROM quote_lines l JOIN quotes q ON q.id = "
      "l.quote_id "
      "WHERE l.amount != CAST(round(l.quantity * l.rate) AS INTEGER)" +
      only_touched(s, "l.id", kQuoteLine) + " ORDER BY 1, 2" + limit(s));
  while (st.step())
    out.push_back({static_cast<int>(st.i64(0)), st.i64(1),
                   st.str(2) + " line " + quoted(st.str(3)) + " doesn't equal quantity \u00d7 rate"});
}

void invoices_against_entries(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT id, number, status, entry_id, total, owed FROM ("
      "SELECT i.id AS id, i.number AS number, i.status AS status, i.entry_id AS entry_id, "
      "(SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = i.id) AS total, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = i.entry_id AND a.subtype = 'ar') AS owed "
      "FROM invoices i WHERE 1" +
      only_touched(s, "i.id", kInvoice) +
      ") WHERE (status = 'void' AND entry_id IS NOT NULL) "
      "OR (status = 'open' AND (entry_id IS NULL OR total != owed)) ORDER BY id" +
      limit(s));
  while (st.step()) {
    std::string number = std::to_string(st.i64(1));
    std::string text;
    if (st.str(2) == "void")
      text = "void Invoice #" + number + " is still in the books";
    else if (st.is_null(3))
      text = "Invoice #" + number + " isn't in the books";
    else
      text = "Invoice #" + number + " totals " + money(st.i64(4)) + " but the books say " + money(st.i64(5)) +
             " is owed";
    out.push_back({0, st.i64(0), std::move(text)});
  }
}

void card_payments(db::Conn& c, Scope s, Finds& out) {
  auto st = c.query(
      "SELECT id, number, gross, fee FROM ("
      "SELECT p.id AS id, i.number AS number, p.gross AS gross, p.fee AS fee, p.entry_id AS entry_id, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'ar') AS ar, "
      "(SELECT coalesce(sum(l.amount), 0) FROM journal_lines l INDEXED BY jl_entry "
      "JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = p.entry_id AND a.subtype = 'fees') AS fees "
      "FROM stripe_payments p JOIN invoices i ON i.id = p.invoice_id WHERE 1" +
      only_touched(s, "p.id", kCardPayment) +
      ") WHERE entry_id IS NULL OR ar != -gross OR fees != fee ORDER BY id" + limit(s));
  while (st.step())
    out.push_back({0, st.i64(0),
                   "the online payment for Invoice #" + std::to_string(st.i64(1)) + " (" + money(st.i64(2)) +
                       ", fee " + money(st.i64(3)) + ") isn't recorded for those amounts"});
}

}  // namespace check
