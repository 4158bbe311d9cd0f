// Longer than most test files: the audit's tests share one sound book and the
// catalogue of damage done to it.
#include "books/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "base/db.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"
#include "base/util.hpp"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

db::Conn fresh_db() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("check") / "books.db").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  schema::migrate(c);
  return c;
}

int64_t account(db::Conn& c, const char* code, const char* name, const char* type, const char* subtype) {
  c.run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, 1)", code, name,
        type, subtype);
  return c.last_insert_rowid();
}

// A bank row as the program stores one, booked by the ledger.
int64_t bank_row(db::Conn& c, int64_t acct, const char* date, const char* desc, int64_t amount,
                 std::optional<int64_t> category) {
  static int n = 0;
  c.run(
      "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
      "category_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7)",
      acct, date, desc, amount, "x" + std::to_string(++n), category ? "confirmed" : "review", category);
  int64_t id = c.last_insert_rowid();
  ledger::repost(c, id);
  return id;
}

int64_t entry_of(db::Conn& c, int64_t txn) {
  return *c.one_i64("SELECT entry_id FROM bank_txns WHERE id = ?1", txn);
}

// A small but complete book: opening balance, filed and unfiled bank rows, a
// transfer, an invoice paid online, a quote, a card account.
struct Book {
  db::Conn c = fresh_db();
  int64_t checking = 0, savings = 0, card = 0, sales = 0, office = 0, ar = 0, fees = 0, stripe = 0;
  int64_t coffee = 0, payment = 0, mystery = 0, fuel = 0, t_out = 0, t_in = 0;
  std::vector<int64_t> run;  // four consecutive filed rows
  int64_t invoice = 0, invoice_entry = 0, payment_entry = 0, opening_entry = 0;
  int64_t extra = 0;  // an entry a damage step adds

  Book() {
    coa::install(c, "general");
    checking = account(c, "1000", "Checking", "asset", "checking");
    savings = account(c, "1010", "Savings", "asset", "savings");
    card = account(c, "2100", "Visa", "liability", "credit_card");
    sales = coa::find_subtype(c, "income", "sales");
    office = *coa::find_by_name(c, "Office, software & supplies");
    ar = coa::find_subtype(c, "asset", "ar");
    fees = coa::find_subtype(c, "expense", "fees");
    stripe = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
    ledger::set_opening_balance(c, checking, 100000, "2026-01-01");
    opening_entry = *c.one_i64("SELECT id FROM journal_entries WHERE source = 'opening'");
    coffee = bank_row(c, checking, "2026-01-05", "Coffee beans", -1234, office);
    payment = bank_row(c, checking, "2026-01-10", "Client payment", 45000, sales);
    mystery = bank_row(c, checking, "2026-02-03", "Mystery", -700, std::nullopt);
    fuel = bank_row(c, card, "2026-03-01", "Fuel", -4500, office);
    t_out = bank_row(c, checking, "2026-02-10", "To savings", -20000, std::nullopt);
    t_in = bank_row(c, savings, "2026-02-10", "From checking", 20000, std::nullopt);
    ledger::pair_transfer(c, t_out, t_in);
    for (const char* d : {"Rent", "Paper", "Ink", "Stamps"})
      run.push_back(bank_row(c, checking, "2026-02-20", d, -100, office));
    add_invoice();
    add_quote();
  }

  void add_invoice() {
    c.run("INSERT INTO customers(name) VALUES ('Acme')");
    int64_t customer = c.last_insert_rowid();
    invoice_entry =
        ledger::post_entry(c, "2026-02-01", "Invoice #1", "invoice", {{ar, 12500, ""}, {sales, -12500, ""}});
    c.run(
        "INSERT INTO invoices(number, customer_id, issue_date, due_date, entry_id) VALUES (1, ?1, "
        "'2026-02-01', "
        "'2026-03-03', ?2)",
        customer, invoice_entry);
    invoice = c.last_insert_rowid();
    c.run(
        "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) VALUES "
        "(?1, 'Design work', 2, 5000, 10000, ?2), (?1, 'Hosting', 1, 2500, 2500, ?2)",
        invoice, sales);
    payment_entry = ledger::post_entry(c, "2026-02-15", "Card payment", "stripe",
                                       {{stripe, 9680, ""}, {fees, 320, ""}, {ar, -10000, ""}});
    c.run(
        "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) VALUES "
        "(?1, 'cs_1', '2026-02-15', 10000, 320, ?2)",
        invoice, payment_entry);
  }

  void add_quote() {
    c.run(
        "INSERT INTO quotes(number, customer_id, issue_date, expires_date) VALUES (1, 1, '2026-02-01', "
        "'2026-03-01')");
    c.run(
        "INSERT INTO quote_lines(quote_id, description, quantity, rate, amount, category_id) VALUES "
        "(1, 'Logo', 1.5, 3000, 4500, ?1)",
        sales);
  }
};

std::string id(int64_t v) { return std::to_string(v); }

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 15, 9, 30);
  }
  void TearDown() override { testenv::reset_clock(); }
};

TEST_F(CheckTest, SoundBookAuditsClean) {
  Book b;
  EXPECT_THAT(check::audit(b.c), IsEmpty());
}

struct Damage {
  const char* name;
  std::function<void(Book&)> damage;
  std::function<std::string(Book&)> problem;
};

// One way to break a sound book per kind of problem, with the exact text.
std::vector<Damage> damages() {
  const std::vector<Damage> cases = {
      {"line not whole cents",
       [](Book& b) {
         b.c.run("UPDATE journal_lines SET amount = 12.5 WHERE entry_id = ?1", entry_of(b.c, b.coffee));
       },
       [](Book&) {
         return std::string("a journal line has an amount that isn't whole cents or is too large");
       }},
      // abs() of this value overflows; the amount must still be named.
      {"line at the most negative integer",
       [](Book& b) {
         b.c.run("UPDATE journal_lines SET amount = ?1 WHERE entry_id = ?2", INT64_MIN,
                 entry_of(b.c, b.coffee));
       },
       [](Book&) {
         return std::string("a journal line has an amount that isn't whole cents or is too large");
       }},
      {"bank amount too large",
       [](Book& b) { b.c.run("UPDATE bank_txns SET amount = 100000000001 WHERE id = ?1", b.fuel); },
       [](Book&) {
         return std::string("a bank transaction has an amount that isn't whole cents or is too large");
       }},
      {"invoice rate not whole cents",
       [](Book& b) { b.c.run("UPDATE invoice_lines SET rate = 2500.5 WHERE description = 'Hosting'"); },
       [](Book&) {
         return std::string("an invoice line has an amount that isn't whole cents or is too large");
       }},
      {"entry with one line",
       [](Book& b) {
         b.c.run("DELETE FROM journal_lines WHERE entry_id = ?1 AND amount > 0", entry_of(b.c, b.fuel));
       },
       [](Book& b) { return "entry " + id(entry_of(b.c, b.fuel)) + " (\"Fuel\") has only 1 line"; }},
      {"entry without lines",
       [](Book& b) { b.c.run("DELETE FROM journal_lines WHERE entry_id = ?1", b.opening_entry); },
       [](Book& b) { return "entry " + id(b.opening_entry) + " (\"Opening balance\") has only 0 lines"; }},
      {"entry off balance",
       [](Book& b) {
         b.c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, 500)",
                 b.invoice_entry, b.office);
       },
       [](Book& b) { return "entry " + id(b.invoice_entry) + " (\"Invoice #1\") is off by $5.00"; }},
      {"impossible date",
       [](Book& b) {
         b.c.run("UPDATE journal_entries SET date = '2026-02-30' WHERE id = ?1", b.opening_entry);
       },
       [](Book& b) { return "entry " + id(b.opening_entry) + " has an impossible date \"2026-02-30\""; }},
      {"filed row lost its entry",
       [](Book& b) { b.c.run("DELETE FROM journal_entries WHERE id = ?1", entry_of(b.c, b.coffee)); },
       [](Book& b) { return "transaction " + id(b.coffee) + " (\"Coffee beans\") isn't in the books"; }},
      {"excluded row still booked",
       [](Book& b) { b.c.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b.mystery); },
       [](Book& b) {
         return "excluded transaction " + id(b.mystery) + " (\"Mystery\") is still in the books";
       }},
      {"bank and books disagree",
       [](Book& b) { b.c.run("UPDATE bank_txns SET amount = -1334 WHERE id = ?1", b.coffee); },
       [](Book& b) {
         return "transaction " + id(b.coffee) +
                " (\"Coffee beans\") is -$13.34 at the bank but -$12.34 in the books";
       }},
      {"three rows share an entry",
       [](Book& b) {
         b.c.run("UPDATE bank_txns SET entry_id = ?1 WHERE id = ?2", entry_of(b.c, b.t_out), b.coffee);
       },
       [](Book& b) {
         return "entry " + id(entry_of(b.c, b.t_out)) +
                " is shared by transactions that aren't a transfer pair";
       }},
      {"two unpaired rows share an entry",
       [](Book& b) {
         b.c.run("UPDATE bank_txns SET entry_id = ?1 WHERE id = ?2", entry_of(b.c, b.coffee), b.payment);
       },
       [](Book& b) {
         return "entry " + id(entry_of(b.c, b.coffee)) +
                " is shared by transactions that aren't a transfer pair";
       }},
      // Rows 1st and 4th of a run point at the 2nd and 3rd: the ids sum alike,
      // but the two rows sharing the entry are not each other's pair.
      {"pair ids that only sum alike",
       [](Book& b) {
         int64_t e = entry_of(b.c, b.run[0]);
         b.c.run("UPDATE bank_txns SET entry_id = ?1, transfer_pair_id = ?2 WHERE id = ?3", e, b.run[1],
                 b.run[0]);
         b.c.run("UPDATE bank_txns SET entry_id = ?1, transfer_pair_id = ?2 WHERE id = ?3", e, b.run[2],
                 b.run[3]);
       },
       [](Book& b) {
         return "entry " + id(entry_of(b.c, b.run[0])) +
                " is shared by transactions that aren't a transfer pair";
       }},
      {"pair rows pointing at themselves",
       [](Book& b) {
         b.c.run("UPDATE bank_txns SET transfer_pair_id = id WHERE id IN (?1, ?2)", b.t_out, b.t_in);
       },
       [](Book& b) {
         return "entry " + id(entry_of(b.c, b.t_out)) +
                " is shared by transactions that aren't a transfer pair";
       }},
      {"bank entry nobody points at",
       [](Book& b) {
         b.extra = ledger::post_entry(b.c, "2026-02-02", "Stray", "bank",
                                      {{b.checking, 100, ""}, {b.sales, -100, ""}});
       },
       [](Book& b) { return "entry " + id(b.extra) + " (\"Stray\") doesn't belong to anything"; }},
      {"unknown source",
       [](Book& b) {
         b.c.run("UPDATE journal_entries SET source = 'manual' WHERE id = ?1", b.opening_entry);
       },
       [](Book& b) {
         return "entry " + id(b.opening_entry) + " (\"Opening balance\") doesn't belong to anything";
       }},
      {"invoice line arithmetic",
       [](Book& b) { b.c.run("UPDATE invoice_lines SET quantity = 3 WHERE description = 'Design work'"); },
       [](Book&) {
         return std::string("Invoice #1 line \"Design work\" doesn't equal quantity \u00d7 rate");
       }},
      {"quote line arithmetic", [](Book& b) { b.c.run("UPDATE quote_lines SET amount = 4600"); },
       [](Book&) { return std::string("Quote #1 line \"Logo\" doesn't equal quantity \u00d7 rate"); }},
      {"void invoice still booked", [](Book& b) { b.c.run("UPDATE invoices SET status = 'void'"); },
       [](Book&) { return std::string("void Invoice #1 is still in the books"); }},
      {"open invoice without entry", [](Book& b) { b.c.run("UPDATE invoices SET entry_id = NULL"); },
       [](Book&) { return std::string("Invoice #1 isn't in the books"); }},
      {"invoice total and receivable differ",
       [](Book& b) {
         b.c.run("UPDATE journal_lines SET amount = amount + 100 WHERE entry_id = ?1 AND account_id = ?2",
                 b.invoice_entry, b.ar);
         b.c.run("UPDATE journal_lines SET amount = amount - 100 WHERE entry_id = ?1 AND account_id = ?2",
                 b.invoice_entry, b.sales);
       },
       [](Book&) { return std::string("Invoice #1 totals $125.00 but the books say $126.00 is owed"); }},
      {"card payment fee not booked", [](Book& b) { b.c.run("UPDATE stripe_payments SET fee = 330"); },
       [](Book&) {
         return std::string(
             "the online payment for Invoice #1 ($100.00, fee $3.30) isn't recorded for those amounts");
       }},
      {"card payment without entry", [](Book& b) { b.c.run("UPDATE stripe_payments SET entry_id = NULL"); },
       [](Book&) {
         return std::string(
             "the online payment for Invoice #1 ($100.00, fee $3.20) isn't recorded for those amounts");
       }},
  };
  return cases;
}

// The damage kinds in random order; losing an entry last, as later damages
// look the entry up.
std::vector<size_t> damage_order(const std::vector<Damage>& all, std::mt19937& gen) {
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), gen);
  std::stable_partition(order.begin(), order.end(),
                        [&](size_t k) { return std::string(all[k].name) != "filed row lost its entry"; });
  return order;
}

TEST_F(CheckTest, EachKindOfDamageIsNamed) {
  for (const Damage& k : damages()) {
    SCOPED_TRACE(k.name);
    Book b;
    k.damage(b);
    EXPECT_THAT(check::audit(b.c), Contains(k.problem(b)));
  }
}

// The refusal a checked commit gives, or "" when it commits.
std::string commit_answer(db::Conn& c, const std::function<void(db::Conn&)>& change) {
  try {
    util::in_tx(c, [&](db::Conn& tx) { change(tx); });
    return "";
  } catch (const util::Error& e) {
    return e.what();
  }
}

std::string refusal(const std::string& problem) {
  return "Orvo double-checked this change and found a problem: " + problem + ". Nothing was saved.";
}

// A harmless change, so a commit has something to check.
void touch(db::Conn& c) { c.run("UPDATE accounts SET name = name || '' WHERE id = 1"); }

// A connection that re-audits only what changed must refuse exactly what
// auditing the whole book refuses, whether the damage comes inside the
// checked change or was written before it outside any check.
TEST_F(CheckTest, TrackedCommitsRefuseWhatTheWholeAuditFinds) {
  for (bool inside : {true, false}) {
    for (const Damage& k : damages()) {
      SCOPED_TRACE(std::string(k.name) + (inside ? " (inside)" : " (before)"));
      Book b;
      check::track(b.c);
      ASSERT_EQ(commit_answer(b.c, touch), "");  // learns the sound book
      std::vector<std::string> whole;
      if (!inside) k.damage(b);
      std::string answer = commit_answer(b.c, [&](db::Conn& tx) {
        if (inside) k.damage(b);
        touch(tx);
        whole = check::audit(tx);
      });
      ASSERT_THAT(whole, Contains(k.problem(b)));
      EXPECT_EQ(answer, refusal(whole.front()));
      // A refused change leaves the connection's record as it was.
      if (inside) {
        EXPECT_EQ(commit_answer(b.c, touch), "");
      }
    }
  }
}

TEST_F(CheckTest, TrackedCommitsSeeOtherConnectionsAndRepairs) {
  Book b;
  check::track(b.c);
  ASSERT_EQ(commit_answer(b.c, touch), "");

  // Damage committed by another connection is not in this one's triggers.
  db::Conn other = db::Conn::open(b.c.path(), false);
  other.key_raw_hex(testenv::test_key());
  other.exec("PRAGMA foreign_keys = ON;");
  other.run("UPDATE bank_txns SET amount = -1334 WHERE id = ?1", b.coffee);
  std::string problem =
      "transaction " + id(b.coffee) + " (\"Coffee beans\") is -$13.34 at the bank but -$12.34 in the books";
  EXPECT_EQ(commit_answer(b.c, touch), refusal(problem));

  // Acknowledged by the full check, it no longer blocks, and last_check waits.
  check::full(b.c);
  schema::set_setting(b.c, "last_check", "before");
  EXPECT_EQ(commit_answer(b.c, touch), "");
  EXPECT_EQ(schema::get_setting(b.c, "last_check"), "before");
  // A new problem elsewhere is still named.
  EXPECT_EQ(commit_answer(b.c,
                          [&](db::Conn& tx) {
                            tx.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b.mystery);
                          }),
            refusal("excluded transaction " + id(b.mystery) + " (\"Mystery\") is still in the books"));
  // Repaired, the book is clean again and the next commit says so.
  EXPECT_EQ(
      commit_answer(
          b.c, [&](db::Conn& tx) { tx.run("UPDATE bank_txns SET amount = -1234 WHERE id = ?1", b.coffee); }),
      "");
  EXPECT_EQ(schema::get_setting(b.c, "last_check"), "2026-03-15 09:30:00");

  // A changed account subtype changes what invoices are checked against.
  EXPECT_EQ(
      commit_answer(
          b.c, [&](db::Conn& tx) { tx.run("UPDATE accounts SET subtype = 'other' WHERE id = ?1", b.fees); }),
      refusal("the online payment for Invoice #1 ($100.00, fee $3.20) isn't recorded for those amounts"));
}

// A second connection to the book's file, for the background audit.
std::function<db::Conn()> reader_of(const db::Conn& c) {
  return [path = c.path()] {
    db::Conn r = db::Conn::open(path, false);
    r.key_raw_hex(testenv::test_key());
    return r;
  };
}

// What an untracked commit of the change would answer: the whole audit's
// first problem that the full check has not acknowledged.
std::string expected_answer(db::Conn& tx) {
  std::vector<std::string> known;
  try {
    known = nlohmann::json::parse(schema::get_setting(tx, "known_problems").value_or("[]"))
                .get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  for (const std::string& p : check::audit(tx))
    if (std::find(known.begin(), known.end(), p) == known.end()) return refusal(p);
  return "";
}

// The first commits after tracking starts from the background audit of the
// books: with damage planted before tracking, by this connection after it
// (outside any check), inside checked changes, or committed by another
// connection, every verdict and full check must be what auditing the whole
// book gives.
TEST_F(CheckTest, BackgroundAuditGivesTheWholeAuditsAnswers) {
  const std::vector<Damage> all = damages();
  std::mt19937 gen(17);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Book b;
    db::Conn other = reader_of(b.c)();
    other.exec("PRAGMA foreign_keys = ON;");
    std::vector<size_t> order = damage_order(all, gen);
    size_t next = 0;
    auto damage = [&](const std::string& where) {
      if (next >= order.size()) return;
      SCOPED_TRACE(std::string(all[order[next]].name) + " " + where);
      all[order[next++]].damage(b);
    };
    for (int n = static_cast<int>(gen() % 3); n > 0; --n) damage("before tracking");
    if (gen() % 4 == 0) check::full(b.c);  // acknowledged problems

    // Unsound amounts stop an audit short of what a later commit can start from.
    std::vector<std::string> at_start = check::audit(b.c);
    const bool unsound = !at_start.empty() && at_start[0].ends_with("isn't whole cents or is too large");
    check::track(b.c, reader_of(b.c));
    const bool foreign = gen() % 4 == 0;
    if (foreign) other.run("UPDATE bank_txns SET amount = amount - 1 WHERE id = ?1", b.payment);
    EXPECT_EQ(check::knows_books(b.c), !foreign && !unsound);

    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (gen() % 7) {
        case 0:
          damage("outside a check");
          break;
        case 6: {  // rows booked afresh: what was wrong with their old entries goes with them
          std::vector<std::string> whole;
          check::Report r;
          util::in_tx(b.c, [&](db::Conn& tx) {
            for (int64_t row : {b.coffee, b.payment, b.mystery, b.fuel, b.run[0]}) {
              if (gen() % 2 == 0) continue;
              try {
                ledger::repost(tx, row);
              } catch (const util::Error&) {
              }
            }
            touch(tx);
            whole = check::audit(tx);
            r = check::full(tx);
          });
          EXPECT_EQ(r.problems, whole);
          break;
        }
        case 1:
          other.run("UPDATE bank_txns SET amount = amount + 1 WHERE id = ?1", b.fuel);
          break;
        case 2: {
          check::Report r;
          std::vector<std::string> whole = check::audit(b.c);
          r = check::full(b.c);
          EXPECT_EQ(r.problems, whole);
          break;
        }
        default: {
          std::string expected;
          std::string answer = commit_answer(b.c, [&](db::Conn& tx) {
            if (gen() % 2) damage("inside a check");
            if (gen() % 2) bank_row(tx, b.checking, "2026-03-02", "New row", -250, b.office);
            touch(tx);
            expected = expected_answer(tx);
          });
          EXPECT_EQ(answer, expected);
        }
      }
    }
  }
}

// The background audit ends with its connection: closed at once, moved,
// overtaken by a commit, or with a reader that can't be opened, nothing
// breaks and no answer changes.
TEST_F(CheckTest, BackgroundAuditEndsWithItsConnection) {
  Book big;
  // Enough books for the audit to be running when the connection closes.
  big.c.exec(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
      "INSERT INTO journal_entries(date, memo, source) SELECT '2026-01-03', 'x' || k, 'opening' FROM n");
  big.c.exec(
      "INSERT INTO journal_lines(entry_id, account_id, amount) SELECT id, 1, 5 FROM journal_entries "
      "WHERE memo LIKE 'x%' UNION ALL SELECT id, 2, -5 FROM journal_entries WHERE memo LIKE 'x%'");
  const std::string path = big.c.path();
  for (int i = 0; i < 5; ++i) {
    db::Conn c = reader_of(big.c)();
    check::track(c, reader_of(c));
  }
  db::Conn kept = reader_of(big.c)();
  check::track(kept, reader_of(kept));
  db::Conn moved = std::move(kept);
  EXPECT_TRUE(check::knows_books(moved));
  EXPECT_EQ(commit_answer(moved, touch), "");

  // A commit that comes first stops the audit and audits everything itself.
  big.c.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", big.mystery);
  db::Conn hurried = reader_of(big.c)();
  check::track(hurried, reader_of(hurried));
  EXPECT_EQ(commit_answer(hurried, touch),
            refusal("excluded transaction " + id(big.mystery) + " (\"Mystery\") is still in the books"));
  big.c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", big.mystery);

  db::Conn unopened = reader_of(big.c)();
  check::track(unopened, []() -> db::Conn { throw util::Error("unable to open database file"); });
  EXPECT_FALSE(check::knows_books(unopened));
  EXPECT_EQ(commit_answer(unopened, touch), "");
  EXPECT_TRUE(check::knows_books(unopened));
}

// A tracked connection opened on books that the last checked commit left
// clean starts from them, without the whole audit; any write by another
// connection or program to a table the audit reads makes the next one audit
// everything again, and its verdict is the whole audit's.
TEST_F(CheckTest, CleanBooksAreStampedForTheNextStart) {
  const char* tables[] = {"accounts",      "journal_entries", "journal_lines", "bank_txns",      "invoices",
                          "invoice_lines", "quotes",          "quote_lines",   "stripe_payments"};
  for (const char* table : tables) {
    for (const char* op : {"insert", "update", "delete"}) {
      SCOPED_TRACE(std::string(op) + " " + table);
      Book b;
      check::track(b.c);
      ASSERT_EQ(commit_answer(b.c, touch), "");
      db::Conn fresh = reader_of(b.c)();
      check::track(fresh);
      EXPECT_TRUE(check::knows_books(fresh));

      // A program that writes with the stored triggers off (as a step that
      // only sets up the write below) leaves the stamp as it was.
      db::Conn other = reader_of(b.c)();
      const std::string last = "(SELECT max(rowid) FROM " + std::string(table) + ")";
      auto triggers = [&](int on) {
        sqlite3_db_config(other.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on, nullptr);
      };
      if (std::string(op) == "insert") {
        other.exec("CREATE TEMP TABLE held AS SELECT * FROM " + std::string(table) +
                   " WHERE rowid = " + last);
        triggers(0);
        other.exec("DELETE FROM " + std::string(table) + " WHERE rowid = " + last);
        triggers(1);
        db::Conn between = reader_of(b.c)();
        check::track(between);
        ASSERT_TRUE(check::knows_books(between));
        other.exec("INSERT INTO " + std::string(table) + " SELECT * FROM temp.held");
      } else if (std::string(op) == "update") {
        other.exec("UPDATE " + std::string(table) + " SET rowid = rowid WHERE rowid = " + last);
      } else {
        other.exec("DELETE FROM " + std::string(table) + " WHERE rowid = " + last);
      }

      db::Conn next = reader_of(b.c)();
      check::track(next);
      EXPECT_FALSE(check::knows_books(next));
      std::string want;
      std::string answer = commit_answer(next, [&](db::Conn& tx) {
        touch(tx);
        want = expected_answer(tx);
      });
      EXPECT_EQ(answer, want);
    }
  }
}

// No stamp is trusted on books with problems, even acknowledged ones, or when
// it was left by other audit queries.
TEST_F(CheckTest, StampStandsOnlyForCleanBooksOfTheseQueries) {
  struct Case {
    const char* name;
    std::function<void(Book&)> after_clean_commit;
  };
  const Case cases[] = {
      {"known problem",
       [](Book& b) {
         b.c.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b.mystery);
         check::full(b.c);
         ASSERT_EQ(commit_answer(b.c, touch), "");
       }},
      {"other queries' stamp", [](Book& b) { b.c.exec("UPDATE check_stamp SET format = format + 1"); }},
      {"a trigger gone", [](Book& b) { b.c.exec("DROP TRIGGER check_stamp_quote_lines_u"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Book b;
    check::track(b.c);
    ASSERT_EQ(commit_answer(b.c, touch), "");
    k.after_clean_commit(b);
    db::Conn next = reader_of(b.c)();
    check::track(next);
    EXPECT_FALSE(check::knows_books(next));
  }
}

// A stamp table of another shape (as a later program might leave) can't take
// the stamp; the change is saved all the same, and nothing is stamped.
TEST_F(CheckTest, ChangeIsSavedWhenTheStampCannotBeWritten) {
  Book b;
  b.c.exec("CREATE TABLE check_stamp (id INTEGER PRIMARY KEY, format INTEGER NOT NULL, seen TEXT NOT NULL)");
  check::track(b.c);
  EXPECT_EQ(commit_answer(b.c,
                          [](db::Conn& tx) { tx.run("UPDATE accounts SET name = 'Renamed' WHERE id = 1"); }),
            "");
  EXPECT_EQ(b.c.one_str("SELECT name FROM accounts WHERE id = 1"), "Renamed");
  EXPECT_EQ(b.c.one_i64("SELECT count(*) FROM check_stamp"), 0);
}

// Damage written with the stored triggers off leaves the stamp in place; the
// full check, asked for by the user, still finds it.
TEST_F(CheckTest, FullCheckTrustsNoStamp) {
  Book b;
  check::track(b.c);
  ASSERT_EQ(commit_answer(b.c, touch), "");
  db::Conn other = reader_of(b.c)();
  sqlite3_db_config(other.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  other.run("UPDATE bank_txns SET amount = -1334 WHERE id = ?1", b.coffee);
  db::Conn next = reader_of(b.c)();
  check::track(next);
  ASSERT_TRUE(check::knows_books(next));
  EXPECT_THAT(check::full(next).problems,
              ElementsAre("transaction " + id(b.coffee) +
                          " (\"Coffee beans\") is -$13.34 at the bank but -$12.34 in the books"));
}

// A first commit that finds no audit it can start from (another connection
// has just committed) audits the books it began from on several readers,
// each taking parts of every table by id, and then the rows it touched. Books
// with more rows than parts, problems beyond the first twenty, and ids and
// references far from the rest (negative, the largest integer, text) must
// give every verdict and every full check exactly as the whole audit does.
TEST_F(CheckTest, SharedAuditGivesTheWholeAuditsAnswers) {
  const std::vector<Damage> all = damages();
  for (unsigned seed : {5U, 17U, 29U, 41U}) {
    std::mt19937 gen(seed);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      Book b;
      db::Conn other = reader_of(b.c)();  // no foreign keys: it writes what the program never would
      for (int n = static_cast<int>(gen() % 40); n > 0; --n)
        bank_row(b.c, b.checking, "2026-03-02", "Row", -static_cast<int64_t>(gen() % 5000) - 1, b.office);
      if (gen() % 2) {
        // Unbalanced entries at the far ends of the id range, and many of them.
        b.c.run(
            "INSERT INTO journal_entries(id, date, memo, source) VALUES (-5, '2026-01-02', 'Low', "
            "'opening'), "
            "(9223372036854774807, '2026-01-02', 'High', 'opening')");
        for (int n = static_cast<int>(gen() % 30); n > 0; --n) {
          b.c.run("INSERT INTO journal_entries(date, memo, source) VALUES ('2026-01-03', 'Odd', 'opening')");
          b.c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, 100)",
                  b.c.last_insert_rowid(), b.checking);
        }
      }
      if (gen() % 3 == 0) {
        other.run("UPDATE bank_txns SET entry_id = 1e30 WHERE id IN (?1, ?2)", b.mystery, b.fuel);
        other.run("UPDATE bank_txns SET entry_id = 'lost' WHERE id = ?1", b.payment);
      }

      std::vector<size_t> order = damage_order(all, gen);
      size_t next = 0;
      auto damage = [&] {
        if (next < order.size()) all[order[next++]].damage(b);
      };
      for (int n = static_cast<int>(gen() % 3); n > 0; --n) damage();
      if (gen() % 4 == 0) check::full(b.c);

      auto opens = std::make_shared<int>(0);
      check::track(b.c, [opens, open = reader_of(b.c)] {
        ++*opens;
        return open();
      });
      for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Whatever the background audit found no longer stands.
        other.run("UPDATE bank_txns SET note = note || 'x' WHERE id = ?1", b.payment);
        const int opened = *opens;
        if (gen() % 3 == 0) {
          std::vector<std::string> whole;
          check::Report r;
          util::in_tx(b.c, [&](db::Conn& tx) {
            if (gen() % 2) damage();
            touch(tx);
            whole = check::audit(tx);
            r = check::full(tx);
          });
          EXPECT_EQ(r.problems, whole);
        } else {
          std::string expected;
          std::string answer = commit_answer(b.c, [&](db::Conn& tx) {
            if (gen() % 2) damage();
            if (gen() % 2) bank_row(tx, b.checking, "2026-03-02", "New row", -250, b.office);
            touch(tx);
            expected = expected_answer(tx);
          });
          EXPECT_EQ(answer, expected);
        }
        EXPECT_GT(*opens, opened);  // the readers were asked for
      }
    }
  }
}

// The whole audit reads each table once and matches rows in memory; the
// audit's queries are the reference. Books with many rows, several damages
// at once (often more than twenty problems), lines out of entry order, rows
// and lines of entries that don't exist, and references that aren't
// integers, with bank rows read from the audit's index or from the table,
// audited whole and shared among readers inside a transaction.
TEST_F(CheckTest, OnePassFindsWhatTheQueriesFind) {
  const std::vector<Damage> all = damages();
  using Harm = std::function<void(Book&, std::mt19937&)>;
  const std::vector<Harm> harms = {
      // The bank side of a filed row booked to another account.
      [](Book& b, std::mt19937&) {
        b.c.run("UPDATE journal_lines SET account_id = ?1 WHERE entry_id = ?2 AND account_id = ?3", b.savings,
                entry_of(b.c, b.coffee), b.checking);
      },
      // Two more lines on accounts the entry already has.
      [](Book& b, std::mt19937& gen) {
        b.c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, ?4), (?1, ?3, -7)",
                entry_of(b.c, b.run[gen() % 4]), b.checking, b.office, 7 + static_cast<int64_t>(gen() % 2));
      },
      // Refiled rows: their new lines come after later entries' lines.
      [](Book& b, std::mt19937& gen) {
        for (int64_t r : b.run)
          if (gen() % 2) ledger::repost(b.c, r);
      },
      // A row and its lines moved to an entry that doesn't exist.
      [](Book& b, std::mt19937& gen) {
        const int64_t row = b.run[gen() % 4];
        const int64_t gone = 900000 + static_cast<int64_t>(gen() % 3);
        b.c.run("UPDATE journal_lines SET entry_id = ?1 WHERE entry_id = ?2", gone, entry_of(b.c, row));
        b.c.run("UPDATE bank_txns SET entry_id = ?1 WHERE id = ?2", gone, row);
      },
      // Many unbalanced bank entries nobody points at, some at negative ids.
      [](Book& b, std::mt19937& gen) {
        for (int n = 0; n < 25; ++n) {
          if (gen() % 3 == 0)
            b.c.exec(
                "INSERT INTO journal_entries(id, date, memo, source) SELECT min(-100, coalesce(min(id), 0) - "
                "1), "
                "'2026-01-04', 'Neg', 'bank' FROM journal_entries");
          else
            b.c.run("INSERT INTO journal_entries(date, memo, source) VALUES ('2026-01-04', 'Many', 'bank')");
          const int64_t e = b.c.last_insert_rowid();
          for (int k = static_cast<int>(gen() % 4); k > 0; --k)
            b.c.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, ?3)", e,
                    gen() % 2 ? b.checking : b.office, static_cast<int64_t>(gen() % 3) - 1);
        }
      },
      // A transfer pair whose rows no longer point at each other.
      [](Book& b, std::mt19937& gen) {
        b.c.run(gen() % 2 ? "UPDATE bank_txns SET transfer_pair_id = NULL WHERE id = ?1"
                          : "UPDATE bank_txns SET transfer_pair_id = ?1 WHERE id = ?1",
                b.t_in);
      },
      // A row without an entry whose amount isn't whole cents.
      [](Book& b, std::mt19937& gen) {
        b.c.run("UPDATE bank_txns SET entry_id = NULL, amount = 2.5 WHERE id = ?1", b.run[gen() % 4]);
      },
      // Bank rows read from the table, as in books without the audit's index.
      [](Book& b, std::mt19937&) { b.c.exec("DROP INDEX IF EXISTS bt_audit"); },
      // A reference that isn't an integer: the queries answer.
      [](Book& b, std::mt19937& gen) {
        b.c.run(gen() % 2 ? "UPDATE bank_txns SET entry_id = 'lost' WHERE id = ?1"
                          : "UPDATE journal_lines SET account_id = 1.5 WHERE entry_id = "
                            "(SELECT entry_id FROM bank_txns WHERE id = ?1)",
                b.payment);
      },
  };
  size_t long_lists = 0;
  for (unsigned seed : {3U, 17U, 29U, 41U, 53U, 67U, 79U}) {
    std::mt19937 gen(seed);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      Book b;
      b.c.exec("PRAGMA foreign_keys = OFF");
      for (int n = static_cast<int>(gen() % 30); n > 0; --n)
        bank_row(b.c, gen() % 2 ? b.checking : b.card, "2026-03-02", "Row",
                 -static_cast<int64_t>(gen() % 5000) - 1, gen() % 3 ? std::optional(b.office) : std::nullopt);
      std::vector<size_t> order = damage_order(all, gen);
      for (size_t n = 0, k = gen() % 4; n < k; ++n) all[order[n]].damage(b);
      for (int n = static_cast<int>(gen() % 4); n > 0; --n) harms[gen() % harms.size()](b, gen);

      const std::vector<std::string> queries = check::every_problem(b.c, true);
      long_lists += queries.size() > 20;
      EXPECT_EQ(check::every_problem(b.c, false), queries);
      check::track(b.c, reader_of(b.c));
      b.c.exec("BEGIN IMMEDIATE");
      EXPECT_EQ(check::every_problem(b.c, false), queries) << "shared among readers";
      b.c.exec("ROLLBACK");
    }
  }
  EXPECT_GT(long_lists, 0U);
}

TEST_F(CheckTest, UnsoundAmountsStopTheAudit) {
  Book b;
  // Also unbalances the entry and leaves an orphan: only the amount is named.
  b.c.run("UPDATE journal_lines SET amount = 12.5 WHERE entry_id = ?1", entry_of(b.c, b.coffee));
  b.c.run("UPDATE journal_entries SET source = 'manual' WHERE id = ?1", b.opening_entry);
  EXPECT_THAT(check::audit(b.c),
              ElementsAre("a journal line has an amount that isn't whole cents or is too large",
                          "a journal line has an amount that isn't whole cents or is too large"));
}

TEST_F(CheckTest, AtMostTwentyProblems) {
  Book b;
  for (int i = 0; i < 25; ++i)
    b.c.run("INSERT INTO journal_entries(date, memo, source) VALUES ('2026-01-02', 'x', 'opening')");
  b.c.run("UPDATE journal_entries SET date = '2026-13-01' WHERE id = ?1", b.opening_entry);
  auto problems = check::audit(b.c);
  EXPECT_EQ(problems.size(), 20u);
  EXPECT_THAT(problems, Contains(testing::HasSubstr("has only 0 lines")));
}

TEST_F(CheckTest, KnownProblemsLetUnrelatedChangesThrough) {
  Book b;
  b.c.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b.mystery);
  std::string old_problem = "excluded transaction " + id(b.mystery) + " (\"Mystery\") is still in the books";

  EXPECT_THROW(check::before_commit(b.c), util::Error);
  check::Report r = check::full(b.c);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.problems, ElementsAre(old_problem));
  EXPECT_EQ(schema::get_setting(b.c, "known_problems"), nlohmann::json::array({old_problem}).dump());

  schema::set_setting(b.c, "last_check", "before");
  EXPECT_NO_THROW(check::before_commit(b.c));
  EXPECT_EQ(schema::get_setting(b.c, "last_check"), "before");  // untouched while problems remain

  // A second, different problem is refused by name: the first new one.
  b.c.run("DELETE FROM journal_entries WHERE id = ?1", entry_of(b.c, b.coffee));
  try {
    check::before_commit(b.c);
    FAIL() << "not refused";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), ("Orvo double-checked this change and found a problem: transaction " +
                            id(b.coffee) + " (\"Coffee beans\") isn't in the books. Nothing was saved.")
                               .c_str());
  }
}

TEST_F(CheckTest, CleanAuditStampsLastCheck) {
  Book b;
  check::before_commit(b.c);
  EXPECT_EQ(schema::get_setting(b.c, "last_check"), "2026-03-15 09:30:00");
}

TEST_F(CheckTest, UnreadableKnownListCountsAsEmpty) {
  Book b;
  b.c.run("UPDATE bank_txns SET status = 'excluded' WHERE id = ?1", b.mystery);
  std::string p =
      nlohmann::json("excluded transaction " + id(b.mystery) + " (\"Mystery\") is still in the books").dump();
  for (const std::string& known :
       std::vector<std::string>{"not json", "{\"a\": " + p + "}", "[" + p + ", 3]", p}) {
    SCOPED_TRACE(known);
    schema::set_setting(b.c, "known_problems", known);
    EXPECT_THROW(check::before_commit(b.c), util::Error);
  }
  schema::set_setting(b.c, "known_problems", "[" + p + "]");
  EXPECT_NO_THROW(check::before_commit(b.c));
}

TEST_F(CheckTest, FullCheckCountsAndClearsKnownProblems) {
  Book b;
  schema::set_setting(b.c, "known_problems", "[\"old\"]");
  check::Report r = check::full(b.c);
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.checked_at, "2026-03-15 09:30:00");
  EXPECT_EQ(r.entries, *b.c.one_i64("SELECT count(*) FROM journal_entries"));
  EXPECT_EQ(r.compared, 0);
  EXPECT_EQ(schema::get_setting(b.c, "known_problems"), "[]");
  EXPECT_EQ(schema::get_setting(b.c, "last_check"), "2026-03-15 09:30:00");
}

TEST_F(CheckTest, ChangeToAClosedMonthIsFound) {
  Book b;
  b.c.run("INSERT INTO closed_months(month) VALUES ('2026-01'), ('2026-02')");
  // The close stores February's; January gets one from the first full check.
  check::store_closed_month_fingerprint(b.c, "2026-02");
  EXPECT_EQ(b.c.one_str("SELECT fingerprint FROM closed_months WHERE month = '2026-02'"),
            check::month_fingerprint(b.c, "2026-02"));
  EXPECT_TRUE(check::full(b.c).ok);
  EXPECT_EQ(b.c.one_str("SELECT fingerprint FROM closed_months WHERE month = '2026-01'"),
            check::month_fingerprint(b.c, "2026-01"));

  // Memos are no part of the fingerprint; amounts are.
  b.c.run("UPDATE journal_entries SET memo = 'renamed' WHERE date LIKE '2026-01%'");
  EXPECT_TRUE(check::full(b.c).ok);
  // January: a line moved to another account; February: an entry moved a day.
  b.c.run("UPDATE journal_lines SET account_id = ?1 WHERE entry_id = ?2 AND account_id = ?3", b.fees,
          entry_of(b.c, b.coffee), b.office);
  b.c.run("UPDATE journal_entries SET date = '2026-02-21' WHERE id = ?1", entry_of(b.c, b.run[0]));
  check::Report r = check::full(b.c);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.problems, ElementsAre("closed month 2026-01 has changed since it was closed",
                                      "closed month 2026-02 has changed since it was closed"));
  // A reopened and closed-again month takes a new fingerprint.
  check::store_closed_month_fingerprint(b.c, "2026-02");
  EXPECT_THAT(check::full(b.c).problems, ElementsAre("closed month 2026-01 has changed since it was closed"));
}

TEST_F(CheckTest, FingerprintHashesTheMonthsLines) {
  db::Conn c = fresh_db();
  coa::install(c, "general");
  // Empty month: SHA-256 of the empty text.
  EXPECT_EQ(check::month_fingerprint(c, "2026-03"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ledger::post_entry(c, "2026-03-02", "a", "opening", {{7, 1500, ""}, {3, -1500, ""}});
  ledger::post_entry(c, "2026-04-01", "next month", "opening", {{7, 1, ""}, {3, -1, ""}});
  // printf '2026-03-02|3|-1500\n2026-03-02|7|1500\n' | sha256sum
  EXPECT_EQ(check::month_fingerprint(c, "2026-03"),
            "b818a203852cfbd2d256c55ea374325a0e17859e6c9531d689bc645ec34abcd3");
}

TEST_F(CheckTest, BankBalanceWarnings) {
  Book b;
  // The bank says the card owes $500.00; checking agrees with the books.
  int64_t books_checking =
      *b.c.one_i64("SELECT sum(amount) FROM journal_lines WHERE account_id = ?1", b.checking);
  b.c.run("UPDATE accounts SET bank_balance = -50000, bank_balance_date = '2026-03-31' WHERE id = ?1",
          b.card);
  b.c.run("UPDATE accounts SET bank_balance = ?1, bank_balance_date = '2026-03-31' WHERE id = ?2",
          books_checking, b.checking);
  b.c.run(
      "UPDATE accounts SET bank_balance = 1, bank_balance_date = '2026-03-31', archived = 1 WHERE id = ?1",
      b.savings);
  // Books on the card by the balance date: -4500 (fuel) - 40500; a later line doesn't count.
  ledger::post_entry(b.c, "2026-03-20", "More fuel", "opening",
                     {{b.card, -40500, ""}, {b.office, 40500, ""}});
  ledger::post_entry(b.c, "2026-04-02", "After the date", "opening",
                     {{b.card, -999, ""}, {b.office, 999, ""}});

  auto warnings = check::bank_warnings(b.c);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].account_id, b.card);
  EXPECT_EQ(
      warnings[0].message,
      "Visa: the bank says $500.00 on 2026-03-31, the books say $450.00 ($50.00 apart). A missing or extra "
      "transaction usually explains it; pending items can too.");

  check::Report r = check::full(b.c);
  EXPECT_EQ(r.compared, 2);
  EXPECT_EQ(r.warnings.size(), 1u);
}

TEST_F(CheckTest, JsonForms) {
  check::Report r;
  r.ok = false;
  r.problems = {"p"};
  r.warnings = {{4, "w"}};
  r.checked_at = "2026-03-15 09:30:00";
  r.entries = 7;
  r.compared = 1;
  EXPECT_EQ(nlohmann::json(r).dump(),
            R"({"checked_at":"2026-03-15 09:30:00","compared":1,"entries":7,"ok":false,"problems":["p"],)"
            R"("warnings":[{"account_id":4,"message":"w"}]})");
  EXPECT_EQ(nlohmann::json(check::Question{"future", "m", std::nullopt}).dump(),
            R"({"kind":"future","message":"m","suggestion":null})");
  EXPECT_EQ(nlohmann::json(check::Question{"big", "m", "15.00"}).dump(),
            R"({"kind":"big","message":"m","suggestion":"15.00"})");
}

// --- pre-save questions ---

TEST_F(CheckTest, Money) {
  const std::pair<int64_t, const char*> cases[] = {{0, "$0.00"},
                                                   {5, "$0.05"},
                                                   {-5, "-$0.05"},
                                                   {123456, "$1,234.56"},
                                                   {-100000000, "-$1,000,000.00"},
                                                   {100000, "$1,000.00"},
                                                   {99999, "$999.99"},
                                                   {INT64_MIN, "-$92,233,720,368,547,758.08"}};
  for (auto [cents, text] : cases) EXPECT_EQ(check::money(cents), text) << cents;
}

TEST_F(CheckTest, BigQuestion) {
  struct Case {
    int64_t value, max, count, factor;
    std::optional<std::string> message, suggestion;
  };
  const std::string noun = "anything else in this account";
  const Case cases[] = {
      {150000, 4500, 3, 10,
       "$1,500.00 is much bigger than anything else in this account (the largest so far is $45.00). Did you "
       "mean $15.00?",
       "15.00"},
      {149999, 4500, 3, 10,
       "$1,499.99 is much bigger than anything else in this account (the largest so far is $45.00).",
       std::nullopt},
      {45000, 4500, 3, 10,
       "$450.00 is much bigger than anything else in this account (the largest so far is $45.00). Did you "
       "mean $4.50?",
       "4.50"},
      // A hundredth above the largest so far is no likely typo.
      {500000, 4500, 3, 10,
       "$5,000.00 is much bigger than anything else in this account (the largest so far is $45.00).",
       std::nullopt},
      {44999, 4500, 3, 10, std::nullopt, std::nullopt},                   // below ten times the largest
      {1000000, 4500, 2, 10, std::nullopt, std::nullopt},                 // too few so far
      {9999, 1, 5, 10, std::nullopt, std::nullopt},                       // below $100
      {1000000, 0, 5, 10, std::nullopt, std::nullopt},                    // nothing so far
      {INT64_MAX - 1, INT64_MAX / 2, 5, 10, std::nullopt, std::nullopt},  // product saturates
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    auto q = check::big_question(k.value, k.max, k.count, k.factor, noun);
    ASSERT_EQ(q.has_value(), k.message.has_value());
    if (!q) continue;
    EXPECT_EQ(q->kind, "big");
    EXPECT_EQ(q->message, *k.message);
    EXPECT_EQ(q->suggestion, k.suggestion);
  }
}

struct QuestionBook {
  db::Conn c = fresh_db();
  int64_t acct = 0;
  QuestionBook() {
    coa::install(c, "general");
    acct = account(c, "1000", "Checking", "asset", "checking");
    bank_row(c, acct, "2026-03-02", "Corner shop", -2500, std::nullopt);
    bank_row(c, acct, "2026-03-07", "Corner shop", -2500, std::nullopt);
    bank_row(c, acct, "2026-02-01", "Big buy", -4500, std::nullopt);
    bank_row(c, acct, "2026-02-02", "Ignored", -900000, std::nullopt);
    c.run("UPDATE bank_txns SET status = 'excluded' WHERE description = 'Ignored'");
    schema::set_setting(c, "books_start", "2026-01-10");
  }
};

std::vector<std::string> messages(const std::vector<check::Question>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs)
    out.push_back(q.kind + ": " + q.message + (q.suggestion ? " [" + *q.suggestion + "]" : ""));
  return out;
}

TEST_F(CheckTest, TransactionQuestions) {
  QuestionBook b;
  struct Case {
    const char* date;
    int64_t amount;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"2026-03-05",
       -2500,
       {"duplicate: This account already has -$25.00 on 2026-03-07 (\"Corner shop\"). Is this a second "
        "one?"}},
      {"2026-03-10",
       -2500,
       {"duplicate: This account already has -$25.00 on 2026-03-07 (\"Corner shop\"). Is this a second "
        "one?"}},
      {"2026-03-11", -2500, {}},  // four days away
      {"2026-03-05", 2500, {}},   // the sign matters
      {"2026-02-03",
       -900000,  // the excluded row neither counts nor matches
       {"big: $9,000.00 is much bigger than anything else in this account (the largest so far is $45.00)."}},
      {"2026-03-12",
       150000,
       {"big: $1,500.00 is much bigger than anything else in this account (the largest so far is $45.00). "
        "Did you "
        "mean $15.00? [15.00]"}},
      {"2026-03-12", 44999, {}},
      {"2026-03-16", -1, {"future: March 16, 2026 is in the future."}},
      {"2026-03-15", -1, {}},
      {"2026-01-09", -1, {"before_start: January 9, 2026 is before your books start (2026-01-10)."}},
      {"2026-1-9", -1, {"before_start: January 9, 2026 is before your books start (2026-01-10)."}},
      {"2026-01-10", -1, {}},
      {"2027-1-5", -2500, {"future: January 5, 2027 is in the future."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.date) + " " + std::to_string(k.amount));
    EXPECT_EQ(messages(check::txn_questions(b.c, b.acct, k.date, k.amount)), k.expected);
  }
  try {
    check::txn_questions(b.c, b.acct, "2026-02-30", 1);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid date: 2026-02-30");
  }
}

TEST_F(CheckTest, OpeningQuestions) {
  QuestionBook b;
  EXPECT_THAT(check::opening_questions(b.c, b.acct, "2026-01-01", 449999), IsEmpty());  // no books-start test
  EXPECT_EQ(
      messages(check::opening_questions(b.c, b.acct, "2026-01-01", -450000)),
      std::vector<std::string>{"big: $4,500.00 is much bigger than any transaction in this account (the "
                               "largest so far is $45.00). Did you mean $45.00? [45.00]"});
  int64_t fresh = account(b.c, "1010", "Savings", "asset", "savings");
  EXPECT_THAT(check::opening_questions(b.c, fresh, "2026-01-01", 99999999), IsEmpty());
}

TEST_F(CheckTest, InvoiceQuestions) {
  db::Conn c = fresh_db();
  coa::install(c, "general");
  int64_t sales = coa::find_subtype(c, "income", "sales");
  c.run("INSERT INTO customers(name) VALUES ('Acme')");
  schema::set_setting(c, "books_start", "2026-01-10");
  for (int n = 1; n <= 3; ++n) {
    c.run(
        "INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (?1, 1, '2026-02-01', "
        "'2026-03-01')",
        n);
    c.run(
        "INSERT INTO invoice_lines(invoice_id, description, rate, amount, category_id) VALUES (?1, 'a', ?2, "
        "?2, ?3), "
        "(?1, 'b', 500, 500, ?3)",
        n, n * 1000, sales);  // totals 1500, 2500, 3500
  }
  // Compared with all three others, the largest being $35.00.
  EXPECT_EQ(
      messages(check::invoice_questions(c, "invoices", std::nullopt, "2026-01-01", 35000)),
      std::vector<std::string>{"big: $350.00 is much bigger than your other invoices (the largest so far is "
                               "$35.00). Did you mean $3.50? [3.50]"});
  // Editing invoice 3 leaves two others: too few to judge.
  EXPECT_THAT(check::invoice_questions(c, "invoices", 3, "2026-03-15", 35000), IsEmpty());
  // Quotes are compared with quotes only (none yet).
  EXPECT_EQ(messages(check::invoice_questions(c, "quotes", std::nullopt, "2026-04-01", 35000)),
            std::vector<std::string>{"future: April 1, 2026 is in the future."});
}

}  // namespace
