#include "bank/payee.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(NormalizePayee, Table) {
  struct Case {
    const char* description;
    const char* payee;
  } cases[] = {
      {"SQ *BLUE BOTTLE COFFEE #123 OAKLAND CA", "Blue Bottle Coffee Oakland"},
      {"POS DEBIT 4415 SHELL OIL 57444", "Shell Oil"},
      {"TST* JOE'S PIZZA 01/02 XXXX1234 SEATTLE WA", "Joe's Pizza Seattle"},
      {"PURCHASE AUTHORIZED ON 03/14 TARGET T-1234", "Target T-"},
      {"ACH DEBIT GUSTO PAYROLL PPD ID: 99887766", "Gusto Payroll"},
      {"Online Transfer REF 12345ABC to savings", "Online Transfer"},
      {"PAYPAL *EBAY https://ebay.example/x 555", "Ebay"},
      {"AMAZON.COM*AB12CD www.amazon.com/bill WA", "Amazon Ab12cd"},
      {"CHECKCARD 0314 A1 BIG RED DOG HOUSE SHOP", "A1 Big Red Dog"},
      {"blue bottle ca", "Blue Bottle"},
      {"Bottle CA", "Bottle Ca"},
      {"  CAFÉ ÉCLAIR_PARIS  ", "Café Éclair Paris"},
      {"STRAẞE ÖL", "Straße Öl"},
      {"FOO REF 1\nBAR", "Foo Ref Bar"},
      {"", ""},
      {"   ", ""},
      {"  #123 4567 ** ", "#123 4567 **"},
      {"SQ *", "SQ *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(categorize::normalize_payee(c.description), c.payee);
  }
}

// Whole words only: a check card purchase or a name that begins with one of
// the bank's words names someone.
TEST(NamesNoPayee, OnlyTheBanksWordAndNumbers) {
  struct Case {
    const char* description;
    bool none;
  } cases[] = {
      {"CHECK 1043", true},
      {" check  #1043 ", true},
      {"CK#1043 03/02/26", true},
      {"Chk", true},
      {"DEPOSIT", true},
      {"WITHDRAWAL 0042", true},
      {"CHECK 1044 ACME SUPPLY", false},
      {"CHECKCARD 0314 SHELL", false},
      {"Checkers Pizza 12", false},
      {"1043", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(categorize::names_no_payee(c.description), c.none);
  }
}

// A reference that mixes letters with a run of digits changes from row to row
// and must not make a payee of its own; names that differ in a word stay apart.
TEST(NormalizePayee, ReferencesDoNotMakeNewPayees) {
  struct Case {
    const char* description;
    const char* payee;
  } cases[] = {
      {"SQUARE INC DEPOSIT SQ00074", "Square Inc Deposit"},
      {"SQUARE INC DEPOSIT SQ00111", "Square Inc Deposit"},
      {"Square Inc Deposit sq01234 CA", "Square Inc Deposit"},
      {"SQUARE INC PAYROLL SQ00074", "Square Inc Payroll"},
      {"SHOPIFY PAYOUT SP12345678 ON 03/14", "Shopify Payout On"},
      {"AMAZON MKTPL*RT4567890 AMZN.COM/BILL WA", "Amazon Mktpl Amzn /bill"},
      {"AMAZON MKTPL*HX1234567 AMZN.COM/BILL WA", "Amazon Mktpl Amzn /bill"},
      {"PAYPAL TRANSFER 1043XJ2287", "Paypal Transfer"},
      // Short runs and names glued to a number are words.
      {"B2B SUPPLY INC", "B2b Supply Inc"},
      {"B2C SUPPLY INC", "B2c Supply Inc"},
      {"WALMART.COM8009256278 BENTONVILLE", "Walmart.com8009256278 Bentonville"},
      {"7-ELEVEN 35461 DALLAS TX", "7-eleven Dallas"},
      // Nothing else names the payee: the reference stays.
      {"SQ00074", "Sq00074"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(categorize::normalize_payee(c.description), c.payee);
  }
}

TEST(NormalizePayee, MalformedUtf8IsReadAsReplacementCharacters) {
  // U+FFFD is no letter: a word of it alone is dropped like noise.
  EXPECT_EQ(categorize::normalize_payee("CAF\xC3 BAR \xFF"), "Caf\xEF\xBF\xBD Bar");
  EXPECT_EQ(categorize::normalize_payee(" \xFF "), "\xEF\xBF\xBD");
}

// ASCII text takes a short way through the case mapping; a letter outside
// ASCII sends the same text through the full Unicode mapping, which must
// agree on every ASCII character.
TEST(CaseMapping, AsciiTextMapsAsUnicodeDoes) {
  std::string every;
  for (int ch = 0; ch < 128; ++ch) every += static_cast<char>(ch);
  std::vector<std::string> texts = {"", every, "SQ *BLUE BOTTLE COFFEE #123 OAKLAND CA", "Istanbul IZMIR"};
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    std::string t(rng() % 40, ' ');
    for (char& ch : t) ch = static_cast<char>(rng() % 128);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(categorize::lower(t) + "\u00e9", categorize::lower(t + "\u00c9"));
    EXPECT_EQ(categorize::haystack(t, t) + "\u00e9", categorize::haystack(t, t + "\u00c9"));
  }
  // The first letter upper-cased, the state dropped, as for other text.
  EXPECT_EQ(categorize::normalize_payee("zebra yak ca"), "Zebra Yak");
  EXPECT_EQ(categorize::normalize_payee("\u00e9cole yak ca"), "\u00c9cole Yak");
}

}  // namespace
