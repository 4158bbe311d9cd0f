/*
 * Checks the OFX reader. import::is_ofx and import::preview tell the format from the head of the
 * text. import::ofx_tag takes one tag's value out of a block. import::read_ofx turns each STMTTRN
 * block into a Row whose amount is in cents. preview also reports the statement's kind, the
 * account's last digits and its currency, and refuses files that hold several accounts or
 * investment trades. Each test runs a table of cases under SCOPED_TRACE so a failure names its
 * case, and the last two feed 200,000 blocks to keep reading to a single pass.
 */
#include "bank/import.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "testenv.hpp"

using import::Preview;
using import::Row;
using import_fixtures::show;
using import_fixtures::statement;
using testenv::error_of;

namespace {

// ---------------------------------------------------------------------------
// OFX

TEST(ImportOfx, FormatFromTheFirst2000Characters) {
  // The tags are lower-case here, so the format is recognised whatever the case of its markup.
  std::string ofx = "<ofx><stmttrn><dtposted>20250102<trnamt>-5<name>Acme</stmttrn></ofx>";
  EXPECT_EQ(import::preview(ofx, std::nullopt).format, "ofx");
  // 1,990 spaces put the marker's start well inside the first 2,000 characters.
  EXPECT_TRUE(import::is_ofx(std::string(1990, ' ') + "ofxheader:100"));
  // Characters, not bytes: 1,995 two-byte characters still leave room.
  std::string wide;
  // Each "\xC3\xA9" is one character in two bytes. 1,995 of them leave "<OFX>" ending at character
  // 2,000, while six more characters push it past the window.
  for (int k = 0; k < 1995; ++k) wide += "\xC3\xA9";
  EXPECT_TRUE(import::is_ofx(wide + "<OFX>"));
  EXPECT_FALSE(import::is_ofx(wide + "xxxxxx<OFX>"));
  // With 2,000 plain spaces the marker starts just outside the window.
  EXPECT_FALSE(import::is_ofx(std::string(2000, ' ') + "<OFX>"));
}

// Values are trimmed. &lt; &gt; &amp; &apos; &quot; are decoded once, so "&amp;amp;" gives
// "&amp;". Upper-case or unknown entities stay as written, and CDATA is taken literally. A blank
// value, a missing value or an unclosed CDATA gives nullopt. The tag name must match whole, so
// NAMEX is not NAME.
TEST(ImportOfx, Tags) {
  struct Case {
    const char* block;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"<NAME>Acme\n<MEMO>x", "NAME", "Acme"},
      {"<name> Acme </name>", "NAME", "Acme"},
      {"<NAME>AT&amp;T", "NAME", "AT&T"},
      {"<NAME>&lt;b&gt; &amp;amp;", "NAME", "<b> &amp;"},
      {"<NAME>&amp;lt;", "NAME", "&lt;"},
      {"<NAME>&AMP; &bogus;", "NAME", "&AMP; &bogus;"},
      {"<NAME>   <MEMO>x", "NAME", std::nullopt},
      {"<NAMEX>a", "NAME", std::nullopt},
      {"<NAME>", "NAME", std::nullopt},
      {"<NAME>O&apos;Brien &quot;Jr&quot;", "NAME", "O'Brien \"Jr\""},
      {"<NAME><![CDATA[Joe's & Co]]></NAME>", "NAME", "Joe's & Co"},
      {"<NAME><![CDATA[a &amp; <b>]]></NAME>", "NAME", "a &amp; <b>"},  // taken as written
      {"<NAME> x &amp; <![CDATA[<y>]]> z <MEMO>m", "NAME", "x & <y> z"},
      {"<NAME><![CDATA[  ]]></NAME>", "NAME", std::nullopt},
      {"<NAME><![CDATA[never closed", "NAME", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(import::ofx_tag(c.block, c.name), c.want);
  }
}

// Rows are compared through show as "date cents description id". A NAME found inside the MEMO
// drops the memo; otherwise the two are joined. A blank FITID gives no id, shown as "-". Values
// never carry over between blocks, so the first block in "a block's values stay in it" has no
// amount and yields no row.
TEST(ImportOfx, Blocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"name inside memo",
       "<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>-1<NAME>Acme<MEMO>ACME STORE 12</STMTTRN>",
       {"2025-01-02 -100 Acme -"}},
      {"name and memo",
       "<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>-1<NAME>Acme<MEMO>REF 12</STMTTRN>",
       {"2025-01-02 -100 Acme REF 12 -"}},
      {"neither",
       "<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>2<FITID> </STMTTRN>",
       {"2025-01-02 200 (no description) -"}},
      {"no closing tags at all",
       "<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>1<FITID>a<STMTTRN><DTPOSTED>20250103<TRNAMT>2<FITID>b",
       {"2025-01-02 100 (no description) ofx:a", "2025-01-03 200 (no description) ofx:b"}},
      {"a block's values stay in it",
       "<OFX><STMTTRN><DTPOSTED>20250102</STMTTRN><STMTTRN><TRNAMT>2<DTPOSTED>20250103</STMTTRN>",
       {"2025-01-03 200 (no description) -"}},
      {"time and zone after the date",
       "<OFX><STMTTRN><DTPOSTED>20250102235959.000[-8:PST]<TRNAMT>-3.10</STMTTRN>",
       {"2025-01-02 -310 (no description) -"}},
  };
  // read_ofx is called directly here, so these cases skip the statement checks preview adds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(import::read_ofx(c.text).rows), c.rows);
  }
}

// OFX writes no thousands separators; a single comma before the last digits
// is the decimal mark.
TEST(ImportOfx, DecimalComma) {
  // A lone comma with no dot is the decimal mark: "-222,22" is -22222 cents and "1,5" is 150. With
  // a dot present, or with two commas, commas group thousands, so "1,234,567" is 123456700. A dot
  // before a comma, a trailing comma or a stray letter gives no row.
  struct Case {
    const char* trnamt;
    std::optional<int64_t> cents;
  } cases[] = {
      {"-222,22", -22222}, {"24783,31", 2478331}, {"10,00", 1000},      {"1,5", 150},
      {"-11.11", -1111},   {"1,234.56", 123456},  {"1,234,567", 123456700}, {"1.234,56", std::nullopt},
      {"1,234", 123}, {"12,", std::nullopt}, {"1,2a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trnamt);
    std::string text = std::string("<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>") + c.trnamt + "</STMTTRN>";
    Preview p = import::read_ofx(text);
    // got stays nullopt when the block made no row, which is how an unreadable amount is told
    // apart from a read one.
    std::optional<int64_t> got;
    if (!p.rows.empty()) got = p.rows[0].amount;
    EXPECT_EQ(got, c.cents);
  }
}

// The page warns when a file goes into an account it isn't for: it needs the
// statement's kind and the account number's last digits, from the account
// the statement is of, never from a transfer's other side.
TEST(ImportOfx, StatementKindAndAccountDigits) {
  // One transaction is appended after each statement header, so the cases differ only in their
  // account part.
  const std::string line = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1.00<NAME>A</STMTTRN>";
  struct Case {
    const char* name;
    std::string text;
    // Expected kind ("bank" or "card") and last digits; nullopt where the statement gives none.
    std::optional<std::string> kind, last4;
  } cases[] = {
      {"bank SGML", statement("checking_sgml.ofx"), "bank", "4417"},
      {"card XML, masked number", statement("card_xml.qfx"), "card", "8812"},
      {"long number", statement("checking_may.qfx"), "bank", "2231"},
      {"number with dashes", "<OFX><CCSTMTRS><CCACCTFROM><ACCTID>4000-1234-5678-9012</CCACCTFROM>" + line,
       "card", "9012"},
      {"short number", "<OFX><STMTRS><BANKACCTFROM><ACCTID>77</BANKACCTFROM>" + line, "bank", "77"},
      {"number without digits", "<OFX><STMTRS><BANKACCTFROM><ACCTID>SAVINGS</BANKACCTFROM>" + line, "bank",
       std::nullopt},
      {"only a transfer's number",
       "<OFX><STMTRS><BANKACCTFROM><BANKID>1</BANKACCTFROM><STMTTRN><DTPOSTED>20250102<TRNAMT>-1.00"
       "<BANKACCTTO><ACCTID>5555</BANKACCTTO></STMTTRN>",
       "bank", std::nullopt},
      {"no statement aggregate", "<OFX>" + line, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview p = import::preview(c.text, std::nullopt);
    EXPECT_EQ(p.statement, c.kind);
    EXPECT_EQ(p.account_last4, c.last4);
    // The JSON form must agree with the struct: the statement key is present only when the kind is
    // known.
    nlohmann::json j = p;
    EXPECT_EQ(j.contains("statement"), c.kind.has_value());
    // value() with a null default makes a missing key and a null value compare alike.
    const nlohmann::json none;
    EXPECT_EQ(j.value("account_last4", none), c.last4 ? nlohmann::json(*c.last4) : none);
  }
  // A CSV has neither (its JSON form stays as it was).
  Preview csv = import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt);
  // A CSV preview leaves both fields empty.
  EXPECT_FALSE(csv.statement || csv.account_last4);
}

// The currency a statement names (CURDEF) is kept as it can be shown to the
// user: a code of ASCII letters, upper-cased, and digits, at most 12.
TEST(ImportOfx, CurrencyNamed) {
  const std::string rows = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1.00<NAME>A</STMTTRN>";
  // Builds a card statement with the given CURDEF text ahead of the account, so only the currency
  // changes between cases.
  auto sgml = [&](const std::string& curdef) {
    return "<OFX><CCSTMTRS>" + curdef + "<CCACCTFROM><ACCTID>6617</CCACCTFROM>" + rows;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> currency;
  } cases[] = {
      {"Canadian card fixture", statement("card_cad.qfx"), "CAD"},
      {"dollars, SGML", statement("checking_sgml.ofx"), "USD"},
      {"dollars, XML", statement("card_xml.qfx"), "USD"},
      {"lower case, blanks around", sgml("<CURDEF> eur \r\n"), "EUR"},
      {"XML closing tag", sgml("<CURDEF>GBP</CURDEF>"), "GBP"},
      {"no CURDEF", sgml(""), std::nullopt},
      {"empty CURDEF", sgml("<CURDEF></CURDEF>"), std::nullopt},
      {"empty SGML CURDEF", sgml("<CURDEF>\r\n"), std::nullopt},
      {"markup and a line break kept out", sgml("<CURDEF>&lt;b&gt;JPY\x01\u202e&quot;"), "BJPY"},
      {"no letters left", sgml("<CURDEF>\u20ac"), ""},
      {"bounded", sgml("<CURDEF>" + std::string(5000, 'x')), std::string(12, 'X')},
  };
  // Entities are decoded before filtering, so "&lt;b&gt;JPY" keeps B and JPY and drops the rest. A
  // CURDEF with text but no ASCII letters or digits gives an empty but present code, while an
  // empty CURDEF gives none. 5,000 x's are cut to 12 and upper-cased.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview p = import::preview(c.text, std::nullopt);
    EXPECT_EQ(p.currency, c.currency);
    nlohmann::json j = p;
    EXPECT_EQ(j.contains("currency"), c.currency.has_value());
    // Only index when present: operator[] on a non-const json would insert a null for a missing
    // key.
    if (c.currency) {
      EXPECT_EQ(j["currency"], *c.currency);
    }
  }
  EXPECT_FALSE(import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt).currency);
}

TEST(ImportOfx, SeveralStatementsAndInvestmentStatementsAreRefused) {
  // The exact message users see; error_of returns a thrown message, or "(no error)" when nothing
  // is thrown.
  const char* const kSeveral =
      "This file holds statements for more than one account. Export one account at a time from your bank "
      "and import each file into its account.";
  // FITID is left open so each use appends its own id letter.
  const std::string txn = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1<FITID>";
  // One bank line wrapped in INVBANKTRAN, the cash line of an investment statement.
  const std::string cash = "<INVTRANLIST><INVBANKTRAN>" + txn + "c</STMTTRN><SUBACCTFUND>CASH</INVBANKTRAN>";
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // the error, or "(no error)"
  } cases[] = {
      {"checking and card", statement("checking_and_card.ofx"), kSeveral},
      // One account number, two banks' ids and account types.
      {"checking and savings", statement("checking_savings_one_number.ofx"), kSeveral},
      {"investment", statement("investment.ofx"), import::kInvestmentStatement},
      // Cash lines only are a cash-management account's rows; a trade or a
      // position beside them makes it an investment account's statement.
      {"cash lines only", "<OFX><INVSTMTRS>" + cash + "<INVBAL><BUYPOWER>10</INVBAL></INVSTMTRS>",
       "(no error)"},
      {"cash lines and a position",
       "<OFX><INVSTMTRS>" + cash + "<INVPOSLIST><POSSTOCK><INVPOS><UNITS>3</INVPOS></POSSTOCK></INVPOSLIST>",
       import::kInvestmentStatement},
      {"cash lines and a dividend",
       "<OFX><INVSTMTRS>" + cash + "<INCOME><INVTRAN><FITID>d</INVTRAN><TOTAL>4</INCOME></INVSTMTRS>",
       import::kInvestmentStatement},
      {"cash lines and a reinvestment", "<OFX><invstmtrs>" + cash + "<reinvest><total>-4<units>1</reinvest>",
       import::kInvestmentStatement},
      {"cash lines and a sale", "<OFX><INVSTMTRS>" + cash + "<SELLMF><TOTAL>4</SELLMF>",
       import::kInvestmentStatement},
      {"cash lines and a transfer of shares", "<OFX><INVSTMTRS>" + cash + "<TRANSFER><UNITS>4</TRANSFER>",
       import::kInvestmentStatement},
      {"investment and checking",
       "<OFX><INVSTMTRS><ACCTID>1" + txn + "a</INVSTMTRS><STMTRS><ACCTID>2" + txn + "b</STMTRS>", kSeveral},
      {"two checking accounts",
       "<OFX><STMTRS><ACCTID>1</ACCTID>" + txn + "a</STMTRS><stmtrs><acctid>2</acctid>" + txn + "b</STMTRS>",
       kSeveral},
      {"one without an account id",
       "<OFX><STMTRS><ACCTID>1" + txn + "a</STMTRS><STMTRS>" + txn + "b</STMTRS>", kSeveral},
      {"one account twice",
       "<OFX><STMTRS><ACCTID>1" + txn + "a</STMTRS><STMTRS><ACCTID> 1 " + txn + "b</STMTRS>", kSeveral},
      {"the account a transfer went to",
       "<OFX><CCSTMTRS><ACCTID>1" + txn + "a<CCACCTTO><ACCTID>2</CCACCTTO>" + txn + "b</CCSTMTRS>",
       "(no error)"},
      {"no statement block", "<OFX>" + txn + "a" + txn + "b", "(no error)"},
  };
  // Two statement blocks are refused even when their ACCTIDs match once trimmed, and even when one
  // block lacks an ACCTID. The account in a transfer's CCACCTTO is not counted as another account.
  // Tags are matched in either case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { import::preview(c.text, std::nullopt); }), c.want);
  }
}

// rows + skipped is the number of transaction blocks.
TEST(ImportOfx, BlocksWithoutARowAreCounted) {
  // Six blocks, and only the first has a valid date and a nonzero amount. The others lack a date
  // or an amount, carry an impossible date, a zero amount, or a dot-then-comma amount, so each is
  // counted in skipped.
  std::string text = "<OFX>";
  for (const char* block : {"<DTPOSTED>20250102<TRNAMT>-11.11", "<DTPOSTED>20250102", "<TRNAMT>5",
                            "<DTPOSTED>2025-13-45<TRNAMT>5", "<DTPOSTED>20250103<TRNAMT>0.00",
                            "<DTPOSTED>20250103<TRNAMT>1.234,56"})
    text += std::string("<STMTTRN>") + block + "</STMTTRN>";
  Preview p = import::preview(text + "</OFX>", std::nullopt);
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.skipped, 5u);
}

// Without closing tags each STMTTRN ends the block before it. A reader that rescanned ahead for
// every block would grow quadratically at 200,000 blocks.
TEST(ImportOfx, ManyUnclosedBlocksReadInOnePass) {
  std::string text = "<OFX>";
  for (int k = 0; k < 200000; ++k) text += "<STMTTRN><DTPOSTED>20250102<TRNAMT>1";
  EXPECT_EQ(import::read_ofx(text).rows.size(), 200000u);
}

TEST(ImportOfx, OneIdForManyTransactionsReadInOnePass) {
  std::string text = "<OFX>";
  // Every block shares FITID A, while each amount differs.
  for (int k = 1; k <= 200000; ++k)
    text += "<STMTTRN><DTPOSTED>20250102<FITID>A<TRNAMT>" + std::to_string(k);
  std::vector<Row> rows = import::read_ofx(text).rows;
  std::set<std::string> ids;
  // value_or("") folds rows without an id into one entry, so a missing id would also lower the
  // count.
  for (const Row& r : rows) ids.insert(r.external_id.value_or(""));
  EXPECT_EQ(ids.size(), 200000u);
  // The expected last id fixes the exact suffix form, so repeated FITIDs map to the same stored
  // ids every time the file is read.
  EXPECT_EQ(rows.back().external_id, "ofx:A#5a7d7e8807a6839e");
}

}  // namespace
