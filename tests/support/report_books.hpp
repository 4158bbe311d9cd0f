// Books for the reports' tests: fresh encrypted books, rows booked the way
// the application books them, the small book behind the golden statements
// and a random book with every kind of row the reports read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "base/util.hpp"
#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "reports/reports.hpp"
#include "testenv.hpp"

namespace report_books {

using reports::Sums;

// Opens a new book file in a fresh test directory and keys it with the test key before running any
// other statement. It then turns foreign keys on, stops SQLite from waiting on disk flushes, and
// migrates the schema, so callers get an empty book at the current schema.
inline db::Conn fresh_books() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("reports") / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  schema::migrate(c);
  return c;
}
// When several accounts share a code, the lowest id wins. The account with that code must already
// exist, because the result is unwrapped with value().
inline int64_t id_of(db::Conn& c, const std::string& code) {
  return c.one_i64("SELECT id FROM accounts WHERE code = ?1 ORDER BY id LIMIT 1", code).value();
}

// Returns the new account's row id. An omitted subtype is stored as an empty string, and is_bank
// is passed as 0 or 1.
inline int64_t add_account(db::Conn& c, const std::string& code, const std::string& name,
                           const std::string& type, const std::string& subtype = "", int is_bank = 0) {
  c.run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, ?5)", code, name,
        type, subtype, is_bank);
  return c.last_insert_rowid();
}

// A bank row booked through the ledger like an imported one.
inline int64_t add_txn(db::Conn& c, int64_t account, const std::string& date, const std::string& description,
                       int64_t amount, const std::string& status, std::optional<int64_t> category,
                       std::optional<int64_t> invoice = std::nullopt) {
  // This counter is shared by every book in the test process and is never reset, so each row gets
  // its own external_id ("x1", "x2", ...) even across books.
  static int n = 0;
  c.run(
      "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status, "
      "category_id, "
      "invoice_id) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7, ?8)",
      account, date, description, amount, "x" + std::to_string(++n), status, category, invoice);
  int64_t id = c.last_insert_rowid();
  // The row is stored first because ledger::repost is handed only its id.
  ledger::repost(c, id);
  return id;
}

// One invoice line: the category account it credits and its amount.
struct InvoiceLine {
  int64_t category;
  int64_t amount;
};

// An issued invoice and its posting: receivables debited, each category credited.
inline int64_t add_invoice(db::Conn& c, int64_t number, const std::string& date,
                           const std::vector<InvoiceLine>& lines) {
  // Every invoice shares one customer. The SELECT fetches that customer's id whether or not this
  // insert added it.
  c.run("INSERT INTO customers(name) VALUES (?1) ON CONFLICT DO NOTHING", "Acme Studio");
  int64_t customer = c.one_i64("SELECT id FROM customers WHERE name = 'Acme Studio'").value();
  // ?3 is bound twice, so the due date equals the issue date.
  c.run("INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (?1, ?2, ?3, ?3)", number,
        customer, date);
  int64_t invoice = c.last_insert_rowid();
  std::vector<ledger::Line> entry;
  int64_t total = 0;
  for (const InvoiceLine& l : lines) {
    c.run(
        "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) "
        "VALUES (?1, 'Work', 1, ?2, ?2, ?3)",
        invoice, l.amount, l.category);
    // Category lines are credits, so they carry the negated amount.
    entry.push_back({l.category, -l.amount, ""});
    total += l.amount;
  }
  // The receivables debit goes first and carries the total, so the entry sums to zero. For lines
  // of 60,000 and 40,000 it gets +100,000 against -60,000 and -40,000.
  entry.insert(entry.begin(), {coa::find_subtype(c, "asset", "ar"), total, ""});
  int64_t e = ledger::post_entry(c, date, "Invoice #" + std::to_string(number), "invoice", entry);
  c.run("UPDATE invoices SET entry_id = ?1 WHERE id = ?2", e, invoice);
  return invoice;
}

// A card payment: gross off receivables, the fee to fees, the rest to the
// card-payment balance.
inline void add_card_payment(db::Conn& c, int64_t invoice, const std::string& date, int64_t gross,
                             int64_t fee) {
  // With gross 20,000 and fee 610, the card balance gets 19,390, fees get 610 and receivables get
  // -20,000, which sums to zero.
  int64_t stripe = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  int64_t e = ledger::post_entry(c, date, "Card payment", "stripe",
                                 {{stripe, gross - fee, ""},
                                  {coa::find_subtype(c, "expense", "fees"), fee, ""},
                                  {coa::find_subtype(c, "asset", "ar"), -gross, ""}});
  // A separate process-wide counter gives each payment its own session id ("cs_1", "cs_2", ...).
  static int n = 0;
  c.run(
      "INSERT INTO stripe_payments(invoice_id, session_id, date, gross, fee, entry_id) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6)",
      invoice, "cs_" + std::to_string(++n), date, gross, fee, e);
}

// The small book behind the golden statements: a 2024 of trading, then the
// first quarter of 2025 with a part-paid invoice (bank and card), an unpaid
// one, a card purchase, ties and an uncategorized row.
inline db::Conn golden_book() {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t visa = add_account(c, "2000", "Visa", "liability", "credit_card", 1);
  int64_t ar = id_of(c, "1200");
  int64_t sales = id_of(c, "4000");
  int64_t other = id_of(c, "4900");

  // Checking opens with 1,000,000 on 2024-01-01.
  ledger::set_opening_balance(c, checking, 1'000'000, "2024-01-01");
  add_txn(c, checking, "2024-06-15", "Market stall", 200'000, "confirmed", sales);
  add_txn(c, checking, "2024-07-10", "Landlord", -50'000, "confirmed", id_of(c, "6350"));
  add_txn(c, checking, "2024-09-01", "Old software", -12'000, "confirmed", id_of(c, "6250"));
  // A balanced entry of 30,000 between 3100 and 3900 in the new year.
  ledger::post_entry(c, "2025-01-05", "Draw from retained earnings", "opening",
                     {{id_of(c, "3100"), 30'000, ""}, {id_of(c, "3900"), -30'000, ""}});

  // Invoice 1001 totals 100,000. It is paid 33,333 by bank and 20,000 by card, so 53,333 is booked
  // against it.
  int64_t inv = add_invoice(c, 1001, "2025-02-03", {{sales, 60'000}, {other, 40'000}});
  add_txn(c, checking, "2025-02-20", "Deposit Acme", 33'333, "confirmed", ar, inv);
  add_card_payment(c, inv, "2025-03-05", 20'000, 610);
  // A 5,000 deposit on the same invoice, marked excluded.
  add_txn(c, checking, "2025-03-08", "Deposit Acme (dup)", 5'000, "excluded", ar, inv);
  add_txn(c, visa, "2025-03-10", "Wholesale stock", -15'000, "confirmed", id_of(c, "5000"));
  // Three rows of -7,500 in a row. The first is uncategorized and in review, the other two are
  // confirmed.
  add_txn(c, checking, "2025-03-12", "Unknown charge", -7'500, "review", std::nullopt);
  add_txn(c, checking, "2025-03-15", "Facebook ads", -7'500, "confirmed", id_of(c, "6000"));
  add_txn(c, checking, "2025-03-16", "Team lunch", -7'500, "confirmed", id_of(c, "6200"));
  add_invoice(c, 1002, "2025-03-28", {{sales, 25'000}});
  // This row falls after the first quarter of 2025.
  add_txn(c, checking, "2025-04-02", "After the quarter", 10'000, "confirmed", sales);
  return c;
}
// Drops every entry whose value is 0, so two Sums can be compared without regard to zero entries.
inline Sums without_zeros(Sums s) {
  std::erase_if(s, [](const auto& kv) { return kv.second == 0; });
  return s;
}

// A random book with every kind of row the reports read: deposits and card
// payments of invoices (some in review, some excluded), transfers, opening
// balances, a card account, an archived account and uncategorized rows.
inline void random_book(db::Conn& c, unsigned seed) {
  // The caller supplies the connection. Because std::mt19937 is deterministic, the same seed
  // always builds the same book.
  coa::install(c, "general");
  int64_t checking = add_account(c, "1000", "Checking", "asset", "checking", 1);
  int64_t savings = add_account(c, "1010", "Savings", "asset", "savings", 1);
  int64_t visa = add_account(c, "2000", "Visa", "liability", "credit_card", 1);
  int64_t old = add_account(c, "1020", "Old bank", "asset", "checking", 1);
  int64_t ar = id_of(c, "1200");
  std::vector<int64_t> income = {id_of(c, "4000"), id_of(c, "4900"), id_of(c, "4990")};
  std::vector<int64_t> expense = {id_of(c, "6000"), id_of(c, "6200"), id_of(c, "5000"), id_of(c, "6999")};
  std::mt19937 rng(seed);
  // pick(n) yields 0 to n-1 and needs n > 0.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // day(i) is i days after 2023-01-01; for example, day(31) is 2023-02-01.
  auto day = [](int i) {
    return util::ymd(
        util::Date{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} + std::chrono::days{i}});
  };
  ledger::set_opening_balance(c, checking, 500'000, "2023-01-01");
  ledger::set_opening_balance(c, visa, -20'000, "2023-02-01");
  const char* statuses[] = {"confirmed", "review", "excluded"};
  int64_t number = 1000;
  // One transaction wraps every insert and posting made by the helpers. The archive flag is set
  // before COMMIT.
  c.exec("BEGIN");
  // The step can be 0, so several rows may share a day. Days run over about three years from 2023.
  for (int i = 0; i < 3 * 365; i += pick(3)) {
    // Kind 0 makes an invoice, 1 a savings move, 2 an uncategorized row, 3–4 an income row and 5–7
    // an expense row.
    int kind = pick(8);
    // About one row in five goes to the card account. Of the rest, about one in nine goes to the
    // old bank, which is archived later.
    int64_t bank = pick(5) == 0 ? visa : pick(9) == 0 ? old : checking;
    if (kind == 0) {
      // Both lines use the first two income accounts. The second line is 0 to -299, so it can
      // lower the total.
      int64_t inv = add_invoice(c, ++number, day(i),
                                {{income[pick(2)], 100 + pick(5000)}, {income[pick(2)], -pick(300)}});
      // Paid 0 or 3 leaves the invoice unpaid. 1 adds a bank deposit with a random status, and 2
      // adds a card payment. Either payment may land up to 39 days later.
      int paid = pick(4);
      if (paid == 1)
        add_txn(c, checking, day(i + pick(40)), "Pay", 77 + pick(3000), statuses[pick(3)], ar, inv);
      if (paid == 2) add_card_payment(c, inv, day(i + pick(40)), 500 + pick(900), pick(40));
    } else if (kind == 1) {
      int64_t amount = 100 + pick(500);
      // Half of these moves get a matching checking deposit within two days and are paired as a
      // transfer.
      int64_t out = add_txn(c, savings, day(i), "Move", -amount, "review", std::nullopt);
      if (pick(2) == 0) {
        ledger::pair_transfer(c, out,
                              add_txn(c, checking, day(i + pick(3)), "Move", amount, "review", std::nullopt));
        // A pair whose category was lost still counts as filed.
        if (pick(4) == 0) c.run("UPDATE bank_txns SET category_id = NULL WHERE id = ?1", out);
      }
    } else if (kind == 2) {
      add_txn(c, bank, day(i), "Uncat", 50 + pick(900), "review", std::nullopt);
    } else {
      bool in = kind <= 4;
      add_txn(c, bank, day(i), "Row", in ? 50 + pick(900) : -(50 + pick(900)), statuses[pick(3)],
              in ? std::optional<int64_t>(income[pick(3)]) : std::optional<int64_t>(expense[pick(4)]));
    }
  }
  // The old bank is archived only after its rows are booked.
  c.run("UPDATE accounts SET archived = 1 WHERE id = ?1", old);
  c.exec("COMMIT");
}

// A random date text around the books' years; now and then one that is not
// canonical or lies outside them.
inline std::string random_date(std::mt19937& rng) {
  // Years run from 2022 to 2026. Days stop at 28 so every month gives a real date.
  int y = 2022 + static_cast<int>(rng() % 5), m = 1 + static_cast<int>(rng() % 12),
      d = 1 + static_cast<int>(rng() % 28);
  // About one in ten returns unpadded text such as "2024-3-7".
  if (rng() % 10 == 0) return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
  util::Date date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                  std::chrono::day{static_cast<unsigned>(d)}};
  // About one in six of the rest is moved to its month's end.
  if (rng() % 6 == 0) date = util::month_end(date);
  return util::ymd(date);
}

}  // namespace report_books
