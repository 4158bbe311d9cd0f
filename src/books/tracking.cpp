#include "books/tracking.hpp"

#include <cctype>
#include <initializer_list>
#include <string>
#include <tuple>

namespace tracking {

// --- the review log (stored) ---
//
// Log kinds and flags as bank/review.cpp reads them: 1 a row, 3 the rows
// near an amount and date, 4 every deposit, 5 every waiting row, 6 a rule's
// text, 7 a payout, 8 a bank row changed.

const char* const kReviewLogSql = R"sql(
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

// --- the books check's touched rows (temporary) ---

namespace {

// What a document's number, or an account's subtype, changes: the lines and
// payments that name the number, or everything checked against receivables.
// The numbers are Kind values.
constexpr const char* kTrackingSpecialsSql = R"(
CREATE TEMP TRIGGER IF NOT EXISTS tlw_invoices_n AFTER UPDATE OF number ON main.invoices
  WHEN OLD.number IS NOT NEW.number BEGIN
  INSERT INTO tlw_touched_3 SELECT id FROM main.invoice_lines WHERE invoice_id = NEW.id;
  INSERT INTO tlw_touched_8 SELECT id FROM main.stripe_payments WHERE invoice_id = NEW.id; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_quotes_n AFTER UPDATE OF number ON main.quotes
  WHEN OLD.number IS NOT NEW.number BEGIN
  INSERT INTO tlw_touched_7 SELECT id FROM main.quote_lines WHERE quote_id = NEW.id; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_accounts_u AFTER UPDATE ON main.accounts
  WHEN OLD.subtype IS NOT NEW.subtype OR OLD.id IS NOT NEW.id BEGIN
  INSERT INTO tlw_touched_9 VALUES (0); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_accounts_d AFTER DELETE ON main.accounts BEGIN
  INSERT INTO tlw_touched_9 VALUES (0); END;
)";

}  // namespace

std::string touched_list(int kind) { return "tlw_touched_" + std::to_string(kind); }

std::string listed(Kind kind) { return "temp.tlw_audit_" + std::to_string(static_cast<int>(kind)); }

// The touched lists and their triggers, built from the constants above only.
// No index: kept current on every row written, one cost more than the
// commit's pass over the lists.
std::string touched_sql() {
  std::string sql;
  // All of one affinity, so the commit's distinct lists hold the same values.
  for (Kind k : kTracked) sql += "CREATE TEMP TABLE IF NOT EXISTS " + touched_list(k) + "(id INTEGER);";
  for (const Watched& w : kWatched)
    sql +=
        "CREATE TABLE IF NOT EXISTS " + listed(w.kind) + "(id INTEGER NOT NULL PRIMARY KEY) WITHOUT ROWID;";
  for (const Watched& w : kWatched) {
    auto inserts = [&](std::initializer_list<const char*> rows) {
      std::string ids, refs;
      for (const char* row : rows) {
        ids += std::string(ids.empty() ? "" : ", ") + "(" + row + ".id)";
        if (w.ref) refs += std::string(refs.empty() ? "" : ", ") + "(" + row + "." + w.ref + ")";
      }
      std::string sql = "INSERT INTO " + touched_list(w.kind) + " VALUES " + ids + ";";
      if (w.ref) sql += " INSERT INTO " + touched_list(w.ref_kind) + " VALUES " + refs + ";";
      return sql;
    };
    for (auto [suffix, event, body] :
         {std::tuple{"i", "INSERT", inserts({"NEW"})}, std::tuple{"u", "UPDATE", inserts({"OLD", "NEW"})},
          std::tuple{"d", "DELETE", inserts({"OLD"})}}) {
      sql += std::string("CREATE TEMP TRIGGER IF NOT EXISTS tlw_") + w.table + "_" + suffix + " AFTER " +
             event + " ON main." + w.table + " BEGIN " + body + " END;";
    }
  }
  return sql + kTrackingSpecialsSql;
}

// --- the clean stamp (stored) ---

std::string stamp_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS check_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), format INTEGER NOT "
      "NULL);";
  for (const char* table : kStamped) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("CREATE TRIGGER IF NOT EXISTS check_stamp_") + table + "_" +
             static_cast<char>(std::tolower(op[0])) + " AFTER " + op + " ON " + table +
             " BEGIN DELETE FROM check_stamp WHERE id = 1; END;";
    }
  }
  return sql;
}

// --- the kept sums' log (temporary) ---

namespace {

// Moves the bank-row count of `row` (NEW or OLD) by `n` (1 or -1).
std::string count_bank(const char* row, int n) {
  std::string r(row);
  return "  INSERT INTO tlw_kept_bank VALUES (" + r + ".account_id, " + r + ".status, " + r +
         ".status != 'excluded'\n    AND " + r + ".transfer_pair_id IS NULL AND (" + r +
         ".category_id IS NULL\n    OR EXISTS (SELECT 1 FROM main.accounts WHERE id = " + r +
         ".category_id AND subtype = 'uncat')), " + std::to_string(n) +
         ")\n    ON CONFLICT(account_id, status, uncat) DO UPDATE SET n = n " + (n > 0 ? "+ 1" : "- 1") +
         ";\n";
}

// Logs the dates of the payments (deposits and card payments) of the invoices
// whose id is `invoices` (an SQL condition), and ends the trigger.
std::string payment_dates(const char* invoices) {
  std::string i(invoices);
  return "  INSERT OR IGNORE INTO tlw_kept_dates\n"
         "    SELECT e.date FROM main.bank_txns b JOIN main.journal_entries e ON e.id = b.entry_id\n"
         "    WHERE b.invoice_id " +
         i +
         "\n"
         "    UNION ALL SELECT e.date FROM main.stripe_payments p JOIN main.journal_entries e ON e.id = "
         "p.entry_id\n"
         "    WHERE p.invoice_id " +
         i + "; END;\n";
}

// One journal line's amount added (`sign` 1) or taken away (-1) on its
// entry's date and account, and the entry noted as touched; nothing when
// the entry is gone (its delete logged its lines).
std::string line_sums(const char* row, int sign) {
  std::string r(row), n = std::to_string(sign);
  // One statement does both: tlw_kept_touch answers NULL.
  return "  INSERT INTO tlw_kept_sums SELECT date, " + r + ".account_id, source = 'invoice', " + n + " * " +
         r + ".amount, " + n + " FROM main.journal_entries WHERE id = " + r +
         ".entry_id\n"
         "    AND tlw_kept_touch(id, date) IS NULL\n"
         "    ON CONFLICT(date, account_id, invoice) DO UPDATE SET amount = amount + excluded.amount,\n"
         "    n = n + excluded.n;\n";
}

// Whether the account `id` (an SQL value) is a cash account.
std::string is_cash(const std::string& id) {
  return "EXISTS (SELECT 1 FROM main.accounts WHERE id = " + id + " AND type = 'asset' AND is_bank = 1)";
}

// How many lines of the entry `id` are on cash accounts, and the least amount.
std::string cash_lines(const std::string& id) {
  return "SELECT count(*) AS k, min(l.amount) AS v FROM main.journal_lines l JOIN main.accounts a ON a.id = "
         "l.account_id\n      WHERE l.entry_id = " +
         id + " AND a.type = 'asset' AND a.is_bank = 1";
}

// An entry's net on the cash accounts `value` counted `n` times (1 or -1)
// on `date`'s cash day, when `exact`; otherwise the date marked to be read
// again. `opening`: whether the entry is an opening balance (counted
// neither in nor out).
std::string cash_day(const std::string& date, const std::string& opening, const std::string& value, int n,
                     const std::string& exact, const std::string& from) {
  std::string v = std::to_string(n) + " * " + value;
  return "  INSERT INTO tlw_kept_nets SELECT " + date + ", NOT (" + exact + "), CASE WHEN " + exact +
         " THEN " + v + " ELSE 0 END,\n    CASE WHEN " + exact + " AND NOT (" + opening + ") AND " + value +
         " > 0 THEN " + v + " ELSE 0 END,\n    CASE WHEN " + exact + " AND NOT (" + opening + ") AND " +
         value + " < 0 THEN -(" + v + ") ELSE 0 END\n    FROM " + from +
         "\n    ON CONFLICT(date) DO UPDATE SET redo = max(redo, excluded.redo), change = change + "
         "excluded.change,\n    cin = cin + excluded.cin, cout = cout + excluded.cout;\n";
}

}  // namespace

// What a change on this connection can alter, logged by temp triggers (never
// stored in the file; a rollback takes the rows away with the change):
// - tlw_kept_sums: each date and account's amounts changed, and by how many
//   lines (invoices' entries count on the accrual basis only);
// - tlw_kept_nets: each cash day's change, from the nets on the cash
//   accounts of the entries whose cash lines changed; an entry with two or
//   more cash lines can't be told from its line, and its date is read
//   again (redo);
// - the entries touched (see Touched), and in tlw_kept_paid those whose
//   link to an invoice changed: the dates of those that pay invoices are read
//   again, since the cash basis spreads a payment over the invoice's
//   categories;
// - tlw_kept_dates: dates to read again, of moved entries and of payments
//   whose link, invoice lines or their amounts changed;
// - the bank rows' counts as signed changes, and whether the accounts' kinds
//   changed (then everything is read again).
// Sums add up in SQL; one that overflowed (SQLite then makes it a real
// number) has the book read again.
const std::string& kept_log_sql() {
  static const std::string sql =
      R"sql(
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_dates(date TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_sums(date TEXT, account_id INTEGER, invoice INTEGER, amount INTEGER,
  n INTEGER, PRIMARY KEY(date, account_id, invoice)) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_nets(date TEXT PRIMARY KEY, redo INTEGER, change INTEGER,
  cin INTEGER, cout INTEGER) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_paid(id INTEGER PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_bank(account_id INTEGER, status TEXT, uncat INTEGER, n INTEGER,
  PRIMARY KEY(account_id, status, uncat)) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS tlw_kept_whole(x INTEGER PRIMARY KEY);
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_je_d BEFORE DELETE ON main.journal_entries BEGIN
  INSERT INTO tlw_kept_sums SELECT OLD.date, account_id, OLD.source = 'invoice', -amount, -1
    FROM main.journal_lines WHERE entry_id = OLD.id
    ON CONFLICT(date, account_id, invoice) DO UPDATE SET amount = amount + excluded.amount, n = n + excluded.n;
  SELECT tlw_kept_touch(OLD.id, OLD.date);
)sql" +
      cash_day("OLD.date", "OLD.source = 'opening'", "v", -1, "k = 1",
               "(" + cash_lines("OLD.id") + ") WHERE k > 0") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_je_u AFTER UPDATE OF id, date, source ON main.journal_entries BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates VALUES (OLD.date), (NEW.date); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_i AFTER INSERT ON main.journal_lines BEGIN
)sql" +
      line_sums("NEW", 1) +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_ic AFTER INSERT ON main.journal_lines WHEN )sql" +
      is_cash("NEW.account_id") + R"sql( BEGIN
)sql" +
      cash_day("e.date", "e.source = 'opening'", "NEW.amount", 1, "k = 1",
               "main.journal_entries e, (" + cash_lines("NEW.entry_id") + ") WHERE e.id = NEW.entry_id") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_d AFTER DELETE ON main.journal_lines BEGIN
)sql" +
      line_sums("OLD", -1) +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_dc AFTER DELETE ON main.journal_lines
  WHEN EXISTS (SELECT 1 FROM main.journal_entries WHERE id = OLD.entry_id) AND )sql" +
      is_cash("OLD.account_id") + R"sql( BEGIN
)sql" +
      cash_day("e.date", "e.source = 'opening'", "OLD.amount", -1, "k = 0",
               "main.journal_entries e, (" + cash_lines("OLD.entry_id") + ") WHERE e.id = OLD.entry_id") +
      R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_u AFTER UPDATE OF entry_id, account_id, amount
  ON main.journal_lines BEGIN
)sql" +
      line_sums("OLD", -1) + line_sums("NEW", 1) + R"sql(END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_jl_uc AFTER UPDATE OF entry_id, account_id, amount
  ON main.journal_lines WHEN )sql" +
      is_cash("OLD.account_id") + " OR " + is_cash("NEW.account_id") + R"sql( BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE id IN (OLD.entry_id, NEW.entry_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_i AFTER INSERT ON main.bank_txns BEGIN
)sql" +
      count_bank("NEW", 1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE NEW.invoice_id IS NOT NULL AND id = NEW.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT NEW.entry_id WHERE NEW.invoice_id IS NOT NULL
    AND NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_d AFTER DELETE ON main.bank_txns BEGIN
)sql" +
      count_bank("OLD", -1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE OLD.invoice_id IS NOT NULL AND id = OLD.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.invoice_id IS NOT NULL
    AND OLD.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_bt_u
  AFTER UPDATE OF account_id, status, category_id, transfer_pair_id, entry_id, invoice_id ON main.bank_txns
  WHEN OLD.account_id IS NOT NEW.account_id OR OLD.status IS NOT NEW.status
    OR OLD.category_id IS NOT NEW.category_id OR OLD.transfer_pair_id IS NOT NEW.transfer_pair_id
    OR OLD.entry_id IS NOT NEW.entry_id OR OLD.invoice_id IS NOT NEW.invoice_id BEGIN
)sql" +
      count_bank("OLD", -1) + count_bank("NEW", 1) +
      R"sql(  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE (OLD.invoice_id IS NOT NULL OR NEW.invoice_id IS NOT NULL) AND id IN (OLD.entry_id, NEW.entry_id);
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.invoice_id IS NOT NULL
    AND OLD.entry_id IS NOT NULL UNION ALL SELECT NEW.entry_id WHERE NEW.invoice_id IS NOT NULL
    AND NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_i AFTER INSERT ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries WHERE id = NEW.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT NEW.entry_id WHERE NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_d AFTER DELETE ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries WHERE id = OLD.entry_id;
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_sp_u AFTER UPDATE OF entry_id, invoice_id ON main.stripe_payments BEGIN
  INSERT OR IGNORE INTO tlw_kept_dates SELECT date FROM main.journal_entries
    WHERE id IN (OLD.entry_id, NEW.entry_id);
  INSERT OR IGNORE INTO tlw_kept_paid SELECT OLD.entry_id WHERE OLD.entry_id IS NOT NULL
    UNION ALL SELECT NEW.entry_id WHERE NEW.entry_id IS NOT NULL; END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_i AFTER INSERT ON main.invoice_lines BEGIN
)sql" +
      payment_dates("= NEW.invoice_id") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_d AFTER DELETE ON main.invoice_lines BEGIN
)sql" +
      payment_dates("= OLD.invoice_id") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_il_u AFTER UPDATE OF invoice_id, category_id, amount
  ON main.invoice_lines BEGIN
)sql" +
      payment_dates("IN (OLD.invoice_id, NEW.invoice_id)") +
      R"sql(CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_acc_u AFTER UPDATE OF id, type, subtype, is_bank ON main.accounts
  WHEN OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type OR OLD.subtype IS NOT NEW.subtype
    OR OLD.is_bank IS NOT NEW.is_bank BEGIN
  INSERT OR IGNORE INTO tlw_kept_whole VALUES (1); END;
CREATE TEMP TRIGGER IF NOT EXISTS tlw_kept_acc_d AFTER DELETE ON main.accounts BEGIN
  INSERT OR IGNORE INTO tlw_kept_whole VALUES (1); END;
)sql";
  return sql;
}

// --- the kept book's stale flag (stored since version 5) ---

// Version 5: the kept report sums stored in the file (see reports/reports_kept.hpp),
// so that a process's first report need not read the whole books. Triggers
// in the file mark them stale on the first write of anything they read, by
// any connection or program; only the first such write after a save
// changes a row. (A WHERE rather than a WHEN: each statement that writes
// these tables compiles the triggers, and this form compiles to less.)
std::string kept_book_sql() {
  struct Read {
    const char* table;
    const char* columns;  // those an update can change the sums by
  };
  static constexpr Read kRead[] = {
      {"accounts", "id, type, subtype, is_bank"},
      {"journal_entries", "id, date, source"},
      {"journal_lines", "entry_id, account_id, amount"},
      {"bank_txns", "account_id, status, category_id, transfer_pair_id, entry_id, invoice_id"},
      {"stripe_payments", "entry_id, invoice_id"},
      {"invoice_lines", "invoice_id, category_id, amount"},
  };
  std::string sql =
      // The flag's row apart from the sums' bytes: marking them stale
      // rewrites one small row, not megabytes.
      "CREATE TABLE kept_book (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  stale INTEGER NOT NULL DEFAULT 1,\n"
      "  format INTEGER NOT NULL DEFAULT 0\n"
      ");\n"
      "INSERT INTO kept_book(id) VALUES (1);\n"
      "CREATE TABLE kept_book_sums (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  book BLOB NOT NULL\n"
      ");\n";
  for (const Read& r : kRead) {
    for (const char* op : {"INSERT", "DELETE", "UPDATE"}) {
      std::string what = std::string(op) == "UPDATE" ? "UPDATE OF " + std::string(r.columns) : op;
      sql += "CREATE TRIGGER kept_book_" + std::string(r.table) + "_" +
             static_cast<char>(std::tolower(op[0])) + " AFTER " + what + " ON " + r.table +
             "\n  BEGIN UPDATE kept_book SET stale = 1 WHERE stale = 0; END;\n";
    }
  }
  return sql;
}

}  // namespace tracking
