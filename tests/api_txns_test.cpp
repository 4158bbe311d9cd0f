// Longer than most test files: the statement, list and filing commands share
// one fixture of a company with its bank accounts and typed rows.
#include "api/api_txns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "books/schema.hpp"
#include "books/store.hpp"
#include "import_fixtures.hpp"
#include "testenv.hpp"

using api::json;
using import_fixtures::statement;

namespace {

// The exact refusal every change touching a row dated in March 2025 must give once a test has put
// '2025-03' into closed_months; it is shared by the add checks and the closed-month checks so both
// compare the same text.
const char* const kClosedMarch = "March 2025 is closed. Reopen it on the Home screen to make changes.";

// A company with a checking and a card account; the clock on 2025-06-15 and
// auto-confirm off, so filing leaves every new row in review.
class TxnsTest : public ::testing::Test {
 protected:
  // Fixes the clock at 2025-06-15 before any command runs, so a date after it counts as future:
  // the add test's 2025-07-04 draws a "future" question. Both bank accounts are written straight
  // into the table with the last digits that the account-number questions compare against each
  // file's own number. ASSERT_TRUE ends SetUp early if the company can't be made, since every
  // later helper needs company_.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2025, 6, 15);
    st_ = store::Store::open(testenv::fresh_dir("txns"));
    api::Answer a =
        api::dispatch(*st_, "companies.create", {{"name", "Harbor Supply"}, {"books_start", "2024-01-01"}});
    ASSERT_TRUE(a.ok) << a.error;
    company_ = a.value["id"].get<std::string>();
    db::Conn c = conn();
    checking = bank(c, "1000", "Checking", "asset", "checking", "4417");
    card = bank(c, "2000", "Card", "liability", "credit_card", "8812");
    schema::set_setting(c, "auto_confirm", "0");
  }
  // Puts the clock back so the fixed date does not carry into other tests.
  void TearDown() override { testenv::reset_clock(); }

  // Asks the store for a connection to the fixture's company on each call, so every helper reads
  // through a fresh handle and sees what earlier commands committed.
  db::Conn conn() { return st_->conn(company_); }

  // is_bank = 1 is what lets the account take rows; seeded accounts such as Meals lack it and are
  // refused with "Transactions can only be added to a bank or card account". Answers the new
  // account's rowid for use as an account_id or category_id.
  static int64_t bank(db::Conn& c, const char* code, const char* name, const char* type, const char* subtype,
                      const char* last4) {
    c.run("INSERT INTO accounts(code, name, type, subtype, is_bank, last4) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
          code, name, type, subtype, last4);
    return c.last_insert_rowid();
  }

  // args is taken by value, so adding the company key never changes the caller's json, and every
  // command goes through dispatch by name as a page's call would.
  api::Answer run(std::string_view cmd, json args) {
    args["company"] = company_;
    return api::dispatch(*st_, cmd, args);
  }
  // A failed command is a non-fatal check here: the test goes on with whatever value came back, so
  // one wrong answer still lets the later checks report.
  json ok(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  // The mirror of ok: a command that unexpectedly succeeds is reported with its answer dumped, and
  // the error text is answered for comparison.
  std::string err(std::string_view cmd, const json& args) {
    api::Answer a = run(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }

  // Adds a typed row and answers its id.
  int64_t add(int64_t account, const std::string& date, const std::string& amount, const std::string& desc) {
    ok("txns.add", {{"account_id", account},
                    {"date", date},
                    {"amount", amount},
                    {"description", desc},
                    {"confirmed", true}});
    return conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  }

  // CAST to TEXT makes integers and text compare as plain strings, and a NULL cell, for which
  // one_str answers no value, comes back as the text "NULL" that tests compare against. The column
  // name is spliced into the SQL, so only fixed names may be passed.
  std::string col(int64_t id, const std::string& column) {
    // Column names come from the tests' own fixed texts.
    return conn()
        .one_str("SELECT CAST(" + column + " AS TEXT) FROM bank_txns WHERE id = ?1", id)
        .value_or("NULL");
  }
  // The default of -1 tells a failed query apart from an empty table, which answers 0.
  int64_t count() { return conn().i64_or(-1, "SELECT count(*) FROM bank_txns"); }
  // Tests switch auto-confirm on partway through, so only filings made after the call confirm on
  // their own.
  void auto_confirm_on() {
    db::Conn c = conn();
    schema::set_setting(c, "auto_confirm", "1");
  }
  // Answers 0 when no account has that name; it is used for accounts the company starts with, such
  // as Meals.
  int64_t account_id(const std::string& name) {
    return conn().i64_or(0, "SELECT id FROM accounts WHERE name = ?1", name);
  }

  // Replaced by each SetUp call, including the extra calls inside
  // FilingBothSidesOfATransferPairsThem; every helper reads these two fields.
  std::shared_ptr<store::Store> st_;
  std::string company_;
  int64_t checking = 0;
  int64_t card = 0;
};

// ---------------------------------------------------------------------------
// Statement commands

TEST_F(TxnsTest, PreviewAnswersTheFirstEightRowsAndTheTotal) {
  // Builds one three-row file and one 500-row file from the same header and lines, so the first
  // three rows are alike in both.
  std::string head = "Date,Description,Amount\n";
  std::string three = head;
  std::string many = head;
  for (int k = 1; k <= 500; ++k) {
    // The day runs k % 28 + 1 with a leading zero below 10: k = 1 gives 2025-01-02, k = 27 gives
    // 2025-01-28 and k = 28 wraps to 2025-01-01, which is why date_from is the first of January
    // although the file starts on the second.
    std::string line = "2025-01-" + std::string(k % 28 + 1 < 10 ? "0" : "") + std::to_string(k % 28 + 1) +
                       ",Row " + std::to_string(k) + ",-" + std::to_string(k) + ".00\n";
    many += line;
    if (k <= 3) three += line;
  }
  // A short file shows all its rows; a long one shows eight while total still counts every row.
  // Row 8 sits at index 7, so the preview keeps file order. The final count shows a preview never
  // stores rows.
  json p3 = ok("import.preview", {{"text", three}});
  EXPECT_EQ(p3["rows"].size(), 3u);
  EXPECT_EQ(p3["total"], 3);
  json p500 = ok("import.preview", {{"text", many}});
  EXPECT_EQ(p500["rows"].size(), 8u);
  EXPECT_EQ(p500["total"], 500);
  EXPECT_EQ(p500["rows"][7]["description"], "Row 8");
  EXPECT_EQ(p500["date_from"], "2025-01-01");
  EXPECT_EQ(count(), 0);

  // A null mapping asks for the guess. For this fixture the guess finds the header on record 3 and
  // counts 3 records skipped before it, and it reads column 1 as the posted date.
  json checking_file =
      ok("import.preview", {{"text", statement("checking_preamble.csv")}, {"mapping", nullptr}});
  EXPECT_EQ(
      checking_file["mapping"],
      json::parse(R"({"header_row":3,"date":0,"description":2,"amount":3,"debit":null,"credit":null,)"
                  R"("fee":null,"status":null,"posted":1})"));
  EXPECT_EQ(checking_file["skipped"], 3);
  // The page sends the mapping back with one column changed: the posted date.
  json edited = checking_file["mapping"];
  edited["date"] = 1;
  json posted = ok("import.preview", {{"text", statement("checking_preamble.csv")}, {"mapping", edited}});
  EXPECT_EQ(posted["rows"][0]["date"], "2025-03-04");
  EXPECT_EQ(posted["mapping"], edited);
}

// A date column with every day 12 or less is read as the account's earlier
// imports proved, else in the order of the desktop's locale; a US desktop
// with a US file reads as before.
TEST_F(TxnsTest, UndecidedDatesFollowTheAccountThenTheLocale) {
  // Saves LC_ALL, LC_TIME and LANG, with nullopt for an unset one, so the loop at the end can put
  // each back; ok only makes non-fatal checks, so that loop is always reached.
  struct Env {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Env> saved;
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    saved.push_back({var, v ? std::optional<std::string>(v) : std::nullopt});
  }
  // nullptr unsets a variable, while any other text, the empty one included, sets it; the empty
  // LC_ALL case depends on this.
  auto set_locale = [](const char* lc_all, const char* lc_time, const char* lang) {
    for (auto [var, value] : {std::pair{"LC_ALL", lc_all}, {"LC_TIME", lc_time}, {"LANG", lang}}) {
      if (value) {
        setenv(var, value, 1);
      } else {
        unsetenv(var);
      }
    }
  };
  // 01/12/2023 reads either way, so it is undecided. In month, 14/12/2023 can only be day-first,
  // which proves day-first for the account that imports it.
  const std::string december = "Date,Description,Amount\n01/12/2023,CARD FEE,-1.00\n";
  const std::string month = "Date,Description,Amount\n01/12/2023,CARD FEE,-1.00\n14/12/2023,SHOP,-2.00\n";
  auto first_date = [&](const json& args) { return ok("import.preview", args)["rows"][0]["date"]; };

  // With a US LANG and nothing proved yet, the undecided date reads month first: 01/12/2023
  // becomes 2023-01-12.
  set_locale(nullptr, nullptr, "en_US.UTF-8");
  EXPECT_EQ(first_date({{"text", december}, {"account_id", checking}}), "2023-01-12");
  // A day-first file proves the account's order; the next undecided file follows it.
  ok("import.commit", {{"account_id", checking}, {"text", month}});
  EXPECT_EQ(first_date({{"text", december}, {"account_id", checking}}), "2023-12-01");
  EXPECT_EQ(first_date({{"text", december}, {"account_id", card}}), "2023-01-12");
  EXPECT_EQ(first_date({{"text", december}}), "2023-01-12");
  // On checking, the december file now reads as 2023-12-01, which matches the row month stored, so
  // it counts as one duplicate and the table keeps its two rows.
  json again = ok("import.commit", {{"account_id", checking}, {"text", december}});
  EXPECT_EQ(again["imported"], 0);
  EXPECT_EQ(again["duplicates"], 1);
  EXPECT_EQ(count(), 2);

  // The locale: LC_ALL, then LC_TIME, then LANG; an empty one counts as unset.
  set_locale("", "en_GB.UTF-8", "en_US.UTF-8");
  EXPECT_EQ(first_date({{"text", december}, {"account_id", card}}), "2023-12-01");
  set_locale("en_US.UTF-8", "en_GB.UTF-8", nullptr);
  EXPECT_EQ(first_date({{"text", december}, {"account_id", card}}), "2023-01-12");
  set_locale(nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(first_date({{"text", december}, {"account_id", card}}), "2023-12-01");
  // What an account proved beats the locale: a month-first file proves month first.
  ok("import.commit", {{"account_id", card}, {"text", "Date,Description,Amount\n12/14/2023,SHOP,-2.00\n"}});
  EXPECT_EQ(first_date({{"text", december}, {"account_id", card}}), "2023-01-12");

  for (const Env& e : saved) {
    if (e.value) {
      setenv(e.name, e.value->c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
}

// A text that isn't a string counts as missing. A mapping without its keys, or one that isn't an
// object, is refused. The 30,000,001-byte file exceeds the size limit, and a file of blank lines
// counts as empty.
TEST_F(TxnsTest, PreviewRefusals) {
  struct Case {
    json args;
    const char* want;
  } cases[] = {
      {json::object(), "Missing 'text'"},
      {{{"text", 5}}, "Missing 'text'"},
      {{{"text", "a,b"}, {"mapping", {{"date", 0}}}}, "The column mapping isn't in the expected form"},
      {{{"text", "a,b"}, {"mapping", "cols"}}, "The column mapping isn't in the expected form"},
      {{{"text", std::string(30'000'001, ' ')}},
       "That file is too large. Export a shorter date range from your bank."},
      {{{"text", "\n\n"}}, "This file is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err("import.preview", c.args), c.want);
  }
}

// A CSV whose columns the guess can't read: asked to, the preview answers the
// refusal with the file's first records, and the columns the user then
// chooses preview and import it. Unasked, the refusals stay as they were.
TEST_F(TxnsTest, ColumnsChosenByHandAfterTheGuessFails) {
  // The two refusals this test expects: no_columns when no description column is found, no_rows
  // when columns are found but give no transactions.
  const std::string no_columns =
      "We couldn't recognize the columns in this file. It needs a date, a description and an amount (or "
      "debit and credit) column.";
  const std::string no_rows =
      "We couldn't find any transactions in this file. Is it a CSV, OFX or QFX export from your bank?";
  // summary has no header the guess takes for a description, so it draws no_columns; shipping has
  // a guessed amount column of zeros only, so it draws no_rows.
  const std::string summary = "Date,Summary,Amount\n2025-01-02,Coffee,-4.50\n2025-01-03,Refund,2.00\n";
  const std::string shipping =
      "Date,Name,Gross,Shipping and Handling Amount\n2025-01-02,Acme,-3.00,0.00\n2025-01-03,Beta,9.00,0.00\n";

  EXPECT_EQ(err("import.preview", {{"text", summary}}), no_columns);
  EXPECT_EQ(err("import.preview", {{"text", shipping}}), no_rows);
  // With choose_columns the refusal comes back inside an answer: failed holds its text, the rows
  // are empty, and records start with the header record at index 0, so records[1] is the first
  // data line. The mapping keeps null for columns the guess could not place.
  json failed = ok("import.preview", {{"text", summary}, {"choose_columns", true}});
  EXPECT_EQ(failed["failed"], no_columns);
  EXPECT_EQ(failed["total"], 0);
  EXPECT_EQ(failed["rows"], json::array());
  EXPECT_EQ(failed["headers"], json::parse(R"(["Date","Summary","Amount"])"));
  EXPECT_EQ(failed["records"][1], json::parse(R"(["2025-01-02","Coffee","-4.50"])"));
  EXPECT_EQ(failed["mapping"]["header_row"], 0);
  EXPECT_TRUE(failed["mapping"]["date"].is_null());

  // A hand mapping may leave out debit, credit and the other optional columns; previewed and then
  // committed with the same mapping, both rows import.
  json chosen = {{"header_row", 0}, {"date", 0}, {"description", 1}, {"amount", 2}};
  json shown = ok("import.preview", {{"text", summary}, {"mapping", chosen}, {"choose_columns", true}});
  EXPECT_FALSE(shown.contains("failed"));
  EXPECT_EQ(shown["total"], 2);
  json stored = ok("import.commit", {{"account_id", checking}, {"text", summary}, {"mapping", chosen}});
  EXPECT_EQ(stored["imported"], 2);
  // A column number that is no column is refused, storing nothing: -1 would
  // wrap to the largest number, 2.7 read column 2, 1e300 any column at all.
  for (const char* bad : {"-1", "2.7", "1e300", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    json wrong = chosen;
    wrong["amount"] = json::parse(bad);
    const std::string want = "The column mapping's amount column must be a whole number from 0 up";
    EXPECT_EQ(err("import.preview", {{"text", summary}, {"mapping", wrong}, {"choose_columns", true}}), want);
    EXPECT_EQ(
        err("import.commit",
            {{"account_id", checking}, {"text", summary + "2025-01-04,Tea,-1.00\n"}, {"mapping", wrong}}),
        want);
  }

  // The guessed amount column is all zeros: the guess is offered to correct.
  failed = ok("import.preview", {{"text", shipping}, {"choose_columns", true}});
  EXPECT_EQ(failed["failed"], no_rows);
  EXPECT_EQ(failed["mapping"]["amount"], 3);
  EXPECT_EQ(failed["headers"][3], "Shipping and Handling Amount");
  json gross = failed["mapping"];
  gross["amount"] = 2;
  json fixed = ok("import.preview", {{"text", shipping}, {"mapping", gross}, {"choose_columns", true}});
  EXPECT_EQ(fixed["total"], 2);
  // Columns the user chose that give no rows come back as chosen.
  json zero =
      ok("import.preview", {{"text", shipping}, {"mapping", failed["mapping"]}, {"choose_columns", true}});
  EXPECT_EQ(zero["failed"], no_rows);
  EXPECT_EQ(zero["mapping"], failed["mapping"]);

  // Nothing to choose in an OFX file or an empty one.
  const std::string ofx = "<OFX><STMTTRN><TRNAMT>1.00</STMTTRN>";
  EXPECT_EQ(err("import.preview", {{"text", ofx}, {"choose_columns", true}}), no_rows);
  EXPECT_EQ(err("import.preview", {{"text", "\n"}, {"choose_columns", true}}), "This file is empty.");
  EXPECT_EQ(count(), 2);
}

// With flip true, four of the five amounts turn negative. The second commit of the same file into
// the same account finds all five as duplicates.
TEST_F(TxnsTest, CommitStoresOnceAndFlipsOnlyOnTrue) {
  std::string file = statement("card_positive.csv");
  json first = ok("import.commit", {{"account_id", card}, {"text", file}, {"flip", true}});
  EXPECT_EQ(first,
            json::parse(R"({"imported":5,"duplicates":0,"auto_filed":0,"to_review":5,"reopened":[]})"));
  EXPECT_EQ(conn().i64_or(0, "SELECT sum(amount < 0) FROM bank_txns"), 4);
  EXPECT_EQ(conn().one_str("SELECT group_concat(DISTINCT source) FROM bank_txns"), "file");
  EXPECT_EQ(ok("import.commit", {{"account_id", card}, {"text", file}, {"flip", true}})["duplicates"], 5);

  // The text "true" is no flag: the amounts stay as the file has them.
  json text_flag = ok("import.commit", {{"account_id", checking}, {"text", file}, {"flip", "true"}});
  EXPECT_EQ(text_flag["imported"], 5);
  EXPECT_EQ(conn().i64_or(0, "SELECT sum(amount) FROM bank_txns WHERE account_id = ?1", checking),
            8421 + 1975 - 25000 + 1599 + 645);

  EXPECT_EQ(err("import.commit", {{"account_id", account_id("Meals")}, {"text", file}}),
            "Transactions can only be added to a bank or card account");
  EXPECT_EQ(err("import.commit", {{"text", file}}), "Missing 'account_id'");
}

// Importing rows dated in March removes the closed month and names it in reopened; closed_months
// ends empty.
TEST_F(TxnsTest, CommitIntoAClosedMonthReopensIt) {
  conn().run("INSERT INTO closed_months(month) VALUES ('2025-03')");
  json r = ok("import.commit", {{"account_id", checking}, {"text", statement("checking_preamble.csv")}});
  EXPECT_EQ(r["reopened"], json::array({"March 2025"}));
  EXPECT_EQ(r["imported"], 8);
  EXPECT_EQ(conn().i64_or(-1, "SELECT count(*) FROM closed_months"), 0);
  // The OFX file is read and stored as a file import too.
  json ofx = ok("import.commit", {{"account_id", checking}, {"text", statement("checking_sgml.ofx")}});
  EXPECT_EQ(ofx["imported"], 5);
  EXPECT_EQ(conn().one_str("SELECT external_id FROM bank_txns WHERE description = 'PG&E'"),
            "ofx:202504020001");
}

// A statement in another currency is stored only once the user says so,
// as it is, without conversion; the preview names the currency and asks the
// same question. US dollars, or no currency named, ask nothing.
TEST_F(TxnsTest, CommitAsksFirstAboutAnotherCurrency) {
  // card_cad.qfx names CAD, so this test uses it both as the foreign-currency case and as the base
  // for the plain cases.
  const std::string cad = statement("card_cad.qfx");
  // Replaces the 11 characters of "<CURDEF>CAD" (8 for the tag, 3 for the code) with the given
  // text; the empty text drops the tag entirely.
  auto with_curdef = [&](const std::string& curdef) {
    std::string text = cad;
    text.replace(text.find("<CURDEF>CAD"), 11, curdef);
    return text;
  };
  db::Conn c = conn();
  // The asked answer holds only the currency question, so this account draws no kind or number
  // question for this file.
  const int64_t maple = bank(c, "2010", "Maple Card", "liability", "credit_card", "6617");
  const json asked = json::parse(
      R"({"needs_confirm":true,"questions":[{"kind":"currency","message":"This statement is in Canadian )"
      R"(dollars (CAD), and its amounts would be stored as they are, without conversion, in books kept in )"
      R"(US dollars.","suggestion":null}]})");

  json shown = ok("import.preview", {{"text", cad}, {"account_id", maple}});
  EXPECT_EQ(shown["currency"], "CAD");
  EXPECT_EQ(shown["questions"], asked["questions"]);
  EXPECT_EQ(ok("import.preview", {{"text", cad}})["questions"], asked["questions"]);

  // Without a boolean confirmed, the commit answers the same questions the preview shows and
  // stores nothing; the text "true" does not count as confirming.
  EXPECT_EQ(ok("import.commit", {{"account_id", maple}, {"text", cad}}), asked);
  EXPECT_EQ(ok("import.commit", {{"account_id", maple}, {"text", cad}, {"confirmed", "true"}}), asked);
  EXPECT_EQ(count(), 0);
  // Once confirmed, the amounts stay as the file has them: -8640 - 2375 - 31200 + 40000 = -42215
  // cents, with no conversion.
  json stored = ok("import.commit", {{"account_id", maple}, {"text", cad}, {"confirmed", true}});
  EXPECT_EQ(stored["imported"], 4);
  EXPECT_EQ(conn().i64_or(0, "SELECT sum(amount) FROM bank_txns WHERE account_id = ?1", maple),
            -8640 - 2375 - 31200 + 40000);

  // Dollars or no currency named: stored at once, each into a card of its own.
  struct Case {
    const char* curdef;
    json currency;
  } plain[] = {{"<CURDEF>USD", "USD"}, {"<CURDEF>usd", "USD"}, {"", json()}, {"<CURDEF>", json()}};
  int code = 2020;
  for (const Case& k : plain) {
    SCOPED_TRACE(k.curdef);
    const std::string text = with_curdef(k.curdef);
    // Codes 2020 through 2023 keep the account codes apart; the account is named after the CURDEF
    // text, empty for one case.
    const int64_t own = bank(c, std::to_string(code++).c_str(), k.curdef, "liability", "credit_card", "6617");
    json p = ok("import.preview", {{"text", text}, {"account_id", own}});
    EXPECT_EQ(p.value("currency", json()), k.currency);
    EXPECT_EQ(p["questions"], json::array());
    EXPECT_EQ(ok("import.commit", {{"account_id", own}, {"text", text}})["imported"], 4);
  }
  // An account that takes no rows is refused, not asked about.
  EXPECT_EQ(err("import.commit", {{"account_id", account_id("Meals")}, {"text", cad}}),
            "Transactions can only be added to a bank or card account");
}

// A card statement into a bank account or the reverse, or a file whose
// account number ends in other digits than the account's: the import itself
// asks, for every caller, and stores nothing until confirmed.
TEST_F(TxnsTest, CommitAsksFirstAboutAnotherAccountsFile) {
  // The card file into checking draws two questions in a fixed order, kind first and then number,
  // and the preview shows the same list, so any caller sees them before storing.
  const std::string card_file = statement("card_xml.qfx");       // a card ending 8812
  const std::string bank_file = statement("checking_sgml.ofx");  // a bank account ending 4417
  auto kinds = [](const json& answer) {
    std::vector<std::string> out;
    for (const json& q : answer["questions"]) out.push_back(q["kind"]);
    return out;
  };
  json into_checking = ok("import.commit", {{"account_id", checking}, {"text", card_file}});
  EXPECT_EQ(into_checking["needs_confirm"], true);
  EXPECT_EQ(kinds(into_checking), (std::vector<std::string>{"account_kind", "account_number"}));
  EXPECT_EQ(into_checking["questions"][0]["message"],
            "This file is a credit card statement, but Checking is a bank account.");
  EXPECT_EQ(into_checking["questions"][1]["message"],
            "This file is for the account ending 8812, but Checking ends 4417.");
  EXPECT_EQ(ok("import.preview", {{"text", card_file}, {"account_id", checking}})["questions"],
            into_checking["questions"]);
  json into_card = ok("import.commit", {{"account_id", card}, {"text", bank_file}});
  EXPECT_EQ(kinds(into_card), (std::vector<std::string>{"account_kind", "account_number"}));
  EXPECT_EQ(into_card["questions"][0]["message"],
            "This file is a bank account statement, but Card is a credit card.");
  EXPECT_EQ(count(), 0);

  // Only the digits differ: a bank file of another account ending 3318.
  EXPECT_EQ(kinds(ok("import.commit", {{"account_id", checking}, {"text", statement("repeated_fitid.qfx")}})),
            std::vector<std::string>{"account_number"});
  EXPECT_EQ(count(), 0);

  // Each file into its own account asks nothing; confirmed, into another, it is stored.
  EXPECT_EQ(ok("import.preview", {{"text", card_file}, {"account_id", card}})["questions"], json::array());
  EXPECT_EQ(ok("import.commit", {{"account_id", card}, {"text", card_file}})["imported"], 3);
  EXPECT_EQ(ok("import.commit", {{"account_id", checking}, {"text", bank_file}})["imported"], 5);
  EXPECT_EQ(
      ok("import.commit", {{"account_id", checking}, {"text", card_file}, {"confirmed", true}})["imported"],
      3);
  EXPECT_EQ(count(), 11);
}

// ---------------------------------------------------------------------------
// txns.list and txns.counts over rows written as they stand

class TxnsListTest : public TxnsTest {
 protected:
  // Rows are written straight into the table, bypassing filing, so status and category stand as
  // written. On a fresh table they take ids 1 to 7 in the order written, which the filter table
  // relies on.
  void SetUp() override {
    TxnsTest::SetUp();
    db::Conn c = conn();
    meals = account_id("Meals");
    uncat_out = c.i64_or(0, "SELECT id FROM accounts WHERE subtype = 'uncat' AND type = 'expense'");
    uncat_in = c.i64_or(0, "SELECT id FROM accounts WHERE subtype = 'uncat' AND type = 'income'");
    // id: date, amount, status, category, pair, description
    row(c, "2025-01-10", -1200, "review", std::nullopt, "ZZQ WIDGETS", checking);     // 1
    row(c, "2025-02-01", 5000, "review", std::nullopt, "Refund 50% off", checking);   // 2
    row(c, "2025-02-03", -123450, "confirmed", meals, "Caterer", checking);           // 3
    row(c, "2025-02-03", 1200, "review", card, "Payment from card", checking);        // 4
    row(c, "2025-02-20", -5000, "excluded", std::nullopt, "Duplicate charge", card);  // 5
    row(c, "2025-03-01", -999, "review", uncat_out, "Mystery", card);                 // 6
    row(c, "2025-03-02", -700, "confirmed", checking, "Paired side", card);           // 7
    // Row 7 is paired with itself, so it carries a transfer_pair_id without a second row; row 3's
    // note gives the search a note to match.
    c.run("UPDATE bank_txns SET transfer_pair_id = 7 WHERE id = 7");
    c.run("UPDATE bank_txns SET note = 'lunch with 50 people' WHERE id = 3");
  }

  // The description binds twice, as description and payee; external_id is "x" plus the
  // description, and source is always 'file'. An empty category binds NULL.
  void row(db::Conn& c, const char* date, int64_t amount, const char* status, std::optional<int64_t> category,
           const char* desc, int64_t account) {
    c.run(
        "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, status, "
        "category_id) VALUES (?1, ?2, ?3, ?3, ?4, ?5, 'file', ?6, ?7)",
        account, date, desc, amount, std::string("x") + desc, status, category);
  }

  // txns.list answers an array of row objects; only their ids are kept, in list order.
  std::vector<int64_t> ids(const json& args) {
    std::vector<int64_t> out;
    for (const json& r : ok("txns.list", args)) out.push_back(r["id"].get<int64_t>());
    return out;
  }

  int64_t meals = 0;
  int64_t uncat_out = 0;
  int64_t uncat_in = 0;
};

TEST_F(TxnsListTest, Filters) {
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    json args;
    // Row 4 is filed to the card account but unpaired: the uncategorized-income filter lists it,
    // while the uncategorized status leaves it out.
    V want;
  } cases[] = {
      {"everything not excluded, newest first", json::object(), V{7, 6, 4, 3, 2, 1}},
      {"Review is no filter value", {{"status", "Review"}}, V{7, 6, 4, 3, 2, 1}},
      {"review", {{"status", "review"}}, V{6, 4, 2, 1}},
      {"excluded", {{"status", "excluded"}}, V{5}},
      {"uncategorized", {{"status", "uncategorized"}}, V{6, 2, 1}},
      {"account", {{"account_id", card}}, V{7, 6}},
      {"category", {{"category_id", meals}}, V{3}},
      {"uncategorized expense", {{"category_id", uncat_out}}, V{6, 1}},
      {"uncategorized income", {{"category_id", uncat_in}}, V{4, 2}},
      {"deleted account", {{"category_id", 9999}}, V{}},
      {"month as from", {{"from", "2025-02"}}, V{7, 6, 4, 3, 2}},
      {"to", {{"to", "2025-02-03"}}, V{4, 3, 2, 1}},
      {"blank search", {{"search", "   "}}, V{7, 6, 4, 3, 2, 1}},
      {"percent is text", {{"search", "50%"}}, V{2}},
      {"amount without sign", {{"search", "12"}}, V{4, 3, 1}},
      {"amount with sign", {{"search", "-12"}}, V{4, 3, 1}},
      {"amount as written", {{"search", "$1,234.50"}}, V{3}},
      {"note and category", {{"search", "MEALS"}}, V{3}},
      {"limit 0", {{"limit", 0}}, V{7}},
      {"limit -3", {{"limit", -3}}, V{7}},
      {"limit 2", {{"limit", 2}}, V{7, 6}},
      {"limit 2.5 is absent", {{"limit", 2.5}}, V{7, 6, 4, 3, 2, 1}},
      {"limit text is absent", {{"limit", "2"}}, V{7, 6, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.args), c.want);
  }
}

// The page draws a run of blanks as one space; a search finds what it draws,
// and a search of any length is an answer, not a failure.
TEST_F(TxnsListTest, SearchReadsTextAsShown) {
  {
    db::Conn c = conn();
    // Row 8 is written with three blanks inside its description, and row 6's note has two blanks
    // and a line break, so both forms of whitespace are tested.
    row(c, "2024-12-30", 2000, "confirmed", meals, "REMOTE ONLINE DEPOSIT   # 2", checking);  // 8
    c.run("UPDATE bank_txns SET note = 'paid  in\ncash' WHERE id = 6");
  }
  using V = std::vector<int64_t>;
  const std::string longest(50000, 'a');
  struct Case {
    const char* name;
    std::string search;
    V want;
  } cases[] = {
      {"a run of blanks read as one", "deposit # 2", V{8}},
      {"the search's own blanks too", " online  deposit\t#  2 ", V{8}},
      {"a note's line break drawn as a blank", "paid in cash", V{6}},
      {"blanks still part words", "deposit #2", V{}},
      {"longer than any text", longest, V{}},
      {"longer than any text, with a percent sign", longest + "%", V{}},
      {"longer than any text, in blanks", "deposit" + std::string(60000, ' ') + "# 2", V{8}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ids({{"search", tc.search}}), tc.want);
  }
  // The stored description keeps its three blanks: blanks are only collapsed when matching.
  db::Conn c = conn();
  EXPECT_EQ(c.one_str("SELECT description FROM bank_txns WHERE id = 8"), "REMOTE ONLINE DEPOSIT   # 2");
}

// Pins every key of a listed row. Here "source" and "reason" are the suggestion columns, empty
// because row() leaves them unset, not the table's 'file' source. last4 and account come from the
// row's bank account.
TEST_F(TxnsListTest, RowShapeAndCounts) {
  json rows = ok("txns.list", {{"search", "Caterer"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], json::parse(R"({"id":3,"date":"2025-02-03","description":"Caterer","payee":"Caterer",
      "amount":-123450,"status":"confirmed","category_id":)" +
                                 std::to_string(meals) +
                                 R"(,"category":"Meals","source":"","reason":"","transfer_pair_id":null,
      "account_id":)" + std::to_string(checking) +
                                 R"(,"account":"Checking","last4":"4417","note":"lunch with 50 people",
      "uncategorized":false,"invoice_id":null})"));
  // Mystery is filed to the uncategorized account, so it is flagged uncategorized while keeping a
  // category; the uncategorized WIDGETS row has a null category name.
  EXPECT_EQ(ok("txns.list", {{"search", "Mystery"}})[0]["uncategorized"], true);
  EXPECT_EQ(ok("txns.list", {{"search", "WIDGETS"}})[0]["category"], nullptr);
  // Review counts rows 1, 2, 4 and 6, all counts the six that are not excluded, and excluded
  // counts row 5.
  EXPECT_EQ(ok("txns.counts", json::object()), json::parse(R"({"review":4,"all":6,"excluded":1})"));
}

// 520 extra rows plus the fixture's 6 listed rows give 526; with no limit the list stops at 500,
// and a large limit lists all.
TEST_F(TxnsListTest, DefaultLimitIs500) {
  db::Conn c = conn();
  for (int k = 0; k < 520; ++k) {
    row(c, "2024-05-01", 100 + k, "review", std::nullopt, ("Line " + std::to_string(k)).c_str(), checking);
  }
  EXPECT_EQ(ok("txns.list", json::object()).size(), 500u);
  EXPECT_EQ(ok("txns.list", {{"limit", 9000}}).size(), 526u);
}

// ---------------------------------------------------------------------------
// Adding and filing

TEST_F(TxnsTest, AddChecksItsArguments) {
  struct Case {
    json args;
    const char* want;
  } cases[] = {
      {{{"date", "2025-01-02"}, {"amount", "1"}, {"description", "x"}}, "Missing 'account_id'"},
      {{{"account_id", checking}, {"date", "01/02/2025"}, {"amount", "1"}, {"description", "x"}},
       "Invalid date: 01/02/2025"},
      {{{"account_id", checking}, {"date", "2025-01-02"}, {"amount", "ten"}, {"description", "x"}},
       "Not a valid amount"},
      {{{"account_id", checking}, {"date", "2025-01-02"}, {"amount", "0.00"}, {"description", "x"}},
       "Enter a description and a non-zero amount"},
      {{{"account_id", checking}, {"date", "2025-01-02"}, {"amount", "5"}, {"description", " \t "}},
       "Enter a description and a non-zero amount"},
      {{{"account_id", 999}, {"date", "2025-01-02"}, {"amount", "5"}, {"description", "x"}},
       "Account not found"},
      {{{"account_id", checking}, {"date", "2025-03-02"}, {"amount", "5"}, {"description", "x"}},
       kClosedMarch},
  };
  conn().run("INSERT INTO closed_months(month) VALUES ('2025-03')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err("txns.add", c.args), c.want);
  }
  EXPECT_EQ(count(), 0);
}

// 2025-7-4 falls after the fixed clock date, so the first add asks a "future" question and stores
// nothing until confirmed.
TEST_F(TxnsTest, AddAsksFirstThenStoresACanonicalManualRow) {
  json args = {
      {"account_id", checking}, {"date", "2025-7-4"}, {"amount", "-42.10"}, {"description", "  Lunch  "}};
  json asked = ok("txns.add", args);
  EXPECT_EQ(asked["needs_confirm"], true);
  EXPECT_EQ(asked["questions"][0]["kind"], "future");
  EXPECT_EQ(count(), 0);

  args["confirmed"] = true;
  // The stored row is normalized: the date padded to 2025-07-04, the description trimmed, source
  // manual, and external_id "manual:" followed by 36 characters, 43 in all.
  json added = ok("txns.add", args);
  EXPECT_EQ(added,
            json::parse(R"({"imported":1,"duplicates":0,"auto_filed":0,"to_review":1,"reopened":[]})"));
  int64_t id = conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  EXPECT_EQ(col(id, "date"), "2025-07-04");
  EXPECT_EQ(col(id, "description"), "Lunch");
  EXPECT_EQ(col(id, "source"), "manual");
  EXPECT_EQ(col(id, "external_id").substr(0, 7), "manual:");
  EXPECT_EQ(col(id, "external_id").size(), 7u + 36u);
  // Typed twice, stored twice.
  EXPECT_EQ(ok("txns.add", args)["imported"], 1);
}

// The card's +250.00 on 05-06 is five days after checking's -250.00 on 05-01, so filing it to
// Checking pairs the two and confirms the checking side.
TEST_F(TxnsTest, AddWithABankCategoryPairsOrFiles) {
  int64_t out = add(checking, "2025-05-01", "-250.00", "ZZQ card payment");
  ok("txns.add", {{"account_id", card},
                  {"date", "2025-05-06"},
                  {"amount", "250.00"},
                  {"description", "Payment"},
                  {"category_id", checking},
                  {"confirmed", true}});
  int64_t in = conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  EXPECT_EQ(col(in, "transfer_pair_id"), std::to_string(out));
  EXPECT_EQ(col(out, "status"), "confirmed");

  // Nothing opposite within 7 days: filed to the other account.
  ok("txns.add", {{"account_id", card},
                  {"date", "2025-05-20"},
                  {"amount", "80.00"},
                  {"description", "Payment"},
                  {"category_id", checking},
                  {"confirmed", true}});
  int64_t lone = conn().i64_or(0, "SELECT max(id) FROM bank_txns");
  EXPECT_EQ(col(lone, "transfer_pair_id"), "NULL");
  EXPECT_EQ(col(lone, "category_id"), std::to_string(checking));
  EXPECT_EQ(col(lone, "suggestion_reason"), "Filed by you under Checking");
  EXPECT_EQ(col(lone, "status"), "confirmed");
}

// The rule text is trimmed and lowercased before it is stored as "zzq bistro". also_filed is 0
// because auto-confirm is off: b is filed by the rule but stays in review.
TEST_F(TxnsTest, CategorizeFilesAndStoresTheRule) {
  int64_t meals = account_id("Meals");
  int64_t a = add(checking, "2025-05-01", "-12.00", "ZZQ BISTRO 1");
  int64_t b = add(checking, "2025-05-02", "-14.00", "ZZQ BISTRO 2");
  json r =
      ok("txns.categorize",
         {{"ids", {a}}, {"category_id", meals}, {"rule_text", "  zzq bistro "}, {"rule_direction", "out"}});
  EXPECT_EQ(r, json::parse(R"({"also_filed":0})"));  // auto-confirm is off
  EXPECT_EQ(col(a, "suggestion_source"), "you");
  EXPECT_EQ(col(a, "suggestion_reason"), "Filed by you under Meals");
  EXPECT_EQ(conn().one_str("SELECT match_text || '/' || direction FROM rules"), "zzq bistro/out");
  // The refresh filed the other row by the new rule, still in review.
  EXPECT_EQ(col(b, "suggestion_source"), "rule");
  EXPECT_EQ(col(b, "status"), "review");

  // With auto-confirm on, an empty ids list only adds the rule; the refresh confirms b by it,
  // which is the one also_filed, and a second rule is stored.
  auto_confirm_on();
  EXPECT_EQ(ok("txns.categorize", {{"ids", json::array()}, {"category_id", meals}, {"rule_text", "ZZQ"}}),
            json::parse(R"({"also_filed":1})"));
  EXPECT_EQ(col(b, "status"), "confirmed");
  EXPECT_EQ(conn().i64_or(0, "SELECT count(*) FROM rules"), 2);
}

// After every refusal, a is not filed by you and no rule exists, so a refused call changes
// nothing, even when its first id was valid.
TEST_F(TxnsTest, CategorizeRefusalsLeaveNothing) {
  int64_t meals = account_id("Meals");
  int64_t a = add(checking, "2025-05-01", "-12.00", "ZZQ ONE");
  int64_t b = add(card, "2025-05-02", "-14.00", "ZZQ TWO");
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"ids", {a, b}}, {"category_id", card}}, "A transaction can't be filed to its own account"},
      {{{"ids", {a, 999}}, {"category_id", meals}}, "Transaction 999 not found"},
      {{{"ids", {a}}, {"category_id", meals}, {"rule_text", "z"}}, "Rule text should be 2 to 100 characters"},
      {{{"ids", {a}}, {"category_id", meals}, {"rule_text", std::string(101, 'z')}},
       "Rule text should be 2 to 100 characters"},
      {{{"ids", {a}}, {"category_id", meals}, {"rule_text", "zz"}, {"rule_direction", "up"}},
       "Rule direction must be in, out or any"},
      {{{"ids", {a}}, {"category_id", 999}}, "Category not found"},
      {{{"category_id", meals}}, "Missing 'ids'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err("txns.categorize", c.args), c.want);
    EXPECT_EQ(col(a, "suggestion_source") == "you", false);
    EXPECT_EQ(conn().i64_or(-1, "SELECT count(*) FROM rules"), 0);
  }
  // 100 characters of two bytes each are accepted.
  std::string wide;
  for (int k = 0; k < 100; ++k) wide += "\xC3\xA9";
  ok("txns.categorize", {{"ids", {a}}, {"category_id", meals}, {"rule_text", wide}});
}

// Filing the card side to Checking pairs it with the checking row; refiling it to Meals drops the
// pair on both sides and sends the checking row back to review.
TEST_F(TxnsTest, CategorizingOneSideUndoesItsPair) {
  int64_t out = add(checking, "2025-05-01", "-250.00", "ZZQ to card");
  int64_t in = add(card, "2025-05-03", "250.00", "ZZQ from checking");
  ok("txns.categorize", {{"ids", {in}}, {"category_id", checking}});
  ASSERT_EQ(col(out, "transfer_pair_id"), std::to_string(in));

  ok("txns.categorize", {{"ids", {in}}, {"category_id", account_id("Meals")}});
  EXPECT_EQ(col(in, "transfer_pair_id"), "NULL");
  EXPECT_EQ(col(out, "transfer_pair_id"), "NULL");
  EXPECT_EQ(col(out, "status"), "review");
}

// One transfer seen from both sides, where the savings side was first filed
// elsewhere: the checking side, filed to Savings, stays where the user put
// it while the savings row is elsewhere; filing the savings row to Checking
// then pairs the two, so each account moves by the amount once.
TEST_F(TxnsTest, FilingBothSidesOfATransferPairsThem) {
  struct Case {
    const char* first_filed;  // how the savings side got its category
  } cases[] = {{"by you"}, {"by a rule"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.first_filed);
    // SetUp runs again for each case, so each one starts with its own newly made company; the
    // first case runs it twice.
    SetUp();
    db::Conn c = conn();
    int64_t savings = bank(c, "1010", "Savings", "asset", "savings", "5521");
    int64_t meals = account_id("Meals");
    int64_t out = add(savings, "2025-05-01", "-2000.00", "TRANSFER TO CHECKING");
    if (std::string(k.first_filed) == "by you") {
      ok("txns.categorize", {{"ids", {out}}, {"category_id", meals}});
    } else {
      auto_confirm_on();
      ok("txns.categorize", {{"ids", json::array()},
                             {"category_id", meals},
                             {"rule_text", "TRANSFER TO CHECKING"},
                             {"rule_direction", "out"}});
    }
    ASSERT_EQ(col(out, "category_id"), std::to_string(meals));
    ASSERT_EQ(col(out, "status"), "confirmed");
    int64_t in = add(checking, "2025-05-02", "2000.00", "ONLINE TRANSFER FROM SAVINGS");

    // While the savings row sits in Meals, filing the checking row to Savings pairs nothing and
    // leaves Meals alone; refiling the savings row to Checking then pairs the two.
    EXPECT_EQ(ok("txns.categorize", {{"ids", {in}}, {"category_id", savings}})["also_filed"], 0);
    EXPECT_EQ(col(in, "transfer_pair_id"), "NULL");
    EXPECT_EQ(col(out, "category_id"), std::to_string(meals));  // left where it was put
    ok("txns.categorize", {{"ids", {out}}, {"category_id", checking}});
    EXPECT_EQ(col(out, "transfer_pair_id"), std::to_string(in));
    EXPECT_EQ(col(in, "transfer_pair_id"), std::to_string(out));
    EXPECT_EQ(col(in, "status"), "confirmed");

    // With one pair, checking gains 2000.00 and savings loses it once each, 200000 cents, and only
    // one bank or transfer journal entry exists; check.run finds the books consistent.
    json sheet = ok("reports.balanceSheet", {{"as_of", "2025-05-31"}});
    std::map<int64_t, int64_t> assets;
    for (const json& line : sheet["assets"]["lines"])
      if (line["account_id"].is_number()) assets[line["account_id"]] = line["amount"];
    EXPECT_EQ(assets[checking], 200000);
    EXPECT_EQ(assets[savings], -200000);
    EXPECT_EQ(conn().i64_or(0, "SELECT count(*) FROM journal_entries WHERE source IN ('bank', 'transfer')"),
              1);
    EXPECT_EQ(ok("check.run", json::object())["ok"], true);
  }
}

// The unfiled row is filed to the uncategorized expense account; confirm passes it over, leaving
// it in review, and answers no refusal for it.
TEST_F(TxnsTest, ConfirmOnlyRowsFiledToARealCategory) {
  int64_t meals = account_id("Meals");
  int64_t filed = add(checking, "2025-05-01", "-12.00", "ZZQ ONE");
  int64_t unfiled = add(checking, "2025-05-02", "-13.00", "ZZQ TWO");
  db::Conn c = conn();
  c.run("UPDATE bank_txns SET category_id = ?2 WHERE id = ?1", filed, meals);
  c.run(
      "UPDATE bank_txns SET category_id = (SELECT id FROM accounts WHERE subtype = 'uncat' AND type = "
      "'expense') "
      "WHERE id = ?1",
      unfiled);
  EXPECT_EQ(ok("txns.confirm", {{"ids", {filed, unfiled}}}), json::parse(R"({"also_filed":0})"));
  EXPECT_EQ(col(filed, "status"), "confirmed");
  EXPECT_EQ(col(unfiled, "status"), "review");
  // One journal line on Meals shows only the filed row was posted.
  EXPECT_EQ(conn().i64_or(0, "SELECT count(*) FROM journal_lines WHERE account_id = ?1", meals), 1);
  // An unknown id refuses the whole call, with a message that names no id, unlike categorize.
  EXPECT_EQ(err("txns.confirm", {{"ids", {filed, 999}}}), "Transaction not found");
}

// "Confirm all" runs with the connection's kept statements and the list
// builds its rows key by key. Two companies built alike take the same random
// confirms (rows filed, unfiled, uncategorized, proposed transfers, excluded,
// unknown ids) and filings between them, one with kept statements and one
// compiling every statement afresh: every answer, refusal, row, entry and
// review-log line must match, and every listed row must read, to the byte, as
// the row built plainly from its columns.
TEST_F(TxnsTest, RandomConfirmsMatchStatementsCompiledAfresh) {
  struct Books {
    std::string company;
    db::Conn conn;
  };
  auto make = [&](const char* name, bool cached) {
    api::Answer a = api::dispatch(*st_, "companies.create", {{"name", name}, {"books_start", "2024-01-01"}});
    EXPECT_TRUE(a.ok) << a.error;
    std::string id = a.value["id"].get<std::string>();
    db::Conn c = st_->conn(id);
    bank(c, "1000", "Checking", "asset", "checking", "4417");
    bank(c, "2000", "Card", "liability", "credit_card", "");
    schema::set_setting(c, "auto_confirm", "0");
    c.set_statement_cache(cached);
    return Books{id, std::move(c)};
  };
  Books books[2] = {make("Kept", true), make("Afresh", false)};
  // Each table is dumped in id order, so two companies that took the same steps must give equal
  // text.
  auto dump = [](db::Conn& c) {
    std::string out;
    for (const char* sql : {"SELECT id, status, category_id, transfer_pair_id, entry_id, suggestion_source, "
                            "invoice_id FROM bank_txns",
                            "SELECT id, date, memo, source FROM journal_entries",
                            "SELECT id, entry_id, account_id, amount FROM journal_lines",
                            "SELECT seq, kind, txn, flags FROM review_log"}) {
      out += testenv::rows_text(c, std::string(sql) + " ORDER BY 1");
    }
    return out;
  };
  // The row as the list built it before: an initializer list of its columns.
  auto plain_list = [](db::Conn& c, const char* where) {
    json rows = json::array();
    db::Stmt st = c.query(
        std::string(
            "SELECT t.id, t.date, t.description, t.payee, t.amount, t.status, t.category_id, c.name, "
            "t.suggestion_source, t.suggestion_reason, t.transfer_pair_id, t.account_id, b.name, b.last4, "
            "t.note, c.subtype, t.invoice_id FROM bank_txns t JOIN accounts b ON b.id = t.account_id "
            "LEFT JOIN accounts c ON c.id = t.category_id WHERE ") +
        where + " ORDER BY t.date DESC, t.id DESC");
    auto nullable = [&](int col) { return st.is_null(col) ? json(nullptr) : json(st.i64(col)); };
    while (st.step())
      rows.push_back(json{{"id", st.i64(0)},
                          {"date", st.str(1)},
                          {"description", st.str(2)},
                          {"payee", st.str(3)},
                          {"amount", st.i64(4)},
                          {"status", st.str(5)},
                          {"category_id", nullable(6)},
                          {"category", st.is_null(7) ? json(nullptr) : json(st.str(7))},
                          {"source", st.str(8)},
                          {"reason", st.str(9)},
                          {"transfer_pair_id", nullable(10)},
                          {"account_id", st.i64(11)},
                          {"account", st.str(12)},
                          {"last4", st.str(13)},
                          {"note", st.str(14)},
                          {"uncategorized", st.opt_str(15) == "uncat"},
                          {"invoice_id", nullable(16)}});
    return rows;
  };
  // Calls the command function straight on the company's own connection inside a transaction that
  // is committed only when it answers. A refusal becomes text, so refusals compare too.
  auto command = [&](Books& b, json (*f)(const api::Ctx&), std::string_view cmd, json args) {
    args["company"] = b.company;
    db::Tx tx(b.conn);
    try {
      json out = f(api::Ctx{*st_, b.company, b.conn, cmd, args});
      tx.commit();
      return out.dump();
    } catch (const util::Error& e) {
      return std::string("refused: ") + e.what();
    }
  };

  // Seed 7 makes the run repeatable. op and salt are drawn once per step; each company seeds its
  // own generator with the same salt, so both draw the same row, amount and ids as long as their
  // row counts agree, which the per-step dump check keeps true.
  const char* kAmounts[] = {"-15.00", "15.00", "-250.00", "250.00", "-9.99", "42.00"};
  std::mt19937 rng(7);
  for (int step = 0; step < 120; ++step) {
    const unsigned op = rng() % 6, salt = rng();
    std::string answers[2];
    for (int k = 0; k < 2; ++k) {
      Books& b = books[k];
      db::Conn& c = b.conn;
      std::mt19937 r(salt);
      const int64_t n = c.i64_or(0, "SELECT count(*) FROM bank_txns");
      // Picks a row id from 1 to n, or 1 on an empty table.
      const int64_t row = n ? 1 + static_cast<int64_t>(r() % n) : 1;
      const int64_t checking_id = c.i64_or(0, "SELECT id FROM accounts WHERE name = 'Checking'");
      const int64_t card_id = c.i64_or(0, "SELECT id FROM accounts WHERE name = 'Card'");
      // Dates fall on 2025-05-10 through 18, so an opposite amount on the other account lands
      // within days and waits as a proposed transfer. With fewer than 4 rows the step always adds.
      if (op <= 1 || n < 4) {
        // A statement line; an opposite one on the other account a few days on
        // waits as a proposed transfer.
        const char* amount = kAmounts[r() % 6];
        const bool card_side = r() % 2;
        json args = {{"account_id", card_side ? card_id : checking_id},
                     {"date", "2025-05-" + std::to_string(10 + r() % 9)},
                     {"amount", amount},
                     {"description", "ZZQ PAYEE " + std::to_string(r() % 5)},
                     {"confirmed", true}};
        answers[k] = command(b, api::txns_add, "txns.add", args);
      } else if (op == 2) {
        // A row's filing changed behind the list: another category, the
        // uncategorized account, none, or back into review.
        const char* sets[] = {
            "category_id = (SELECT id FROM accounts WHERE name = 'Meals')",
            "category_id = (SELECT id FROM accounts WHERE subtype = 'uncat' AND type = 'expense')",
            "category_id = NULL", "status = 'review'", "status = 'excluded'"};
        // These updates bypass the commands, so they leave answers empty in both companies and
        // test what confirm makes of a row changed behind it.
        c.run(std::string("UPDATE bank_txns SET ") + sets[r() % 5] + " WHERE id = ?1", row);
      } else {
        // "Confirm all" over a few rows, now and then with an id no row has.
        json ids = json::array();
        // Draws ids from 1 to n + 2, so up to two ids past the last row test the not-found
        // refusal.
        for (unsigned m = 1 + r() % 6; m > 0; --m) ids.push_back(1 + static_cast<int64_t>(r() % (n + 2)));
        answers[k] = command(b, api::txns_confirm, "txns.confirm", {{"ids", ids}});
      }
    }
    // ASSERT stops at the first step where the companies part ways and names that step.
    ASSERT_EQ(answers[0], answers[1]) << "step " << step;
    ASSERT_EQ(dump(books[0].conn), dump(books[1].conn)) << "step " << step;
  }
  // Checks that the random run reached real confirms and pairs, so the comparison was not trivial.
  EXPECT_GT(books[0].conn.i64_or(0, "SELECT count(*) FROM bank_txns WHERE status = 'confirmed'"), 5);
  EXPECT_GT(books[0].conn.i64_or(0, "SELECT count(*) FROM bank_txns WHERE transfer_pair_id IS NOT NULL"), 0);
  // The kept-statement company's list is compared with the afresh company's plain rows; the dumps
  // matched, so both tables hold the same ids. Limit 1000 is above the at most 120 rows stored.
  struct View {
    json args;
    const char* where;
  } views[] = {{{{"status", "all"}}, "t.status != 'excluded'"},
               {{{"status", "review"}}, "t.status = 'review'"},
               {{{"status", "excluded"}}, "t.status = 'excluded'"}};
  for (const View& v : views) {
    SCOPED_TRACE(v.args.dump());
    json args = v.args;
    args["company"] = books[0].company;
    args["limit"] = 1000;
    const json listed = api::txns_list(api::Ctx{*st_, books[0].company, books[0].conn, "txns.list", args});
    EXPECT_EQ(listed.dump(), plain_list(books[1].conn, v.where).dump());
  }
}

// With auto-confirm off, filing marks the card side as a proposed transfer; confirming it pairs it
// with the checking row.
TEST_F(TxnsTest, ConfirmPairsAProposedTransfer) {
  int64_t out = add(checking, "2025-05-01", "-250.00", "ZZQ to card");
  int64_t in = add(card, "2025-05-03", "250.00", "ZZQ from checking");
  // Filing proposed the transfer but, with auto-confirm off, left it waiting.
  ASSERT_EQ(col(in, "suggestion_source"), "transfer");
  ok("txns.confirm", {{"ids", {in}}});
  EXPECT_EQ(col(in, "transfer_pair_id"), std::to_string(out));
  EXPECT_EQ(col(in, "status"), "confirmed");
}

// A deposit left waiting as a card payout takes the payout when confirmed, and
// gives it back when excluded, so one payout never stands for two deposits.
TEST_F(TxnsTest, ConfirmLinksAWaitingPayoutAndExcludeFreesIt) {
  conn().run(
      "INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES ('po_1', '2025-05-02', 48000)");
  int64_t dep = add(checking, "2025-05-03", "480.00", "ZZQ TRANSFER FROM CARD PROCESSOR");
  ASSERT_EQ(col(dep, "suggestion_source"), "stripe");
  ASSERT_EQ(col(dep, "status"), "review");
  auto payout_link = [&] {
    return conn().one_i64("SELECT bank_txn_id FROM stripe_payouts WHERE stripe_id = 'po_1'");
  };
  EXPECT_EQ(payout_link(), std::nullopt);

  ok("txns.confirm", {{"ids", {dep}}});
  EXPECT_EQ(col(dep, "status"), "confirmed");
  EXPECT_EQ(payout_link(), dep);

  // Excluding clears the link, so the payout is free to match another deposit.
  ok("txns.exclude", {{"ids", {dep}}});
  EXPECT_EQ(payout_link(), std::nullopt);
}

// Categorizing the card side to Checking pairs it with out, so out is confirmed before the exclude
// checks.
TEST_F(TxnsTest, ExcludeRestoreUnpair) {
  int64_t out = add(checking, "2025-05-01", "-250.00", "ZZQ to card");
  int64_t in = add(card, "2025-05-03", "250.00", "ZZQ from checking");
  ok("txns.categorize", {{"ids", {in}}, {"category_id", checking}});

  // An unknown id refuses the whole exclude, so out stays confirmed.
  EXPECT_EQ(err("txns.exclude", {{"ids", {out, 999}}}), "Transaction 999 not found");
  EXPECT_EQ(col(out, "status"), "confirmed");

  // Excluding out removes its journal entry and sends its former partner back to review.
  EXPECT_EQ(ok("txns.exclude", {{"ids", {out}}}), true);
  EXPECT_EQ(col(out, "status"), "excluded");
  EXPECT_EQ(col(out, "entry_id"), "NULL");
  EXPECT_EQ(col(in, "status"), "review");

  auto_confirm_on();
  // Unlike exclude, restore passes over the unknown id. Even with auto-confirm on, the restored
  // row returns to review, yet it gets a journal entry again.
  EXPECT_EQ(ok("txns.restore", {{"ids", {out, in, 999}}}), true);
  EXPECT_EQ(col(out, "status"), "review");  // never confirmed by a restore
  EXPECT_NE(col(out, "entry_id"), "NULL");

  // The pair is remade first, so unpair has a pair to undo.
  ok("txns.categorize", {{"ids", {in}}, {"category_id", checking}});
  EXPECT_EQ(ok("txns.unpair", {{"id", in}}), true);
  EXPECT_EQ(col(in, "transfer_pair_id"), "NULL");
  EXPECT_EQ(err("txns.unpair", json::object()), "Missing 'id'");
}

// b is excluded before the month closes, so restore has an excluded row to try.
TEST_F(TxnsTest, ClosedMonthsRefuseChangesButNotNotes) {
  int64_t a = add(checking, "2025-03-10", "-12.00", "ZZQ ONE");
  int64_t b = add(checking, "2025-03-11", "-12.00", "ZZQ TWO");
  ok("txns.exclude", {{"ids", {b}}});
  conn().run("INSERT INTO closed_months(month) VALUES ('2025-03')");
  int64_t meals = account_id("Meals");
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"txns.categorize", {{"ids", {a}}, {"category_id", meals}}},
      {"txns.confirm", {{"ids", {a}}}},
      {"txns.exclude", {{"ids", {a}}}},
      {"txns.restore", {{"ids", {b}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Files a to Meals before each case, so confirm has a real category and the refusal comes from
    // the closed month rather than from a missing category.
    conn().run("UPDATE bank_txns SET category_id = ?2 WHERE id = ?1", a, meals);
    EXPECT_EQ(err(c.cmd, c.args), kClosedMarch);
  }
  // A note may change inside a closed month, and it is trimmed before being stored.
  EXPECT_EQ(ok("txns.note", {{"id", a}, {"note", " receipt in drawer "}}), true);
  EXPECT_EQ(col(a, "note"), "receipt in drawer");
}

// The note is trimmed before it is counted: 1000 é characters (2000 bytes) inside blanks are
// accepted, and one more character is refused.
TEST_F(TxnsTest, NotesCountCharacters) {
  int64_t a = add(checking, "2025-05-10", "-12.00", "ZZQ ONE");
  std::string wide;
  for (int k = 0; k < 1000; ++k) wide += "\xC3\xA9";
  EXPECT_EQ(ok("txns.note", {{"id", a}, {"note", "  " + wide + "  "}}), true);
  EXPECT_EQ(err("txns.note", {{"id", a}, {"note", wide + "x"}}), "Notes can be up to 1,000 characters");
  EXPECT_EQ(err("txns.note", {{"id", 999}, {"note", "x"}}), "Transaction not found");
  EXPECT_EQ(err("txns.note", {{"id", a}}), "Missing 'note'");
}

}  // namespace
