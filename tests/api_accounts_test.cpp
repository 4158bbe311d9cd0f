/*
 * Tests of the accounts, bank-account and rule commands, each one sent through api::dispatch
 * against a fresh store and a new company. SetUp fixes the clock and makes the company, and every
 * call then goes through run, which adds that company's id to the arguments. ok and err check
 * whether an answer succeeded and hand back its value or its error. Where the API offers no way to
 * set up a state, the tests write it with SQL on conn(): closed months, blocks of account codes, a
 * removed books_start setting. Case tables run in order, so a later case sees what an earlier one
 * changed.
 */
#include "api/api_accounts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "books/coa.hpp"
#include "bank/import.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

using api::json;

namespace {

// A new company (books from 1 January 2026) driven through api::dispatch,
// with the clock at 20 March 2026.
class Accounts : public ::testing::Test {
 protected:
  // company_ is still empty while companies.create runs, so run sends that call's arguments
  // unchanged; the clock is already at 20 March 2026 by then.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 20);
    st_ = store::Store::open(testenv::fresh_dir("accounts"));
    company_ = ok("companies.create", {{"name", "Test Co"}})["id"].get<std::string>();
  }
  // Puts the clock back so the fixed date does not carry over into other tests.
  void TearDown() override { testenv::reset_clock(); }

  // Adds "company" to every call once company_ is set, overwriting any "company" a case passed.
  api::Answer run(std::string_view cmd, json args) {
    if (!company_.empty()) args["company"] = company_;
    return api::dispatch(*st_, cmd, args);
  }
  // A failed answer is recorded as a test failure with its error, but its value is still returned,
  // so the test goes on.
  json ok(std::string_view cmd, json args) {
    api::Answer a = run(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  // The mirror of ok: a success is recorded with the value it returned, and the error string,
  // whatever it holds, is returned.
  std::string err(std::string_view cmd, json args) {
    api::Answer a = run(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }
  // Each helper opens its own connection, which lasts only for that helper's scope.
  db::Conn conn() { return st_->conn(company_); }
  // Dereferences the lookup directly, so it is only for names the new company's chart already
  // holds.
  int64_t account(const char* name) {
    db::Conn c = conn();
    return *coa::find_by_name(c, name);
  }
  std::string one(const std::string& sql, int64_t id) {
    db::Conn c = conn();
    return c.one_str(sql, id).value_or("<none>");
  }
  int64_t bank(const char* name, const char* kind = "checking") {
    return ok("bank.create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }
  int64_t bank_opened(const char* name, const char* kind, const char* balance, const char* date) {
    return ok("bank.create",
              {{"name", name}, {"kind", kind}, {"opening_balance", balance}, {"opening_date", date}})["id"]
        .get<int64_t>();
  }
  // Closes a month ("YYYY-MM") by writing the table directly, without going through any command.
  void close_month(const char* month) {
    db::Conn c = conn();
    c.run("INSERT INTO closed_months(month) VALUES (?1)", month);
  }

  std::shared_ptr<store::Store> st_;
  std::string company_;
};

// "main checking" clashes with the bank account made just above, ignoring case, so bank accounts
// and categories share one set of names; a clash with a hidden category gets its own message.
TEST_F(Accounts, CreateRefusals) {
  bank("Main Checking");
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"type", "expense"}}, "Missing 'name'"},
      {{{"name", "  "}, {"type", "expense"}}, "Please enter a name"},
      {{{"name", std::string(121, 'x')}, {"type", "expense"}}, "That name is too long"},
      {{{"name", "Boats"}}, "Missing 'type'"},
      {{{"name", "Boats"}, {"type", "cost"}}, "Invalid account type"},
      {{{"name", "Boats"}, {"type", "income"}, {"subtype", "cogs"}}, "Invalid category kind"},
      {{{"name", "Boats"}, {"type", "expense"}, {"subtype", "fees"}}, "Invalid category kind"},
      {{{"name", "MEALS"}, {"type", "expense"}}, "You already have a category called \"MEALS\""},
      {{{"name", "main checking"}, {"type", "asset"}},
       "You already have a category called \"main checking\""},
      {{{"name", "shipping & POSTAGE"}, {"type", "expense"}},
       "\"shipping & POSTAGE\" already exists but is hidden. Turn on \"Show hidden categories\" to bring it "
       "back."},
  };
  // SCOPED_TRACE prints the failing case's arguments.
  for (Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    EXPECT_EQ(err("accounts.create", k.args), k.error);
  }
}

// Expense codes go up by ten from 7000 (7000, then 7010). With every tens code taken, the next is
// the lowest free single step (7001). With all of 7000–7899 taken, creation is refused. The name
// is trimmed and an empty subtype is stored empty.
TEST_F(Accounts, CreateTakesStepTenThenStepOneCodes) {
  const int64_t a =
      ok("accounts.create", {{"name", " Boat fuel "}, {"type", "expense"}, {"subtype", ""}})["id"];
  const int64_t b =
      ok("accounts.create", {{"name", "Parts"}, {"type", "expense"}, {"subtype", "cogs"}})["id"];
  EXPECT_EQ(one("SELECT code || '|' || name || '|' || subtype FROM accounts WHERE id = ?1", a),
            "7000|Boat fuel|");
  EXPECT_EQ(one("SELECT code || '|' || subtype FROM accounts WHERE id = ?1", b), "7010|cogs");
  {
    db::Conn c = conn();
    db::Tx tx(c);
    // 88 rows, 7020 to 7890; with 7000 and 7010 every tens code up to 7890 is taken.
    for (int code = 7020; code <= 7890; code += 10) {
      c.run("INSERT INTO accounts(code, name, type) VALUES (?1, ?2, 'expense')", std::to_string(code),
            "E" + std::to_string(code));
    }
    tx.commit();
  }
  const int64_t d = ok("accounts.create", {{"name", "Dock fees"}, {"type", "expense"}})["id"];
  EXPECT_EQ(one("SELECT code FROM accounts WHERE id = ?1", d), "7001");
  {
    db::Conn c = conn();
    db::Tx tx(c);
    // Skips the tens and 7001, both already taken, so afterwards all 900 codes from 7000 to 7899
    // are used.
    for (int code = 7002; code <= 7899; ++code) {
      if (code % 10 == 0) continue;
      c.run("INSERT INTO accounts(code, name, type) VALUES (?1, ?2, 'expense')", std::to_string(code),
            "F" + std::to_string(code));
    }
    tx.commit();
  }
  EXPECT_EQ(err("accounts.create", {{"name", "One more"}, {"type", "expense"}}),
            "You have the maximum number of categories of this kind");
  // Other types keep their own ranges.
  const int64_t inc = ok("accounts.create", {{"name", "Tips"}, {"type", "income"}})["id"];
  // Full expense codes do not block income, whose first code here is 4200.
  EXPECT_EQ(one("SELECT code FROM accounts WHERE id = ?1", inc), "4200");
}

// The cases change Meals in turn: the string "true" for archived is answered true yet leaves it
// visible (checked below), and a rename that only changes case is allowed. The last case shows a
// refused hide also undoes the rename sent with it.
TEST_F(Accounts, UpdateRenamesAndHides) {
  const int64_t uncat = account("Uncategorized expense");
  const int64_t meals = account("Meals");
  struct Case {
    json args;
    const char* error;  // "" when it succeeds
  } cases[] = {
      {{{"id", uncat}, {"archived", false}}, ""},
      {{{"id", uncat}, {"archived", true}}, "This category is needed by the app and can't be hidden"},
      {{{"id", meals}, {"archived", "true"}}, ""},
      {{{"id", meals}, {"name", "MEALS"}}, ""},
      {{{"id", meals}, {"name", "travel"}},
       "You already have a category called \"travel\" (it may be hidden)"},
      {{{"id", meals}, {"name", "shipping & postage"}},
       "You already have a category called \"shipping & postage\" (it may be hidden)"},
      {{{"id", meals}, {"name", ""}}, "Please enter a name"},
      {{{"id", 99999}, {"name", "X"}}, "Category not found"},
      {{{"name", "X"}}, "Missing 'id'"},
      // The rename is rolled back with the refused hide.
      {{{"id", uncat}, {"name", "Unknown costs"}, {"archived", true}},
       "This category is needed by the app and can't be hidden"},
  };
  // An empty error marks a case expected to succeed with the answer true.
  for (Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    if (*k.error) {
      EXPECT_EQ(err("accounts.update", k.args), k.error);
    } else {
      EXPECT_EQ(ok("accounts.update", k.args), true);
    }
  }
  EXPECT_EQ(one("SELECT name || '|' || archived FROM accounts WHERE id = ?1", meals), "MEALS|0");
  EXPECT_EQ(one("SELECT name || '|' || archived FROM accounts WHERE id = ?1", uncat),
            "Uncategorized expense|0");
  // Only a JSON boolean hides the category; here archived becomes 1.
  ok("accounts.update", {{"id", meals}, {"archived", true}});
  EXPECT_EQ(one("SELECT archived FROM accounts WHERE id = ?1", meals), "1");
}

// An opening balance of 10 is enough for "used" to be 1; the first checking account takes code
// 1000.
TEST_F(Accounts, ListShowsEveryAccountWithUse) {
  const int64_t chk =
      ok("bank.create", {{"name", "Chk"}, {"kind", "checking"}, {"opening_balance", "10"}})["id"];
  json list = ok("accounts.list", json::object());
  ASSERT_TRUE(list.is_array());
  json found;
  for (const json& a : list) {
    if (a["id"] == chk) found = a;
  }
  EXPECT_EQ(found, (json{{"id", chk},
                         {"code", "1000"},
                         {"name", "Chk"},
                         {"type", "asset"},
                         {"subtype", "checking"},
                         {"is_bank", true},
                         {"archived", false},
                         {"used", 1}}));
  // The list begins with an asset and ends with a liability.
  EXPECT_EQ(list[0]["type"], "asset");
  EXPECT_EQ(list.back()["type"], "liability");
}

// last4 keeps only the digits of what is typed (" 12-3a4 " gives 1234) and at most four of them.
// Institution is trimmed. Checking and savings take asset codes from 1000 in turn, and a credit
// card takes a liability code from 2000.
TEST_F(Accounts, BankCreateReadsKindDigitsAndInstitution) {
  struct Case {
    json args;
    const char* error;
    const char* stored;  // code|type|subtype|last4|institution
  } cases[] = {
      {{{"name", "A"}, {"kind", "checking"}, {"last4", " 12-3a4 "}, {"institution", "  First Bank "}},
       "",
       "1000|asset|checking|1234|First Bank"},
      {{{"name", "B"}, {"kind", "savings"}, {"last4", ""}}, "", "1001|asset|savings||"},
      {{{"name", "C"}, {"kind", "credit_card"}, {"last4", "77"}}, "", "2000|liability|credit_card|77|"},
      {{{"name", "D"}, {"kind", "checking"}, {"last4", "12345"}}, "Enter only the last 4 digits", ""},
      {{{"name", "E"}, {"kind", "loan"}}, "Account type must be checking, savings or credit card", ""},
      {{{"name", ""}, {"kind", "checking"}}, "Please enter an account name", ""},
      {{{"name", std::string(121, 'n')}, {"kind", "checking"}}, "That account name is too long", ""},
      {{{"name", "F"}, {"kind", "checking"}, {"opening_balance", "abc"}},
       "Opening balance isn't a valid amount",
       ""},
      {{{"name", "G"}, {"kind", "checking"}, {"opening_balance", "5"}, {"opening_date", "2026-02-30"}},
       "Invalid date: 2026-02-30",
       ""},
  };
  // Refused cases check the error alone; accepted ones check the stored row, which must also be
  // marked as a bank.
  for (Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    if (*k.error) {
      EXPECT_EQ(err("bank.create", k.args), k.error);
      continue;
    }
    const int64_t id = ok("bank.create", k.args)["id"];
    EXPECT_EQ(one("SELECT code || '|' || type || '|' || subtype || '|' || last4 || '|' || institution "
                  "FROM accounts WHERE id = ?1 AND is_bank = 1",
                  id),
              k.stored);
  }
}

TEST_F(Accounts, BidiControlsAreDroppedFromAccountNames) {
  const int64_t bank_id =
      ok("bank.create", {{"name", "\u202E\u2066Main\u2069 Checking"}, {"kind", "checking"}})["id"];
  EXPECT_EQ(one("SELECT name FROM accounts WHERE id = ?1", bank_id), "Main Checking");
  ok("bank.update", {{"id", bank_id}, {"name", "\u202DSpare"}});
  EXPECT_EQ(one("SELECT name FROM accounts WHERE id = ?1", bank_id), "Spare");
  // Nothing but controls is no name; with them gone a taken name is seen as taken.
  EXPECT_EQ(err("bank.create", {{"name", "\u202E\u202C"}, {"kind", "checking"}}),
            "Please enter an account name");
  EXPECT_EQ(err("accounts.create", {{"name", "\u202EMeals"}, {"type", "expense"}}),
            "You already have a category called \"Meals\"");
}

// A card's opening of 500 reads back as +50000 cents, as typed, while its journal lines sum to
// -50000. With books_start set the default date is 2026-01-01. Once books_start is deleted, the
// default is today.
TEST_F(Accounts, OpeningBalancesKeepTheTypedSign) {
  const int64_t card =
      ok("bank.create", {{"name", "Visa"}, {"kind", "credit_card"}, {"opening_balance", "500"}})["id"];
  EXPECT_EQ(ok("bank.opening.get", {{"id", card}}), (json{{"date", "2026-01-01"}, {"amount", 50000}}));
  EXPECT_EQ(one("SELECT sum(amount) FROM journal_lines WHERE account_id = ?1", card), "-50000");

  {
    db::Conn c = conn();
    c.run("DELETE FROM settings WHERE key = 'books_start'");
  }
  const int64_t chk =
      ok("bank.create", {{"name", "Chk"}, {"kind", "checking"}, {"opening_balance", "12.5"}})["id"];
  EXPECT_EQ(ok("bank.opening.get", {{"id", chk}}), (json{{"date", "2026-03-20"}, {"amount", 1250}}));

  // An amount of 0 removes the opening balance, so bank.opening.get then answers null.
  EXPECT_EQ(ok("bank.opening", {{"id", chk}, {"amount", "0"}, {"date", "2026-03-01"}}), true);
  EXPECT_EQ(ok("bank.opening.get", {{"id", chk}}), nullptr);
  // "2026-2-3" is read as 2026-02-03.
  EXPECT_EQ(ok("bank.opening", {{"id", card}, {"amount", "20"}, {"date", "2026-2-3"}}), true);
  EXPECT_EQ(ok("bank.opening.get", {{"id", card}}), (json{{"date", "2026-02-03"}, {"amount", 2000}}));

  // The id of a category that is not a bank account is refused as not found.
  EXPECT_EQ(err("bank.opening", {{"id", account("Meals")}, {"amount", "1"}, {"date", "2026-03-01"}}),
            "Account not found");
  EXPECT_EQ(err("bank.opening", {{"id", chk}, {"amount", "1"}, {"date", "March"}}), "Invalid date: March");
  EXPECT_EQ(err("bank.opening", {{"id", chk}, {"date", "2026-03-01"}}), "Missing 'amount'");
}

// A date after today (2 April against 20 March) first answers needs_confirm with a "future"
// question and writes nothing; the same arguments with confirmed true then create the account.
TEST_F(Accounts, QuestionsComeBeforeAnyWrite) {
  {
    db::Conn c = conn();
    c.run("DELETE FROM settings WHERE key = 'books_start'");
  }
  json args = {
      {"name", "Later"}, {"kind", "checking"}, {"opening_balance", "10"}, {"opening_date", "2026-04-02"}};
  json ask = ok("bank.create", args);
  ASSERT_EQ(ask["needs_confirm"], true);
  EXPECT_EQ(ask["questions"][0]["kind"], "future");
  EXPECT_EQ(one("SELECT count(*) FROM accounts WHERE name = 'Later' AND ?1 > 0", 1), "0");
  args["confirmed"] = true;
  const int64_t id = ok("bank.create", args)["id"];
  EXPECT_EQ(ok("bank.opening.get", {{"id", id}})["date"], "2026-04-02");

  // A later opening date sent without confirmation only asks again and leaves the stored 10.00
  // (1000 cents).
  EXPECT_EQ(ok("bank.opening", {{"id", id}, {"amount", "3"}, {"date", "2026-05-01"}})["needs_confirm"], true);
  EXPECT_EQ(ok("bank.opening.get", {{"id", id}})["amount"], 1000);
}

// The archived savings account is left out. Checking comes before the card although "Amex" sorts
// first by name. Its balance of -500 and review count of 1 come from the one imported row. The
// card's 40 opening shows as -4000.
TEST_F(Accounts, BankListShowsVisibleAccountsBanksFirst) {
  const int64_t card =
      ok("bank.create",
         {{"name", "Amex"}, {"kind", "credit_card"}, {"last4", "1005"}, {"opening_balance", "40"}})["id"];
  const int64_t chk = bank("Zeta Checking");
  const int64_t gone = bank("Alpha Savings", "savings");
  {
    db::Conn c = conn();
    import::add_rows(c, chk, {import::Row { "2026-03-02", "COFFEE", -500, "x:1" }}, "csv", false);
    c.run("UPDATE accounts SET archived = 1 WHERE id = ?1", gone);
  }
  json list = ok("bank.list", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], chk);
  EXPECT_EQ(list[0]["balance"], -500);
  EXPECT_EQ(list[0]["review_count"], 1);
  EXPECT_EQ(list[1]["id"], card);
  EXPECT_EQ(list[1]["subtype"], "credit_card");
  EXPECT_EQ(list[1]["last4"], "1005");
  EXPECT_EQ(list[1]["balance"], -4000);
}

// Fields not sent stay as they were. "x9" keeps only the 9. An empty last4 and a blank institution
// clear both. A name that is not a string reads as missing.
TEST_F(Accounts, BankUpdateChangesOnlyWhatIsGiven) {
  const int64_t id =
      ok("bank.create",
         {{"name", "Chk"}, {"kind", "checking"}, {"last4", "1111"}, {"institution", "Old Bank"}})["id"];
  EXPECT_EQ(ok("bank.update", {{"id", id}, {"name", " New "}, {"last4", "x9"}}), true);
  EXPECT_EQ(one("SELECT name || '|' || last4 || '|' || institution FROM accounts WHERE id = ?1", id),
            "New|9|Old Bank");
  EXPECT_EQ(ok("bank.update", {{"id", id}, {"last4", ""}, {"institution", " "}}), true);
  EXPECT_EQ(one("SELECT name || '|' || last4 || '|' || institution FROM accounts WHERE id = ?1", id),
            "New||");
  EXPECT_EQ(err("bank.update", {{"id", id}, {"last4", "123456"}}), "Enter only the last 4 digits");
  EXPECT_EQ(err("bank.update", {{"id", account("Meals")}, {"name", "X"}}), "Account not found");
  EXPECT_EQ(err("bank.update", {{"id", id}, {"name", 5}}), "Missing 'name'");
}

// Of the three, only the account that has just an opening balance is deleted, with its journal
// lines. The one with an imported row is hidden and loses its external_id. The one a rule files to
// is hidden.
TEST_F(Accounts, ArchiveDeletesUnusedAndHidesUsed) {
  const int64_t unused =
      ok("bank.create", {{"name", "Spare"}, {"kind", "savings"}, {"opening_balance", "9"}})["id"];
  const int64_t used = bank("Main");
  const int64_t ruled = bank("Ruled");
  {
    db::Conn c = conn();
    c.run("UPDATE accounts SET external_id = 'sf-1' WHERE id = ?1", used);
    import::add_rows(c, used, {import::Row { "2026-03-02", "COFFEE", -500, "x:1" }}, "csv", false);
  }
  ok("rules.create", {{"match_text", "rent"}, {"category_id", ruled}});

  for (int64_t id : {unused, used, ruled}) EXPECT_EQ(ok("bank.archive", {{"id", id}}), true);
  EXPECT_EQ(one("SELECT count(*) FROM accounts WHERE id = ?1", unused), "0");
  EXPECT_EQ(one("SELECT count(*) FROM journal_lines WHERE account_id = ?1", unused), "0");
  EXPECT_EQ(one("SELECT archived || '|' || coalesce(external_id, 'null') FROM accounts WHERE id = ?1", used),
            "1|null");
  EXPECT_EQ(one("SELECT archived FROM accounts WHERE id = ?1", ruled), "1");

  // Archiving the deleted id again, or a non-bank category, is refused as not found.
  EXPECT_EQ(err("bank.archive", {{"id", unused}}), "Account not found");
  EXPECT_EQ(err("bank.archive", {{"id", account("Meals")}}), "Account not found");
}

// Archiving would delete the account with its January opening, so a closed January refuses it and
// the account stays.
TEST_F(Accounts, ArchiveRefusesAnOpeningInAClosedMonth) {
  const int64_t id = bank_opened("Old", "checking", "9", "2026-01-15");
  close_month("2026-01");
  EXPECT_EQ(err("bank.archive", {{"id", id}}),
            "January 2026 is closed. Reopen it on the Home screen to make changes.");
  EXPECT_EQ(one("SELECT count(*) FROM accounts WHERE id = ?1", id), "1");
}

// An opening balance counts in every balance sheet after its date, so a
// closed month after it keeps it as it is.
TEST_F(Accounts, OpeningBalancesBeforeAClosedMonthStay) {
  // Any opening dated before the closed February counts in that month's balance sheet. Changing
  // its amount, removing it, or moving it past February is refused with February's message. So are
  // adding one dated in January and archiving (deleting) an account that has one. The same amount
  // moved within January, and a new opening dated after February, are allowed.
  const int64_t chk = bank_opened("Checking", "checking", "24800", "2026-01-01");
  const int64_t spare = bank_opened("Spare", "savings", "5", "2026-01-10");
  close_month("2026-02");
  const std::string feb = "February 2026 is closed. Reopen it on the Home screen to make changes.";
  struct Case {
    const char* name;
    const char* cmd;
    json args;
    std::string error;  // empty: allowed
  } cases[] = {
      {"another amount", "bank.opening", {{"id", chk}, {"amount", "24900"}, {"date", "2026-01-01"}}, feb},
      {"another amount after the closed month",
       "bank.opening",
       {{"id", chk}, {"amount", "24900"}, {"date", "2026-03-02"}},
       feb},
      {"the same amount moved past the closed month",
       "bank.opening",
       {{"id", chk}, {"amount", "24800"}, {"date", "2026-03-02"}},
       feb},
      {"removed", "bank.opening", {{"id", chk}, {"amount", "0"}, {"date", "2026-01-01"}}, feb},
      {"a new account's", "bank.create",
       {{"name", "New"}, {"kind", "checking"}, {"opening_balance", "1"}, {"opening_date", "2026-01-20"}}, feb},
      {"an unused account's archived with it", "bank.archive", {{"id", spare}}, feb},
      {"saved again unchanged", "bank.opening", {{"id", chk}, {"amount", "24800"}, {"date", "2026-01-01"}}, ""},
      {"moved within January", "bank.opening", {{"id", chk}, {"amount", "24800"}, {"date", "2026-01-05"}}, ""},
      {"a new account's after the closed month", "bank.create",
       {{"name", "Later"}, {"kind", "checking"}, {"opening_balance", "1"}, {"opening_date", "2026-03-01"}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.error.empty()) {
      ok(tc.cmd, tc.args);
    } else {
      EXPECT_EQ(err(tc.cmd, tc.args), tc.error);
    }
  }
  // The January move is what remains: 5 January, 24800.00 as 2480000 cents.
  EXPECT_EQ(ok("bank.opening.get", {{"id", chk}}), (json{{"date", "2026-01-05"}, {"amount", 2480000}}));
  EXPECT_EQ(ok("bank.opening.get", {{"id", spare}}), (json{{"date", "2026-01-10"}, {"amount", 500}}));
  EXPECT_EQ(one("SELECT count(*) FROM accounts WHERE name = 'New' AND ?1", 1), "0");
}

// Saving the opening balance that is already there changes nothing, so a
// closed month of its own has nothing to refuse; any change still is.
TEST_F(Accounts, OpeningBalanceInAClosedMonthSavedUnchanged) {
  // The same value in another spelling ("24,800.00", "2026-1-1") counts as unchanged. A 0 on an
  // account without an opening keeps none. A card's amount must keep the sign it was typed with.
  const int64_t chk = bank_opened("Checking", "checking", "24800", "2026-01-01");
  const int64_t spare = bank("Spare");
  const int64_t card = bank_opened("Visa", "credit_card", "500", "2026-01-20");
  close_month("2026-01");
  const std::string jan = "January 2026 is closed. Reopen it on the Home screen to make changes.";
  struct Case {
    const char* name;
    json args;
    std::string error;  // empty: allowed
  } cases[] = {
      {"the same amount and date", {{"id", chk}, {"amount", "24,800.00"}, {"date", "2026-1-1"}}, ""},
      {"another amount", {{"id", chk}, {"amount", "24801"}, {"date", "2026-01-01"}}, jan},
      {"another date", {{"id", chk}, {"amount", "24800"}, {"date", "2026-01-02"}}, jan},
      {"removed", {{"id", chk}, {"amount", "0"}, {"date", "2026-01-01"}}, jan},
      {"none kept as none", {{"id", spare}, {"amount", "0"}, {"date", "2026-01-10"}}, ""},
      {"none given one", {{"id", spare}, {"amount", "1"}, {"date", "2026-01-10"}}, jan},
      {"a card's, as typed", {{"id", card}, {"amount", "500"}, {"date", "2026-01-20"}}, ""},
      {"a card's, with the other sign", {{"id", card}, {"amount", "-500"}, {"date", "2026-01-20"}}, jan},
  };
  // Entry ids and dates are taken before the cases; equal afterwards, they show the unchanged
  // saves rewrote no entry.
  const std::string before = one("SELECT group_concat(id || ':' || date) FROM journal_entries WHERE ?1", 1);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.error.empty()) {
      EXPECT_EQ(ok("bank.opening", tc.args), true);
    } else {
      EXPECT_EQ(err("bank.opening", tc.args), tc.error);
    }
  }
  EXPECT_EQ(one("SELECT group_concat(id || ':' || date) FROM journal_entries WHERE ?1", 1), before);
  EXPECT_EQ(ok("bank.opening.get", {{"id", chk}}), (json{{"date", "2026-01-01"}, {"amount", 2480000}}));
  EXPECT_EQ(ok("bank.opening.get", {{"id", spare}}), nullptr);
}

// Two outflows and one refund are imported for the same payee. Rule text is checked after trimming
// (" n " is one character). A receivables category is refused with a pointer to the Invoices
// screen. An empty direction is taken as "any".
TEST_F(Accounts, RulesCreateFileTheQueueAndDeleteOnce) {
  const int64_t chk = bank("Chk");
  const int64_t meals = account("Meals");
  {
    db::Conn c = conn();
    import::add_rows(c, chk,
                     {import::Row{"2026-03-02", "NOODLE BAR 1", -500, "x:1"},
                      import::Row{"2026-03-03", "NOODLE BAR 2", -700, "x:2"},
                      import::Row {
                        "2026-03-04",
                        "NOODLE BAR REFUND",
                        700,
                        "x:3"
                      }},
                     "csv", false);
  }
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"match_text", " n "}, {"category_id", meals}}, "Rule text should be 2 to 100 characters"},
      {{{"match_text", std::string(101, 'r')}, {"category_id", meals}},
       "Rule text should be 2 to 100 characters"},
      {{{"match_text", "noodle"}, {"direction", "both"}, {"category_id", meals}},
       "Rule direction must be in, out or any"},
      {{{"match_text", "noodle"}, {"category_id", account("Accounts receivable")}},
       "To record a customer payment, match the deposit to its invoice on the Invoices screen"},
      {{{"match_text", "noodle"}, {"category_id", 99999}}, "Category not found"},
      {{{"match_text", "noodle"}}, "Missing 'category_id'"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.args.dump());
    EXPECT_EQ(err("rules.create", k.args), k.error);
  }

  // The page offers the payee in lower case after the user files a row.
  EXPECT_EQ(
      ok("rules.create", {{"match_text", " Noodle Bar "}, {"direction", "out"}, {"category_id", meals}}),
      (json{{"also_filed", 2}}));
  EXPECT_EQ(ok("rules.create", {{"match_text", "zz"}, {"category_id", meals}, {"direction", ""}}),
            (json{{"also_filed", 0}}));
  json rules = ok("rules.list", json::object());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (json{{"id", rules[0]["id"]},
                            {"match_text", "Noodle Bar"},
                            {"direction", "out"},
                            {"category_id", meals},
                            {"category", "Meals"}}));
  EXPECT_EQ(rules[1]["direction"], "any");

  {
    db::Conn c = conn();
    // The two outflows are confirmed by the rule, and the refund stays in review with a keyword
    // suggestion.
    EXPECT_EQ(c.one_str("SELECT group_concat(status || ':' || suggestion_source, ',') FROM bank_txns"),
              "confirmed:rule,confirmed:rule,review:keyword");
  }
  const int64_t id = rules[0]["id"];
  // A second delete of the same rule is refused, so each rule is deleted once.
  EXPECT_EQ(ok("rules.delete", {{"id", id}}), true);
  EXPECT_EQ(err("rules.delete", {{"id", id}}), "Rule not found");
  EXPECT_EQ(ok("rules.list", json::object()).size(), 1u);
}

// With auto_confirm set to "0", a matching rule only suggests: the row stays in review with source
// "rule", and also_filed is 0.
TEST_F(Accounts, RulesFollowAutoConfirm) {
  const int64_t chk = bank("Chk");
  {
    db::Conn c = conn();
    schema::set_setting(c, "auto_confirm", "0");
    import::add_rows(c, chk, {import::Row { "2026-03-02", "NOODLE BAR", -500, "x:1" }}, "csv", false);
  }
  EXPECT_EQ(ok("rules.create", {{"match_text", "noodle"}, {"category_id", account("Meals")}}),
            (json{{"also_filed", 0}}));
  db::Conn c = conn();
  EXPECT_EQ(c.one_str("SELECT status || ':' || suggestion_source FROM bank_txns"), "review:rule");
}

}  // namespace
