#include "bank/import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/db.hpp"
#include "books/close.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using import::Mapping;
using import::Preview;
using import::Row;

namespace {

const char* const kEmpty = "This file is empty.";
const char* const kNoColumns =
    "We couldn't recognize the columns in this file. It needs a date, a description and an amount (or debit "
    "and "
    "credit) column.";
const char* const kNoRows =
    "We couldn't find any transactions in this file. Is it a CSV, OFX or QFX export from your bank?";

using testenv::error_of;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string statement(const std::string& name) {
  return read_file(fs::path(TLW_FIXTURES) / "statements" / name);
}

std::string show(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// "header_row d=.. desc=.. amt=.. deb=.. cred=..", then " fee=.." and " st=.."
// when the mapping has those columns.
std::string show(const Mapping& m) {
  return std::to_string(m.header_row) + " d=" + show(m.date) + " desc=" + show(m.description) +
         " amt=" + show(m.amount) + " deb=" + show(m.debit) + " cred=" + show(m.credit) +
         (m.fee ? " fee=" + show(m.fee) : "") + (m.status ? " st=" + show(m.status) : "");
}

std::string show(const Row& r) {
  return r.date + " " + std::to_string(r.amount) + " " + r.description + " " + r.external_id.value_or("-");
}

std::vector<std::string> show(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(show(r));
  return out;
}

// ---------------------------------------------------------------------------
// Realistic statements

TEST(ImportPreview, BankStatements) {
  struct Case {
    const char* file;
    const char* format;
    const char* mapping;
    std::vector<std::string> headers;
    uint64_t skipped;
    double negative_share;
    const char* from;
    const char* to;
    std::vector<std::string> rows;
  } cases[] = {
      {"checking_preamble.csv",
       "csv",
       "3 d=0 desc=2 amt=3 deb=- cred=-",
       {"Transaction Date", "Posted Date", "Description", "Amount", "Running Bal."},
       3,  // opening balance without amount, 0.00 interest, the Total line
       0.75,
       "2025-03-03",
       "2025-03-31",
       {"2025-03-03 -1250 SQ *BLUE BOTTLE COFFEE #123 OAKLAND CA -",
        "2025-03-05 250000 ACH DEPOSIT GUSTO PAYROLL, INC. -",
        "2025-03-07 -4817 POS DEBIT 4415 SHELL OIL 57444 -",
        "2025-03-10 -100000 ONLINE TRANSFER TO SAVINGS XXXXXX9921 -",
        "2025-03-14 -1500 MONTHLY SERVICE CHARGE -", "2025-03-14 -1500 MONTHLY SERVICE CHARGE -",
        "2025-03-20 -25000 CHECK 1042 -", "2025-03-31 184025 STRIPE TRANSFER ST-Q8W2 -"}},
      {"card_debit_credit.csv",
       "csv",
       "0 d=0 desc=3 amt=- deb=5 cred=6",
       {"Transaction Date", "Posted Date", "Card No.", "Description", "Category", "Debit", "Credit"},
       1,  // both columns 0.00
       4.0 / 6,
       "2025-04-02",
       "2025-04-20",
       {"2025-04-02 -5999 ADOBE *CREATIVE CLD -", "2025-04-05 -2340 UBER   *EATS PENDING -",
        "2025-04-09 50000 AUTOPAY PAYMENT - THANK YOU -", "2025-04-11 -11208 HOME DEPOT #4021 -",
        "2025-04-15 1899 AMAZON MKTPLACE REFUND -", "2025-04-20 -400 GITHUB, INC. -"}},
      {"card_positive.csv",
       "csv",
       "0 d=0 desc=1 amt=4 deb=- cred=-",
       {"Date", "Description", "Card Member", "Account #", "Amount"},
       1,  // "not a date"
       0.2,
       "2025-01-04",
       "2025-01-28",
       {"2025-01-04 8421 STAPLES 00123 SAN JOSE CA -", "2025-01-09 1975 FEDEX 778812345 -",
        "2025-01-15 -25000 ONLINE PAYMENT - THANK YOU -", "2025-01-22 1599 ZOOM.US 888-799-9666 -",
        "2025-01-28 645 STARBUCKS STORE 05531  \"MOBILE\" -"}},
      {"checking_sgml.ofx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       1,  // the pending hold without an amount
       0.8,
       "2025-04-02",
       "2025-04-30",
       {"2025-04-02 -4218 PG&E ofx:202504020001", "2025-04-04 125000 Acme Design INV 1043 ofx:202504040002",
        "2025-04-09 -999 APPLE.COM/BILL 866-712-7753 ofx:202504090003",
        "2025-04-15 -120000 Harbor Storage <rent> ofx:202504150005", "2025-04-30 -1500 SERVICE CHARGE -"}},
      {"card_xml.qfx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       1,  // the 0.00 authorization reversal
       2.0 / 3,
       "2025-05-03",
       "2025-05-20",
       {"2025-05-03 -6420 Chevron 0094521 ofx:320251230000100011",
        "2025-05-11 -12900 Marriott Hotels Folio 55&lt;3 ofx:320251310000200022",
        "2025-05-20 35000 PAYMENT THANK YOU ofx:320251400000300033"}},
      // A Canadian card's statement: read as any other (the import asks about its currency).
      {"card_cad.qfx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       0,
       3.0 / 4,
       "2025-05-05",
       "2025-05-28",
       {"2025-05-05 -8640 PETRO-CANADA 04417 ofx:2025050524011",
        "2025-05-12 -2375 TIM HORTONS #2291 ofx:2025051224012",
        "2025-05-19 -31200 CANADA POST PARCEL SHIPMENT 77810 ofx:2025051924013",
        "2025-05-28 40000 PAYMENT THANK YOU ofx:2025052824014"}},
      // Dates written "Jan 02, 2025", a description over two lines, and a
      // decimal comma on a line that is skipped rather than read as 400.00.
      {"savings_bom_dollars.csv",
       "csv",
       "2 d=0 desc=1 amt=- deb=2 cred=3",
       {"Date", "Description", "Withdrawals", "Deposits", "Balance"},
       1,
       0.5,
       "2025-01-02",
       "2025-01-31",
       {"2025-01-02 150000 TRANSFER FROM CHECKING REF 55102 -", "2025-01-15 -225000 WIRE OUT ACME LEGAL -",
        "2025-01-31 1234 INTEREST PAYMENT -", "2025-01-31 -500 MONTHLY FEE -"}},
      // Amounts padded with zeros, values in CDATA sections and &apos;.
      {"brokerage_cash.ofx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       0,
       2.0 / 3,
       "2025-06-03",
       "2025-06-17",
       {"2025-06-03 -150000 BILL PAY O'BRIEN & SONS CHECK 2210 ofx:Z55201934-20250603-1",
        "2025-06-10 250000 DIRECT DEPOSIT Client's retainer ofx:Z55201934-20250610-1",
        "2025-06-17 -1250 DEBIT CARD PURCHASE MOE'S <DELI> #4 ofx:Z55201934-20250617-1"}},
      // Each fee a row of its own after its line (the rows add up to the
      // Balance column's movement, 1,000.00 to 1,350.91); lines not completed
      // skipped; the completed date, not the started one.
      {"emoney_fees.csv",
       "csv",
       "0 d=3 desc=4 amt=5 deb=- cred=- fee=6 st=8",
       {"Type", "Product", "Started Date", "Completed Date", "Description", "Amount", "Fee", "Currency",
        "State", "Balance"},
       3,  // pending, reverted, declined
       5.0 / 6,
       "2025-07-01",
       "2025-07-06",
       {"2025-07-01 50000 Top-up by *4417 -", "2025-07-02 -4218 Corner Bakery -",
        "2025-07-02 -42 Fee: Corner Bakery -", "2025-07-05 -10000 Exchanged to USD -",
        "2025-07-05 -150 Fee: Exchanged to USD -", "2025-07-06 -499 Fee: Card delivery -"}},
      {"card_status.csv",
       "csv",
       "0 d=1 desc=2 amt=- deb=3 cred=4 st=0",
       {"Status", "Date", "Description", "Debit", "Credit"},
       1,  // the pending fuel purchase
       2.0 / 3,
       "2025-08-09",
       "2025-08-12",
       {"2025-08-12 65000 PAYMENT RECEIVED - THANK YOU -", "2025-08-11 -11240 NORTHSIDE PRINT SHOP -",
        "2025-08-09 -999 CLOUD BACKUP SVC -"}},
      // One FITID for two transactions, one of them listed twice: each row's
      // id is made from the FITID and its contents. The fee's own FITID
      // looks like one an earlier build made.
      {"repeated_fitid.qfx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       0,
       0.5,
       "2025-10-14",
       "2025-10-20",
       {"2025-10-14 -9891 LAKESIDE OFFICE SUPPLY ofx:20251014000117#2a78bc644e1d602e",
        "2025-10-14 30886 MOBILE DEPOSIT ofx:20251014000117#a877052571044c78",
        "2025-10-14 30886 MOBILE DEPOSIT ofx:20251014000117#a877082571045191",
        "2025-10-20 -1200 ATM FEE ofx:20251014000117#2"}},
      // A brokerage's cash-management account: an investment statement of
      // cash lines only, with a buying power and no positions.
      {"cash_management.qfx",
       "ofx",
       "0 d=- desc=- amt=- deb=- cred=-",
       {},
       0,
       0.75,
       "2025-08-04",
       "2025-09-02",
       {"2025-08-04 -2317 DEBIT CARD PURCHASE GREENLEAF MARKET 1182 ofx:X40117725-0804-77412",
        "2025-08-15 284160 DIRECT DEPOSIT NORTHWIND LLC PAYROLL ofx:X40117725-0815-10093",
        "2025-08-22 -61240 CARD PAYMENT VISA ENDING 3090 ofx:X40117725-0822-55120",
        "2025-09-02 -875 DEBIT CARD PURCHASE CITY PARKING 22 ofx:X40117725-0902-77980"}},
      // Newest first; each fee a line of its own as well as in "Total fees",
      // and the balance moving by each line's amount alone: no fee row added.
      {"transfer_service_fees.csv",
       "csv",
       "0 d=1 desc=4 amt=2 deb=- cred=- fee=14",
       {"ID", "Date", "Amount", "Currency", "Description", "Payment Reference", "Running Balance",
        "Exchange From", "Exchange To", "Exchange Rate", "Payer Name", "Payee Name", "Payee Account Number",
        "Merchant", "Total fees"},
       0,
       5.0 / 7,
       "2025-03-03",
       "2025-03-18",
       {"2025-03-18 -40000 Sent money to Harbor Storage LLC -",
        "2025-03-14 -17 Service charges for: TRANSFER-174549828 -", "2025-03-14 100000 Topped up balance -",
        "2025-03-12 -6000 Sent money to Lakeside Print -",
        "2025-03-10 -2500 Card transaction of 25.00 USD issued by Cloud Backup -",
        "2025-03-03 -12 Service charges for: TRANSFER-174530001 -", "2025-03-03 52512 Topped up balance -"}},
      // A cash-management account: columns for securities, every line cash.
      {"cash_management.csv",
       "csv",
       "0 d=0 desc=2 amt=10 deb=- cred=- fee=9",
       {"Date", "Transaction", "Description", "Symbol", "Security Description", "Security Type", "Quantity",
        "Price ($)", "Commission ($)", "Fees ($)", "Amount ($)", "Balance ($)"},
       0,
       0.6,
       "2025-08-04",
       "2025-09-02",
       {"2025-08-04 -2317 GREENLEAF MARKET 1182 -", "2025-08-15 284160 NORTHWIND LLC PAYROLL -",
        "2025-08-22 -61240 CARD PAYMENT VISA ENDING 3090 -", "2025-08-29 112 INTEREST EARNED -",
        "2025-09-02 -35000 CHECK 1043 -"}},
      // A payment service's export counting the items sold: no securities.
      {"payment_items.csv",
       "csv",
       "0 d=0 desc=2 amt=6 deb=- cred=- st=4",
       {"Date", "Time", "Name", "Type", "Status", "Currency", "Amount", "Item Title", "Quantity",
        "Transaction ID"},
       1,  // the pending payment
       0.5,
       "2025-04-03",
       "2025-04-12",
       {"2025-04-03 12000 Northside Print -", "2025-04-05 -999 Cloud Backup Svc -",
        "2025-04-09 4500 Lakeside Office -", "2025-04-12 -50000 (no description) -"}},
      // The completed date, not the created one; the line not completed yet
      // is skipped.
      {"created_completed.csv",
       "csv",
       "0 d=1 desc=3 amt=4 deb=- cred=-",
       {"Date Created", "Date Completed", "Type", "Description", "Amount", "Currency", "Balance"},
       1,
       2.0 / 3,
       "2025-07-01",
       "2025-07-08",
       {"2025-07-01 1240 Dividend ACME CORP -", "2025-07-02 -450 Harbor Coffee -",
        "2025-07-08 -50000 Transfer to checking -"}},
      // Cells marked Dr under Credit are money out (the balance falls by them).
      {"marked_debit_credit.csv",
       "csv",
       "0 d=0 desc=1 amt=- deb=2 cred=3",
       {"Date", "Description", "Debit", "Credit", "Balance"},
       0,
       4.0 / 6,
       "2025-07-02",
       "2025-07-21",
       {"2025-07-02 -1240 EFTPOS CORNER BAKERY -", "2025-07-03 250000 SALARY NORTHWIND -",
        "2025-07-05 -80 INTL TXN FEE -", "2025-07-14 -500 ACCOUNT KEEPING FEE -",
        "2025-07-15 500 FEE REBATE -", "2025-07-21 -14000 BPAY HARBOR ENERGY -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Preview p = import::preview(statement(c.file), std::nullopt);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(show(p.mapping), c.mapping);
    EXPECT_EQ(p.headers, c.headers);
    EXPECT_EQ(p.skipped, c.skipped);
    EXPECT_DOUBLE_EQ(p.negative_share, c.negative_share);
    EXPECT_EQ(p.date_from, c.from);
    EXPECT_EQ(p.date_to, c.to);
    EXPECT_EQ(show(p.rows), c.rows);
  }
}

TEST(ImportPreview, JsonForm) {
  Preview p = import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt);
  nlohmann::json j = p;
  EXPECT_EQ(
      j.dump(),
      R"({"date_from":"2025-01-02","date_to":"2025-01-02","format":"csv","headers":["Date","Description",)"
      R"("Amount"],"mapping":{"amount":2,"credit":null,"date":0,"debit":null,"description":1,"fee":null,)"
      R"("header_row":0,"status":null},)"
      R"("negative_share":1.0,"rows":[{"amount":-150,"date":"2025-01-02","description":"Acme",)"
      R"("external_id":null}],"skipped":0})");
  EXPECT_EQ(nlohmann::json(import::ImportResult{1, 2, 3, 4, {"March 2025"}, {9}}).dump(),
            R"({"auto_filed":3,"duplicates":2,"imported":1,"reopened":["March 2025"],"to_review":4})");
}

TEST(ImportPreview, MappingArgument) {
  Mapping m =
      nlohmann::json::parse(R"({"header_row": 2, "date": 0, "description": null, "amount": 3, "x": 1})");
  EXPECT_EQ(show(m), "2 d=0 desc=- amt=3 deb=- cred=-");
  m = nlohmann::json::parse(R"({"header_row": 0, "date": 0, "amount": 1, "fee": 4, "status": 5})");
  EXPECT_EQ(show(m), "0 d=0 desc=- amt=1 deb=- cred=- fee=4 st=5");
  EXPECT_THROW((void)nlohmann::json::parse(R"({"date": 0})").get<Mapping>(), nlohmann::json::exception);
  // Column numbers are whole numbers from 0: the JSON reader's own
  // conversion wraps -1, cuts 1.9 and leaves 1e300 undefined.
  struct Case {
    const char* json;
    const char* refused;  // the number's name in the refusal, or nothing: read
  } cases[] = {
      {R"({"header_row": 0, "date": -1})", "date column"},
      {R"({"header_row": 0, "amount": 1.9})", "amount column"},
      {R"({"header_row": 0, "debit": 1e300})", "debit column"},
      {R"({"header_row": 0, "credit": 18446744073709551616})", "credit column"},
      {R"({"header_row": 0, "fee": 9223372036854775808})", "fee column"},
      {R"({"header_row": 0, "status": 2.0})", "status column"},
      {R"({"header_row": 0, "description": true})", "description column"},
      {R"({"header_row": 0, "date": "A"})", "date column"},
      {R"({"header_row": -3})", "header row"},
      {R"({"header_row": 0.5})", "header row"},
      {R"({"header_row": 9223372036854775807, "date": 9223372036854775807})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of([&] { (void)nlohmann::json::parse(c.json).get<Mapping>(); }),
              c.refused
                  ? "The column mapping's " + std::string(c.refused) + " must be a whole number from 0 up"
                  : "(no error)");
  }
}

// A commit takes the reading its preview kept only for the same text and
// mapping; whatever came between, it answers what reading the file gives.
TEST(ImportPreview, CommitTakesTheKeptReadingOfTheSameFileOnly) {
  const std::string a =
      "Date,Description,Amount,Balance\n2025-01-02,Acme,-1.50,98.50\n2025-01-03,Bolt,2.00,100.50\n";
  const std::string b = "Date,Description,Amount\n2025-01-02,Acme,-1.50\n";
  const Mapping balance{0, 0, 1, 3, std::nullopt, std::nullopt};
  auto read = [](const std::string& text, const std::optional<Mapping>& m) {
    try {
      return nlohmann::json(import::preview(text, m)).dump();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
  };
  auto taken = [](const std::string& text, const std::optional<Mapping>& m) {
    try {
      return nlohmann::json(import::take_preview(text, m)).dump();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
  };
  struct Case {
    const char* name;
    std::optional<std::string> previewed;  // nothing: no preview first
    std::optional<Mapping> kept_with;
    std::string committed;
    std::optional<Mapping> committed_with;
  };
  const Case cases[] = {
      {"same file", a, std::nullopt, a, std::nullopt},
      {"another file", a, std::nullopt, b, std::nullopt},
      {"same file, other mapping", a, std::nullopt, a, balance},
      {"same file, mapping dropped", a, balance, a, std::nullopt},
      {"no preview", std::nullopt, std::nullopt, a, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.previewed) (void)import::preview_and_keep(*k.previewed, k.kept_with);
    EXPECT_EQ(taken(k.committed, k.committed_with), read(k.committed, k.committed_with));
    // Taken once: a second commit reads the file again.
    EXPECT_EQ(taken(k.committed, k.committed_with), read(k.committed, k.committed_with));
  }
}

// ---------------------------------------------------------------------------
// Header row and columns

TEST(ImportPreview, HeaderDetection) {
  struct Case {
    const char* header;
    const char* mapping;  // or the error
  } cases[] = {
      {"Posted Date,Transaction Date,Description,Amount", "0 d=1 desc=2 amt=3 deb=- cred=-"},
      {"Date,Description,Amount (USD)", "0 d=0 desc=1 amt=2 deb=- cred=-"},
      {"Date,Description,Amount (USD),Debit", kNoColumns},
      {"Date,Description,Debit,Credit,Amount (USD)", "0 d=0 desc=1 amt=- deb=2 cred=3"},
      {"Date,Description,Debit,Credit,Amt", "0 d=0 desc=1 amt=4 deb=2 cred=3"},
      {"  DATE  ,  DESCRIPTION  , AMOUNT ", "0 d=0 desc=1 amt=2 deb=- cred=-"},
      // An exact name beats an earlier cell that only contains one.
      {"Memo,Date,Payee Name,Payee,Amount", "0 d=1 desc=3 amt=4 deb=- cred=-"},
      // List order decides between exact names, not cell order.
      {"Post Date,Posting Date,Name,Description,Amount", "0 d=1 desc=3 amt=4 deb=- cred=-"},
      {"Date,Details,Withdrawals,Deposits", "0 d=0 desc=1 amt=- deb=2 cred=3"},
      {"Date,Description,Balance", kNoColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string text = std::string(c.header) + "\n2025-01-02,x,1,2,3\n";
    std::string got = error_of([&] { import::read_csv(text, std::nullopt); });
    if (got == "(no error)") got = show(import::read_csv(text, std::nullopt).mapping);
    EXPECT_EQ(got, c.mapping);
  }
}

TEST(ImportPreview, HeaderRowOnlyWithinTheFirstTwentyRecords) {
  std::string preamble;
  for (int k = 0; k < 19; ++k) preamble += "Statement line " + std::to_string(k) + "\n";
  std::string rows = "Date,Description,Amount\n2025-01-02,Acme,5\n";
  EXPECT_EQ(import::preview(preamble + rows, std::nullopt).mapping.header_row, 19u);
  EXPECT_EQ(error_of([&] { import::preview("one more\n" + preamble + rows, std::nullopt); }), kNoColumns);
}

// ---------------------------------------------------------------------------
// The CSV dialect

TEST(ImportCsv, Records) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string text;
    Records want;
  } cases[] = {
      {"byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a,b\n",
       {{"a", "b"}}},
      {"line ends", "a\r\nb\rc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"blank lines are no records", "\n\na\r\n\r\n\nb\n\n", {{"a"}, {"b"}}},
      {"a line of blanks is a record", "a\n  \nb", {{"a"}, {""}, {"b"}}},
      {"quotes", R"("x, y","say ""hi""",z)", {{"x, y", "say \"hi\"", "z"}}},
      {"quoted line ends stay", "\"1\n2\",3\r\n", {{"1\n2", "3"}}},
      {"spaces before an opening quote", "a,  \"b,c\" ,d", {{"a", "b,c", "d"}}},
      {"text after a closing quote", R"("ab"c,d)", {{"abc", "d"}}},
      {"a quote inside a field is text", R"(ab"c,d)", {{"ab\"c", "d"}}},
      {"unterminated quote runs to the end", "a,\"b\nc,d\n", {{"a", "b\nc,d"}}},
      {"trimmed",
       " a \t,\xC2\xA0"
       "b\xC2\xA0",
       {{"a", "b"}}},
      {"ragged", "a,b,c\nd\n", {{"a", "b", "c"}, {"d"}}},
      {"invalid UTF-8 record dropped", "a\n\xFF\xFE,b\nc", {{"a"}, {"c"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import::csv_records(c.text), c.want);
    EXPECT_EQ(import::detail::held_records(c.text), c.want);
  }
}

// The reader that holds one record at a time gives every record as the
// plain one does, on texts made of the characters that matter to CSV.
TEST(ImportCsv, HeldRecordsAreThePlainRecords) {
  const std::vector<std::string> pieces = {"a", "b1", ",", ",", "\"", "\n", "\r", "\r\n", " ", "\t",
                                           "\xC3\xA9", "\xFF", "\xEF\xBB\xBF", "\xC2\xA0", ",,,"};
  std::mt19937 rng(20251);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(import::detail::held_records(text), import::csv_records(text));
  }
}

// What can't be a statement is refused as soon as it is met: a record wider
// than a spreadsheet, or more rows than one import may add.
TEST(ImportCsv, RefusesWhatCantBeAStatement) {
  const char* const kColumns =
      "This file has more than 16,384 columns, so it isn't a bank statement. Is it the file your bank "
      "exported?";
  const std::string header = "Date,Description,Amount";
  const std::string full = header + std::string(16'381, ',') + "\n2025-01-02,A,1" + std::string(16'381, ',');
  Preview p = import::preview(full, std::nullopt);
  EXPECT_EQ(p.headers.size(), 16'384u);
  EXPECT_EQ(show(p.rows), std::vector<std::string>{"2025-01-02 100 A -"});
  EXPECT_EQ(error_of([&] { import::preview(full + ",", std::nullopt); }), kColumns);
  EXPECT_EQ(error_of([&] { import::preview(header + ",\n" + std::string(20'000, ','), std::nullopt); }),
            kColumns);

  std::string many = header + "\n";
  for (size_t k = 0; k < import::kMaxRows; ++k) many += "2025-01-02,A,1\n";
  EXPECT_EQ(import::preview(many, std::nullopt).rows.size(), import::kMaxRows);
  EXPECT_EQ(error_of([&] { import::preview(many + "2025-01-03,B,2\n", std::nullopt); }), import::kTooManyRows);
  std::string ofx = "<OFX>";
  for (size_t k = 0; k <= import::kMaxRows; ++k) ofx += "<STMTTRN><DTPOSTED>20250102<TRNAMT>1";
  EXPECT_EQ(error_of([&] { import::preview(ofx, std::nullopt); }), import::kTooManyRows);
}

// rows + skipped is the number of lines after the header that aren't empty,
// a line that isn't readable text included.
TEST(ImportCsv, UnreadableLinesAreCounted) {
  Preview p = import::read_csv("\xFF\nDate,Description,Amount\n2025-01-02,A,1\n\xFF,B,2\n,,\n", std::nullopt);
  EXPECT_EQ(p.mapping.header_row, 0u);
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.skipped, 1u);
}

TEST(ImportCsv, LineAmountsAndSkips) {
  struct Case {
    const char* line;  // Date,Description,Debit,Credit
    const char* want;  // the row, or "skipped" / "silent"
  } cases[] = {
      {"2025-01-02,Acme,12.50,", "2025-01-02 -1250 Acme -"},
      {"2025-01-02,Acme,,12.50", "2025-01-02 1250 Acme -"},
      {"2025-01-02,Acme,-12.50,0.00", "2025-01-02 -1250 Acme -"},
      {"2025-01-02,Acme,5.00,-20.00", "2025-01-02 1500 Acme -"},
      {"2025-01-02,Acme,0.00,0.00", "skipped"},
      {"2025-01-02,Acme,,", "skipped"},
      {"2025-01-02,Acme,abc,", "skipped"},
      {"2025-01-02,Acme,\"23,45\",", "skipped"},  // a decimal comma, not 2,345.00
      {"2025-01-02,Acme,,\"1,234.50\"", "2025-01-02 123450 Acme -"},
      {"2025-01-02,,1.00,", "2025-01-02 -100 (no description) -"},
      {"2025-01-02", "skipped"},
      {"13/45/2025,Acme,1.00,", "skipped"},
      {",,,", "silent"},
      {" , ", "silent"},
      // A cell's own Dr or Cr says its direction, under either column.
      {"2025-01-02,Acme,,0.80Dr", "2025-01-02 -80 Acme -"},
      {"2025-01-02,Acme,,5.00 dr", "2025-01-02 -500 Acme -"},
      {"2025-01-02,Acme,5.00Cr,", "2025-01-02 500 Acme -"},
      {"2025-01-02,Acme,12.50Dr,", "2025-01-02 -1250 Acme -"},
      {"2025-01-02,Acme,,12.50CR", "2025-01-02 1250 Acme -"},
      {"2025-01-02,Acme,2.00,1.00Dr", "2025-01-02 -300 Acme -"},
      {"2025-01-02,Acme,,0.00Dr", "skipped"},
      // Signed twice over: a minus or brackets and a mark.
      {"2025-01-02,Acme,-5.00Dr,", import::kSignAndMark},
      {"2025-01-02,Acme,,-5.00Cr", import::kSignAndMark},
      {"2025-01-02,Acme,,(5.00 Dr)", import::kSignAndMark},
      {"2025-01-02,Acme,,-0.00Dr", "skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("Date,Description,Debit,Credit\n") + c.line + "\n";
    std::string got = error_of([&] { import::read_csv(text, std::nullopt); });
    if (got == "(no error)") {
      Preview p = import::read_csv(text, std::nullopt);
      got = !p.rows.empty() ? show(p.rows[0]) : p.skipped == 1 ? "skipped" : "silent";
      EXPECT_EQ(p.rows.size() + p.skipped, got == "silent" ? 0u : 1u);
    }
    EXPECT_EQ(got, c.want);
  }
  // A signed amount column: the mark signs the amount, a second sign refuses the file.
  const std::string amounts = "Date,Description,Amount\n2025-01-02,A,4.50 DR\n2025-01-03,B,(2.00)\n";
  EXPECT_EQ(show(import::read_csv(amounts, std::nullopt).rows),
            (std::vector<std::string>{"2025-01-02 -450 A -", "2025-01-03 -200 B -"}));
  EXPECT_EQ(error_of([&] { import::read_csv(amounts + "2025-01-04,C,-1.00Dr\n", std::nullopt); }),
            import::kSignAndMark);
}

// A fee column gives each charged line a fee row after it; a status column
// keeps lines the bank hasn't settled out. Each header is read by detection.
TEST(ImportCsv, FeeAndStatusColumns) {
  struct Case {
    const char* file;  // header and lines
    std::vector<std::string> rows;
    uint64_t skipped;
  } cases[] = {
      {"Date,Description,Amount,Fee\n2025-01-02,Acme,-10.00,0.25\n2025-01-03,Beta,5.00,-0.10\n"
       "2025-01-04,Gamma,-1.00,0.00\n2025-01-05,Delta,-2.00,\n2025-01-06,Plan,0.00,3.00\n"
       "2025-01-07,Void,0.00,0.00\n2025-01-08,Odd,-4.00,abc\n",
       {"2025-01-02 -1000 Acme -", "2025-01-02 -25 Fee: Acme -", "2025-01-03 500 Beta -",
        "2025-01-03 -10 Fee: Beta -", "2025-01-04 -100 Gamma -", "2025-01-05 -200 Delta -",
        "2025-01-06 -300 Fee: Plan -", "2025-01-08 -400 Odd -"},
       1},
      {"Date,Description,Debit,Credit,Commission\n2025-01-02,Wire,100.00,,15.00\n",
       {"2025-01-02 -10000 Wire -", "2025-01-02 -1500 Fee: Wire -"},
       0},
      {"Date,Description,Amount,Card fees\n2025-01-02,Acme,-10.00,1.00\n",
       {"2025-01-02 -1000 Acme -", "2025-01-02 -100 Fee: Acme -"},
       0},
      // The amount column's own header names fees: no fee column.
      {"Date,Description,Amount incl. fees\n2025-01-02,Acme,-10.00\n", {"2025-01-02 -1000 Acme -"}, 0},
      {"Date,Description,Amount,Status\n2025-01-02,A,1,Pending\n2025-01-02,B,2, pending \n"
       "2025-01-02,C,3,FAILED\n2025-01-02,D,4,Cancelled\n2025-01-02,E,5,canceled\n2025-01-02,F,6,Declined\n"
       "2025-01-02,G,7,Reverted\n2025-01-02,H,8,Completed\n2025-01-02,I,9,Posted\n2025-01-02,J,10,\n",
       {"2025-01-02 800 H -", "2025-01-02 900 I -", "2025-01-02 1000 J -"},
       7},
      // A pending line's fee isn't taken either.
      {"Date,Description,Amount,Fee,Transaction State\n2025-01-02,A,-1,0.50,PENDING\n2025-01-03,B,-2,0.50,\n",
       {"2025-01-03 -200 B -", "2025-01-03 -50 Fee: B -"},
       1},
      {"Date Started (UTC),Date Completed (UTC),Description,Amount\n2025-01-02,2025-01-04,A,-1\n",
       {"2025-01-04 -100 A -"},
       0},
      // The completed date beside any date of when the line began; a line
      // not completed yet is left out.
      {"Date Created,Date Completed,Description,Amount\n2025-01-02,2025-01-03,A,-1\n2025-01-04,,B,-2\n",
       {"2025-01-03 -100 A -"},
       1},
      {"Completed Date,Initiated Date,Description,Amount\n2025-01-03,2025-01-02,A,-1\n,2025-01-04,B,-2\n",
       {"2025-01-03 -100 A -"},
       1},
      {"Date Submitted,Date,Date Completed,Description,Amount\n2025-01-01,2025-01-02,2025-01-03,A,-1\n",
       {"2025-01-03 -100 A -"},
       0},
      // A completed date alone is the date column's to choose.
      {"Date,Date Completed,Description,Amount\n2025-01-02,2025-01-04,A,-1\n", {"2025-01-02 -100 A -"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Preview p = import::preview(c.file, std::nullopt);
    EXPECT_EQ(show(p.rows), c.rows);
    EXPECT_EQ(p.skipped, c.skipped);
  }
  // A given mapping is used as it stands: without a fee or status column, none.
  std::string file = statement("emoney_fees.csv");
  Mapping m = import::preview(file, std::nullopt).mapping;
  m.fee.reset();
  m.status.reset();
  Preview plain = import::preview(file, m);
  // The reverted line is kept; the pending and declined ones have no
  // completed date, and the line of only a fee reads 0.
  EXPECT_EQ(show(plain.rows),
            (std::vector<std::string>{"2025-07-01 50000 Top-up by *4417 -", "2025-07-02 -4218 Corner Bakery -",
                                      "2025-07-04 -12000 Skyline Air -", "2025-07-05 -10000 Exchanged to USD -"}));
}

// Each fee is counted once, whichever way the file shows it: taken beside
// the line (the balance moves by amount and fee), inside a net amount (the
// balance moves by the amount alone), or as a line of its own too.
TEST(ImportCsv, FeesAreCountedOnce) {
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // The file with its lines after the header in the other order.
  auto reversed = [&](const std::string& text) {
    std::vector<std::string> l = lines_of(text);
    std::string out = l[0] + "\n";
    for (size_t k = l.size(); k-- > 1;) out += l[k] + "\n";
    return out;
  };
  // The file with every cell of one column emptied after the header.
  auto without_column = [&](const std::string& text, size_t col) {
    std::vector<std::string> l = lines_of(text);
    std::string out = l[0] + "\n";
    for (size_t k = 1; k < l.size(); ++k) {
      std::vector<std::string> cells;
      std::istringstream in(l[k]);
      for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
      cells.at(col).clear();
      for (size_t c = 0; c < cells.size(); ++c) out += (c ? "," : "") + cells[c];
      out += "\n";
    }
    return out;
  };
  const std::string emoney = statement("emoney_fees.csv");
  const std::string transfers = statement("transfer_service_fees.csv");
  const std::string payments = statement("payments_gross_net.csv");
  const std::vector<std::string> emoney_rows = {
      "2025-07-01 50000 Top-up by *4417 -",         "2025-07-02 -4218 Corner Bakery -",
      "2025-07-02 -42 Fee: Corner Bakery -",        "2025-07-05 -10000 Exchanged to USD -",
      "2025-07-05 -150 Fee: Exchanged to USD -",    "2025-07-06 -499 Fee: Card delivery -"};
  const std::vector<std::string> transfer_rows = {
      "2025-03-18 -40000 Sent money to Harbor Storage LLC -",
      "2025-03-14 -17 Service charges for: TRANSFER-174549828 -",
      "2025-03-14 100000 Topped up balance -",
      "2025-03-12 -6000 Sent money to Lakeside Print -",
      "2025-03-10 -2500 Card transaction of 25.00 USD issued by Cloud Backup -",
      "2025-03-03 -12 Service charges for: TRANSFER-174530001 -",
      "2025-03-03 52512 Topped up balance -"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint64_t> amount;  // the amount column the user chose, else the detected one
    std::vector<std::string> rows;
  } cases[] = {
      {"fee beside the line", emoney, std::nullopt, emoney_rows},
      {"fee beside the line, newest first",
       reversed(emoney),
       std::nullopt,
       {"2025-07-06 -499 Fee: Card delivery -", "2025-07-05 -10000 Exchanged to USD -",
        "2025-07-05 -150 Fee: Exchanged to USD -", "2025-07-02 -4218 Corner Bakery -",
        "2025-07-02 -42 Fee: Corner Bakery -", "2025-07-01 50000 Top-up by *4417 -"}},
      {"fee lines of their own", transfers, std::nullopt, transfer_rows},
      {"fee lines of their own, oldest first", reversed(transfers), std::nullopt,
       std::vector<std::string>(transfer_rows.rbegin(), transfer_rows.rend())},
      {"fee lines of their own, no balances", without_column(transfers, 6), std::nullopt, transfer_rows},
      {"net amounts",
       "Date,Description,Amount,Fee,Balance\n2025-01-02,Sale A,97.00,3.00,197.00\n"
       "2025-01-03,Sale B,48.50,1.50,245.50\n",
       std::nullopt,
       {"2025-01-02 9700 Sale A -", "2025-01-03 4850 Sale B -"}},
      {"gross taken as the amount",
       payments,
       7,
       {"2025-04-03 12000 Northside Print -", "2025-04-03 -378 Fee: Northside Print -",
        "2025-04-05 -999 Cloud Backup Svc -", "2025-04-09 4500 Lakeside Office -",
        "2025-04-09 -161 Fee: Lakeside Office -", "2025-04-12 -50000 (no description) -"}},
      {"net taken as the amount",
       payments,
       9,
       {"2025-04-03 11622 Northside Print -", "2025-04-05 -999 Cloud Backup Svc -",
        "2025-04-09 4339 Lakeside Office -", "2025-04-12 -50000 (no description) -"}},
      {"gross, newest first",
       reversed(payments),
       7,
       {"2025-04-12 -50000 (no description) -", "2025-04-09 4500 Lakeside Office -",
        "2025-04-09 -161 Fee: Lakeside Office -", "2025-04-05 -999 Cloud Backup Svc -",
        "2025-04-03 12000 Northside Print -", "2025-04-03 -378 Fee: Northside Print -"}},
      {"net, newest first",
       reversed(payments),
       9,
       {"2025-04-12 -50000 (no description) -", "2025-04-09 4339 Lakeside Office -",
        "2025-04-05 -999 Cloud Backup Svc -", "2025-04-03 11622 Northside Print -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Mapping> m;
    if (c.amount) {
      m = import::read_csv(c.text, std::nullopt).mapping;
      m->amount = c.amount;
    }
    Preview p = import::preview(c.text, m);
    EXPECT_EQ(show(p.rows), c.rows);
  }
}

// The date column is read day first as a whole when some date in it can
// only be read that way; otherwise month first, as before.
TEST(ImportCsv, DayFirstColumns) {
  struct Case {
    const char* name;
    const char* lines;  // after "Date,Description,Amount"
    std::vector<std::string> dates;
    uint64_t skipped;
  } cases[] = {
      {"day first", "07/12/2012,A,1\n14/12/2012,B,1\n", {"2012-12-07", "2012-12-14"}, 0},
      {"decided by the last line",
       "01/02/2024,A,1\n02/03/2024,B,1\n\"13/03/24\",C,1\n",
       {"2024-02-01", "2024-03-02", "2024-03-13"},
       0},
      {"month first", "07/12/2012,A,1\n12/14/2012,B,1\n", {"2012-07-12", "2012-12-14"}, 0},
      {"unreadable either way", "07/12/2012,A,1\n31/02/2012,B,1\n", {"2012-07-12"}, 1},
      {"other forms alike",
       "14/12/2012,A,1\n2012-12-15,B,1\n16-Dec-2012,C,1\n",
       {"2012-12-14", "2012-12-15", "2012-12-16"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview p = import::read_csv(std::string("Date,Description,Amount\n") + c.lines, std::nullopt);
    std::vector<std::string> dates;
    for (const Row& r : p.rows) dates.push_back(r.date);
    EXPECT_EQ(dates, c.dates);
    EXPECT_EQ(p.skipped, c.skipped);
  }
  // A given mapping's date column is judged the same way.
  Mapping m{0, 1, 0, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(show(import::read_csv("x\nA,07/12/2012,1\nB,14/12/2012,1\n", m).rows),
            (std::vector<std::string>{"2012-12-07 100 A -", "2012-12-14 100 B -"}));
}

// Unsigned amounts take their sign from a column of debit/credit words only
// when nothing else can be meant; otherwise they read as before.
TEST(ImportCsv, DebitCreditWordsSignUnsignedAmounts) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<int64_t> amounts;
  } cases[] = {
      {"a type column",
       "Date,Description,Amount,Transaction Type\n2024-01-02,Coffee,4.50,debit\n2024-01-03,Pay,1000.00,credit\n"
       "2024-01-04,Rent,800,DEBIT\n2024-01-05,Fee,2,Dr\n2024-01-06,Refund,3, c \n2024-01-07,Tax,1,D\n"
       "Total,,1810.50,\n",
       {-450, 100000, -80000, -200, 300, -100}},
      {"a negative amount: signed already",
       "Date,Description,Amount,Type\n2024-01-02,Coffee,-4.50,debit\n2024-01-03,Pay,10,debit\n",
       {-450, 1000}},
      {"two columns of words",
       "Date,Description,Amount,Type,Side\n2024-01-02,Coffee,4.50,debit,c\n2024-01-03,Pay,10,credit,c\n",
       {450, 1000}},
      {"another word in the column",
       "Date,Description,Amount,Type\n2024-01-02,Coffee,4.50,debit\n2024-01-03,Pay,10,pending\n",
       {450, 1000}},
      {"an empty cell in the column",
       "Date,Description,Amount,Type\n2024-01-02,Coffee,4.50,debit\n2024-01-03,Pay,10\n",
       {450, 1000}},
      {"amounts with their own marks",
       "Date,Description,Amount,Type\n2024-01-02,Refund,4.50Cr,debit\n2024-01-03,Pay,10Cr,credit\n",
       {450, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> amounts;
    for (const Row& r : import::preview(c.text, std::nullopt).rows) amounts.push_back(r.amount);
    EXPECT_EQ(amounts, c.amounts);
  }
}

// A column that no date decides (every day 12 or less) is read in the order
// given; one that decides is read its own way, and says so.
TEST(ImportCsv, UndecidedColumnsTakeTheGivenOrder) {
  using util::DayOrder;
  struct Case {
    const char* name;
    const char* lines;  // after "Date,Description,Amount"
    DayOrder undecided;
    std::vector<std::string> dates;
    std::optional<DayOrder> proved;
  } cases[] = {
      {"undecided, month first", "10/02/2018,A,1\n", DayOrder::month_first, {"2018-10-02"}, std::nullopt},
      {"undecided, day first", "10/02/2018,A,1\n01/12/2023,B,1\n", DayOrder::day_first,
       {"2018-02-10", "2023-12-01"}, std::nullopt},
      {"other forms decide nothing", "2018-02-10,A,1\n11/02/2018,B,1\n", DayOrder::day_first,
       {"2018-02-10", "2018-02-11"}, std::nullopt},
      {"proved month first", "10/02/2018,A,1\n12/14/2018,B,1\n", DayOrder::day_first,
       {"2018-10-02", "2018-12-14"}, DayOrder::month_first},
      {"proved day first", "10/02/2018,A,1\n14/12/2018,B,1\n", DayOrder::month_first,
       {"2018-02-10", "2018-12-14"}, DayOrder::day_first},
      {"day first wins over month first", "12/14/2018,A,1\n14/12/2018,B,1\n", DayOrder::month_first,
       {"2018-12-14"}, DayOrder::day_first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview p = import::read_csv(std::string("Date,Description,Amount\n") + c.lines, std::nullopt, c.undecided);
    std::vector<std::string> dates;
    for (const Row& r : p.rows) dates.push_back(r.date);
    EXPECT_EQ(dates, c.dates);
    EXPECT_EQ(p.proved_order, c.proved);
  }
}

TEST(ImportCsv, LocaleDayOrder) {
  using util::DayOrder;
  struct Case {
    const char* name;
    std::optional<DayOrder> want;
  } cases[] = {
      {"en_GB.UTF-8", DayOrder::day_first}, {"en_IE.UTF-8", DayOrder::day_first},
      {"en_AU", DayOrder::day_first},       {"en_NZ.utf8", DayOrder::day_first},
      {"fr_FR.UTF-8", DayOrder::day_first}, {"de_DE@euro", DayOrder::day_first},
      {"en_US.UTF-8", std::nullopt},        {"en_CA.UTF-8", std::nullopt},
      {"sv_SE.UTF-8", std::nullopt},        {"ja_JP.UTF-8", std::nullopt},
      {"C.UTF-8", std::nullopt},            {"POSIX", std::nullopt},
      {"en", std::nullopt},                 {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import::locale_day_order(c.name), c.want);
  }
}

TEST(ImportCsv, LineBreaksInADescriptionReadAsSpaces) {
  Preview p = import::read_csv(
      "Date,Description,Amount\n2025-01-02,\"Line one\nline two\",1\n2025-01-03,\"a\r\nb\rc\",1\n",
      std::nullopt);
  EXPECT_EQ(show(p.rows),
            (std::vector<std::string>{"2025-01-02 100 Line one line two -", "2025-01-03 100 a b c -"}));
}

TEST(ImportPreview, BidiControlsAreDroppedFromStatementText) {
  // A payee that would read "lloryaP exe.png" where it is shown.
  Preview csv =
      import::read_csv("Date,Description,Amount\n2025-01-02,\u202Egnp.exe Payroll,-1\n", std::nullopt);
  Preview ofx = import::read_ofx(
      "OFXHEADER:100\n<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>-0.01<NAME>\u2067gnp.exe\u2069"
      "<MEMO>\u202EPayroll</STMTTRN></OFX>");
  EXPECT_EQ(show(csv.rows), std::vector<std::string>{"2025-01-02 -100 gnp.exe Payroll -"});
  EXPECT_EQ(show(ofx.rows), std::vector<std::string>{"2025-01-02 -1 gnp.exe Payroll -"});
}

TEST(ImportCsv, GivenMappingIsUsedUnchanged) {
  std::string text = "junk\nwhen,what,how much\n2025-01-02,Acme,-3.00\n2025-01-03,Beta,4.00\n";
  Mapping m{1, 0, 1, 2, std::nullopt, std::nullopt};
  Preview p = import::preview(text, m);
  EXPECT_EQ(p.headers, (std::vector<std::string>{"when", "what", "how much"}));
  EXPECT_EQ(show(p.rows), (std::vector<std::string>{"2025-01-02 -300 Acme -", "2025-01-03 400 Beta -"}));

  // Columns past the end read as empty text; only the description falls back.
  Mapping wide{1, 0, 9, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(show(import::preview(text, wide).rows[0]), "2025-01-02 -300 (no description) -");

  Mapping past{4, 0, 1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { import::preview(text, past); }), kNoRows);
  Mapping huge{UINT64_MAX, 0, 1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { import::preview(text, huge); }), kNoRows);
  Mapping no_amount{1, 0, 1, std::nullopt, std::nullopt, std::nullopt};
  Preview none = import::read_csv(text, no_amount);
  EXPECT_EQ(none.skipped, 2u);
}

// When the guess fails the page shows the first records and lets the user
// choose the columns, starting from what was found.
TEST(ImportCsv, ColumnSampleForChoosingByHand) {
  const std::string summary = "Date,Summary,Amount\n2025-01-02,Coffee,-4.50\n2025-01-03,Refund,2.00\n";
  const std::string preamble =
      "Account,Everyday\nPeriod,January,\n\nDate,Note,Paid out,Paid in\n2025-01-02,Coffee,4.50,\n";
  const std::string shipping =
      "Date,Name,Gross,Shipping and Handling Amount\n2025-01-02,Acme,-3.00,0.00\n2025-01-03,Beta,9.00,0.00\n";
  EXPECT_EQ(error_of([&] { import::preview(summary, std::nullopt); }), kNoColumns);
  EXPECT_EQ(error_of([&] { import::preview(preamble, std::nullopt); }), kNoColumns);
  EXPECT_EQ(error_of([&] { import::preview(shipping, std::nullopt); }), kNoRows);

  const auto none = std::nullopt;
  struct Case {
    const char* name;
    const std::string& text;
    std::optional<Mapping> given;
    Mapping want;
    size_t records;
  } cases[] = {
      {"no header row: the first record", summary, none, Mapping{0, none, none, none, none, none}, 3},
      {"no header row: the fullest record, after a preamble", preamble, none,
       Mapping{2, none, none, none, none, none}, 4},
      {"columns found, rows not: the detected mapping", shipping, none, Mapping{0, 0, 1, 3, none, none}, 3},
      {"the given mapping", shipping, Mapping{0, 0, 1, 2, none, none}, Mapping{0, 0, 1, 2, none, none}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    import::ColumnSample s = import::column_sample(c.text, c.given);
    EXPECT_EQ(s.mapping, c.want);
    EXPECT_EQ(s.records.size(), c.records);
  }
  EXPECT_EQ(import::column_sample(preamble, std::nullopt).records[2],
            (std::vector<std::string>{"Date", "Note", "Paid out", "Paid in"}));
  // The columns chosen from the sample read the file.
  EXPECT_EQ(import::preview(summary, Mapping{0, 0, 1, 2, none, none}).rows.size(), 2u);

  // Twenty records at most, each cell cut short.
  std::string many = std::string(300, 'x') + ",b\n";
  for (int k = 0; k < 30; ++k) many += "2025-01-02,c\n";
  import::ColumnSample s = import::column_sample(many, std::nullopt);
  EXPECT_EQ(s.records.size(), 20u);
  EXPECT_EQ(s.records[0][0], std::string(80, 'x') + "…");
  EXPECT_EQ(s.records[0][1], "b");
}

TEST(ImportPreview, FileErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"nothing", "", kEmpty},
      {"only blank lines", "\r\n\n\r\n", kEmpty},
      {"only byte order marks", "\xEF\xBB\xBF", kEmpty},
      {"no header", "hello,world\n1,2\n", kNoColumns},
      {"header only", "Date,Description,Amount\n", kNoRows},
      {"no usable line", "Date,Description,Amount\nsoon,x,1\n2025-01-01,x,0\n", kNoRows},
      {"OFX without amounts", "<OFX><STMTTRN><DTPOSTED>20250101<NAME>x</STMTTRN></OFX>", kNoRows},
      {"OFX without blocks", "OFXHEADER:100\n<OFX></OFX>", kNoRows},
      // A bank's answer of an error instead of a statement.
      {"OFX error with a message",
       "OFXHEADER:100\n<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS></SONRS>"
       "</SIGNONMSGSRSV1><BANKMSGSRSV1><STMTTRNRS><TRNUID>1<STATUS><CODE>2000<SEVERITY>ERROR"
       "<MESSAGE>No statement is\r\navailable for these dates.</STATUS></STMTTRNRS></BANKMSGSRSV1></OFX>",
       "Your bank's file reports an error instead of transactions: \"No statement is available for these "
       "dates.\". Export the statement again, perhaps for other dates, or ask your bank about the error."},
      {"OFX error without a message",
       "<OFX><SONRS><STATUS><CODE>15500</CODE><severity>Error</severity></STATUS></SONRS>"
       "<STMTTRNRS><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY><MESSAGE>ok</MESSAGE></STATUS></"
       "STMTTRNRS></OFX>",
       "Your bank's file reports an error instead of transactions. Export the statement again, perhaps for "
       "other dates, or ask your bank about the error."},
      {"OFX error with a long message",
       "<OFX><STATUS><CODE>2000<SEVERITY>ERROR<MESSAGE>" + std::string(150, 'x') + std::string(60, 'y') +
           "</STATUS></OFX>",
       "Your bank's file reports an error instead of transactions: \"" + std::string(150, 'x') +
           std::string(50, 'y') +
           "\". Export the statement again, perhaps for other dates, or ask your bank about the error."},
      {"OFX warning", "<OFX><STATUS><CODE>3000<SEVERITY>WARN<MESSAGE>Late</STATUS></OFX>", kNoRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { import::preview(c.text, std::nullopt); }), c.want);
  }
  // A status of error beside transactions leaves them to be read.
  EXPECT_EQ(import::preview("<OFX><STATUS><SEVERITY>ERROR<MESSAGE>Partial</STATUS><STMTTRN><DTPOSTED>20250102"
                            "<TRNAMT>-1</STMTTRN></OFX>",
                            std::nullopt)
                .rows.size(),
            1u);
}

// Files whose lines aren't one bank account's in US dollars are refused
// whole, with the columns detected or chosen; files that only look alike
// are read.
TEST(ImportPreview, FilesOfNoOneDollarAccountAreRefused) {
  const std::string brokerage = statement("brokerage_all_accounts.csv");
  // The same history without its security columns: cash lines of five accounts.
  std::string cash;
  {
    std::istringstream in(brokerage);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cells;
      std::istringstream cin(line);
      for (std::string c; std::getline(cin, c, ',');) cells.push_back(c);
      if (cells.size() < 14) continue;
      cash += cells[0] + "," + cells[1] + "," + cells[2] + "," + cells[5] + "," + cells[12] + "\n";
    }
  }
  const Mapping brokerage_columns{0, 0, 5, 12, std::nullopt, std::nullopt};
  const Mapping cash_columns{0, 0, 3, 4, std::nullopt, std::nullopt};
  const char* const kRead = "(no error)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<Mapping> mapping;
    const char* want;
  } cases[] = {
      {"brokerage history", brokerage, std::nullopt, import::kInvestmentStatement},
      {"brokerage history, columns chosen", brokerage, brokerage_columns, import::kInvestmentStatement},
      {"holdings by shares", "Date,Ticker Symbol,Shares,Description,Amount\n2025-01-02,ACME,3,Buy,-30\n",
       std::nullopt, import::kInvestmentStatement},
      {"a price without a symbol", "Date,Description,Unit Price,Amount\n2025-01-02,Ink,3.00,-3.00\n",
       std::nullopt, kRead},
      // A security is what a line holds, not what a header names.
      {"a fund's units with a price", statement("fund_history.csv"), std::nullopt,
       import::kInvestmentStatement},
      {"a fund's units with a price, columns chosen", statement("fund_history.csv"),
       Mapping{0, 0, 3, 6, std::nullopt, std::nullopt}, import::kInvestmentStatement},
      {"cash lines under security columns", statement("cash_management.csv"), std::nullopt, kRead},
      {"item quantities", statement("payment_items.csv"), std::nullopt, kRead},
      {"a symbol on one line among cash lines",
       "Date,Description,Symbol,Quantity,Amount\n2025-01-02,Deposit,,,100\n2025-01-03,Dividend,ACME,,1.20\n",
       std::nullopt, import::kInvestmentStatement},
      {"a CUSIP", "Date,Description,CUSIP,Amount\n2025-01-02,Redemption,912797KX4,25000\n", std::nullopt,
       import::kInvestmentStatement},
      {"dashes for no symbol", "Date,Description,Symbol,Amount\n2025-01-02,Deposit,--,100\n", std::nullopt,
       kRead},
      {"no shares with a price",
       "Date,Description,Shares,Price,Amount\n2025-01-02,Interest,0.000,1.00,3.11\n", std::nullopt, kRead},
      {"cash lines of several accounts", cash, std::nullopt, import::kSeveralAccounts},
      {"several accounts, columns chosen", cash, cash_columns, import::kSeveralAccounts},
      {"several account numbers",
       "Account Number,Date,Description,Debit,Credit\n4417,2025-01-02,A,1.00,\n9921,2025-01-03,B,,2.00\n",
       std::nullopt, import::kSeveralAccounts},
      {"one account named on every line",
       "Date,Account,Description,Amount\n2025-01-02,Business Checking,A,1\n2025-01-03,Business Checking,B,2\n"
       "Total,,,3\n",
       std::nullopt, kRead},
      {"the other side's accounts",
       "Date,Description,Payee Account Number,Amount\n2025-01-02,A,4417,-1\n2025-01-03,B,9921,-2\n",
       std::nullopt, kRead},
      {"pounds", "Date,Description,Amount\n02/01/2025,Tea,\u00A33.50\n03/01/2025,Refund,-\u00A31.00\n",
       std::nullopt, import::kOtherCurrency},
      {"euros in columns of no known name", "Datum,Omschrijving,Bedrag\n02-01-2025,Koffie,\u20AC 1.234,56\n",
       std::nullopt, import::kOtherCurrency},
      {"pounds paid out and in",
       "Date,Type,Description,Paid out,Paid in,Balance\n02 Jan 2025,DEB,Tea,\u00A33.50,,\u00A396.50\n",
       std::nullopt, import::kOtherCurrency},
      {"euros, columns chosen", "a,b,c\n2025-01-02,Tea,3.50\u20AC\n",
       Mapping{0, 0, 1, 2, std::nullopt, std::nullopt}, import::kOtherCurrency},
      {"a pound sign in a description", "Date,Description,Amount\n2025-01-02,Tea \u00A33,-3.50\n",
       std::nullopt, kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { import::preview(c.text, c.mapping); }), c.want);
  }
}

// ---------------------------------------------------------------------------
// OFX

TEST(ImportOfx, FormatFromTheFirst2000Characters) {
  std::string ofx = "<ofx><stmttrn><dtposted>20250102<trnamt>-5<name>Acme</stmttrn></ofx>";
  EXPECT_EQ(import::preview(ofx, std::nullopt).format, "ofx");
  EXPECT_TRUE(import::is_ofx(std::string(1990, ' ') + "ofxheader:100"));
  // Characters, not bytes: 1,995 two-byte characters still leave room.
  std::string wide;
  for (int k = 0; k < 1995; ++k) wide += "\xC3\xA9";
  EXPECT_TRUE(import::is_ofx(wide + "<OFX>"));
  EXPECT_FALSE(import::is_ofx(wide + "xxxxxx<OFX>"));
  EXPECT_FALSE(import::is_ofx(std::string(2000, ' ') + "<OFX>"));
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(import::read_ofx(c.text).rows), c.rows);
  }
}

// OFX writes no thousands separators; a single comma before the last digits
// is the decimal mark.
TEST(ImportOfx, DecimalComma) {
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
    std::optional<int64_t> got;
    if (!p.rows.empty()) got = p.rows[0].amount;
    EXPECT_EQ(got, c.cents);
  }
}

// The page warns when a file goes into an account it isn't for: it needs the
// statement's kind and the account number's last digits, from the account
// the statement is of, never from a transfer's other side.
TEST(ImportOfx, StatementKindAndAccountDigits) {
  const std::string line = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1.00<NAME>A</STMTTRN>";
  struct Case {
    const char* name;
    std::string text;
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
    nlohmann::json j = p;
    EXPECT_EQ(j.contains("statement"), c.kind.has_value());
    const nlohmann::json none;
    EXPECT_EQ(j.value("account_last4", none), c.last4 ? nlohmann::json(*c.last4) : none);
  }
  // A CSV has neither (its JSON form stays as it was).
  Preview csv = import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt);
  EXPECT_FALSE(csv.statement || csv.account_last4);
}

// The currency a statement names (CURDEF) is kept as it can be shown to the
// user: a code of ASCII letters, upper-cased, and digits, at most 12.
TEST(ImportOfx, CurrencyNamed) {
  const std::string rows = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1.00<NAME>A</STMTTRN>";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preview p = import::preview(c.text, std::nullopt);
    EXPECT_EQ(p.currency, c.currency);
    nlohmann::json j = p;
    EXPECT_EQ(j.contains("currency"), c.currency.has_value());
    if (c.currency) {
      EXPECT_EQ(j["currency"], *c.currency);
    }
  }
  EXPECT_FALSE(import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt).currency);
}

TEST(ImportOfx, SeveralStatementsAndInvestmentStatementsAreRefused) {
  const char* const kSeveral =
      "This file holds statements for more than one account. Export one account at a time from your bank "
      "and import each file into its account.";
  const std::string txn = "<STMTTRN><DTPOSTED>20250102<TRNAMT>-1<FITID>";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { import::preview(c.text, std::nullopt); }), c.want);
  }
}

// rows + skipped is the number of transaction blocks.
TEST(ImportOfx, BlocksWithoutARowAreCounted) {
  std::string text = "<OFX>";
  for (const char* block : {"<DTPOSTED>20250102<TRNAMT>-11.11", "<DTPOSTED>20250102", "<TRNAMT>5",
                            "<DTPOSTED>2025-13-45<TRNAMT>5", "<DTPOSTED>20250103<TRNAMT>0.00",
                            "<DTPOSTED>20250103<TRNAMT>1.234,56"})
    text += std::string("<STMTTRN>") + block + "</STMTTRN>";
  Preview p = import::preview(text + "</OFX>", std::nullopt);
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.skipped, 5u);
}

TEST(ImportOfx, ManyUnclosedBlocksReadInOnePass) {
  std::string text = "<OFX>";
  for (int k = 0; k < 200000; ++k) text += "<STMTTRN><DTPOSTED>20250102<TRNAMT>1";
  EXPECT_EQ(import::read_ofx(text).rows.size(), 200000u);
}

TEST(ImportOfx, OneIdForManyTransactionsReadInOnePass) {
  std::string text = "<OFX>";
  for (int k = 1; k <= 200000; ++k)
    text += "<STMTTRN><DTPOSTED>20250102<FITID>A<TRNAMT>" + std::to_string(k);
  std::vector<Row> rows = import::read_ofx(text).rows;
  std::set<std::string> ids;
  for (const Row& r : rows) ids.insert(r.external_id.value_or(""));
  EXPECT_EQ(ids.size(), 200000u);
  EXPECT_EQ(rows.back().external_id, "ofx:A#5a7d7e8807a6839e");
}

// Inputs the fuzzers once tripped on (fuzz/regressions): each is read
// without a crash, a hang or a row that breaks the rows' promises.
TEST(ImportFuzzRegressions, ReadWithoutFault) {
  fs::path dir = fs::path(TLW_FIXTURES) / ".." / ".." / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = read_file(entry.path());
    std::vector<Row> rows;
    try {
      rows = import::preview(text, std::nullopt).rows;
    } catch (const util::Error&) {
    }
    try {
      auto more = import::preview(text, Mapping{0, 0, 1, 2, 3, 4}).rows;
      rows.insert(rows.end(), more.begin(), more.end());
    } catch (const util::Error&) {
    }
    for (const Row& r : rows) {
      EXPECT_NE(r.amount, 0);
      EXPECT_FALSE(r.description.empty());
      EXPECT_NO_THROW(util::parse_ymd(r.date));
    }
  }
}

// ---------------------------------------------------------------------------
// Adding bank rows

TEST(ImportSimilarPayee, Cases) {
  struct Case {
    const char* stored;
    const char* fresh;
    bool want;
  } cases[] = {
      {"Acme Coffee", "ACME", true},
      {"Blue Bottle", "Bottle Shop", true},
      {"Blue Bottle", "Red Barn", false},
      {"Shell", "Shell Oil", true},
      {"", "Acme", false},
      {"Acme", "", false},
      {"  ", "Acme", false},
      {"Acme", "   ", false},
      {"", "", false},
      {"Caf\xC3\xA9 Roma", "CAF\xC3\x89", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.fresh);
    EXPECT_EQ(import::similar_payee(c.stored, c.fresh), c.want);
  }
}

class AddRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2025, 6, 15);
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("import") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(c());
    coa::install(c(), "general");
    checking = bank("1000", "Checking", "asset", "checking");
    card = bank("2000", "Card", "liability", "credit_card");
  }
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }

  int64_t bank(const char* code, const char* name, const char* type, const char* subtype) {
    c().run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, 1)", code, name,
            type, subtype);
    return c().last_insert_rowid();
  }

  import::ImportResult add(const std::vector<Row>& rows, const std::string& source, int64_t account = 0) {
    return import::add_rows(c(), account ? account : checking, rows, source, false);
}

import::ImportResult
add_file(const std::string& text, const std::string& source = "csv") {
  return add(import::preview(text, std::nullopt).rows, source);
}

int64_t count() { return c().i64_or(-1, "SELECT count(*) FROM bank_txns"); }

// "date amount payee source external_id" of every row, by id.
std::vector<std::string> stored() {
  std::vector<std::string> out;
  db::Stmt st =
      c().query("SELECT date, amount, payee, source, external_id, description FROM bank_txns ORDER BY id");
  while (st.step()) {
    out.push_back(st.str(0) + " " + std::to_string(st.i64(1)) + " " + st.str(2) + " " + st.str(3) + " " +
                  st.str(4));
  }
  return out;
}

std::unique_ptr<db::Conn> c_;
int64_t checking = 0;
int64_t card = 0;
};  // namespace

TEST_F(AddRowsTest, RefusesAccountsThatTakeNoRows) {
  int64_t meals = *coa::find_by_name(c(), "Meals");
  int64_t hidden = bank("1001", "Old", "asset", "checking");
  c().run("UPDATE accounts SET archived = 1 WHERE id = ?1", hidden);
  struct Case {
    int64_t account;
    size_t rows;
    const char* want;
  } cases[] = {
      {999, 0, "Account not found"},
      {meals, 0, "Transactions can only be added to a bank or card account"},
      {hidden, 0, "Transactions can only be added to a bank or card account"},
      {checking, 50001, "That file has too many rows. Split it into smaller files (one year each)."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    std::vector<Row> rows(k.rows, Row{"2025-01-02", "x", 1, std::nullopt});
    EXPECT_EQ(error_of([&] { import::add_rows(c(), k.account, rows, "csv", false); }), k.want);
  }
  import::ImportResult none = add({}, "csv");
  EXPECT_EQ(nlohmann::json(none).dump(),
            R"({"auto_filed":0,"duplicates":0,"imported":0,"reopened":[],"to_review":0})");
}

TEST_F(AddRowsTest, BadRowsFailTheWholeCall) {
  struct Case {
    Row bad;
    const char* want;
  } cases[] = {
      {{"2025-02-30", "x", 1, std::nullopt}, "Invalid date: 2025-02-30"},
      {{"02/03/2025", "x", 1, std::nullopt}, "Invalid date: 02/03/2025"},
      {{"2025-01-05", "x", 0, std::nullopt}, "An amount on 2025-01-05 is out of range"},
      {{"2025-01-05", "x", 100'000'000'001, std::nullopt}, "An amount on 2025-01-05 is out of range"},
      {{"2025-1-5", "x", -100'000'000'001, std::nullopt}, "An amount on 2025-1-5 is out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    std::vector<Row> rows{{"2025-01-02", "fine", 100, std::nullopt}, k.bad};
    EXPECT_EQ(error_of([&] { add(rows, "csv"); }), k.want);
    EXPECT_EQ(count(), 0);
  }
  EXPECT_EQ(add({{"2025-01-02", "big", 100'000'000'000, std::nullopt},
                 {"2025-01-02", "big", -100'000'000'000, std::nullopt}},
                "csv")
                .imported,
            2u);
}

TEST_F(AddRowsTest, StoresCleanedRowsWithStableIds) {
  std::string long_text(600, 'x');
  std::string accents;
  for (int k = 0; k < 600; ++k) accents += "\xC3\xA9";
  import::ImportResult r =
      add({{"2024-3-5", "ACME COFFEE", -1250, std::nullopt},
           {"2024-03-05", "ACME COFFEE", -1250, std::nullopt},
           {"2024-03-04", "Tab\there\x01\x7F\xC2\x85!", 5, std::string("ofx:") + long_text},
           { "2024-03-06",
             accents,
             7,
             std::nullopt }},
          "csv");
  EXPECT_EQ(r.imported, 4u);
  EXPECT_EQ(r.to_review, 4u);
  // By date, then id.
  ASSERT_EQ(r.new_ids.size(), 4u);
  EXPECT_EQ(c().one_str("SELECT date FROM bank_txns WHERE id = ?1", r.new_ids[0]), "2024-03-04");
  EXPECT_LT(r.new_ids[1], r.new_ids[2]);

  std::vector<std::string> rows = stored();
  EXPECT_EQ(rows[0], "2024-03-05 -1250 Acme Coffee file file:d681e4f6cba41b955600e12e");
  EXPECT_EQ(rows[1], "2024-03-05 -1250 Acme Coffee file file:fb15fdd989ec78742ca58dc2");
  EXPECT_EQ(c().one_str("SELECT description FROM bank_txns WHERE id = 3"), "Tabhere!");
  // A long id keeps its first 150 characters and a digest of the whole.
  EXPECT_EQ(c().one_str("SELECT substr(external_id, 1, 155) FROM bank_txns WHERE id = 3"),
            "ofx:" + long_text.substr(0, 146) + "~bdaf");
  EXPECT_EQ(c().one_str("SELECT length(external_id) FROM bank_txns WHERE id = 3"), "183");
  EXPECT_EQ(c().i64_or(0, "SELECT length(description) FROM bank_txns WHERE id = 4"), 500);
  EXPECT_EQ(c().one_str("SELECT status FROM bank_txns WHERE id = 1"), "review");
}

TEST_F(AddRowsTest, ReimportingAFileAddsNothing) {
  std::string file = statement("checking_preamble.csv");
  import::ImportResult first = add_file(file);
  EXPECT_EQ(first.imported, 8u);
  EXPECT_EQ(first.duplicates, 0u);
  import::ImportResult again = add_file(file);
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.duplicates, 8u);
  EXPECT_TRUE(again.new_ids.empty());

  std::string ofx = statement("checking_sgml.ofx");
  EXPECT_EQ(add_file(ofx, "ofx").imported, 5u);
  EXPECT_EQ(add_file(ofx, "ofx").duplicates, 5u);
  EXPECT_EQ(count(), 13);
}

// Fee rows take made-up ids like any CSV row, the same on every reading.
TEST_F(AddRowsTest, FeeRowsAreStoredOnceAfterTheirLine) {
  const std::string file = statement("emoney_fees.csv");
  import::ImportResult first = add_file(file);
  EXPECT_EQ(first.imported, 6u);
  EXPECT_EQ(c().i64_or(0, "SELECT sum(amount) FROM bank_txns"), 135091 - 100000);
  import::ImportResult again = add_file(file);
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.duplicates, 6u);
}

// A FITID the bank gave two transactions stores both; the file read again,
// nothing. Books that took only the first (before such ids were told apart)
// take the others: the twice listed deposit twice.
TEST_F(AddRowsTest, OneFitidForTwoTransactions) {
  const std::string file = statement("repeated_fitid.qfx");
  std::vector<Row> rows = import::preview(file, std::nullopt).rows;
  std::vector<Row> held{rows[0], rows[3]};
  held[0].external_id = "ofx:20251014000117";
  EXPECT_EQ(add(held, "ofx").imported, 2u);
  import::ImportResult r = add(rows, "ofx");
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(r.duplicates, 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "2025-10-14 -9891 Lakeside Office Supply file ofx:20251014000117",
                          "2025-10-20 -1200 Atm Fee file ofx:20251014000117#2",
                          "2025-10-14 30886 Mobile Deposit file ofx:20251014000117#a877052571044c78",
                          "2025-10-14 30886 Mobile Deposit file ofx:20251014000117#a877082571045191"}));
  EXPECT_EQ(add(rows, "ofx").imported, 0u);
}

// A day's transactions under one FITID, A, B and C, and an ATM fee F whose
// own FITID looks like what earlier builds made of that one.
struct DayRow {
  char letter;
  const char* date;
  const char* amount;
  const char* name;
  const char* fitid;
};
constexpr DayRow kDay[] = {{'A', "20251014", "-98.91", "LAKESIDE OFFICE SUPPLY", "20251014000117"},
                           {'B', "20251014", "-45.00", "CORNER CAFE", "20251014000117"},
                           {'C', "20251014", "308.86", "MOBILE DEPOSIT", "20251014000117"},
                           {'F', "20251020", "-12.00", "ATM FEE", "20251014000117#2"}};

// An SGML export listing the lines in their order.
std::string ofx_export(const std::vector<DayRow>& lines) {
  std::string text = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKTRANLIST>\n";
  for (const DayRow& d : lines) {
    text += std::string("<STMTTRN><TRNTYPE>OTHER<DTPOSTED>") + d.date + "120000<TRNAMT>" + d.amount +
            "<FITID>" + d.fitid + "<NAME>" + d.name + "</STMTTRN>\n";
  }
  return text + "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
}

// An export listing the letters' transactions in their order.
std::string day_export(std::string_view letters) {
  std::vector<DayRow> lines;
  for (char letter : letters) {
    for (const DayRow& d : kDay) {
      if (d.letter == letter) lines.push_back(d);
    }
  }
  return ofx_export(lines);
}

// Each transaction of a repeated FITID is stored once whatever the order of
// the overlapping exports and of their lines; a line listed twice is two
// transactions, one more when a later export lists it a third time.
TEST_F(AddRowsTest, OneFitidForADaysTransactionsInOverlappingExports) {
  struct Case {
    const char* name;
    std::vector<const char*> exports;
    std::vector<std::pair<uint64_t, uint64_t>> imported_duplicates;
    int64_t rows;
    int64_t sum;
  } cases[] = {
      {"A, C, then A, B, C", {"AC", "ABC"}, {{2, 0}, {1, 2}}, 3, -9891 - 4500 + 30886},
      {"the reverse", {"ABC", "AC"}, {{3, 0}, {0, 2}}, 3, -9891 - 4500 + 30886},
      {"other orders", {"CA", "BCA", "ACB"}, {{2, 0}, {1, 2}, {0, 3}}, 3, -9891 - 4500 + 30886},
      {"an export holding the id once, then more", {"A", "ABC"}, {{1, 0}, {2, 1}}, 3, -9891 - 4500 + 30886},
      {"then less", {"CFB", "C", "BC"}, {{3, 0}, {0, 1}, {0, 2}}, 3, -4500 + 30886 - 1200},
      {"a line listed twice", {"AAC", "AC", "CAAA"}, {{3, 0}, {0, 2}, {1, 3}}, 4, 3 * -9891 + 30886},
      // A mid-day export, then the day's: the second A is another transaction.
      {"a line listed once, then twice",
       {"A", "AAC", "AAC", "A"},
       {{1, 0}, {2, 1}, {0, 3}, {0, 1}},
       3,
       2 * -9891 + 30886},
      {"twice, then once", {"CAA", "A", "AC"}, {{3, 0}, {0, 1}, {0, 2}}, 3, 2 * -9891 + 30886},
  };
  int code = 1100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t account = bank(std::to_string(code++).c_str(), k.name, "asset", "checking");
    for (size_t e = 0; e < k.exports.size(); ++e) {
      SCOPED_TRACE(k.exports[e]);
      import::ImportResult r =
          add(import::preview(day_export(k.exports[e]), std::nullopt).rows, "ofx", account);
      EXPECT_EQ(std::make_pair(r.imported, r.duplicates), k.imported_duplicates[e]);
    }
    EXPECT_EQ(c().i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1", account), k.rows);
    EXPECT_EQ(c().i64_or(-1, "SELECT sum(amount) FROM bank_txns WHERE account_id = ?1", account), k.sum);
  }
}

// Books whose rows of a repeated FITID an earlier build stored under the
// FITID and "#2", "#3", ... by their place in the file, a line listed twice
// under one id and so once: the same file adds only the repeat it dropped,
// and an export of more adds only what they lack.
TEST_F(AddRowsTest, RepeatedFitidsStoredByEarlierBuilds) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, const char*>> held;  // letter, stored id
    const char* file;
    uint64_t imported;
    uint64_t duplicates;
  } cases[] = {
      // The line listed twice took one id; the fee held the next number.
      {"the same file",
       {{'A', "ofx:20251014000117"}, {'C', "ofx:20251014000117#3"}, {'F', "ofx:20251014000117#2"}},
       "ACCF",
       1,
       3},
      {"a line listed twice", {{'A', "ofx:20251014000117"}}, "AA", 1, 1},
      {"a line listed twice after another",
       {{'A', "ofx:20251014000117"}, {'C', "ofx:20251014000117#2"}},
       "CAC",
       1,
       2},
      {"the same file in another order",
       {{'A', "ofx:20251014000117"}, {'C', "ofx:20251014000117#2"}},
       "CA",
       0,
       2},
      // A, C and then A, B, C took B for C and C twice: B comes in now.
      {"books that lost B",
       {{'A', "ofx:20251014000117"}, {'C', "ofx:20251014000117#2"}, {'C', "ofx:20251014000117#3"}},
       "ABC",
       1,
       2},
      // Before such ids were told apart only the first was stored.
      {"books that kept only the first", {{'A', "ofx:20251014000117"}}, "CBA", 2, 1},
  };
  int code = 1200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t account = bank(std::to_string(code++).c_str(), k.name, "asset", "checking");
    for (const auto& [letter, id] : k.held) {
      Row r = import::preview(day_export(std::string(1, letter)), std::nullopt).rows.at(0);
      r.external_id = id;
      ASSERT_EQ(add({r}, "ofx", account).imported, 1u);
    }
    import::ImportResult r = add(import::preview(day_export(k.file), std::nullopt).rows, "ofx", account);
    EXPECT_EQ(r.imported, k.imported);
    EXPECT_EQ(r.duplicates, k.duplicates);
    EXPECT_EQ(add(import::preview(day_export(k.file), std::nullopt).rows, "ofx", account).imported, 0u);
  }
}

// Exports of one day taken at any time, as OFX or as CSV, imported in any
// order (perhaps after an earlier build took the first): the books end with
// the fullest export's lines, each as often as it lists it, and any file
// read again adds nothing.
TEST_F(AddRowsTest, OverlappingExportsInAnyOrderEndWithTheFullest) {
  enum class Earlier { none, first_line_only, by_place };
  std::mt19937 rng(4150);
  int code = 1300;
  for (int trial = 0; trial < 120; ++trial) {
    std::array<int, 3> full{};  // how often A, B and C are listed
    while (full[0] + full[1] + full[2] == 0) {
      for (int& n : full) n = static_cast<int>(rng() % 4);
    }
    auto listing = [&](const std::array<int, 3>& counts) {
      std::string letters;
      for (size_t k = 0; k < 3; ++k) letters += std::string(static_cast<size_t>(counts[k]), "ABC"[k]);
      std::shuffle(letters.begin(), letters.end(), rng);
      return letters;
    };
    std::vector<std::string> exports{listing(full)};
    for (int part = static_cast<int>(rng() % 4); part > 0; --part) {
      std::array<int, 3> counts{};
      for (size_t k = 0; k < 3; ++k) counts[k] = static_cast<int>(rng() % static_cast<unsigned>(full[k] + 1));
      if (counts[0] + counts[1] + counts[2] > 0) exports.push_back(listing(counts));
    }
    std::shuffle(exports.begin(), exports.end(), rng);
    const auto earlier = static_cast<Earlier>(rng() % 3);
    for (const bool ofx : {true, false}) {
      std::string trace = (ofx ? "OFX" : "CSV") + std::string(" trial ") + std::to_string(trial) + ":";
      for (const std::string& e : exports) trace += " " + e;
      SCOPED_TRACE(trace + " earlier " + std::to_string(static_cast<int>(earlier)));
      const int64_t account = bank(std::to_string(code++).c_str(), "Day", "asset", "checking");
      auto rows_of = [&](const std::string& letters) {
        if (ofx) return import::preview(day_export(letters), std::nullopt).rows;
        std::string csv = "Date,Description,Amount\n";
        for (char letter : letters) {
          const DayRow& d = kDay[letter - 'A'];
          csv += "2025-10-14," + std::string(d.name) + "," + d.amount + "\n";
        }
        return import::preview(csv, std::nullopt).rows;
      };
      if (ofx && earlier != Earlier::none) {
        // An earlier build took the first export. Before repeated FITIDs
        // were told apart it stored only the first line; then each other
        // transaction took "#2", "#3", ... by its place, and a line listed
        // twice one id.
        std::vector<Row> held;
        for (const Row& r : rows_of(exports[0])) {
          bool seen = false;
          for (const Row& h : held) seen = seen || (h.amount == r.amount);
          if (seen || (earlier == Earlier::first_line_only && !held.empty())) continue;
          held.push_back(r);
          held.back().external_id =
              "ofx:20251014000117" + (held.size() == 1 ? std::string() : "#" + std::to_string(held.size()));
        }
        add(held, "ofx", account);
      }
      for (const std::string& e : exports) add(rows_of(e), ofx ? "ofx" : "csv", account);
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(
            c().i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND amount = ?2", account,
                       import::preview(day_export(std::string(1, "ABC"[k])), std::nullopt).rows[0].amount),
            full[k])
            << "ABC"[k];
      }
      for (const std::string& e : exports)
        EXPECT_EQ(add(rows_of(e), ofx ? "ofx" : "csv", account).imported, 0u);
    }
  }
}

// FITIDs too long to store whole, or whose made ids would be.
struct LongFitids {
  std::string p = std::string(196, 'x') + "0001";  // p and q share 196 characters
  std::string q = std::string(196, 'x') + "0002";
  std::string r = std::string(196, 'y');
  std::string s = std::string(300, 's');
  std::string u = std::string(185, 'u');  // repeated, its made ids lose part of their tail
};
const LongFitids kLong;

// The letter's transaction under another FITID (kept alive by the caller).
DayRow long_line(char letter, const std::string& fitid) {
  DayRow d = kDay[letter - 'A'];
  d.fitid = fitid.c_str();
  return d;
}

// Bank ids longer than the 200 characters an id is stored in: FITIDs that
// differ only past that, and repeated FITIDs whose rows' made ids would.
// Each transaction is stored once, and any file read again adds nothing.
TEST_F(AddRowsTest, LongIdsKeepEachTransactionApart) {
  const LongFitids& f = kLong;
  const std::string &p = f.p, &q = f.q, &r = f.r, &s = f.s;
  auto line = long_line;
  struct Case {
    const char* name;
    std::vector<std::vector<DayRow>> exports;
    std::vector<uint64_t> imported;
    int64_t rows;
  } cases[] = {
      {"FITIDs sharing their first 196 characters",
       {{line('A', p), line('B', q)}, {line('B', q)}, {line('B', q), line('A', p)}},
       {2, 0, 0},
       2},
      {"a repeated FITID of 196 characters",
       {{line('A', r), line('B', r), line('B', r)},
        {line('A', r), line('B', r), line('C', r), line('B', r)},
        {line('B', r)}},
       {3, 1, 0},
       4},
      {"a FITID of 300 characters listed once, then repeated",
       {{line('A', s)}, {line('C', s), line('A', s), line('A', s)}, {line('C', s)}},
       {1, 2, 0},
       3},
  };
  int code = 1400;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t account = bank(std::to_string(code++).c_str(), k.name, "asset", "checking");
    for (size_t e = 0; e < k.exports.size(); ++e) {
      SCOPED_TRACE(e);
      EXPECT_EQ(add(import::preview(ofx_export(k.exports[e]), std::nullopt).rows, "ofx", account).imported,
                k.imported[e]);
    }
    for (const auto& e : k.exports)
      EXPECT_EQ(add(import::preview(ofx_export(e), std::nullopt).rows, "ofx", account).imported, 0u);
    EXPECT_EQ(c().i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1", account), k.rows);
    EXPECT_EQ(c().i64_or(-1, "SELECT max(length(external_id)) <= 200 FROM bank_txns"), 1);
  }

  // The bank sync's ids likewise.
  const std::string bridge = "sf:" + std::string(197, 'z');
  std::vector<Row> synced{{"2025-10-14", "CORNER CAFE", -450, bridge + "1"},
                          {"2025-10-14", "CORNER CAFE", -450, bridge + "2"}};
  EXPECT_EQ(add(synced, "sync", card).imported, 2u);
  EXPECT_EQ(add(synced, "sync", card).duplicates, 2u);

  // Ids of up to 200 characters are stored as they come.
  const std::string fits(179, 'f');
  std::vector<Row> rows =
      import::preview(ofx_export({line('A', r), line('B', fits), line('C', fits)}), std::nullopt).rows;
  const int64_t account = bank("1499", "Ordinary", "asset", "checking");
  add(rows, "ofx", account);
  std::vector<std::string> ids;
  db::Stmt st = c().query("SELECT external_id FROM bank_txns WHERE account_id = ?1 ORDER BY id", account);
  while (st.step()) ids.push_back(st.str(0));
  EXPECT_EQ(ids,
            (std::vector<std::string>{*rows[0].external_id, *rows[1].external_id, *rows[2].external_id}));
  EXPECT_EQ(rows[1].external_id->size(), 200u);
}

// Books in which an earlier build stored long ids cut to their first 200
// characters, taking rows whose ids were alike there for one: the same file
// adds only what the cut dropped.
TEST_F(AddRowsTest, LongIdsCutByEarlierBuilds) {
  const LongFitids& f = kLong;
  const std::string &p = f.p, &q = f.q, &r = f.r, &s = f.s, &u = f.u;
  auto line = long_line;
  struct Case {
    const char* name;
    std::vector<DayRow> file;
    uint64_t imported;
    uint64_t duplicates;
  } cases[] = {
      {"FITIDs sharing their first 196 characters", {line('A', p), line('B', q)}, 1, 1},
      {"a repeated FITID of 196 characters", {line('A', r), line('B', r), line('B', r)}, 2, 1},
      {"a repeated FITID of 185 characters", {line('A', u), line('B', u), line('B', u)}, 0, 3},
      {"a FITID of 300 characters", {line('C', s)}, 0, 1},
  };
  int code = 1500;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t account = bank(std::to_string(code++).c_str(), k.name, "asset", "checking");
    const std::vector<Row> rows = import::preview(ofx_export(k.file), std::nullopt).rows;
    std::vector<Row> held;
    for (Row row : rows) {
      row.external_id = row.external_id->substr(0, 200);
      bool seen = false;
      for (const Row& h : held) seen = seen || h.external_id == row.external_id;
      if (!seen) held.push_back(row);
    }
    add(held, "ofx", account);
    import::ImportResult again = add(rows, "ofx", account);
    EXPECT_EQ(again.imported, k.imported);
    EXPECT_EQ(again.duplicates, k.duplicates);
    EXPECT_EQ(add(rows, "ofx", account).imported, 0u);
  }
}

// A bank's CSV and its QFX of overlapping periods: dates a day or three
// apart, other descriptions. Each row is stored once in either order, and two
// real purchases of the same day and amount stay two.
TEST_F(AddRowsTest, CsvAndOfxOfOnePeriodStoreEachRowOnce) {
  const std::string csv = statement("checking_may.csv");
  const std::string qfx = statement("checking_may.qfx");
  struct Case {
    const char* name;
    const std::string* first;
    const std::string* second;
    const char* only_in_second;
  } cases[] = {
      {"CSV, then QFX", &csv, &qfx, "USPS PO 0553 OAKLAND"},
      {"QFX, then CSV", &qfx, &csv, "MONTHLY SERVICE FEE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t account = bank(k.first == &csv ? "1010" : "1011", k.name, "asset", "checking");
    auto add_to = [&](const std::string& text) {
      Preview p = import::preview(text, std::nullopt);
      return add(p.rows, p.format, account);
    };
    EXPECT_EQ(add_to(*k.first).imported, 7u);
    import::ImportResult second = add_to(*k.second);
    EXPECT_EQ(second.duplicates, 6u);
    ASSERT_EQ(second.new_ids.size(), 1u);
    EXPECT_EQ(c().one_str("SELECT description FROM bank_txns WHERE id = ?1", second.new_ids[0]),
              k.only_in_second);
    EXPECT_EQ(
        c().i64_or(0, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND amount = -650", account), 2);
    EXPECT_EQ(add_to(*k.first).imported + add_to(*k.second).imported, 0u);
  }
}

// The same, when the OFX has neither NAME nor MEMO: its rows are
// "(no description)" and match on amount and date alone.
TEST_F(AddRowsTest, CsvAndOfxWithoutDescriptionsStoreEachRowOnce) {
  const std::string csv =
      "Date,Description,Amount\n2025-03-03,BLUE BOTTLE COFFEE,-12.50\n2025-03-05,GUSTO PAYROLL,2500.00\n";
  const std::string ofx =
      "<OFX><STMTTRN><DTPOSTED>20250304<TRNAMT>-12.50<FITID>A1</STMTTRN>"
      "<STMTTRN><DTPOSTED>20250305<TRNAMT>2500.00<FITID>A2</STMTTRN></OFX>";
  struct Case {
    const char* name;
    const std::string* first;
    const std::string* second;
  } cases[] = {{"CSV, then OFX", &csv, &ofx}, {"OFX, then CSV", &ofx, &csv}};
  int64_t account = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    account = bank(k.first == &csv ? "1010" : "1011", k.name, "asset", "checking");
    auto add_to = [&](const std::string& text) {
      Preview p = import::preview(text, std::nullopt);
      return add(p.rows, p.format, account);
    };
    EXPECT_EQ(add_to(*k.first).imported, 2u);
    EXPECT_EQ(add_to(*k.second).duplicates, 2u);
    EXPECT_EQ(c().i64_or(0, "SELECT count(*) FROM bank_txns WHERE account_id = ?1", account), 2);
  }
  // Another amount, or six days away, is another row.
  import::ImportResult r = add({{"2025-03-03", "(no description)", -1251, "ofx:B1"},
                                {"2025-03-11", "(no description)", 250000, "ofx:B2"}},
                               "ofx", account);
  EXPECT_EQ(r.imported, 2u);
}

TEST_F(AddRowsTest, IdenticalLinesAreCounted) {
  std::string head = "Date,Description,Amount\n";
  std::string line = "2025-02-03,MONTHLY FEE,-5.00\n";
  EXPECT_EQ(add_file(head + line + line).imported, 2u);
  import::ImportResult later = add_file(head + line + line + line);
  EXPECT_EQ(later.imported, 1u);
  EXPECT_EQ(later.duplicates, 2u);
}

TEST_F(AddRowsTest, SameKeyFromAnotherSourceIsADuplicate) {
  add({{"2025-02-03", "SQ *BLUE BOTTLE COFFEE", -450, "sf:abc"}}, "sync");
  // Another description, the same payee, date and amount.
  import::ImportResult r = add({{ "2025-02-03", "Blue Bottle Coffee", -450, std::nullopt }}, "csv");
  EXPECT_EQ(r.duplicates, 1u);
}

TEST_F(AddRowsTest, NearMatchesFromAnotherSource) {
  add({{"2025-02-10", "UBER TRIP HELP.UBER.COM", -2310, "sf:1"}}, "sync");
  struct Case {
    const char* name;
    Row row;
    uint64_t imported;
  } cases[] = {
      {"another payee is kept", {"2025-02-11", "LYFT RIDE", -2310, std::nullopt}, 1},
      {"five days apart is kept", {"2025-02-15", "UBER TRIP", -2310, std::nullopt}, 1},
      {"another amount is kept", {"2025-02-11", "UBER TRIP", -2311, std::nullopt}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(add({k.row}, "csv").imported, k.imported);
  }
  // Rows of the same source are never near matches of each other.
  add({{"2025-02-10", "UBER TRIP", -2310, "sf:1"}}, "sync", card);
  EXPECT_EQ(add({{"2025-02-11", "UBER TRIP", -2310, "sf:2"}}, "sync", card).imported, 1u);

  // Two days later with a payee sharing its first word: held already; a second
  // such row in the same call finds the stored row taken and is kept.
  import::ImportResult r = add({{"2025-02-12", "UBER *TRIP", -2310, std::nullopt},
                                { "2025-02-08",
                                  "UBER EATS",
                                  -2310,
                                  std::nullopt }},
                               "csv");
  EXPECT_EQ(r.duplicates, 1u);
  EXPECT_EQ(r.imported, 1u);
}

// Stored rows (of any status) four days before the earliest and after the
// latest new row are still near matches, and so is a stored row whose date
// text is readable but not in the usual form.
TEST_F(AddRowsTest, NearMatchesReachFourDaysBeyondTheRowsAndOddDateTexts) {
  struct Held {
    const char* date;
    int64_t amount;
  } held[] = {{"2025-02-02", -100}, {"2025-2-9", -200}, {"2025-02-24", -300}, {"2025-02-25", -400}};
  for (const Held& h : held) {
    c().run(
        "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, status) "
        "VALUES (?1, ?2, 'UBER TRIP', 'Uber Trip', ?3, ?4, 'sync', 'excluded')",
        checking, h.date, h.amount, "sf:" + std::to_string(h.amount));
  }
  import::ImportResult r = add({{"2025-02-06", "UBER TRIP", -100, std::nullopt},
                                {"2025-02-10", "UBER TRIP", -200, std::nullopt},
                                {"2025-02-20", "UBER TRIP", -300, std::nullopt},
                                { "2025-02-20",
                                  "UBER TRIP",
                                  -400,
                                  std::nullopt }},
                               "csv");
  EXPECT_EQ(r.duplicates, 3u);
  ASSERT_EQ(r.new_ids.size(), 1u);
  EXPECT_EQ(c().one_i64("SELECT amount FROM bank_txns WHERE id = ?1", r.new_ids[0]), -400);
}

TEST_F(AddRowsTest, EmptyPayeeIsNeverANearMatch) {
  add({{"2025-02-10", "ACME SUPPLY", -999, std::nullopt}}, "csv");
  import::ImportResult r = add({{ "2025-02-11", "", -999, "sf:x" }}, "sync");
  EXPECT_EQ(r.imported, 1u);
  import::ImportResult back = add({{ "2025-02-12", "ACME SUPPLY CO", -999, std::nullopt }}, "csv");
  EXPECT_EQ(back.imported, 1u);
}

TEST_F(AddRowsTest, ManualRowsAreNeverDuplicates) {
  Row row{"2025-02-10", "Lunch", -1500, "manual:1"};
  EXPECT_EQ(add({row}, "manual").imported, 1u);
  row.external_id = "manual:2";
  EXPECT_EQ(add({row}, "manual").imported, 1u);
  row.external_id.reset();
  EXPECT_EQ(add({row}, "sample").duplicates, 1u);
  EXPECT_EQ(stored()[0].substr(0, 30), "2025-02-10 -1500 Lunch manual ");
}

TEST_F(AddRowsTest, RowsIntoAClosedMonthReopenIt) {
  c().run("INSERT INTO closed_months(month) VALUES ('2025-03'), ('2025-04')");
  import::ImportResult r = add_file(statement("checking_preamble.csv"));
  EXPECT_EQ(r.reopened, std::vector<std::string>{"March 2025"});
  EXPECT_FALSE(close_::is_closed(c(), "2025-03-01"));
  EXPECT_TRUE(close_::is_closed(c(), "2025-04-01"));
  // Nothing stored, nothing reopened.
  c().run("INSERT INTO closed_months(month) VALUES ('2025-03')");
  EXPECT_TRUE(add_file(statement("checking_preamble.csv")).reopened.empty());
  EXPECT_TRUE(close_::is_closed(c(), "2025-03-01"));
}

}  // namespace
