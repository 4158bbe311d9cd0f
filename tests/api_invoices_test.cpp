// The invoice, quote and customer commands through api::dispatch on a real
// company: arguments, confirmation answers, closed months and rollback.
#include "api/api_invoices.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace {

using api::json;

// The refusal for a change dated in a month listed in closed_months; the tests insert '2026-03' to
// produce it.
const char* const kClosedMarch = "March 2026 is closed. Reopen it on the Home screen to make changes.";

class ApiInvoicesTest : public ::testing::Test {
 protected:
  // The clock is pinned to 2026-03-15, which later tests rely on as today: the quote expiry
  // default and the issue date of an accepted quote's invoice come from it. A checking account
  // flagged is_bank is inserted by SQL for the deposits to land in.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 15);
    st_ = store::Store::open(testenv::fresh_dir("api_invoices"));
    company_ = ok("companies.create", {{"name", "Harbor Books"}, {"books_start", "2026-01-01"}})["id"];
    db::Conn c = conn();
    c.run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('1000', 'Checking', 'asset', "
        "'checking', 1)");
    checking_ = c.last_insert_rowid();
    // Every invoice line built below uses this Sales account as its category.
    sales_ = *coa::find_by_name(c, "Sales");
  }
  void TearDown() override { testenv::reset_clock(); }

  // Opens a new connection to this fixture's company on each call.
  db::Conn conn() { return st_->conn(company_); }
  // args is taken by value, so the company can be added without touching the caller's object.
  api::Answer run(std::string_view cmd, json args) {
    args["company"] = company_;
    return api::dispatch(*st_, cmd, args);
  }
  json ok(std::string_view cmd, json args) {
    // companies.create is sent as it is, because it runs before company_ is known and takes no
    // company argument.
    api::Answer a = cmd == "companies.create" ? api::dispatch(*st_, cmd, args) : run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  std::string err(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }

  // One line with no quantity, so the total equals the rate in cents: a rate of 10000 gives a
  // total of 10000, shown as $100.00.
  json invoice(int64_t rate, const std::string& customer = "Harbor Cafe",
               const std::string& issue = "2026-03-10") {
    return json{{"customer", customer},
                {"issue_date", issue},
                {"due_date", "2026-04-09"},
                {"lines", json::array({{{"description", "Work"}, {"rate", rate}, {"category_id", sales_}}})}};
  }
  // Sends no confirmed flag, so this works only when no question is asked, since a needs_confirm
  // answer carries no id.
  int64_t save_invoice(int64_t rate) { return ok("invoices.save", {{"invoice", invoice(rate)}})["id"]; }

  // Inserts a bank deposit directly by SQL and reposts it to the ledger, without going through
  // txns.add and its review.
  int64_t deposit(const std::string& date, int64_t amount) {
    db::Conn c = conn();
    return util::in_tx(c, [&](db::Conn& tx) {
      tx.run(
          "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
          "VALUES (?1, ?2, 'DEPOSIT', ?3, ?4, 'file')",
          checking_, date, amount, "d" + std::to_string(++seq_));
      int64_t id = tx.last_insert_rowid();
      // Posts the new row to the ledger on the transaction's connection before its id is returned.
      ledger::repost(tx, id);
      return id;
    });
  }
  int64_t count(const char* sql) { return conn().i64_or(-1, sql); }

  std::shared_ptr<store::Store> st_;
  std::string company_;
  // Row ids of the checking account and the Sales account, set in SetUp.
  int64_t checking_ = 0, sales_ = 0;
  // Counter behind the external ids used by deposit.
  int seq_ = 0;
};

// The table shows the order of the checks: the invoice is present, it is an object, its fields are
// there, lines come before dates, and the edit target comes last.
TEST_F(ApiInvoicesTest, SaveReadsItsArgumentsInOrder) {
  json no_customer = invoice(100);
  no_customer.erase("customer");
  // This invoice has both an empty line list and a bad date. The line error wins, so lines are
  // checked before the date.
  json bad_lines_and_date = invoice(100, "A", "someday");
  bad_lines_and_date["lines"] = json::array();
  struct Case {
    const char* what;
    json args;
    const char* error;
  } cases[] = {
      {"no invoice", json::object(), "Missing 'invoice'"},
      {"not an object", {{"invoice", "Harbor"}}, "Invalid invoice: expected an object"},
      {"no customer", {{"invoice", no_customer}}, "Invalid invoice: missing field 'customer'"},
      {"lines before the date", {{"invoice", bad_lines_and_date}}, "Add at least one line"},
      {"bad issue date", {{"invoice", invoice(100, "A", "someday")}}, "Invalid date: someday"},
      {"no such invoice to edit", {{"invoice", invoice(100)}, {"id", 77}}, "Invoice not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(err("invoices.save", k.args), k.error);
  }
  // None of the refused saves left a customer row, even though each one names a customer.
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);

  // A line without quantity counts one; an id sent as text counts as absent.
  int64_t first = save_invoice(100);
  // The new invoice at 150 leaves the first one's stored total at 100.
  json again = ok("invoices.save", {{"invoice", invoice(150)}, {"id", std::to_string(first)}});
  EXPECT_NE(again["id"], first);
  EXPECT_EQ(ok("invoices.get", {{"id", first}})["total"], 100);
}

// Three invoices of $100.00 set the largest so far. $2,000.00 is twenty times that, so the big
// question is asked, and it suggests a hundredth of the amount, $20.00.
TEST_F(ApiInvoicesTest, MuchBiggerTotalIsAskedBeforeSaving) {
  for (int k = 0; k < 3; ++k) save_invoice(10000);
  json ask = ok("invoices.save", {{"invoice", invoice(200000)}});
  EXPECT_EQ(ask, json::parse(R"({"needs_confirm": true, "questions": [{"kind": "big",
      "message": "$2,000.00 is much bigger than your other invoices (the largest so far is $100.00). Did you mean $20.00?",
      "suggestion": "20.00"}]})"));
  // Asking saves nothing: there are still three invoices.
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 3);

  // confirmed set to true skips the question and saves.
  json saved = ok("invoices.save", {{"invoice", invoice(200000)}, {"confirmed", true}});
  int64_t big = saved["id"];
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 4);
  // Editing the big one compares it with the others only, and a future date
  // is asked about too.
  json edit = ok("invoices.save", {{"invoice", invoice(250000, "Harbor Cafe", "2026-03-20")}, {"id", big}});
  ASSERT_EQ(edit["questions"].size(), 2u);
  EXPECT_EQ(edit["questions"][0]["kind"], "future");
  EXPECT_EQ(edit["questions"][1]["kind"], "big");
  // The unconfirmed edit left the stored total at the confirmed 200000.
  EXPECT_EQ(ok("invoices.get", {{"id", big}})["total"], 200000);
}

// Invoice numbers start at 1001 and count up, and the list shows 1002 before 1001.
TEST_F(ApiInvoicesTest, ListGetVoidAndCustomers) {
  int64_t a = save_invoice(100);
  ok("invoices.save", {{"invoice", invoice(300, "apple Orchard")}});
  json list = ok("invoices.list", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["number"], 1002);
  // A fresh invoice is open, its balance equals its total, nothing is paid and pay_url is empty.
  EXPECT_EQ(list[1], json::parse(R"({"balance": 100, "customer": "Harbor Cafe", "due_date": "2026-04-09",
      "id": )" + std::to_string(a) +
                                 R"(, "issue_date": "2026-03-10", "number": 1001, "paid": 0, "pay_url": "",
      "status": "open", "total": 100})"));
  EXPECT_EQ(ok("invoices.void", {{"id", a}}), true);
  EXPECT_EQ(ok("invoices.get", {{"id", a}})["status"], "void");
  EXPECT_EQ(err("invoices.get", {{"id", 999}}), "Invoice not found");
  EXPECT_EQ(err("invoices.void", json::object()), "Missing 'id'");

  // Saving invoices creates the customers. 'apple Orchard' comes before 'Harbor Cafe' although 'H'
  // sorts before 'a' in ASCII, so the ordering ignores case.
  json customers = ok("customers.list", json::object());
  ASSERT_EQ(customers.size(), 2u);
  EXPECT_EQ(customers[0]["name"], "apple Orchard");
  EXPECT_EQ(customers[1],
            (json{{"address", ""}, {"email", ""}, {"id", customers[1]["id"]}, {"name", "Harbor Cafe"}}));
}

// Matching $100.00 to a $300.00 invoice makes it partial with $200.00 left. A closed month blocks
// the unmatch, and once the match is gone, a second unmatch is refused.
TEST_F(ApiInvoicesTest, MatchAndUnmatchDeposits) {
  int64_t inv = save_invoice(30000);
  int64_t txn = deposit("2026-03-12", 10000);
  // The transaction is looked up before the invoice id is asked for.
  EXPECT_EQ(err("invoices.match", {{"txn_id", 999}}), "Transaction not found");
  EXPECT_EQ(err("invoices.match", {{"txn_id", txn}}), "Missing 'id'");
  // The single deposit is offered as a candidate for the invoice.
  ASSERT_EQ(ok("invoices.candidates", {{"id", inv}}).size(), 1u);
  EXPECT_EQ(ok("invoices.match", {{"txn_id", txn}, {"id", inv}}), true);
  json detail = ok("invoices.get", {{"id", inv}});
  EXPECT_EQ(detail["status"], "partial");
  EXPECT_EQ(detail["balance"], 20000);
  EXPECT_EQ(detail["payments"][0]["txn_id"], txn);

  // Closes March by SQL, which is the deposit's month.
  conn().run("INSERT INTO closed_months(month) VALUES ('2026-03')");
  EXPECT_EQ(err("invoices.unmatch", {{"txn_id", txn}}), kClosedMarch);
  conn().run("DELETE FROM closed_months");
  EXPECT_EQ(ok("invoices.unmatch", {{"txn_id", txn}}), true);
  EXPECT_EQ(ok("invoices.get", {{"id", inv}})["paid"], 0);
  EXPECT_EQ(err("invoices.unmatch", {{"txn_id", txn}}), "This deposit isn't matched to an invoice");
}

// Matching part of an invoice's money leaves the rest owed: the deposit of
// exactly that amount, waiting in review, is proposed for the invoice at
// once, and goes back to a sale when the match is undone.
TEST_F(ApiInvoicesTest, MatchAndUnmatchReproposeTheWaitingRows) {
  // A $1,000.00 invoice, which the deposits of 400.00 and 600.00 add up to.
  int64_t inv = ok("invoices.save", {{"invoice", invoice(100000, "Sunset Realty")}})["id"];
  // Adds a deposit through txns.add with confirmed set, and takes the highest bank_txns id as the
  // new row's id.
  auto add = [&](const char* date, const char* amount) {
    ok("txns.add", {{"account_id", checking_},
                    {"date", date},
                    {"amount", amount},
                    {"description", "MOBILE DEPOSIT"},
                    {"confirmed", true}});
    return conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  };
  int64_t part = add("2026-03-12", "400.00");
  int64_t rest = add("2026-03-13", "600.00");
  const json sale = {{"reason", "Money in \u2014 probably a sale. Is that right?"},
                     {"invoice_id", nullptr},
                     {"status", "review"}};
  const json owed = {{"reason", "Payment for invoice #1001 (Sunset Realty)? Same amount"},
                     {"invoice_id", inv},
                     {"status", "review"}};
  // Reduces the review row to the three fields compared; an id that is not in review gives a null
  // json.
  auto shown = [&](int64_t id) {
    for (const json& row : ok("txns.list", {{"status", "review"}}))
      if (row["id"] == id)
        return json{{"reason", row["reason"]}, {"invoice_id", row["invoice_id"]}, {"status", row["status"]}};
    return json();
  };
  // Before any match, $600.00 is not the invoice's amount, so the deposit is guessed to be a sale.
  ASSERT_EQ(shown(rest), sale);

  EXPECT_EQ(ok("invoices.match", {{"txn_id", part}, {"id", inv}}), true);
  // Once $400.00 is matched, $600.00 is owed, which equals the waiting deposit.
  EXPECT_EQ(shown(rest), owed);

  EXPECT_EQ(ok("invoices.unmatch", {{"txn_id", part}}), true);
  EXPECT_EQ(shown(rest), sale);
  EXPECT_EQ(shown(part), sale);  // never proposed for an invoice again
  EXPECT_EQ(ok("invoices.get", {{"id", inv}})["balance"], 100000);
}

// Statements brought in out of date order: May's deposit is taken for the
// April invoice first; April's, imported two months late, is then proposed
// for the May invoice, offered there, and the books end as they would had
// the statements come in date order.
TEST_F(ApiInvoicesTest, StatementImportedLateLeavesTheBooksAsInDateOrder) {
  // Moves the clock to 2026-07-01, so both invoices and both deposits lie in the past.
  testenv::set_local_time(2026, 7, 1);
  // Both invoices are for $920.00 to the same customer and differ only in their dates; april
  // becomes #1001 and may becomes #1002.
  auto bill = [&](const char* issue, const char* due) -> int64_t {
    json in = invoice(92000, "Green Acres", issue);
    in["due_date"] = due;
    return ok("invoices.save", {{"invoice", in}})["id"];
  };
  const int64_t april = bill("2026-04-01", "2026-05-01");
  const int64_t may = bill("2026-05-01", "2026-05-31");
  auto add = [&](const char* date) {
    ok("txns.add", {{"account_id", checking_},
                    {"date", date},
                    {"amount", "920.00"},
                    {"description", "MOBILE DEPOSIT"},
                    {"confirmed", true}});
    return conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  };
  auto proposed = [&](int64_t id) {
    for (const json& row : ok("txns.list", {{"status", "review"}}))
      if (row["id"] == id) return json{{"reason", row["reason"]}, {"invoice_id", row["invoice_id"]}};
    return json();
  };

  // May's deposit is added first, and with both invoices unpaid it is proposed for #1001, the
  // April invoice.
  const int64_t may_deposit = add("2026-05-12");
  EXPECT_EQ(proposed(may_deposit), (json{{"reason", "Payment for invoice #1001 (Green Acres)? Same amount"},
                                         {"invoice_id", april}}));
  // Confirming accepts the proposal, which pays the April invoice.
  ok("txns.confirm", {{"ids", {may_deposit}}});

  // April's late deposit finds the April invoice paid, so it is proposed for May's.
  const int64_t april_deposit = add("2026-04-20");
  EXPECT_EQ(proposed(april_deposit),
            (json{{"reason", "Payment for invoice #1002 (Green Acres)? Same amount"}, {"invoice_id", may}}));
  // Waiting, it shows on May's invoice as a payment in review.
  const json payments = ok("invoices.get", {{"id", may}})["payments"];
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0]["txn_id"], april_deposit);
  EXPECT_EQ(payments[0]["in_review"], true);
  ok("txns.confirm", {{"ids", {april_deposit}}});

  // Both invoices end paid, and income is $1,840.00, twice $920.00, on both the accrual and the
  // cash basis.
  for (int64_t inv : {april, may}) EXPECT_EQ(ok("invoices.get", {{"id", inv}})["status"], "paid") << inv;
  for (const char* basis : {"accrual", "cash"}) {
    json pnl = ok("reports.pnl", {{"from", "2026-01-01"}, {"to", "2026-12-31"}, {"basis", basis}});
    EXPECT_EQ(pnl["income"]["total"], 184000) << basis;
  }
}

// With March closed, match is refused and no deposit gets an invoice_id.
TEST_F(ApiInvoicesTest, MatchRefusesADepositInAClosedMonth) {
  int64_t inv = save_invoice(30000);
  int64_t txn = deposit("2026-03-12", 10000);
  conn().run("INSERT INTO closed_months(month) VALUES ('2026-03')");
  EXPECT_EQ(err("invoices.match", {{"txn_id", txn}, {"id", inv}}), kClosedMarch);
  EXPECT_EQ(count("SELECT count(*) FROM bank_txns WHERE invoice_id IS NOT NULL"), 0);
}

// A deposit paired as a transfer with a savings withdrawal is not an invoice match, and the
// refused unmatch must leave that pairing in place.
TEST_F(ApiInvoicesTest, RefusedUnmatchRollsBackTheUnpairing) {
  db::Conn c = conn();
  c.run(
      "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('1001', 'Savings', 'asset', "
      "'savings', 1)");
  int64_t savings = c.last_insert_rowid();
  int64_t in = deposit("2026-03-12", 5000);
  int64_t out = 0;
  util::in_tx(c, [&](db::Conn& tx) {
    tx.run(
        "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source) "
        "VALUES (?1, '2026-03-12', 'TO CHECKING', -5000, 'o1', 'file')",
        savings);
    out = tx.last_insert_rowid();
    ledger::repost(tx, out);
    // Links the two rows, which is what sets transfer_pair_id on the deposit to the withdrawal's
    // id.
    ledger::pair_transfer(tx, in, out);
  });
  EXPECT_EQ(err("invoices.unmatch", {{"txn_id", in}}), "This deposit isn't matched to an invoice");
  // Still paired after the refusal, so any unpairing done on the way was rolled back.
  EXPECT_EQ(conn().one_i64("SELECT transfer_pair_id FROM bank_txns WHERE id = ?1", in), out);
}

// The defaults are an expiry of 2026-04-15, derived from the pinned 2026-03-15, and numbering from
// 1.
TEST_F(ApiInvoicesTest, QuoteLifecycle) {
  EXPECT_EQ(ok("quotes.defaults", json::object()),
            (json{{"expires_date", "2026-04-15"}, {"next_number", 1}}));
  EXPECT_EQ(err("quotes.save", json::object()), "Missing 'quote'");
  // An invoice body is refused as a quote because it has no expires_date.
  EXPECT_EQ(err("quotes.save", {{"quote", invoice(100)}}), "Invalid quote: missing field 'expires_date'");

  json quote = invoice(45000, "Pier Bistro");
  quote.erase("due_date");
  quote["expires_date"] = "2026-04-10";
  quote["memo"] = "Patio";
  int64_t id = ok("quotes.save", {{"quote", quote}})["id"];
  // Quantity 2 on the same line doubles the total to 90000, and saving with the id edits that
  // quote and keeps its id.
  quote["lines"][0]["quantity"] = 2;
  EXPECT_EQ(ok("quotes.save", {{"quote", quote}, {"id", id}})["id"], id);
  EXPECT_EQ(ok("quotes.list", json::object())[0]["total"], 90000);

  // Accepting creates an invoice dated today, 2026-03-15, not with the quote's date. Its memo is
  // tagged with the quote number, and it is the company's first invoice, #1001.
  int64_t invoice_id = ok("quotes.accept", {{"id", id}})["invoice_id"];
  json q = ok("quotes.get", {{"id", id}});
  EXPECT_EQ(q["status"], "accepted");
  EXPECT_EQ(q["invoice_id"], invoice_id);
  EXPECT_EQ(q["invoice_number"], 1001);
  json inv = ok("invoices.get", {{"id", invoice_id}});
  EXPECT_EQ(inv["memo"], "Patio (per quote #1)");
  EXPECT_EQ(inv["total"], 90000);
  EXPECT_EQ(inv["issue_date"], "2026-03-15");

  // An accepted quote can be neither accepted again nor declined.
  EXPECT_EQ(err("quotes.accept", {{"id", id}}), "This quote was already accepted or declined");
  EXPECT_EQ(err("quotes.accept", {{"id", 999}}), "Quote not found");
  EXPECT_EQ(err("quotes.decline", {{"id", id}}), "Only an open quote can be marked declined");
  // Saving the same body again makes a new quote. After it next_number is 3, so quote numbers keep
  // counting past accepted and declined quotes.
  int64_t second = ok("quotes.save", {{"quote", quote}})["id"];
  EXPECT_EQ(ok("quotes.decline", {{"id", second}}), true);
  EXPECT_EQ(ok("quotes.defaults", json::object())["next_number"], 3);
}

}  // namespace
