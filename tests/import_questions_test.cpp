/*
 * Tests the questions import::file_questions asks before a statement is stored into an account: a
 * file of the other kind (card or bank), other trailing digits, and a currency other than the
 * books' US dollars. Each test gets a fresh books file with the general chart installed, then
 * makes bank accounts through the fixture. It builds a Preview directly with ofx(), or parses text
 * with import::preview. asked() flattens every question to "kind: message" so that whole lists, in
 * order, can be compared at once.
 */
#include "bank/import_questions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/db.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using import::Preview;

namespace {

// Tail of every statement-level currency message. Expected strings are built as prefix + kKept, so
// a change to this wording is made in one place.
const char* const kKept =
    ", and its amounts would be stored as they are, without conversion, in books kept in US dollars.";

// Builds an OFX preview with no rows, setting only the three fields that file_questions compares.
// statement is "card" or "bank", or nullopt when the file has no statement aggregate.
Preview ofx(std::optional<std::string> statement, std::optional<std::string> last4,
            std::optional<std::string> currency = std::nullopt) {
  Preview p;
  p.format = "ofx";
  p.statement = std::move(statement);
  p.account_last4 = std::move(last4);
  p.currency = std::move(currency);
  return p;
}

class FileQuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // Every test opens its own database under a fresh directory, so accounts made by one test
    // never show up in another.
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("questions") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    schema::migrate(*c_);
    coa::install(*c_, "general");
  }

  // Inserts a bank account always named 'Main', which is why every expected message says "Main".
  // Credit cards are typed liability and everything else asset. Codes come from 1500 plus a
  // running count (1501, 1502, ...), so repeated calls within one test never clash on code.
  int64_t bank(const std::string& subtype, const std::string& last4, bool archived = false) {
    const char* type = subtype == "credit_card" ? "liability" : "asset";
    c_->run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank, last4, archived) "
        "VALUES (?1, 'Main', ?2, ?3, 1, ?4, ?5)",
        std::to_string(1500 + ++made_), type, subtype, last4, archived ? 1 : 0);
    return c_->last_insert_rowid();
  }

  // "kind: message" of each question, in order.
  std::vector<std::string> asked(std::optional<int64_t> account, const Preview& p) {
    std::vector<std::string> out;
    // Every question in these tests must come without a suggestion; a question that carried one
    // would fail here, whichever test produced it.
    for (const check::Question& q : import::file_questions(*c_, account, p)) {
      EXPECT_FALSE(q.suggestion);
      out.push_back(q.kind + ": " + q.message);
    }
    return out;
  }

  std::unique_ptr<db::Conn> c_;
  // Counts accounts made so far and feeds the codes in bank(); it never resets within a test.
  int made_ = 0;
};

// A file that names another account than the one chosen: its kind (card or
// bank statement) or the last digits of its account number.
TEST_F(FileQuestionsTest, AnotherAccountsFile) {
  const std::string card_into_bank =
      "account_kind: This file is a credit card statement, but Main is a bank account.";
  const std::string bank_into_card =
      "account_kind: This file is a bank account statement, but Main is a credit card.";
  const std::string other_digits =
      "account_number: This file is for the account ending 4821, but Main ends 1234.";
  // An empty last4 stores an account that keeps no digits. The cases show that digits are only
  // compared when both sides have them. When one side's digits are a suffix of the other's (file
  // 1234 against account 34, or file 77 against 4477), nothing is asked.
  struct Case {
    const char* name;
    Preview file;
    const char* subtype;
    const char* last4;
    std::vector<std::string> want;
  } cases[] = {
      {"card file into checking", ofx("card", std::nullopt), "checking", "", {card_into_bank}},
      {"card file into savings", ofx("card", std::nullopt), "savings", "", {card_into_bank}},
      {"bank file into a card", ofx("bank", std::nullopt), "credit_card", "", {bank_into_card}},
      {"card file into its card", ofx("card", "8812"), "credit_card", "8812", {}},
      {"bank file into savings", ofx("bank", "9921"), "savings", "9921", {}},
      {"other digits", ofx("bank", "4821"), "checking", "1234", {other_digits}},
      {"both wrong", ofx("card", "4821"), "checking", "1234", {card_into_bank, other_digits}},
      {"fewer digits kept on the account", ofx("bank", "1234"), "checking", "34", {}},
      {"fewer digits in the file", ofx("bank", "77"), "checking", "4477", {}},
      {"no digits kept on the account", ofx("bank", "1234"), "checking", "", {}},
      {"no statement aggregate", ofx(std::nullopt, std::nullopt), "credit_card", "1234", {}},
      {"a CSV names neither", Preview(), "credit_card", "1234", {}},
  };
  // Each case makes a new account, so no case depends on what an earlier case stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asked(bank(c.subtype, c.last4), c.file), c.want);
    // Without an account there is nothing to compare.
    EXPECT_EQ(asked(std::nullopt, c.file), std::vector<std::string>{});
  }
}

// Another currency than the books' US dollars is named by name and code,
// or by the code alone when the table doesn't know it; it comes after the
// account's questions.
TEST_F(FileQuestionsTest, AnotherCurrency) {
  struct Case {
    std::optional<std::string> currency;
    std::string want;  // the message's start, empty when nothing is asked
  } cases[] = {
      {std::nullopt, ""},
      {"USD", ""},
      {"CAD", "This statement is in Canadian dollars (CAD)"},
      {"EUR", "This statement is in euros (EUR)"},
      {"JPY", "This statement is in Japanese yen (JPY)"},
      {"BRL", "This statement is in Brazilian reais (BRL)"},
      {"XOF", "This statement is in another currency (XOF)"},
      {"", "This statement is in another currency"},
  };
  // The card's kind and digits match every file below, so the only question left to see is the
  // currency one.
  const int64_t card = bank("credit_card", "6617");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency.value_or("(none)"));
    std::vector<std::string> want;
    // An empty want means nothing is asked. Otherwise the full message is "currency: " + start +
    // kKept.
    if (!c.want.empty()) want.push_back("currency: " + c.want + kKept);
    EXPECT_EQ(asked(card, ofx("card", "6617", c.currency)), want);
    // Unlike kind and digits, the currency question needs no account: it is asked with nullopt
    // too.
    EXPECT_EQ(asked(std::nullopt, ofx("card", "6617", c.currency)), want);
  }
  // With all three mismatches at once, the questions must come in this order: account_kind,
  // account_number, currency.
  EXPECT_EQ(asked(bank("checking", "1234"), ofx("card", "6617", "GBP")),
            (std::vector<std::string>{
                "account_kind: This file is a credit card statement, but Main is a bank account.",
                "account_number: This file is for the account ending 6617, but Main ends 1234.",
                std::string("currency: This statement is in British pounds (GBP)") + kKept}));
}

// A line may name its own currency (CURRENCY, its rate and CURSYM): it is
// asked about like the statement's, in SGML and XML alike. ORIGCURRENCY names
// what the amount was converted from, so it asks nothing.
TEST_F(FileQuestionsTest, ALinesOwnCurrency) {
  const std::string lines_kept =
      ", and their amounts would be stored as they are, without conversion, in books kept in US dollars.";
  // Builds SGML OFX with unclosed tags. curdef may be empty, which gives a statement with no
  // currency. Each entry of own becomes one transaction with FITID F1, F2, ..., and that entry's
  // text is appended after NAME.
  auto sgml = [](const std::string& curdef, const std::vector<std::string>& own) {
    std::string text = "OFXHEADER:100\n<OFX><STMTRS>" + curdef + "<BANKTRANLIST>\n";
    int n = 0;
    for (const std::string& o : own)
      text += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20250102<TRNAMT>-12.40<FITID>F" + std::to_string(++n) +
              "<NAME>HOTEL PARIS" + o + "\n";
    return text + "</BANKTRANLIST></STMTRS></OFX>\n";
  };
  // Builds XML OFX with closed tags, a USD statement and a single transaction; own is inserted
  // before </STMTTRN>.
  auto xml = [](const std::string& own) {
    return "<?xml version=\"1.0\"?><OFX><STMTRS><CURDEF>USD</CURDEF><BANKTRANLIST><STMTTRN>"
           "<DTPOSTED>20250102</DTPOSTED><TRNAMT>-12.40</TRNAMT><FITID>X1</FITID><NAME>HOTEL</NAME>" +
           own + "</STMTTRN></BANKTRANLIST></STMTRS></OFX>";
  };
  const std::string eur = "<CURRENCY><CURRATE>1.0850<CURSYM>EUR</CURRENCY>";
  struct Case {
    const char* name;
    std::string text;
    // Shorthand for the expected questions, expanded into full messages in the loop below.
    std::vector<std::string> want;  // "statement: CODE words" or "line: CODE words"
  } cases[] = {
      {"SGML line in euros", sgml("<CURDEF>USD", {"", eur}), {"line: euros (EUR)"}},
      {"SGML without closing tags",
       sgml("", {"<CURRENCY><CURRATE>1.27<CURSYM>gbp"}),
       {"line: British pounds (GBP)"}},
      {"XML line in euros",
       xml("<CURRENCY><CURRATE>1.0850</CURRATE><CURSYM>EUR</CURSYM></CURRENCY>"),
       {"line: euros (EUR)"}},
      {"XML, converted from euros",
       xml("<ORIGCURRENCY><CURRATE>1.0850</CURRATE><CURSYM>EUR</CURSYM></ORIGCURRENCY>"),
       {}},
      {"SGML, converted from euros",
       sgml("<CURDEF>USD", {"<ORIGCURRENCY><CURRATE>1.0850<CURSYM>EUR</ORIGCURRENCY>"}),
       {}},
      {"converted from pounds, then in euros",
       sgml("", {"<ORIGCURRENCY><CURRATE>1.3<CURSYM>GBP</ORIGCURRENCY>" + eur}),
       {"line: euros (EUR)"}},
      {"a line in dollars", sgml("<CURDEF>USD", {"<CURRENCY><CURRATE>1<CURSYM>USD</CURRENCY>"}), {}},
      {"the statement's own currency once", sgml("<CURDEF>EUR", {eur, eur}), {"statement: euros (EUR)"}},
      {"two currencies, each once",
       sgml("<CURDEF>CAD", {eur, "<CURRENCY><CURRATE>0.0067<CURSYM>JPY</CURRENCY>", eur}),
       {"statement: Canadian dollars (CAD)", "line: euros (EUR)", "line: Japanese yen (JPY)"}},
      {"an unknown code, cleaned",
       sgml("", {"<CURRENCY><CURRATE>1<CURSYM>x&lt;of</CURRENCY>"}),
       {"line: another currency (XOF)"}},
      {"an empty CURSYM", sgml("", {"<CURRENCY><CURRATE>1<CURSYM></CURRENCY>"}), {}},
  };
  // The account keeps no digits, so the digits question is never asked here.
  const int64_t checking = bank("checking", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      // Example of the expansion: "line: euros (EUR)" becomes "currency: Some lines of this
      // statement are in euros (EUR)" + lines_kept. "statement: ..." instead gets "This statement
      // is in " and kKept.
      const bool line = w.starts_with("line: ");
      want.push_back(std::string("currency: ") +
                     (line ? "Some lines of this statement are in " : "This statement is in ") +
                     w.substr(w.find(": ") + 2) + (line ? lines_kept : std::string(kKept)));
    }
    EXPECT_EQ(asked(checking, import::preview(c.text, std::nullopt)), want);
  }
}

// Storing into an account that takes no rows is refused, so nothing is asked.
TEST_F(FileQuestionsTest, AccountsThatTakeNoRowsAskNothing) {
  // Into a bank account this file would raise a currency question. An empty list here therefore
  // shows the account itself stopped the asking.
  const Preview cad_card = ofx("card", "6617", "CAD");
  // Takes any expense account from the installed chart. The assert stops the test if the chart has
  // none, since 0 would then stand for no account.
  const int64_t meals = c_->i64_or(0, "SELECT id FROM accounts WHERE type = 'expense' LIMIT 1");
  ASSERT_NE(meals, 0);
  // Covers an expense account, an archived checking account, and an id that no account made in
  // this test has.
  for (int64_t account : {meals, bank("checking", "1234", true), int64_t{999'999}}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(asked(account, cad_card), std::vector<std::string>{});
  }
}

// Every statement file the project holds, read and asked about into a
// checking account ending 0000 and into an account of its own kind and digits.
TEST_F(FileQuestionsTest, EveryStatementFixture) {
  const std::string cad = std::string("currency: This statement is in Canadian dollars (CAD)") + kKept;
  // Files not listed here expect no questions when read into the checking account.
  const std::map<std::string, std::vector<std::string>> into_checking = {
      {"card_cad.qfx",
       {"account_kind: This file is a credit card statement, but Main is a bank account.",
        "account_number: This file is for the account ending 6617, but Main ends 0000.", cad}},
      {"card_xml.qfx",
       {"account_kind: This file is a credit card statement, but Main is a bank account.",
        "account_number: This file is for the account ending 8812, but Main ends 0000."}},
      {"checking_sgml.ofx",
       {"account_number: This file is for the account ending 4417, but Main ends 0000."}},
      {"checking_may.qfx", {"account_number: This file is for the account ending 2231, but Main ends 0000."}},
      {"repeated_fitid.qfx",
       {"account_number: This file is for the account ending 3318, but Main ends 0000."}},
      {"brokerage_cash.ofx",
       {"account_number: This file is for the account ending 1934, but Main ends 0000."}},
  };
  // Ends in 0000, so every file that names its digits is asked about them.
  const int64_t checking = bank("checking", "0000");
  int read = 0;
  // Reads every file in the fixtures' statements directory, in whatever order the directory
  // yields. bank() keeps adding accounts as the loop goes, but each check uses only the account it
  // just made.
  for (const auto& e : fs::directory_iterator(fs::path(TLW_FIXTURES) / "statements")) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Preview p;
    try {
      p = import::preview(text.str(), std::nullopt);
    } catch (const util::Error&) {
      continue;  // refused files store nothing, so ask nothing
    }
    ++read;
    auto it = into_checking.find(name);
    EXPECT_EQ(asked(checking, p), it == into_checking.end() ? std::vector<std::string>{} : it->second);
    // An account matching the file's own kind and digits, so any question left must come from the
    // currency.
    const int64_t own =
        bank(p.statement == "card" ? "credit_card" : "checking", p.account_last4.value_or(""));
    EXPECT_EQ(asked(own, p),
              name == "card_cad.qfx" ? std::vector<std::string>{cad} : std::vector<std::string>{});
  }
  // Requires at least 15 files to parse, so the skip on refused files cannot quietly leave the
  // test checking almost nothing.
  EXPECT_GE(read, 15);
}

}  // namespace
