// Two companies built alike, for tests that change both the same random
// way, one through the path under test and one through the plain one, and
// compare every table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "base/db.hpp"
#include "books/ledger.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace twin_books {

using api::json;

// The incremental refresh against the pass over every waiting row: two
// companies built alike take the same random changes (new rows, the user's
// filings, confirmations, exclusions, restores, unpairing, rules, payouts,
// invoices, renamed or archived accounts, the auto-confirm setting, refreshes
// skipped), one refreshed each way; their answers and every table must match.
class RefreshEquivalence : public ::testing::Test {
 protected:
  struct Book {
    std::string company;
    int64_t checking = 0, savings = 0, card = 0;
    std::optional<db::Conn> conn;
  };

  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
    st_ = store::Store::open(testenv::fresh_dir("refresh-equivalence"));
    for (Book* b : {&fast_, &full_}) {
      const char* name = b == &fast_ ? "Fast Co" : "Full Co";
      b->company = ok("companies.create", {{"name", name}})["id"].get<std::string>();
      b->checking =
          ok("bank.create", {{"company", b->company}, {"name", "Checking"}, {"kind", "checking"}})["id"];
      b->savings =
          ok("bank.create", {{"company", b->company}, {"name", "Savings"}, {"kind", "savings"}})["id"];
      b->card = ok("bank.create", {{"company", b->company}, {"name", "Visa"}, {"kind", "credit_card"}})["id"];
      b->conn.emplace(st_->conn(b->company));
    }
  }
  void TearDown() override { testenv::reset_clock(); }

  json ok(std::string_view cmd, json args) {
    api::Answer a = api::dispatch(*st_, cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }

  // Every row of every table but the refresh's own log (and the books
  // check's stamp), as text; the times rows were made at are left out (the
  // two books are built a moment apart).
  static std::string dump(db::Conn& c) {
    std::string out;
    std::vector<std::string> tables;
    {
      db::Stmt st = c.query(
          "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
          "AND name NOT LIKE 'review_%' AND name != 'check_stamp' ORDER BY name");
      while (st.step()) tables.push_back(st.str(0));
    }
    for (const std::string& t : tables) {
      std::string cols;
      {
        db::Stmt st = c.query(
            "SELECT name FROM pragma_table_info(?1) WHERE name NOT IN ('created_at', 'closed_at') ORDER BY "
            "cid",
            t);
        while (st.step()) cols += (cols.empty() ? "\"" : ", \"") + st.str(0) + "\"";
      }
      db::Stmt rows = c.prepare("SELECT " + cols + " FROM \"" + t + "\" ORDER BY rowid");
      while (rows.step()) {
        out += t + ":";
        for (int i = 0; i < rows.columns(); ++i)
          out += " " + (rows.is_null(i) ? std::string("NULL") : rows.str(i));
        out += "\n";
      }
    }
    return out;
  }

  // The first line where the two books' dumps differ, or nothing.
  static std::string first_difference(db::Conn& fast, db::Conn& full) {
    const std::string a = dump(fast), b = dump(full);
    if (a == b) return "";
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return "\nincremental: " + a.substr(line, a.find('\n', at) - line) +
           "\nfull:        " + b.substr(line, b.find('\n', at) - line);
  }

  // The user files a row under a category.
  static void file_by_user(db::Conn& c, int64_t id, int64_t category) {
    ledger::unpair_transfer(c, id);
    c.run(
        "UPDATE bank_txns SET category_id = ?2, invoice_id = NULL, status = 'confirmed', "
        "suggestion_source = 'you', suggestion_reason = 'Filed by you' WHERE id = ?1",
        id, category);
    ledger::repost(c, id);
  }

  static void exclude(db::Conn& c, int64_t id) {
    ledger::unpair_transfer(c, id);
    c.run("UPDATE bank_txns SET status = 'excluded', invoice_id = NULL WHERE id = ?1", id);
    c.run("UPDATE stripe_payouts SET bank_txn_id = NULL WHERE bank_txn_id = ?1", id);
    ledger::repost(c, id);
  }

  // What one command does: a refusal takes back all it wrote. Answers the
  // error text and a separator.
  static std::string refusal_of(db::Conn& c, const std::function<void()>& f) {
    c.exec("SAVEPOINT step");
    std::string e = testenv::error_of(f);
    if (e != "(no error)") c.exec("ROLLBACK TO step");
    c.exec("RELEASE step");
    return e + "|";
  }

  // As a build before the review log left the books.
  static void make_older(db::Conn& c) {
    std::vector<std::string> drops;
    {
      db::Stmt st = c.query(
          "SELECT type, name FROM sqlite_schema WHERE name GLOB 'review_*' AND type IN ('trigger', 'table') "
          "ORDER BY type = 'table'");
      while (st.step()) drops.push_back("DROP " + st.str(0) + " " + st.str(1));
    }
    for (const std::string& sql : drops) c.exec(sql);
  }

  // The rows the books check would audit, as pairs of kind and id.
  static std::string touched(db::Conn& c) {
    std::string out, lists;
    for (int kind : {1, 2, 3, 4, 6, 7, 8, 9}) {
      lists += std::string(lists.empty() ? "" : " UNION ALL ") + "SELECT " + std::to_string(kind) +
               " AS kind, id FROM temp.tlw_touched_" + std::to_string(kind);
    }
    db::Stmt st = c.query("SELECT DISTINCT kind, id FROM (" + lists + ") WHERE id IS NOT NULL ORDER BY 1, 2");
    while (st.step()) out += st.str(0) + ":" + st.str(1) + " ";
    return out;
  }

  // Random rows, categories and dates of one book, drawn alike on both books
  // from a generator each replays.
  struct Picks {
    db::Conn& c;
    std::mt19937 r;
    size_t draw(size_t n) { return static_cast<size_t>(r() % n); }
    std::optional<int64_t> any_row(const char* where) {
      return c.one_i64(std::string("SELECT id FROM bank_txns WHERE ") + where +
                           " ORDER BY id LIMIT 1 OFFSET ?1 % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                           where + "))",
                       static_cast<int64_t>(r() % 1000));
    }
    int64_t any_category() {
      return *c.one_i64(
          "SELECT id FROM accounts WHERE type IN ('income', 'expense') ORDER BY id LIMIT 1 OFFSET ?1 % "
          "(SELECT count(*) FROM accounts WHERE type IN ('income', 'expense'))",
          static_cast<int64_t>(r() % 1000));
    }
    std::string date() {
      char d[11];
      std::snprintf(d, sizeof d, "2026-0%zu-%02zu", 1 + draw(3), 1 + draw(28));
      return std::string(d);
    }
    // A rule filing to a category, or now and then to one of the bank accounts.
    void add_rule(const int64_t (&accounts)[3]) {
      static const char* kTexts[] = {"coffee", "shell", "acme", "transfer", "pizza", "checking"};
      c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
            kTexts[draw(std::size(kTexts))], draw(4) == 0 ? accounts[draw(3)] : any_category());
    }
    // A month closed one time in `one_in`, else reopened.
    void close_or_reopen_month(size_t one_in) {
      if (draw(one_in) == 0)
        c.run("INSERT OR IGNORE INTO closed_months(month) VALUES (substr(?1, 1, 7))", date());
      else
        c.run("DELETE FROM closed_months WHERE month = substr(?1, 1, 7)", date());
    }
    // An open invoice a deposit may pay.
    void add_invoice();
  };

  std::shared_ptr<store::Store> st_;
  Book fast_, full_;
};

// An open invoice of the newest customer: one line of `amount` in `category`.
inline void add_open_invoice(db::Conn& c, const char* issued, const char* due, int64_t amount,
                             int64_t category) {
  c.run(
      "INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES ((SELECT "
      "coalesce(max(number), 0) + 1 FROM invoices), (SELECT max(id) FROM customers), ?1, ?2)",
      issued, due);
  c.run(
      "INSERT INTO invoice_lines(invoice_id, description, rate, amount, category_id) "
      "VALUES (?1, 'Work', ?2, ?2, ?3)",
      c.last_insert_rowid(), amount, category);
}

inline void RefreshEquivalence::Picks::add_invoice() {
  c.run("INSERT OR IGNORE INTO customers(name) VALUES ('Acme Widgets')");
  add_open_invoice(c, "2026-01-10", "2026-02-10", draw(2) ? 25000 : 4200, any_category());
}

}  // namespace twin_books
