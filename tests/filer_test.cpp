#include "bank/filer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "bank/categorize.hpp"
#include "bank/import.hpp"
#include "base/db.hpp"
#include "books/check.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "reports/reports.hpp"
#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"
#include "testenv.hpp"
#include "twin_books.hpp"

using api::json;
using twin_books::RefreshEquivalence;

namespace {

// A row not yet booked gets its filing and its entry in one write, and a
// booked one its filing and new entry before its old entry goes; two books
// built alike take the same random statements, filings, rules, invoices,
// payouts, exclusions and closed months, one filing each row that way
// with the connection's kept statements, and one writing the filing and then
// reposting with every statement compiled afresh. Every table, the review
// log, the rows the books check would audit and every refusal must match.
class OneWriteFiling : public RefreshEquivalence {};

TEST_F(OneWriteFiling, RandomStatementsGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE", "SHELL OIL 4415",  "GUSTO PAYROLL", "ACME WIDGETS",
                           "ONLINE TRANSFER",        "STRIPE TRANSFER", "JOE'S PIZZA",   "PAYMENT FROM ACME"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 25000, -25000, 7700};
  for (Book* b : {&fast_, &full_}) {
    b->conn->set_statement_cache(b == &fast_);
    categorize::refresh_review(*b->conn, false);  // makes the review log
    check::track(*b->conn);
  }
  auto log = [](db::Conn& c) {
    return testenv::rows_text(
        c, "SELECT kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log ORDER BY seq");
  };
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    db::Tx fast_tx(*fast_.conn), full_tx(*full_.conn);
    for (int step = 0; step < 100; ++step) {
      const unsigned op = rng() % 11, salt = rng();
      std::string errors[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        Picks pick{c, std::mt19937(salt)};
        auto draw = [&](size_t n) { return pick.draw(n); };
        auto any_row = [&](const char* where) { return pick.any_row(where); };
        auto any_category = [&] { return pick.any_category(); };
        auto date = [&] { return pick.date(); };
        const bool auto_confirm = draw(3) != 0;
        auto command = [&](const std::function<void()>& f) { errors[k] += refusal_of(c, f); };
        auto file_new = [&](categorize::Filer& filer, const char* which = "entry_id IS NULL ORDER BY date, id") {
          std::vector<int64_t> ids;
          db::Stmt st = c.query(std::string("SELECT id FROM bank_txns WHERE status = 'review' AND ") + which);
          while (st.step()) ids.push_back(st.i64(0));
          for (int64_t id : ids) {
            if (c.one_str("SELECT status FROM bank_txns WHERE id = ?1", id) == "review")
              command([&] { filer.apply(id, auto_confirm); });
          }
        };
        categorize::Filer filer(c, b == &fast_);
        switch (op) {
          case 0:
          case 1:
          case 2:
          case 3: {  // a statement's rows stored, then filed by date
            const size_t n = 1 + draw(8);
            for (size_t i = 0; i < n; ++i) {
              std::string description =
                  std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3));
              c.run(
                  "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'csv')",
                  accounts[draw(3)], date(), description, categorize::normalize_payee(description),
                  kAmounts[draw(std::size(kAmounts))], "s" + std::to_string(salt) + ":" + std::to_string(i));
            }
            file_new(filer);
            break;
          }
          case 4:
            if (auto id = any_row("status = 'review' AND entry_id IS NOT NULL")) {
              const int64_t category = any_category();
              command([&] { file_by_user(c, *id, category); });
            }
            break;
          case 5:
            pick.add_rule(accounts);
            break;
          case 6:
            pick.close_or_reopen_month(3);
            break;
          case 7:  // excluded, or restored and filed again
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) {
                command([&] { exclude(c, *id); });
              }
            } else if (auto id = any_row("status = 'excluded'")) {
              c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
              file_new(filer);
            }
            break;
          case 8:
            pick.add_invoice();
            break;
          case 9:  // booked rows filed again, as a pass over the queue does; newest first, the
                   // first one's entry is often the newest
            file_new(filer, draw(2) ? "entry_id IS NOT NULL ORDER BY date, id"
                                    : "entry_id IS NOT NULL ORDER BY entry_id DESC");
            break;
          default:  // a card payout arrives
            c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                  "po_" + std::to_string(salt), date(), kAmounts[draw(std::size(kAmounts))]);
            break;
        }
        ++k;
      }
      ASSERT_EQ(errors[0], errors[1]) << "step " << step << " op " << op;
      ASSERT_EQ(log(*fast_.conn), log(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(touched(*fast_.conn), touched(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(dump(*fast_.conn), dump(*full_.conn)) << "step " << step << " op " << op;
      if (step % 20 == 19) {
        ASSERT_EQ(check::audit(*fast_.conn), check::audit(*full_.conn)) << "step " << step;
      }
    }
    fast_tx.commit();
    full_tx.commit();
  }
}

// An import stores each new row as it files it, most in one INSERT already
// filed; two books built alike take the same random statements (held ids,
// made-up ids and near matches from other sources, deposits that pay
// invoices or card payouts, transfers with the other accounts, closed
// months, refused files) between filings, rules and exclusions, one
// importing that way and one storing every row first and filing it after.
// Every answer, table, refusal and touched row must match, and the next
// refresh of the queue (which reads what the imports logged) must do the
// same on both. The fast book keeps report sums, which must read as the
// tables do.
class FiledImport : public RefreshEquivalence {};

TEST_F(FiledImport, RandomStatementsGiveTheSameBooks) {
  const char* kPayees[] = {"SQ *BLUE BOTTLE COFFEE", "SHELL OIL 4415",  "GUSTO PAYROLL", "ACME WIDGETS",
                           "ONLINE TRANSFER",        "STRIPE TRANSFER", "JOE'S PIZZA",   "PAYMENT FROM ACME"};
  const char* kSources[] = {"csv", "csv", "ofx", "sync", "manual"};
  const int64_t kAmounts[] = {-1500, 1500, -4200, 4200, 25000, -25000, 7700};
  for (Book* b : {&fast_, &full_}) {
    categorize::refresh_review(*b->conn, false);  // makes the review log
    check::track(*b->conn);
  }
  auto stale = [](db::Conn& c) {
    std::string out;
    db::Stmt st = c.query("SELECT txn FROM review_stale ORDER BY txn");
    while (st.step()) out += st.str(0) + " ";
    return out;
  };
  // The waiting rows the review log tells the next refresh to look at, as
  // the refresh reads it before its first filing: a row changed (kind 8)
  // reaches itself, its payees' history (2), the transfers near its old and
  // new amount and date (4), every deposit (8), everything (16); any other
  // kind reaches what its columns name. The same set, however logged.
  auto reaches = [](db::Conn& c) {
    std::set<std::string> out;
    db::Stmt st =
        c.query("SELECT kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log");
    while (st.step()) {
      auto col = [&](int i) { return st.is_null(i) ? std::string("-") : st.str(i); };
      if (st.i64(0) == 1) out.insert("own " + col(1));
      if (st.i64(0) != 8) {
        if (st.i64(0) != 1) out.insert(col(0) + " " + col(2) + " " + col(3) + " " + col(4));
        continue;
      }
      const int64_t flags = st.i64(8);
      out.insert("own " + col(1));
      if (flags & 16) out.insert("all");
      for (int side : {0, 3}) {
        if ((flags & 2) && !st.is_null(4 + side)) out.insert("payee " + col(4 + side));
        if ((flags & 4) && !st.is_null(3 + side)) out.insert("near " + col(2 + side) + " " + col(3 + side));
      }
      if (flags & 8) out.insert("deposits");
    }
    return out;
  };
  // The reports on the fast book's kept sums and on a connection that reads
  // the tables.
  db::Conn plain = st_->conn(fast_.company);
  auto reports_of = [](db::Conn& c) {
    json out = json::array();
    for (const char* basis : {"accrual", "cash"}) {
      schema::set_setting(c, "basis", basis);
      out.push_back(json(reports::dashboard(c, "2026-02-14")));
      out.push_back(json(reports::pnl(c, "2026-01-15", "2026-03-10", basis)));
      out.push_back(json(reports::balance_sheet(c, "2026-02-20", basis)));
    }
    const reports::Headline h = reports::headline(c, "2026-03-05");
    out.push_back({h.net, h.cash, h.review});
    out.push_back(json(reports::bank_accounts(c)));
    return out;
  };
  ASSERT_NE(reports::kept::book(*fast_.conn, reports::kept::Build::kAlways), nullptr);
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The setting stays, as in use: a pass under the other one files every row.
    const bool auto_confirm = seed % 2 == 1;
    for (int step = 0; step < 60; ++step) {
      const unsigned op = rng() % 14, salt = rng();
      std::string answers[2];
      int k = 0;
      for (Book* b : {&fast_, &full_}) {
        db::Conn& c = *b->conn;
        db::Tx tx(c);
        const int64_t accounts[] = {b->checking, b->savings, b->card};
        Picks pick{c, std::mt19937(salt)};
        auto draw = [&](size_t n) { return pick.draw(n); };
        auto any_row = [&](const char* where) { return pick.any_row(where); };
        auto any_category = [&] { return pick.any_category(); };
        auto date = [&] { return pick.date(); };
        auto command = [&](const std::function<void()>& f) { answers[k] += refusal_of(c, f); };
        switch (op) {
          case 0:
          case 1:
          case 2:
          case 3:
          case 4: {  // a statement
            std::vector<import::Row> rows;
            const size_t n = 1 + draw(25);
            for (size_t i = 0; i < n; ++i) {
              import::Row row{date(),
                              std::string(kPayees[draw(std::size(kPayees))]) + " " + std::to_string(draw(3)),
                              kAmounts[draw(std::size(kAmounts))], std::nullopt};
              if (draw(2) == 0) row.external_id = "id" + std::to_string(draw(40));
              if (draw(60) == 0) row.date = "2026-02-30";
              rows.push_back(std::move(row));
            }
            const char* source = kSources[draw(std::size(kSources))];
            const int64_t account = accounts[draw(3)];
            // Often the user files a row next, whose refresh reads what the
            // import logged before anything else is logged.
            const bool refresh = draw(2) == 0;
            command([&] {
              import::ImportResult result =
                  import::add_rows(c, account, rows, source, auto_confirm, b == &fast_);
              answers[k] += json(result).dump() + json(result.new_ids).dump();
              if (refresh) answers[k] += std::to_string(categorize::refresh_review(c, auto_confirm));
            });
            if (refresh) answers[k] += stale(c);
            break;
          }
          case 5:
            if (auto id = any_row("status != 'excluded'")) {
              const int64_t category = any_category();
              command([&] { file_by_user(c, *id, category); });
            }
            break;
          case 6:
            pick.add_rule(accounts);
            break;
          case 7:  // seldom closed: reopening a month makes the next refresh file every row
            pick.close_or_reopen_month(4);
            break;
          case 8:  // excluded, or restored and filed again
            if (draw(2) == 0) {
              if (auto id = any_row("status != 'excluded'")) command([&] { exclude(c, *id); });
            } else if (auto id = any_row("status = 'excluded'")) {
              command([&] {
                c.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", *id);
                categorize::apply(c, *id, auto_confirm);
              });
            }
            break;
          case 9:
            pick.add_invoice();
            break;
          case 10:  // card payouts arrive, of amounts deposits have
            for (int n = 0; n < 6; ++n) {
              const int64_t deposits[] = {1500, 4200, 25000, 7700};
              c.run("INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3)",
                    "po_" + std::to_string(salt) + "_" + std::to_string(n), date(), deposits[draw(4)]);
            }
            break;
          case 11:
            if (auto id = any_row("transfer_pair_id IS NOT NULL"))
              command([&] { ledger::unpair_transfer(c, *id); });
            break;
          default:  // the next filing command's refresh reads what was logged
            command([&] { answers[k] += std::to_string(categorize::refresh_review(c, auto_confirm)); });
            answers[k] += stale(c);
            break;
        }
        ASSERT_NO_FATAL_FAILURE(tx.commit());
        ++k;
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step << " op " << op;
      ASSERT_EQ(reaches(*fast_.conn), reaches(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(touched(*fast_.conn), touched(*full_.conn)) << "step " << step << " op " << op;
      ASSERT_EQ(dump(*fast_.conn), dump(*full_.conn)) << "step " << step << " op " << op;
      if (op <= 4 || step % 10 == 9) {
        ASSERT_NE(reports::kept::book(*fast_.conn, reports::kept::Build::kAlways), nullptr);
        ASSERT_EQ(reports_of(*fast_.conn), reports_of(plain)) << "step " << step << " op " << op;
      }
    }
  }
}

}  // namespace
