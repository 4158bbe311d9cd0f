// The assistant's lookups, run on a small real book.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assistant/assistant.hpp"
#include "books/close.hpp"
#include "books/coa.hpp"
#include "bank/demo.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

using nlohmann::json;
using testenv::error_of;

// Every call makes a new directory, so no two books ever share a file; foreign keys are enforced
// and synchronous writes are off, which this throwaway file does not need.
db::Conn fresh_books() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("lookups") / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  schema::migrate(c);
  return c;
}

int64_t code(db::Conn& c, const std::string& code) {
  // value() throws if the chart has no account with that code, so a wrong code stops the setup at
  // once.
  return c.one_i64("SELECT id FROM accounts WHERE code = ?1", code).value();
}

// The small book, seen on 2026-03-20. February: two Adobe charges, rent, an
// uncategorized card charge in review, a payout filed to the card-payment
// balance account, a transfer to the card, an invoice payment, a market
// deposit and an excluded duplicate; one March coffee. Invoices 1001 paid,
// 1002 open, 1003 overdue, 1004 void.
class LookupTest : public ::testing::Test {
 protected:
  // The clock is fixed at 2026-03-20 so overdue invoices and month lists do not depend on the run
  // date; all amounts are in cents, e.g. -12'050 is 120.50.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
    coa::install(c, "general");
    checking = demo::bank(c, "Checking", "asset", "checking", "First Bank", "1234");
    visa = demo::bank(c, "Visa", "liability", "credit_card", "Card Co", "9012");
    int64_t stripe = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
    // 1,000,000 cents is 10000.00; after February's non-excluded rows and March's coffee it is
    // 9540.50, the balance the Balances test expects.
    ledger::set_opening_balance(c, checking, 1'000'000, "2026-01-01");
    // The card starts 300.00 owed; the 100.00 payment on 2026-02-16 leaves 200.00.
    ledger::set_opening_balance(c, visa, -30'000, "2026-01-01");

    int64_t office = code(c, "6250");
    add(checking, "2026-02-03", "ADOBE *CC 1", "Adobe", -12'050, "confirmed", office);
    add(checking, "2026-02-10", "ADOBE *CC 2", "Adobe", -7'950, "confirmed", office);
    add(checking, "2026-02-12", "Landlord Feb", "", -100'000, "confirmed", code(c, "6350"));
    add(checking, "2026-02-14", "Card 50%_off shop", "", -500, "review", std::nullopt);
    add(checking, "2026-02-15", "Stripe payout", "", 20'000, "confirmed", stripe);
    // Both legs start in review; pairing them is what confirms them, as BooksStatus relies on.
    ledger::pair_transfer(c, add(checking, "2026-02-16", "To Visa", "", -10'000, "review", std::nullopt),
                          add(visa, "2026-02-16", "Payment thanks", "", 10'000, "review", std::nullopt));
    // Kept as an id so the invoice payment can be matched to it at the end of setup.
    int64_t deposit = add(checking, "2026-02-20", "Deposit ACME", "", 50'000, "review", std::nullopt);
    add(checking, "2026-02-21", "Market stall", "Saturday market", 15'000, "confirmed", code(c, "4000"));
    add(checking, "2026-02-22", "Duplicate", "", -99'900, "excluded", std::nullopt);
    add(checking, "2026-03-05", "Coffee", "Cafe", -450, "confirmed", code(c, "6200"));

    int64_t acme = invoice("Acme Studio", "2026-02-01", "2026-02-15", 50'000);
    invoice("Bolt Ltd", "2026-03-01", "2026-04-01", 30'000);
    invoice("Cora", "2026-01-10", "2026-02-10", 20'000);
    // The fourth invoice is created and voided at once; invoices are numbered 1001 to 1004 in
    // creation order.
    invoices::void_(c, invoice("Dee", "2026-03-02", "2026-04-02", 10'000));
    invoices::match_payment(c, deposit, acme);
  }
  // Restores the clock so later tests do not inherit the fixed date.
  void TearDown() override { testenv::reset_clock(); }

  int64_t add(int64_t account, const std::string& date, const std::string& description,
              const std::string& payee, int64_t amount, const std::string& status,
              std::optional<int64_t> category) {
    c.run(
        "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, status, "
        "category_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'manual', ?7, ?8)",
        account, date, description, payee, amount, "x" + std::to_string(++rows_), status, category);
    int64_t id = c.last_insert_rowid();
    // Each row is reposted as soon as it is inserted, before the next one is added.
    ledger::repost(c, id);
    return id;
  }

  int64_t invoice(const std::string& customer, const std::string& issued, const std::string& due,
                  int64_t rate) {
    invoices::InvoiceIn in;
    in.customer = customer;
    in.issue_date = issued;
    in.due_date = due;
    // One line of quantity 1 at the given rate, filed to sales account 4000, so the total equals
    // rate.
    in.lines = {{"Work", 1, rate, code(c, "4000")}};
    // nullopt as the id saves a new invoice, and its returned id feeds void_ and match_payment.
    return invoices::save_in(c, std::nullopt, in);
  }

  assistant::Lookup run(const std::string& name, const json& input = json::object()) {
    return assistant::run_tool(c, name, input);
  }

  // Initialised before SetUp runs, so every test gets its own fresh books.
  db::Conn c = fresh_books();
  int64_t checking = 0, visa = 0;
  int rows_ = 0;
};

const json kFeb = {{"from", "2026-02-01"}, {"to", "2026-02-28"}};

// Keys in extra overwrite same-named keys in input, which is passed by value and so never changed
// for the caller.
json with(json input, const json& extra) {
  input.update(extra);
  return input;
}

// Every schema must be closed to extra keys, take only string properties, and require exactly from
// and to when, and only when, it has a from.
TEST(LookupDefinitions, SevenToolsInOrderWithClosedStringSchemas) {
  json defs = assistant::tools();
  std::vector<std::string> names;
  for (const json& d : defs) {
    names.push_back(d["name"]);
    const json& schema = d["input_schema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    for (const auto& [prop, def] : schema["properties"].items()) EXPECT_EQ(def["type"], "string") << prop;
    bool dated = schema["properties"].contains("from");
    EXPECT_EQ(schema.contains("required"), dated) << names.back();
    if (dated) {
      EXPECT_EQ(schema["required"], json::array({"from", "to"}));
    }
  }
  // The order matters: the checks below reach definitions by index 1, 3 and 4.
  EXPECT_EQ(names, (std::vector<std::string>{"profit_and_loss", "spending_by_vendor", "income_by_customer",
                                             "balances", "invoices", "find_transactions", "books_status"}));
  EXPECT_EQ(
      defs[1]["description"],
      "Money out in a date range, grouped by vendor (payee), largest first. Optionally limited to one "
      "category name (for example \"Office, software & supplies\") or to vendors whose name contains some "
      "text.");
  EXPECT_EQ(defs[4]["input_schema"]["properties"]["status"],
            json({{"type", "string"},
                  {"enum", {"unpaid", "overdue", "paid", "all"}},
                  {"description", "Which invoices; default unpaid"}}));
  // Balances takes no input at all.
  EXPECT_EQ(defs[3]["input_schema"]["properties"], json::object());
}

// Single-digit parts are padded, impossible calendar dates are refused, and a non-string value, a
// missing key or a non-object input all count as missing.
TEST(LookupArguments, DatesAndOptionalTexts) {
  struct Case {
    json input;
    std::string answer;
  } dates[] = {
      {{{"from", "2026-1-5"}}, "2026-01-05"},
      {{{"from", "2026-02-30"}}, "Invalid date: 2026-02-30"},
      {{{"from", "tomorrow"}}, "Invalid date: tomorrow"},
      {{{"from", 20260105}}, "'from' is required"},
      {{{"to", "2026-01-05"}}, "'from' is required"},
      {json::array({"2026-01-05"}), "'from' is required"},
  };
  for (const Case& k : dates) {
    SCOPED_TRACE(k.input.dump());
    std::string got;
    try {
      got = assistant::date_arg(k.input, "from");
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, k.answer);
  }

  // opt trims surrounding whitespace, and blank text, non-strings, null and a non-object input all
  // read as absent.
  EXPECT_EQ(assistant::opt({{"s", "  Adobe \n"}}, "s"), "Adobe");
  for (const json& absent : {json{{"s", "   "}}, json{{"s", ""}}, json{{"s", 5}}, json{{"s", nullptr}},
                             json::object(), json(nullptr), json("s")}) {
    EXPECT_EQ(assistant::opt(absent, "s"), std::nullopt) << absent.dump();
  }
}

TEST_F(LookupTest, UnknownNamesAndBadDatesFailTheLookup) {
  // Lookup names are matched with case, so "Balances" is unknown.
  EXPECT_EQ(error_of([&] { run("Balances"); }), "Unknown lookup: Balances");
  EXPECT_EQ(error_of([&] { run(""); }), "Unknown lookup: ");
  // "from" is read before "to", and a missing "to" is reported after it.
  EXPECT_EQ(error_of([&] { run("spending_by_vendor", {{"from", "2026-02-01"}}); }), "'to' is required");
  EXPECT_EQ(error_of([&] { run("find_transactions", {{"from", "x"}}); }), "Invalid date: x");
  // A null input is treated like an empty one.
  EXPECT_EQ(error_of([&] { run("profit_and_loss", nullptr); }), "'from' is required");
}

TEST_F(LookupTest, SpendingByVendor) {
  // The loose date is normalised before it appears in the description and in the data.
  assistant::Lookup all = run("spending_by_vendor", {{"from", "2026-2-1"}, {"to", "2026-02-28"}});
  EXPECT_EQ(all.what, "Vendor totals 2026-02-01 to 2026-02-28");
  // Transfers, the excluded duplicate and money in are left out; Adobe's
  // two charges are one row.
  EXPECT_EQ(all.data, json({{"from", "2026-02-01"},
                            {"to", "2026-02-28"},
                            {"total", "1205.00"},
                            {"rows",
                             {{{"name", "Landlord Feb"}, {"amount", "1000.00"}, {"transactions", 1}},
                              {{"name", "Adobe"}, {"amount", "200.00"}, {"transactions", 2}},
                              {{"name", "Card 50%_off shop"}, {"amount", "5.00"}, {"transactions", 1}}}}}));

  struct Case {
    json extra;
    std::string what;
    std::vector<std::string> names;
  } cases[] = {
      // Category matched without regard to case; category ?3, pattern ?4.
      {{{"category", "office, software & supplies"}, {"vendor", "dob"}},
       "Vendor totals 2026-02-01 to 2026-02-28, category \"office, software & supplies\", vendors matching "
       "\"dob\"",
       {"Adobe"}},
      // "_" in the text stays a wildcard.
      {{{"vendor", " Land_ord "}},
       "Vendor totals 2026-02-01 to 2026-02-28, vendors matching \"Land_ord\"",
       {"Landlord Feb"}},
      {{{"vendor", "   "}, {"category", "Rent & lease"}},
       "Vendor totals 2026-02-01 to 2026-02-28, category \"Rent & lease\"",
       {"Landlord Feb"}},
      {{{"category", "Travel"}}, "Vendor totals 2026-02-01 to 2026-02-28, category \"Travel\"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra.dump());
    assistant::Lookup got = run("spending_by_vendor", with(kFeb, k.extra));
    EXPECT_EQ(got.what, k.what);
    std::vector<std::string> names;
    for (const json& row : got.data["rows"]) names.push_back(row["name"]);
    EXPECT_EQ(names, k.names);
  }
  // No matching rows still gives a zero total rather than no total.
  EXPECT_EQ(run("spending_by_vendor", with(kFeb, {{"category", "Travel"}})).data["total"], "0.00");
}

TEST_F(LookupTest, IncomeByWhoPaid) {
  assistant::Lookup got = run("income_by_customer", kFeb);
  EXPECT_EQ(got.what, "Totals by who paid 2026-02-01 to 2026-02-28");
  // The invoice payment sits under the customer although it is filed to
  // receivables; the payout and the card side of the transfer are left out.
  EXPECT_EQ(got.data["rows"],
            json({{{"name", "Acme Studio"}, {"amount", "500.00"}, {"transactions", 1}},
                  {{"name", "Saturday market"}, {"amount", "150.00"}, {"transactions", 1}}}));
  EXPECT_EQ(got.data["total"], "650.00");
  // The vendor filter also applies to money in.
  EXPECT_EQ(run("income_by_customer", with(kFeb, {{"vendor", "market"}})).data["total"], "150.00");
}

TEST_F(LookupTest, Balances) {
  assistant::Lookup got = run("balances");
  EXPECT_EQ(got.what, "Account balances (names only, no account numbers)");
  // Total cash counts only the bank side; the 500.00 owed is invoices 1002 (300.00) and 1003
  // (200.00), leaving out the paid and the void ones.
  EXPECT_EQ(got.data, json({{"bank_accounts", {{{"name", "Checking"}, {"balance", "9540.50"}}}},
                            {"credit_cards_owed", {{{"name", "Visa"}, {"owed", "200.00"}}}},
                            {"total_cash", "9540.50"},
                            {"customers_owe_you", "500.00"}}));
}

TEST_F(LookupTest, InvoicesByStatus) {
  struct Case {
    json input;
    std::string what;
    std::vector<int64_t> numbers;
  } cases[] = {
      {json::object(), "Invoices (unpaid)", {1003, 1002}},
      {{{"status", "Paid"}}, "Invoices (Paid)", {1003, 1002}},
      {{{"status", "paid"}}, "Invoices (paid)", {1001}},
      {{{"status", "overdue"}}, "Invoices (overdue)", {1003}},
      {{{"status", " all "}}, "Invoices (all)", {1004, 1003, 1002, 1001}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.input.dump());
    assistant::Lookup got = run("invoices", k.input);
    EXPECT_EQ(got.what, k.what);
    std::vector<int64_t> numbers;
    for (const json& inv : got.data["invoices"]) numbers.push_back(inv["number"]);
    EXPECT_EQ(numbers, k.numbers);
  }
  json all = run("invoices", {{"status", "all"}}).data["invoices"];
  // Due 2026-02-10, nothing paid, seen on 2026-03-20, so it is overdue.
  EXPECT_EQ(all[1], json({{"number", 1003},
                          {"customer", "Cora"},
                          {"issued", "2026-01-10"},
                          {"due", "2026-02-10"},
                          {"total", "200.00"},
                          {"paid", "0.00"},
                          {"balance", "200.00"},
                          {"status", "overdue"}}));
  // The void invoice shows a zero balance.
  EXPECT_EQ(all[0]["balance"], "0.00");
  EXPECT_EQ(all[0]["status"], "void");
}

TEST_F(LookupTest, FindTransactions) {
  json range = {{"from", "2026-02-01"}, {"to", "2026-03-31"}};
  assistant::Lookup got = run("find_transactions", with(range, {{"search", "  "}}));
  EXPECT_EQ(got.what, "Up to 25 transactions, 2026-02-01 to 2026-03-31");
  const json& rows = got.data["transactions"];
  // Ten is the eleven rows dated in range, both legs of the transfer included, minus the excluded
  // one; blank search text is ignored.
  ASSERT_EQ(rows.size(), 10u);  // the excluded duplicate is left out
  // Newest first, and amounts keep their sign here, unlike the positive vendor totals.
  EXPECT_EQ(rows[0], json({{"date", "2026-03-05"},
                           {"vendor", "Cafe"},
                           {"amount", "-4.50"},
                           {"category", "Meals"},
                           {"needs_review", false}}));
  // The 2026-02-22 duplicate would sit between these two but is excluded.
  EXPECT_EQ(rows[1]["vendor"], "Saturday market");
  EXPECT_EQ(rows.back()["date"], "2026-02-03");

  struct Case {
    json extra;
    std::string what;
    std::vector<std::string> vendors;
  } cases[] = {
      {{{"search", "50%_off"}},
       "Up to 25 transactions, 2026-02-01 to 2026-03-31, matching \"50%_off\"",
       {"Card 50%_off shop"}},
      // Search ?3, category ?4; the category is not named in `what`.
      {{{"search", "a"}, {"category", "MEALS"}},
       "Up to 25 transactions, 2026-02-01 to 2026-03-31, matching \"a\"",
       {"Cafe"}},
      {{{"category", "Office, software & supplies"}},
       "Up to 25 transactions, 2026-02-01 to 2026-03-31",
       {"Adobe", "Adobe"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra.dump());
    assistant::Lookup found = run("find_transactions", with(range, k.extra));
    EXPECT_EQ(found.what, k.what);
    std::vector<std::string> vendors;
    for (const json& row : found.data["transactions"]) vendors.push_back(row["vendor"]);
    EXPECT_EQ(vendors, k.vendors);
  }
  // A review row with no category reads as uncategorized and flagged.
  json review = run("find_transactions", with(range, {{"search", "50%"}})).data["transactions"][0];
  EXPECT_EQ(review["category"], "Uncategorized");
  EXPECT_EQ(review["needs_review"], true);
  EXPECT_EQ(review["amount"], "-5.00");

  // Thirty December fees, but at most 25 are returned.
  for (int n = 0; n < 30; ++n) add(checking, "2025-12-10", "Fee", "", -100, "confirmed", code(c, "6050"));
  EXPECT_EQ(
      run("find_transactions", {{"from", "2025-12-01"}, {"to", "2025-12-31"}}).data["transactions"].size(),
      25u);
}

TEST_F(LookupTest, BooksStatus) {
  add(checking, "2025-06-03", "Old fee", "", -100, "confirmed", code(c, "6050"));
  // Code 6999 supplies the row filed as uncategorized counted below.
  add(checking, "2026-03-06", "Odd charge", "", -100, "confirmed", code(c, "6999"));
  close_::close(c, "2025-12");
  assistant::Lookup got = run("books_status");
  EXPECT_EQ(got.what, "Review counts and closed months");
  // Only the card charge: pairing and matching confirm their rows.
  EXPECT_EQ(got.data["waiting_for_review"], 1);
  // The card charge without a category and the row filed as uncategorized;
  // not the excluded duplicate.
  EXPECT_EQ(got.data["uncategorized"], 2);
  // Compared with close_::status rather than a fixed number, so the two must agree.
  EXPECT_EQ(got.data["months_closed_in_a_row"], close_::status(c).streak);
  std::vector<std::string> labels;
  for (const json& m : got.data["months"]) labels.push_back(m["month"]);
  // Six months, newest first, counting back from the fixed date; index 3 is the closed December.
  EXPECT_EQ(labels, (std::vector<std::string>{"March 2026", "February 2026", "January 2026", "December 2025",
                                              "November 2025", "October 2025"}));
  EXPECT_EQ(got.data["months"][3]["state"], "closed");
  // Matched against the entry second from the end of close_::status's list.
  EXPECT_EQ(got.data["months"][1]["state"], close_::status(c).months.rbegin()[1].state);
}

TEST_F(LookupTest, BooksStatusWithFewMonths) {
  json months = run("books_status").data["months"];
  // With no 2025 rows added, only these two months are listed.
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0]["month"], "March 2026");
  EXPECT_EQ(months[1]["month"], "February 2026");
}

TEST_F(LookupTest, ProfitAndLossOnTheCompanyBasis) {
  assistant::Lookup got = run("profit_and_loss", kFeb);
  EXPECT_EQ(got.what, "Profit & loss totals, 2026-02-01 to 2026-02-28");
  const json& d = got.data;
  // With no basis setting stored, the cash basis is used.
  EXPECT_EQ(d["basis"], "cash");  // no setting
  EXPECT_EQ(d["money_in"],
            json({{"total", "650.00"}, {"by_category", {{{"category", "Sales"}, {"amount", "650.00"}}}}}));
  EXPECT_EQ(d["cost_to_deliver"], json({{"total", "0.00"}, {"by_category", json::array()}}));
  EXPECT_EQ(d["gross_profit"], "650.00");
  EXPECT_EQ(d["running_the_business"]["total"], "1205.00");
  EXPECT_EQ(d["running_the_business"]["by_category"].back()["category"], "Uncategorized expense");
  // Net = 650.00 − 0.00 − 1205.00 = −555.00.
  EXPECT_EQ(d["net_profit"], "-555.00");
  std::set<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.insert(k);
  // The answer has exactly these eight keys, nothing more.
  EXPECT_EQ(keys, (std::set<std::string>{"basis", "cost_to_deliver", "from", "gross_profit", "money_in",
                                         "net_profit", "running_the_business", "to"}));

  // Storing the setting switches the reported basis on the next lookup.
  schema::set_setting(c, "basis", "accrual");
  EXPECT_EQ(run("profit_and_loss", kFeb).data["basis"], "accrual");
}

}  // namespace
