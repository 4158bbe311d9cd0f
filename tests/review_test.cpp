#include "bank/review.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "bank/categorize.hpp"
#include "bank/import.hpp"
#include "base/db.hpp"
#include "books/ledger.hpp"
#include "twin_books.hpp"

using api::json;
using twin_books::add_open_invoice;
using twin_books::RefreshEquivalence;

namespace {

TEST_F(RefreshEquivalence, RandomChangesGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE",
                           "SHELL OIL 4415",
                           "GUSTO PAYROLL",
                           "ACME WIDGETS",
                           "ONLINE TRANSFER TO SAVINGS",
                           "AUTOPAY VISA",
                           "CAF\xC3\x89 \xC3\x89"
                           "CLAIR",
                           "STRIPE TRANSFER",
                           "JOE'S PIZZA",
                           "Home Depot"};
  // Some rules take only some rows of a payee, so that a pass confirms
  // rows between others of the same payee.
  const char* kRuleTexts[] = {"coffee",
                              "shell",
                              "acme widgets 1",
                              "transfer",
                              "\xC3\xA9"
                              "clair",
                              "pizza 2",
                              "o",
                              "coffee 0",
                              "oil 4415 1"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, -999, 25000, -25000, 7700};
  const char* kDirections[] = {"any", "in", "out"};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int serial = static_cast<int>(seed) * 1000;  // ids stay unique across seeds
    bool auto_confirm = true;
    std::optional<db::Tx> fast_tx, full_tx;
    fast_tx.emplace(*fast_.conn);
    full_tx.emplace(*full_.conn);
    for (int step = 0; step < 130; ++step) {
      const size_t op = pick(14);
      const int salt = ++serial;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        // Both books draw the same numbers: the generator is replayed.
        std::mt19937 r(seed * 100003u + static_cast<unsigned>(salt));
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        auto any_row = [&](const char* where) {
          return c.one_i64(
              std::string("SELECT id FROM bank_txns WHERE ") + where +
                  " ORDER BY id LIMIT 1 OFFSET abs(?1) % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                  where + "))",
              static_cast<int64_t>(r()));
        };
        auto any_category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type IN ('income', 'expense') AND subtype != 'uncat' ORDER BY "
              "id "
              "LIMIT 1 OFFSET ?1 % (SELECT count(*) FROM accounts WHERE type IN ('income', 'expense') AND "
              "subtype != 'uncat')",
              static_cast<int64_t>(r()));
        };
        switch (op) {
          case 0:
          case 1:
          case 2: {  // a statement of a few rows
            std::vector<import::Row> rows;
            const size_t n = 1 + draw(10);
            for (size_t k = 0; k < n; ++k) {
              char date[11];
              std::snprintf(date, sizeof date, "2026-02-%02zu", 1 + draw(20));
              rows.push_back(import::Row{
                  date, std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3)),
                  kAmounts[draw(std::size(kAmounts))],
                  "x:" + std::to_string(salt) + ":" + std::to_string(k)});
            }
            import::add_rows(c, accounts[draw(3)], rows, "csv", auto_confirm);
            break;
          }
          case 3:
          case 4: {  // the user files a row under a category
            if (auto id = any_row("status != 'excluded'")) file_by_user(c, *id, any_category());
            break;
          }
          case 5: {  // confirm what a row waits with
            if (auto id = any_row("status = 'review' AND category_id IS NOT NULL")) {
              if (c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1", *id) > 0)
                ledger::repost(c, *id);
            }
            break;
          }
          case 6: {  // exclude, or restore with a fresh suggestion
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) exclude(c, *id);
            } else if (auto id = any_row("status = 'excluded'")) {
              c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
              categorize::apply(c, *id, false);
            }
            break;
          }
          case 7: {  // unpair a transfer
            if (auto id = any_row("transfer_pair_id IS NOT NULL")) ledger::unpair_transfer(c, *id);
            break;
          }
          case 8: {  // a new rule, or one taken away
            if (draw(3) == 0) {
              c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            } else {
              c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, ?2, ?3)",
                    kRuleTexts[draw(std::size(kRuleTexts))], kDirections[draw(3)], any_category());
            }
            break;
          }
          case 9: {  // a card payout arrives
            char date[11];
            std::snprintf(date, sizeof date, "2026-02-%02zu", 1 + draw(20));
            c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                  "po_" + std::to_string(salt), date, kAmounts[draw(std::size(kAmounts))]);
            break;
          }
          case 10: {  // an open invoice of a deposit's amount
            c.run("INSERT OR IGNORE INTO customers(name) VALUES (?1)",
                  draw(2) ? "Acme Widgets" : "Joe's Pizza");
            add_open_invoice(c, "2026-01-15", "2026-02-15", draw(2) ? 25000 : 4200, any_category());
            break;
          }
          case 11: {  // an account renamed or archived, and back
            const int64_t category = any_category();
            if (draw(2) == 0) {
              c.run("UPDATE accounts SET archived = 1 - archived WHERE id = ?1", category);
            } else {
              c.run("UPDATE accounts SET name = name || ' x' WHERE id = ?1", category);
            }
            break;
          }
          case 12:
            if (b == &fast_) auto_confirm = !auto_confirm;
            break;
          default:
            break;  // just a refresh
        }
      }
      // Some commands leave the queue as it is; the next refresh catches up.
      if (op != 13 && pick(4) == 0) continue;
      const int64_t fast = categorize::refresh_review(*fast_.conn, auto_confirm);
      const int64_t full = categorize::refresh_review_all(*full_.conn, auto_confirm);
      ASSERT_EQ(fast, full) << "step " << step << " op " << op;
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << "step " << step << " op " << op << d;
    }
    fast_tx->commit();
    full_tx->commit();
  }
}

// New books log from the start, as refreshed under their setting; an import
// leaves in the log nothing, and in the stale list only the waiting rows its
// filings reach, none of the rows it filed itself.
TEST_F(RefreshEquivalence, NewBooksLogFromTheStartAndImportsLeaveTheirRowsFiled) {
  db::Conn& c = *fast_.conn;
  EXPECT_EQ(c.one_i64("SELECT auto_confirm FROM review_state"), 1);
  const std::vector<import::Row> rows = {{"2026-02-02", "ACME SUPPLY 1", -1500, "a:1"},
                                         {"2026-02-03", "ACME SUPPLY 2", -2500, "a:2"},
                                         {"2026-02-04", "ACME SUPPLY 3", 900, "a:3"}};
  import::add_rows(c, fast_.checking, rows, "csv", true);
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_log"), 0);
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_stale"), 0);
  // Two rows filed by hand: the payee's history confirms its next charge,
  // which reaches the payee's waiting deposit.
  for (const char* ext : {"a:1", "a:2"})
    file_by_user(c, *c.one_i64("SELECT id FROM bank_txns WHERE external_id = ?1", ext),
                 *c.one_i64("SELECT min(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
  categorize::refresh_review(c, true);
  import::add_rows(c, fast_.checking, {{"2026-02-05", "ACME SUPPLY 4", -700, "a:4"}}, "csv", true);
  EXPECT_EQ(c.one_str("SELECT status FROM bank_txns WHERE external_id = 'a:4'"), "confirmed");
  EXPECT_EQ(c.one_i64("SELECT count(*) FROM review_log"), 0);
  EXPECT_EQ(c.one_str("SELECT group_concat(t.external_id) FROM review_stale s JOIN bank_txns t ON t.id = s.txn"),
            "a:3");
}

// The shape of a business's books: few payees, a long confirmed history and
// hundreds of rows of a payee waiting at once. The fast book files with the
// history counts the filer holds (imports store each row filed, and the
// refresh is the incremental one); the reference book imports the old way
// and refreshes every waiting row, counting each row's history by query.
// Few categories, so that a payee's history often ties.
TEST_F(RefreshEquivalence, FewPayeesLongHistoryGiveTheSameBooks) {
  const char* kPayees[] = {"ALPHA SUPPLY #", "BETA FOODS #", "GAMMA RIDES #", "DELTA PARTS #", "EPSILON CAFE #"};
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    bool auto_confirm = seed == 1;
    for (int step = 0; step < 25; ++step) {
      // The first steps import history; rules file the first three payees.
      const unsigned op = step < 3 ? 0 : rng() % 10;
      const unsigned salt = rng();
      std::string answers[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const bool fast = b == &fast_;
        db::Tx tx(c);
        std::mt19937 r(salt);
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        // One of three categories, so that counts tie.
        auto category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' ORDER BY id LIMIT 1 "
              "OFFSET ?1",
              static_cast<int64_t>(draw(3)));
        };
        auto waiting_of = [&](size_t payee) {
          return c.one_i64(
              "SELECT id FROM bank_txns WHERE payee = ?1 AND status = 'review' ORDER BY date DESC, id DESC "
              "LIMIT 1 OFFSET ?2 % max(1, (SELECT count(*) FROM bank_txns WHERE payee = ?1 AND status = "
              "'review'))",
              categorize::normalize_payee(kPayees[payee]), static_cast<int64_t>(draw(50)));
        };
        auto refresh = [&] {
          answers[k] += std::to_string(fast ? categorize::refresh_review(c, auto_confirm)
                                            : categorize::refresh_review_all(c, auto_confirm)) +
                        "|";
        };
        switch (op) {
          case 0:
          case 1:
          case 9: {  // a statement of many rows of the few payees; or one under the other setting (turned
                     // there and back before the next refresh)
            if (step == 0) {
              for (size_t p = 0; p < 3; ++p)
                c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
                      categorize::lower(std::string(kPayees[p]).substr(0, 5)), category());
            }
            std::vector<import::Row> rows;
            const size_t n = step < 3 ? 400 : 50 + draw(150);
            for (size_t i = 0; i < n; ++i) {
              char date[11];
              std::snprintf(date, sizeof date, "202%zu-%02zu-%02zu", 4 + draw(2), 1 + draw(12), 1 + draw(28));
              // Now and then money in, whose history is apart.
              const int64_t amount = (draw(8) == 0 ? 1 : -1) * static_cast<int64_t>(100 + draw(5000));
              rows.push_back(import::Row{date, kPayees[draw(std::size(kPayees))] + std::to_string(draw(9999)),
                                         amount, "h:" + std::to_string(salt) + ":" + std::to_string(i)});
            }
            const import::ImportResult result =
                import::add_rows(c, b->checking, rows, "csv", op == 9 ? !auto_confirm : auto_confirm, fast);
            answers[k] += json(result).dump() + "|";
            if (op == 9) refresh();
            break;
          }
          case 2:
          case 3:
          case 4: {  // the user files a waiting row of a payee
            if (auto id = waiting_of(draw(std::size(kPayees)))) file_by_user(c, *id, category());
            refresh();
            break;
          }
          case 5: {  // or a confirmed one under another category
            if (auto id = c.one_i64("SELECT id FROM bank_txns WHERE status = 'confirmed' ORDER BY id LIMIT 1 "
                                    "OFFSET ?1 % (SELECT count(*) FROM bank_txns WHERE status = 'confirmed')",
                                    static_cast<int64_t>(draw(100'000))))
              file_by_user(c, *id, category());
            refresh();
            break;
          }
          case 6:  // a rule taken away: its payee's rows fall to their history
            c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            refresh();
            break;
          case 7:  // the setting turned
            if (fast) auto_confirm = !auto_confirm;
            refresh();
            break;
          default: {  // a category archived or brought back
            c.run("UPDATE accounts SET archived = 1 - archived WHERE id = ?1", category());
            refresh();
            break;
          }
        }
        ASSERT_NO_FATAL_FAILURE(tx.commit());
        ++k;
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << "step " << step << " op " << op << d;
    }
  }
}

// Books made before the review log, opened: its first pass runs in parts,
// each in a transaction of its own, as between commands. Left alone, the
// parts give the books one full refresh gives. With commands between them,
// each command's refresh gives what the full refresh gives on the same books:
// both books take the same parts and commands, and after each refresh the
// reference takes the other book's review log, which its full refresh
// doesn't keep alike. A few payees with history, transfers and deposits for
// open invoices, under both settings.
TEST_F(RefreshEquivalence, OlderBooksCaughtUpInPartsGiveTheSameBooks) {
  const char* kPayees[] = {"ALPHA SUPPLY #", "BETA FOODS #", "GAMMA RIDES #", "ONLINE TRANSFER #", "ACME WIDGETS #"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, -999, 25000, -25000};
  // The opened books' pass, a part at a time as the program runs it: the
  // same pass goes on only while nothing else was written.
  struct Opened {
    std::unique_ptr<categorize::CatchUp> up;
    int64_t changes = -1, version = -1;
    bool part(db::Conn& c, bool auto_confirm, size_t rows) {
      const bool undisturbed = c.total_changes() == changes && c.one_i64("PRAGMA data_version") == version;
      db::Tx tx(c);
      const bool more = up->step(c, auto_confirm, undisturbed, rows);
      tx.commit();
      changes = c.total_changes();
      version = *c.one_i64("PRAGMA data_version");
      return more;
    }
  };
  auto review_tables = [](db::Conn& from, db::Conn& to) {
    db::Tx tx(to);
    to.exec("DELETE FROM review_log; DELETE FROM review_stale; DELETE FROM review_state;");
    for (const char* table : {"review_log", "review_stale", "review_state"}) {
      std::string cols;
      {
        db::Stmt st = from.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
        while (st.step()) cols += (cols.empty() ? "" : ", ") + st.str(0);
      }
      db::Stmt rows = from.query(std::string("SELECT ") + cols + " FROM " + table);
      while (rows.step()) {
        std::string values;
        for (int i = 0; i < rows.columns(); ++i) {
          values += i ? ", " : "";
          values += rows.is_null(i) ? "NULL" : "'" + rows.str(i) + "'";
        }
        to.exec(std::string("INSERT INTO ") + table + "(" + cols + ") VALUES (" + values + ")");
      }
    }
    tx.commit();
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    bool auto_confirm = seed != 2;
    int step = 0;
    // One command on both books, the generator replayed on each.
    auto command = [&](unsigned op, bool refresh) {
      const unsigned salt = rng();
      int64_t answers[2] = {0, 0};
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        std::mt19937 r(salt);
        auto draw = [&](size_t n) { return static_cast<size_t>(r() % n); };
        auto any_row = [&](const char* where) {
          return c.one_i64(std::string("SELECT id FROM bank_txns WHERE ") + where +
                               " ORDER BY id LIMIT 1 OFFSET ?1 % max(1, (SELECT count(*) FROM bank_txns WHERE " +
                               where + "))",
                           static_cast<int64_t>(draw(100'000)));
        };
        auto category = [&] {
          return *c.one_i64(
              "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' ORDER BY id LIMIT 1 "
              "OFFSET ?1",
              static_cast<int64_t>(draw(3)));
        };
        db::Tx tx(c);
        switch (op % 8) {
          case 0:
          case 1: {  // a statement of the few payees
            std::vector<import::Row> rows;
            const size_t n = 10 + draw(60);
            for (size_t i = 0; i < n; ++i) {
              char date[11];
              std::snprintf(date, sizeof date, "2025-%02zu-%02zu", 1 + draw(12), 1 + draw(28));
              rows.push_back(import::Row{date, kPayees[draw(std::size(kPayees))] + std::to_string(draw(99)),
                                         kAmounts[draw(std::size(kAmounts))],
                                         "o:" + std::to_string(salt) + ":" + std::to_string(i)});
            }
            const int64_t accounts[] = {b->checking, b->savings, b->card};
            import::add_rows(c, accounts[draw(3)], rows, "csv", auto_confirm);
            break;
          }
          case 2:  // the user files a waiting row
            if (auto id = any_row("status = 'review'")) file_by_user(c, *id, category());
            break;
          case 3:  // confirms what one waits with
            if (auto id = any_row("status = 'review' AND category_id IS NOT NULL")) {
              c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1", *id);
              ledger::repost(c, *id);
            }
            break;
          case 4:  // excludes a row, or unpairs a transfer
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) exclude(c, *id);
            } else if (auto id = any_row("transfer_pair_id IS NOT NULL")) {
              ledger::unpair_transfer(c, *id);
            }
            break;
          case 5:  // a rule made or taken away
            if (draw(3) == 0) {
              c.run("DELETE FROM rules WHERE id = (SELECT min(id) FROM rules)");
            } else {
              c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, 'any', ?2)",
                    categorize::lower(std::string(kPayees[draw(3)]).substr(0, 4)), category());
            }
            break;
          case 6: {  // an open invoice a deposit may pay
            c.run("INSERT OR IGNORE INTO customers(name) VALUES ('Acme Widgets')");
            add_open_invoice(c, "2025-01-10", "2025-02-10", draw(2) ? 25000 : 4200, category());
            break;
          }
          default:
            if (b == &fast_) auto_confirm = !auto_confirm;
            break;
        }
        if (refresh)
          answers[b == &fast_ ? 0 : 1] = b == &fast_ ? categorize::refresh_review(c, auto_confirm)
                                                     : categorize::refresh_review_all(c, auto_confirm);
        tx.commit();
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      if (refresh) review_tables(*fast_.conn, *full_.conn);
    };
    auto same = [&](const char* what) {
      if (const std::string d = first_difference(*fast_.conn, *full_.conn); !d.empty())
        FAIL() << what << " at step " << step << d;
    };
    // History, filed as the older build filed it.
    for (; step < 8; ++step) {
      ASSERT_NO_FATAL_FAILURE(command(step < 3 ? 0 : rng() % 7, true));
      ASSERT_NO_FATAL_FAILURE(same("history"));
    }

    // Opened and left alone.
    for (Book* b : {&fast_, &full_}) make_older(*b->conn);
    {
      Opened opened{categorize::CatchUp::for_books(*fast_.conn)};
      ASSERT_TRUE(opened.up);
      while (opened.part(*fast_.conn, auto_confirm, 1 + rng() % 8)) {
      }
      db::Tx tx(*full_.conn);
      categorize::refresh_review_all(*full_.conn, auto_confirm);
      tx.commit();
      ASSERT_NO_FATAL_FAILURE(same("left alone"));
      EXPECT_FALSE(categorize::CatchUp::for_books(*fast_.conn));
      // What it left stale is filed by the next refresh.
      review_tables(*fast_.conn, *full_.conn);
      ASSERT_NO_FATAL_FAILURE(command(rng() % 7, true));
      ASSERT_NO_FATAL_FAILURE(same("the refresh after the parts"));
    }

    // Opened again as older books, with commands between the parts.
    for (Book* b : {&fast_, &full_}) make_older(*b->conn);
    Opened opened[2] = {{categorize::CatchUp::for_books(*fast_.conn)},
                        {categorize::CatchUp::for_books(*full_.conn)}};
    bool more = true;
    for (; step < 60; ++step) {
      const unsigned event = rng() % 6;
      if (event < 3) {  // a part on each
        const size_t rows = 1 + rng() % 8;
        more = opened[0].part(*fast_.conn, auto_confirm, rows);
        EXPECT_EQ(opened[1].part(*full_.conn, auto_confirm, rows), more) << "step " << step;
      } else {  // a command, with its refresh or (as some commands) without
        ASSERT_NO_FATAL_FAILURE(command(rng(), event != 5));
      }
      ASSERT_NO_FATAL_FAILURE(same(event < 3 ? "part" : "command"));
    }
    while (more) {
      more = opened[0].part(*fast_.conn, auto_confirm, 8);
      opened[1].part(*full_.conn, auto_confirm, 8);
    }
    ASSERT_NO_FATAL_FAILURE(same("the last part"));
    ASSERT_NO_FATAL_FAILURE(command(7, true));  // the setting turned, and a refresh
    ASSERT_NO_FATAL_FAILURE(same("the refresh after"));
  }
}

// Older books opened by a command: without another click, they become the
// books a full refresh gives.
TEST_F(RefreshEquivalence, OlderBooksOpenedAreFiledWithoutAClick) {
  for (Book* b : {&fast_, &full_}) {
    db::Conn& c = *b->conn;
    db::Tx tx(c);
    c.run("INSERT INTO rules(match_text, direction, category_id) VALUES ('alpha', 'any', ?1)",
          *c.one_i64("SELECT min(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
    std::vector<import::Row> rows;
    for (int i = 0; i < 300; ++i) {
      char date[11];
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      rows.push_back(import::Row{date, i % 3 ? "BETA FOODS #" + std::to_string(i) : "ALPHA SUPPLY", -100 - i,
                                 "w:" + std::to_string(i)});
    }
    import::add_rows(c, b->checking, rows, "csv", true);
    // Two filed by hand: the history the other rows of the payee follow.
    for (int i : {1, 2})
      file_by_user(c, *c.one_i64("SELECT id FROM bank_txns WHERE external_id = ?1", "w:" + std::to_string(i)),
                   *c.one_i64("SELECT max(id) FROM accounts WHERE type = 'expense' AND subtype != 'uncat'"));
    make_older(c);
    tx.commit();
  }
  {
    db::Tx tx(*full_.conn);
    categorize::refresh_review_all(*full_.conn, true);
    tx.commit();
  }
  api::close_books(*st_);  // as the program starts
  ok("dashboard", {{"company", fast_.company}});
  std::string d = "not yet";
  for (int i = 0; i < 3000 && !d.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d = first_difference(*fast_.conn, *full_.conn);
  }
  EXPECT_EQ(d, "");
  EXPECT_FALSE(categorize::CatchUp::for_books(*fast_.conn));
  // The report sums kept on the connection followed what the pass filed.
  for (const char* cmd : {"dashboard", "reports.pnl"}) {
    json args = {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"month", "2025-06-01"}};
    args["company"] = fast_.company;
    const json fast = ok(cmd, args);
    args["company"] = full_.company;
    EXPECT_EQ(fast, ok(cmd, args)) << cmd;
  }
}

}  // namespace
