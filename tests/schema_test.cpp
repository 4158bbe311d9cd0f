#include "books/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/db.hpp"
#include "testenv.hpp"

namespace {

using ::testing::HasSubstr;

// Configured the way the program opens a company database.
db::Conn open_db(const std::filesystem::path& file) {
  db::Conn c = db::Conn::open(file.string());
  c.key_raw_hex(testenv::test_key());
  // The 5000 ms busy timeout lets the racing-connections test wait for the other writer's lock
  // instead of failing at once. Foreign key enforcement is a per-connection setting in SQLite, so
  // the cascade and SET NULL tests depend on this line.
  c.exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  return c;
}

// Tests rely on the returned file starting with user_version 0 and no tables, since fixtures
// create tables that would clash with leftovers.
db::Conn fresh_db(const std::string& name) { return open_db(testenv::fresh_dir(name) / "books.db"); }

// -1 is the fallback given to i64_or, so a -1 in a failure message means no value was read, not a
// real version.
int64_t version(db::Conn& c) { return c.i64_or(-1, "PRAGMA user_version"); }

std::set<std::string> names(db::Conn& c, const char* type) {
  std::set<std::string> out;
  // Names starting with sqlite_ are SQLite's own objects, such as the autoindexes behind UNIQUE
  // constraints. Excluding them keeps the sets limited to what the schema declares.
  auto st = c.query("SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", type);
  while (st.step()) out.insert(st.str(0));
  return out;
}

// "name TYPE [PK] [NOT NULL] [DEFAULT x]" for each column, in table order.
std::vector<std::string> columns(db::Conn& c, const std::string& table) {
  std::vector<std::string> out;
  // "notnull" is quoted because it is a keyword. Ordering by cid keeps declaration order, so
  // columns added later by ALTER TABLE come last. That is why the bank_txns list ends with
  // invoice_id, no_invoice_match, other_date.
  auto st = c.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
                    table);
  while (st.step()) {
    std::string s = st.str(0) + " " + st.str(1);
    // pk is the column's 1-based position in the primary key, so any key column is marked. A
    // one-column key reads, for example, "id INTEGER PK".
    if (st.i64(4)) s += " PK";
    if (st.i64(2)) s += " NOT NULL";
    // dflt_value is the default's SQL text. DEFAULT '' therefore reads "DEFAULT ''" with its
    // quotes, and DEFAULT (datetime('now')) reads "DEFAULT datetime('now')".
    if (!st.is_null(3)) s += " DEFAULT " + st.str(3);
    out.push_back(s);
  }
  return out;
}

// "from>table.to [ON DELETE action]" for each foreign key.
std::set<std::string> foreign_keys(db::Conn& c, const std::string& table) {
  std::set<std::string> out;
  // "from", "table" and "to" are quoted as keywords. Each row is one column of a key, and the set
  // ignores the order in which SQLite lists keys.
  auto st = c.query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", table);
  while (st.step()) {
    std::string s = st.str(0) + ">" + st.str(1) + "." + st.str(2);
    // NO ACTION is the default, so it is left off. This gives "account_id>accounts.id" but
    // "entry_id>journal_entries.id ON DELETE CASCADE".
    if (st.str(3) != "NO ACTION") s += " ON DELETE " + st.str(3);
    out.insert(s);
  }
  return out;
}

// "name ON table(cols)[ UNIQUE][ WHERE]"; an expression column reads "<expr>".
std::set<std::string> indexes(db::Conn& c) {
  std::set<std::string> out;
  for (const std::string& table : names(c, "table")) {
    auto il =
        c.query("SELECT name, \"unique\", partial FROM pragma_index_list(?1) WHERE origin = 'c'", table);
    while (il.step()) {
      std::string name = il.str(0), cols;
      auto ii = c.query("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", name);
      while (ii.step()) cols += (cols.empty() ? "" : ",") + (ii.is_null(0) ? "<expr>" : ii.str(0));
      std::string s = name + " ON " + table + "(" + cols + ")";
      if (il.i64(1)) s += " UNIQUE";
      // partial only says that a WHERE clause exists, not what it tests; accounts_external's
      // condition is checked separately.
      if (il.i64(2)) s += " WHERE";
      out.insert(s);
    }
  }
  return out;
}

// One expected table, with columns and keys already in the string forms that columns() and
// foreign_keys() produce.
struct TableShape {
  std::string name;
  std::vector<std::string> cols;
  std::set<std::string> fks;
};

// Built once on first call as a function-local static. Columns are compared as an ordered vector,
// so a new column must be listed here at the position the migration gives it.
const std::vector<TableShape>& current_tables() {
  static const std::vector<TableShape> t = {
      {"settings", {"key TEXT PK", "value TEXT NOT NULL"}, {}},
      {"accounts",
       {"id INTEGER PK", "code TEXT NOT NULL DEFAULT ''", "name TEXT NOT NULL", "type TEXT NOT NULL",
        "subtype TEXT NOT NULL DEFAULT ''", "is_bank INTEGER NOT NULL DEFAULT 0",
        "institution TEXT NOT NULL DEFAULT ''", "last4 TEXT NOT NULL DEFAULT ''", "external_id TEXT",
        "last_sync TEXT", "archived INTEGER NOT NULL DEFAULT 0", "bank_balance INTEGER",
        "bank_balance_date TEXT"},
       {}},
      {"journal_entries",
       {"id INTEGER PK", "date TEXT NOT NULL", "memo TEXT NOT NULL DEFAULT ''", "source TEXT NOT NULL",
        "created_at TEXT NOT NULL DEFAULT datetime('now')"},
       {}},
      {"journal_lines",
       {"id INTEGER PK", "entry_id INTEGER NOT NULL", "account_id INTEGER NOT NULL",
        "amount INTEGER NOT NULL", "memo TEXT NOT NULL DEFAULT ''"},
       {"entry_id>journal_entries.id ON DELETE CASCADE", "account_id>accounts.id"}},
      {"bank_txns",
       {"id INTEGER PK", "account_id INTEGER NOT NULL", "date TEXT NOT NULL", "description TEXT NOT NULL",
        "payee TEXT NOT NULL DEFAULT ''", "amount INTEGER NOT NULL", "external_id TEXT NOT NULL",
        "source TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'review'", "category_id INTEGER",
        "suggestion_source TEXT NOT NULL DEFAULT ''", "suggestion_reason TEXT NOT NULL DEFAULT ''",
        "transfer_pair_id INTEGER", "entry_id INTEGER", "note TEXT NOT NULL DEFAULT ''",
        "created_at TEXT NOT NULL DEFAULT datetime('now')", "invoice_id INTEGER",
        "no_invoice_match INTEGER NOT NULL DEFAULT 0", "other_date TEXT"},
       {"account_id>accounts.id", "category_id>accounts.id", "transfer_pair_id>bank_txns.id",
        "entry_id>journal_entries.id ON DELETE SET NULL", "invoice_id>invoices.id"}},
      {"rules",
       {"id INTEGER PK", "match_text TEXT NOT NULL", "direction TEXT NOT NULL DEFAULT 'any'",
        "category_id INTEGER NOT NULL", "created_at TEXT NOT NULL DEFAULT datetime('now')"},
       {"category_id>accounts.id"}},
      {"customers",
       {"id INTEGER PK", "name TEXT NOT NULL", "email TEXT NOT NULL DEFAULT ''",
        "address TEXT NOT NULL DEFAULT ''"},
       {}},
      {"invoices",
       {"id INTEGER PK", "number INTEGER NOT NULL", "customer_id INTEGER NOT NULL",
        "issue_date TEXT NOT NULL", "due_date TEXT NOT NULL", "memo TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT 'open'", "entry_id INTEGER",
        "created_at TEXT NOT NULL DEFAULT datetime('now')", "pay_url TEXT NOT NULL DEFAULT ''",
        "stripe_link_id TEXT NOT NULL DEFAULT ''"},
       {"customer_id>customers.id", "entry_id>journal_entries.id ON DELETE SET NULL"}},
      {"invoice_lines",
       {"id INTEGER PK", "invoice_id INTEGER NOT NULL", "description TEXT NOT NULL",
        "quantity REAL NOT NULL DEFAULT 1", "rate INTEGER NOT NULL", "amount INTEGER NOT NULL",
        "category_id INTEGER NOT NULL"},
       {"invoice_id>invoices.id ON DELETE CASCADE", "category_id>accounts.id"}},
      {"quotes",
       {"id INTEGER PK", "number INTEGER NOT NULL", "customer_id INTEGER NOT NULL",
        "issue_date TEXT NOT NULL", "expires_date TEXT NOT NULL", "memo TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT 'open'", "invoice_id INTEGER",
        "created_at TEXT NOT NULL DEFAULT datetime('now')"},
       {"customer_id>customers.id", "invoice_id>invoices.id ON DELETE SET NULL"}},
      {"quote_lines",
       {"id INTEGER PK", "quote_id INTEGER NOT NULL", "description TEXT NOT NULL",
        "quantity REAL NOT NULL DEFAULT 1", "rate INTEGER NOT NULL", "amount INTEGER NOT NULL",
        "category_id INTEGER NOT NULL"},
       {"quote_id>quotes.id ON DELETE CASCADE", "category_id>accounts.id"}},
      {"stripe_payments",
       {"id INTEGER PK", "invoice_id INTEGER NOT NULL", "session_id TEXT NOT NULL",
        "charge_id TEXT NOT NULL DEFAULT ''", "date TEXT NOT NULL", "gross INTEGER NOT NULL",
        "fee INTEGER NOT NULL", "method TEXT NOT NULL DEFAULT ''", "entry_id INTEGER"},
       {"invoice_id>invoices.id", "entry_id>journal_entries.id ON DELETE SET NULL"}},
      {"stripe_payouts",
       {"id INTEGER PK", "stripe_id TEXT NOT NULL", "arrival_date TEXT NOT NULL", "amount INTEGER NOT NULL",
        "bank_txn_id INTEGER"},
       {"bank_txn_id>bank_txns.id ON DELETE SET NULL"}},
      {"closed_months",
       {"month TEXT PK", "closed_at TEXT NOT NULL DEFAULT datetime('now','localtime')",
        "net INTEGER NOT NULL DEFAULT 0", "fingerprint TEXT"},
       {}},
      {"kept_book",
       {"id INTEGER PK", "stale INTEGER NOT NULL DEFAULT 1", "format INTEGER NOT NULL DEFAULT 0"},
       {}},
      {"kept_book_sums", {"id INTEGER PK", "book BLOB NOT NULL"}, {}},
  };
  return t;
}

// The expected set in the form indexes() produces; as a set, its order does not matter, but any
// extra or missing index fails the comparison.
const std::set<std::string> kIndexes = {
    "accounts_external ON accounts(external_id) UNIQUE WHERE",
    "je_date ON journal_entries(date)",
    "jl_entry ON journal_lines(entry_id)",
    "jl_account ON journal_lines(account_id)",
    "bt_date ON bank_txns(date)",
    "bt_status ON bank_txns(status)",
    "bt_payee ON bank_txns(payee)",
    "customers_name ON customers(<expr>) UNIQUE",
    "il_invoice ON invoice_lines(invoice_id)",
    "bt_invoice ON bank_txns(invoice_id)",
    "ql_quote ON quote_lines(quote_id)",
    "sp_invoice ON stripe_payments(invoice_id)",
    "bt_amount_date ON bank_txns(amount,date)",
    "bt_entry ON bank_txns(entry_id)",
    // Speed only, added to any database at the current version.
    "bt_payee_status ON bank_txns(payee,status,amount,category_id,transfer_pair_id,invoice_id)",
    "inv_entry ON invoices(entry_id)",
    "sp_entry ON stripe_payments(entry_id)",
    "po_bank_txn ON stripe_payouts(bank_txn_id)",
    "il_invoice_amount ON invoice_lines(invoice_id,amount)",
    "bt_invoice_amount ON bank_txns(invoice_id,status,amount)",
    "bt_category ON bank_txns(category_id,status,transfer_pair_id)",
    "jl_account_amount ON journal_lines(account_id,amount)",
    "bt_status_date ON bank_txns(status,date)",
    "bt_account_status ON bank_txns(account_id,status)",
    "bt_audit ON bank_txns(entry_id,account_id,amount,transfer_pair_id)",
};

// The whole current format: tables, columns in order, foreign keys, indexes.
void expect_current_schema(db::Conn& c) {
  // 6 is the version migrate must reach; NewerDatabaseIsLeftUnchanged uses 7 to be one past it.
  EXPECT_EQ(version(c), 6);
  std::set<std::string> want_tables;
  for (const auto& t : current_tables()) want_tables.insert(t.name);
  EXPECT_EQ(names(c, "table"), want_tables);
  // No views may exist at all.
  EXPECT_TRUE(names(c, "view").empty());
  // What marks the stored report sums stale: every write of what they read.
  std::set<std::string> triggers;
  for (const char* table :
       {"accounts", "journal_entries", "journal_lines", "bank_txns", "stripe_payments", "invoice_lines"})
    for (const char* op : {"_i", "_u", "_d"}) triggers.insert(std::string("kept_book_") + table + op);
  EXPECT_EQ(names(c, "trigger"), triggers);
  // Exactly one kept_book row, even after a second migrate, so migrate must not add that row
  // again.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM kept_book"), 1);
  for (const auto& t : current_tables()) {
    // Puts the table name into any failure message from the two checks below.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(columns(c, t.name), t.cols);
    EXPECT_EQ(foreign_keys(c, t.name), t.fks);
  }
  EXPECT_EQ(indexes(c), kIndexes);
  // value_or("") turns a missing index into a failed substring match rather than an exception.
  EXPECT_THAT(c.one_str("SELECT sql FROM sqlite_schema WHERE name = 'accounts_external'").value_or(""),
              HasSubstr("WHERE external_id IS NOT NULL"));
  EXPECT_THAT(c.one_str("SELECT sql FROM sqlite_schema WHERE name = 'customers_name'").value_or(""),
              HasSubstr("lower(name)"));
}

// What an older program wrote at version 1.
constexpr const char* kFixtureV1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts (id INTEGER PRIMARY KEY, code TEXT NOT NULL DEFAULT '', name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('asset','liability','equity','income','expense')),
  subtype TEXT NOT NULL DEFAULT '', is_bank INTEGER NOT NULL DEFAULT 0, institution TEXT NOT NULL DEFAULT '',
  last4 TEXT NOT NULL DEFAULT '', external_id TEXT, last_sync TEXT, archived INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX accounts_external ON accounts(external_id) WHERE external_id IS NOT NULL;
CREATE TABLE journal_entries (id INTEGER PRIMARY KEY, date TEXT NOT NULL, memo TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX je_date ON journal_entries(date);
CREATE TABLE journal_lines (id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES journal_entries(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id), amount INTEGER NOT NULL, memo TEXT NOT NULL DEFAULT '');
CREATE INDEX jl_entry ON journal_lines(entry_id);
CREATE INDEX jl_account ON journal_lines(account_id);
CREATE TABLE bank_txns (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  date TEXT NOT NULL, description TEXT NOT NULL, payee TEXT NOT NULL DEFAULT '', amount INTEGER NOT NULL,
  external_id TEXT NOT NULL, source TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'review' CHECK (status IN ('review','confirmed','excluded')),
  category_id INTEGER REFERENCES accounts(id), suggestion_source TEXT NOT NULL DEFAULT '',
  suggestion_reason TEXT NOT NULL DEFAULT '', transfer_pair_id INTEGER REFERENCES bank_txns(id),
  entry_id INTEGER REFERENCES journal_entries(id) ON DELETE SET NULL, note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(account_id, external_id));
CREATE INDEX bt_date ON bank_txns(date);
CREATE INDEX bt_status ON bank_txns(status);
CREATE INDEX bt_payee ON bank_txns(payee);
CREATE TABLE rules (id INTEGER PRIMARY KEY, match_text TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'any' CHECK (direction IN ('in','out','any')),
  category_id INTEGER NOT NULL REFERENCES accounts(id), created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO settings VALUES ('company_name', 'Hollow Oak Ltd');
INSERT INTO accounts(id, code, name, type, is_bank) VALUES (1, '1000', 'Checking', 'asset', 1), (2, '4000', 'Sales', 'income', 0);
INSERT INTO journal_entries(id, date, memo, source) VALUES (1, '2024-03-01', 'Sale', 'manual');
INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (1, 1, 5000), (1, 2, -5000);
INSERT INTO bank_txns(id, account_id, date, description, amount, external_id, source, entry_id)
  VALUES (1, 1, '2024-03-01', 'DEPOSIT', 5000, 'x-1', 'csv', 1);
INSERT INTO rules(match_text, category_id) VALUES ('COFFEE', 2);
PRAGMA user_version = 1;
)sql";

// The version-2 additions of that older program.
constexpr const char* kFixtureV2 = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '');
CREATE UNIQUE INDEX customers_name ON customers(lower(name));
CREATE TABLE invoices (id INTEGER PRIMARY KEY, number INTEGER NOT NULL UNIQUE,
  customer_id INTEGER NOT NULL REFERENCES customers(id), issue_date TEXT NOT NULL, due_date TEXT NOT NULL,
  memo TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','void')),
  entry_id INTEGER REFERENCES journal_entries(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE invoice_lines (id INTEGER PRIMARY KEY,
  invoice_id INTEGER NOT NULL REFERENCES invoices(id) ON DELETE CASCADE, description TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 1, rate INTEGER NOT NULL, amount INTEGER NOT NULL,
  category_id INTEGER NOT NULL REFERENCES accounts(id));
CREATE INDEX il_invoice ON invoice_lines(invoice_id);
ALTER TABLE bank_txns ADD COLUMN invoice_id INTEGER REFERENCES invoices(id);
ALTER TABLE bank_txns ADD COLUMN no_invoice_match INTEGER NOT NULL DEFAULT 0;
CREATE INDEX bt_invoice ON bank_txns(invoice_id);
INSERT INTO customers(id, name) VALUES (1, 'Acme');
INSERT INTO invoices(id, number, customer_id, issue_date, due_date) VALUES (1, 101, 1, '2024-03-01', '2024-03-31');
INSERT INTO invoice_lines(invoice_id, description, rate, amount, category_id) VALUES (1, 'Work', 5000, 5000, 2);
UPDATE bank_txns SET invoice_id = 1 WHERE id = 1;
PRAGMA user_version = 2;
)sql";

TEST(Migrate, FreshDatabaseReachesTheCurrentFormat) {
  db::Conn c = fresh_db("fresh");
  // An untouched file reports user_version 0, the starting point migrate builds from.
  EXPECT_EQ(version(c), 0);
  schema::migrate(c);
  expect_current_schema(c);
  // migrate must not leave a transaction open on success.
  EXPECT_FALSE(c.in_transaction());
  // A second run on a current database changes nothing.
  int64_t before = c.total_changes();
  // total_changes counts rows inserted, updated or deleted on this connection, not schema
  // statements. An equal count shows a second run wrote no rows, such as a second kept_book row,
  // and the schema itself is rechecked below.
  schema::migrate(c);
  EXPECT_EQ(c.total_changes(), before);
  expect_current_schema(c);
}

// Each case loads a fixture at version 1, or version 1 plus its version-2 additions. has_invoice
// says whether the fixture links bank row 1 to invoice 1.
TEST(Migrate, OlderDatabasesKeepTheirRowsAndGainDefaults) {
  struct Case {
    const char* name;
    std::string fixture;
    bool has_invoice;
  };
  const Case cases[] = {{"version 1", kFixtureV1, false},
                        {"version 2", std::string(kFixtureV1) + kFixtureV2, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both cases reuse the name "older". The second case's CREATE TABLE settings would fail if the
    // first file were still there, so this relies on fresh_dir starting over.
    db::Conn c = fresh_db("older");
    c.exec(k.fixture);
    schema::migrate(c);
    expect_current_schema(c);

    EXPECT_EQ(schema::get_setting(c, "company_name"), "Hollow Oak Ltd");
    // The two fixture lines are 5000 and -5000, so a sum of 0 with a count of 2 shows migration
    // neither lost nor duplicated them.
    EXPECT_EQ(c.i64_or(-1, "SELECT sum(amount) FROM journal_lines WHERE entry_id = 1"), 0);
    EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM journal_lines"), 2);
    EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM rules"), 1);
    // bank_balance and bank_balance_date arrive after version 2 with no default, so both existing
    // accounts must read NULL.
    EXPECT_EQ(c.i64_or(-1,
                       "SELECT count(*) FROM accounts WHERE bank_balance IS NULL AND "
                       "bank_balance_date IS NULL"),
              2);
    // For the version-1 case migrate adds this column; for version 2 the fixture's ALTER does.
    // Either way, the existing row reads the default 0.
    EXPECT_EQ(c.i64_or(-1, "SELECT no_invoice_match FROM bank_txns WHERE id = 1"), 0);
    // The expectation treats a NULL invoice_id as nullopt, so version-1 rows must gain no invoice
    // link.
    EXPECT_EQ(c.one_i64("SELECT invoice_id FROM bank_txns WHERE id = 1"),
              k.has_invoice ? std::optional<int64_t>(1) : std::nullopt);
    if (k.has_invoice) {
      auto st = c.query("SELECT number, pay_url, stripe_link_id FROM invoices WHERE id = 1");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.i64(0), 101);
      // pay_url and stripe_link_id are newer columns with DEFAULT '', so the old invoice reads
      // empty strings.
      EXPECT_EQ(st.str(1), "");
      EXPECT_EQ(st.str(2), "");
      EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM invoice_lines"), 1);
    }
  }
}

TEST(Migrate, FailingVersionRollsBackAndEarlierVersionsStay) {
  db::Conn c = fresh_db("failing");
  c.exec(kFixtureV1);
  // A stray table in the way of version 3's first statement.
  c.exec("CREATE TABLE quotes (id INTEGER PRIMARY KEY)");
  try {
    schema::migrate(c);
    FAIL() << "migration should fail";
  } catch (const util::Error& e) {
    // The text is SQLite's own message for the clashing CREATE TABLE, passed through util::Error
    // unchanged.
    EXPECT_STREQ(e.what(), "table quotes already exists");
  }
  // The failed step must be rolled back, not left as an open transaction.
  EXPECT_FALSE(c.in_transaction());
  // Version 2 had finished before the failure and stays committed, so each version's steps commit
  // on their own.
  EXPECT_EQ(version(c), 2);
  // Version 2's customers table remains. Nothing from the failing step survives: no quote_lines,
  // no ql_quote and no pay_url column, so that step is all or nothing.
  EXPECT_EQ(names(c, "table").count("customers"), 1u);
  EXPECT_EQ(names(c, "table").count("quote_lines"), 0u);
  EXPECT_EQ(names(c, "index").count("ql_quote"), 0u);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM pragma_table_info('invoices') WHERE name = 'pay_url'"), 0);
  // The fixture's single bank row survives the failed run.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM bank_txns"), 1);

  // Once the obstacle is gone the same database finishes migrating.
  c.exec("DROP TABLE quotes");
  // migrate resumes from user_version 2 and completes.
  schema::migrate(c);
  expect_current_schema(c);
}

TEST(Migrate, CurrentDatabaseWithoutTheSpeedIndexesGainsThem) {
  db::Conn c = fresh_db("speed");
  schema::migrate(c);
  // Eleven indexes are dropped while user_version stays 6. migrate has to notice missing indexes
  // at the current version, not only while stepping between versions.
  c.exec(
      "DROP INDEX bt_payee_status; DROP INDEX inv_entry; DROP INDEX il_invoice_amount; "
      "DROP INDEX bt_invoice_amount; DROP INDEX bt_category; DROP INDEX jl_account_amount; "
      "DROP INDEX bt_status_date; DROP INDEX bt_account_status; DROP INDEX bt_audit; DROP INDEX sp_entry; "
      "DROP INDEX po_bank_txn;");
  schema::migrate(c);
  expect_current_schema(c);
  EXPECT_FALSE(c.in_transaction());
}

// Statements run once per row a filing touches follow links between
// tables: each must find the linked rows through an index, not by reading a
// whole table every time (every repost deletes an entry, and a deposit's
// filing asks whether a card payout claims it).
TEST(Migrate, LinksFollowedPerRowReadNoWholeTable) {
  db::Conn c = fresh_db("links");
  schema::migrate(c);
  // Seeds 50 entries with two lines each (100 lines). Entries 2 to 50 each get one stripe_payments
  // row and one bank_txns row with the same id. Each bank row gets one payout, and invoice 1
  // points at entry 2.
  c.exec(
      "INSERT INTO accounts(id, name, type) VALUES (1, 'Bank', 'asset'), (2, 'Sales', 'income');"
      "INSERT INTO customers(id, name) VALUES (1, 'Ann');"
      "INSERT INTO invoices(id, number, customer_id, issue_date, due_date) VALUES (1, 1, 1, '2026-01-02', "
      "'2026-02-01');"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 50) "
      "INSERT INTO journal_entries(id, date, source) SELECT k, '2026-01-02', 'stripe' FROM n;"
      "INSERT INTO journal_lines(entry_id, account_id, amount) SELECT id, 1, 100 FROM journal_entries;"
      "INSERT INTO journal_lines(entry_id, account_id, amount) SELECT id, 2, -100 FROM journal_entries;"
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) "
      "SELECT 1, 's' || id, date, 100, 3, id FROM journal_entries WHERE id > 1;"
      "INSERT INTO bank_txns(id, account_id, date, description, amount, external_id, source, entry_id) "
      "SELECT id, 1, date, 'x', 100, 'e' || id, 'csv', id FROM journal_entries WHERE id > 1;"
      "INSERT INTO stripe_payouts(stripe_id, arrival_date, amount, bank_txn_id) "
      "SELECT 'po' || id, date, 100, id FROM bank_txns;"
      "UPDATE invoices SET entry_id = 2;"
      "PRAGMA foreign_keys = ON;");
  // Deleting entry 1 touches only its lines. Deleting entry 2 also unlinks a payment, a bank row
  // and the invoice. The last two runs look up payouts by bank_txn_id, as a deposit's filing does.
  const std::pair<const char*, int64_t> kRuns[] = {
      {"DELETE FROM journal_entries WHERE id = ?1", 1},
      {"DELETE FROM journal_entries WHERE id = ?1", 2},
      {"SELECT 1 FROM stripe_payouts WHERE bank_txn_id = ?1", 3},
      {"UPDATE stripe_payouts SET bank_txn_id = NULL WHERE bank_txn_id = ?1", 4},
  };
  for (const auto& [sql, id] : kRuns) {
    SCOPED_TRACE(sql + (" " + std::to_string(id)));
    sqlite3_stmt* st = nullptr;
    // Prepared on the raw handle because the full-scan counter is read from the sqlite3_stmt
    // itself.
    ASSERT_EQ(sqlite3_prepare_v2(c.raw(), sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    // Stepping to completion is what runs the DELETE or UPDATE and its foreign key actions.
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    // Foreign key actions run inside the statement, so child-table scans count here. Each searched
    // column has an index in kIndexes: jl_entry, bt_entry, inv_entry, sp_entry and po_bank_txn.
    EXPECT_EQ(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0), 0);
    EXPECT_EQ(sqlite3_finalize(st), SQLITE_OK);
  }
  // The links to the deleted entries are cleared all the same.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM stripe_payments WHERE entry_id IS NULL"), 1);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM bank_txns WHERE entry_id IS NULL"), 1);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM invoices WHERE entry_id IS NULL"), 1);
  // 100 lines minus two each for entries 1 and 2 leaves 96.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM journal_lines"), 96);
  // Only the UPDATE on bank_txn_id 4 cleared a link; the SELECT on 3 changed nothing.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM stripe_payouts WHERE bank_txn_id IS NULL"), 1);
}

TEST(Migrate, NewerDatabaseIsLeftUnchanged) {
  db::Conn c = fresh_db("newer");
  // Version 7 is one past what migrate knows.
  c.exec("CREATE TABLE future_things (id INTEGER PRIMARY KEY); PRAGMA user_version = 7;");
  schema::migrate(c);
  EXPECT_EQ(version(c), 7);
  // migrate adds nothing to a newer file: no tables of its own and no kept_book.
  EXPECT_EQ(names(c, "table"), std::set<std::string>{"future_things"});
}

TEST(Migrate, TwoConnectionsMigratingOneFileAtOnceBothSucceed) {
  // Eight rounds give the race several chances to interleave differently.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto file = testenv::fresh_dir("race") / "books.db";
    // Opened one after the other: only the migrations race.
    db::Conn conns[2] = {open_db(file), open_db(file)};
    // Both threads wait at the latch and start migrating together.
    std::latch start(2);
    // Each thread writes only its own slot, and the slots are read after both joins.
    std::string errors[2];
    auto work = [&](int i) {
      start.arrive_and_wait();
      try {
        schema::migrate(conns[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Neither connection may throw. The one that loses the race must end with the same current
    // schema rather than an error.
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    expect_current_schema(conns[0]);
    expect_current_schema(conns[1]);
  }
}

// The member c is set up in the constructor, before SetUp runs, so each test gets its own migrated
// "books" file. The seed has one entry of 900 and -900. That entry is referenced by invoice 1,
// bank row 1 and payment 1, and quote 1 points at invoice 1. Account 1 has external_id ext-1 and
// account 2 has none.
class Books : public ::testing::Test {
 protected:
  void SetUp() override {
    schema::migrate(c);
    c.exec(R"sql(
      INSERT INTO accounts(id, name, type, external_id) VALUES (1, 'Checking', 'asset', 'ext-1'), (2, 'Sales', 'income', NULL);
      INSERT INTO journal_entries(id, date, source) VALUES (1, '2024-05-01', 'manual');
      INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (1, 1, 900), (1, 2, -900);
      INSERT INTO customers(id, name) VALUES (1, 'Acme');
      INSERT INTO invoices(id, number, customer_id, issue_date, due_date, entry_id) VALUES (1, 7, 1, '2024-05-01', '2024-05-31', 1);
      INSERT INTO invoice_lines(invoice_id, description, rate, amount, category_id) VALUES (1, 'Work', 900, 900, 2);
      INSERT INTO quotes(id, number, customer_id, issue_date, expires_date, invoice_id) VALUES (1, 3, 1, '2024-04-01', '2024-04-30', 1);
      INSERT INTO bank_txns(id, account_id, date, description, amount, external_id, source, entry_id)
        VALUES (1, 1, '2024-05-02', 'DEPOSIT', 900, 'x-1', 'csv', 1);
      INSERT INTO stripe_payments(id, invoice_id, session_id, date, gross, fee, entry_id) VALUES (1, 1, 'cs_1', '2024-05-02', 900, 30, 1);
    )sql");
  }
  db::Conn c = fresh_db("books");
};

TEST_F(Books, DeletingAnEntryDeletesItsLinesAndUnlinksRowsThatPointedAtIt) {
  // Expects 1 although the cascade also removes two lines, so the count run returns leaves out
  // rows changed by foreign key actions.
  EXPECT_EQ(c.run("DELETE FROM journal_entries WHERE id = 1"), 1);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM journal_lines"), 0);
  for (const char* sql :
       {"SELECT entry_id FROM bank_txns WHERE id = 1", "SELECT entry_id FROM invoices WHERE id = 1",
        "SELECT entry_id FROM stripe_payments WHERE id = 1"}) {
    SCOPED_TRACE(sql);
    auto st = c.query(sql);
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.is_null(0));
  }
}

TEST_F(Books, ReferencedRowsCannotBeDeletedUntilFreed) {
  // The inner try checks the exact message, then rethrows so EXPECT_THROW still sees util::Error.
  // Account 1 is held by journal lines and the bank row.
  EXPECT_THROW(
      {
        try {
          c.run("DELETE FROM accounts WHERE id = 1");
        } catch (const util::Error& e) {
          EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
          throw;
        }
      },
      util::Error);
  // An invoice is held by its card payment and by the bank row that pays it.
  c.run("UPDATE bank_txns SET invoice_id = 1");
  // The payment and the now-linked bank row both still reference the invoice.
  EXPECT_THROW(c.run("DELETE FROM invoices WHERE id = 1"), util::Error);
  c.run("DELETE FROM stripe_payments");
  // With the payment gone, the bank row's invoice_id alone still blocks the delete.
  EXPECT_THROW(c.run("DELETE FROM invoices WHERE id = 1"), util::Error);
  c.run("UPDATE bank_txns SET invoice_id = NULL");
  EXPECT_EQ(c.run("DELETE FROM invoices WHERE id = 1"), 1);
  // Invoice lines cascade away with their invoice, while the quote's link is set to NULL instead.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM invoice_lines"), 0);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM quotes WHERE id = 1 AND invoice_id IS NULL"), 1);
}

TEST_F(Books, ConstraintsRefuseBadRows) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // Each case breaks one rule against the seed rows: a repeated external_id, a customer name
  // differing only in case, reused invoice and quote numbers, a repeated (account, external_id),
  // out-of-list CHECK values, and a missing account 99.
  const Case cases[] = {
      {"INSERT INTO accounts(name, type, external_id) VALUES ('B', 'asset', 'ext-1')",
       "UNIQUE constraint failed: accounts.external_id"},
      {"INSERT INTO customers(name) VALUES ('ACME')", "UNIQUE constraint failed: index 'customers_name'"},
      {"INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (7, 1, '2024-06-01', "
       "'2024-06-30')",
       "UNIQUE constraint failed: invoices.number"},
      {"INSERT INTO quotes(number, customer_id, issue_date, expires_date) VALUES (3, 1, '2024-06-01', "
       "'2024-06-30')",
       "UNIQUE constraint failed: quotes.number"},
      {"INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
       "VALUES (1, '2024-05-03', 'AGAIN', 1, 'x-1', 'csv')",
       "UNIQUE constraint failed: bank_txns.account_id, bank_txns.external_id"},
      {"INSERT INTO accounts(name, type) VALUES ('Odd', 'revenue')", "CHECK constraint failed"},
      {"UPDATE bank_txns SET status = 'pending'", "CHECK constraint failed"},
      {"INSERT INTO rules(match_text, direction, category_id) VALUES ('X', 'both', 2)",
       "CHECK constraint failed"},
      {"UPDATE invoices SET status = 'paid'", "CHECK constraint failed"},
      {"UPDATE quotes SET status = 'sent'", "CHECK constraint failed"},
      {"INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (1, 99, 5)",
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    try {
      c.run(k.sql);
      // ADD_FAILURE rather than FAIL, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& e) {
      // HasSubstr because SQLite can add detail to a CHECK message, such as the constraint's text.
      EXPECT_THAT(e.what(), HasSubstr(k.error));
    }
  }
  // Any number of accounts may have no bank link.
  c.run("INSERT INTO accounts(name, type) VALUES ('Cash', 'asset'), ('Float', 'asset')");
  // Account 2 from the seed plus the two new rows make 3.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts WHERE external_id IS NULL"), 3);
}

TEST_F(Books, SettingsKeepOneValuePerKey) {
  // A key never written reads as nullopt.
  EXPECT_EQ(schema::get_setting(c, "never_set"), std::nullopt);
  schema::set_setting(c, "currency", "USD");
  schema::set_setting(c, "currency", "EUR");
  EXPECT_EQ(schema::get_setting(c, "currency"), "EUR");
  // The second write replaced the value, and the table still holds a single row for the key.
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM settings WHERE key = 'currency'"), 1);
  // An empty value is a value, not an absence.
  schema::set_setting(c, "memo", "");
  EXPECT_EQ(schema::get_setting(c, "memo"), "");
  // The write belongs to the caller's transaction.
  {
    // tx goes out of scope with no commit call, and the check below requires the GBP write to be
    // undone. set_setting must therefore neither open nor commit a transaction of its own.
    db::Tx tx(c);
    schema::set_setting(c, "currency", "GBP");
  }
  EXPECT_EQ(schema::get_setting(c, "currency"), "EUR");
}

}  // namespace
