/*
 * Checks how the import reads bank statement text into rows: realistic CSV and OFX statements,
 * header and column detection, the JSON forms of a preview, its mapping and an import result,
 * keeping a preview for a later commit, refusals of empty, erroneous or unsuitable files, and
 * inputs saved from fuzzing. Most tests run a table of cases in a loop, each under SCOPED_TRACE so
 * a failure names its case. Rows and mappings are compared through `show`, which renders them as
 * short strings. Refusals are compared as message text through `error_of`, which gives "(no
 * error)" when the call throws nothing.
 */
#include "bank/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using import::Mapping;
using import::Preview;
using import::Row;
using import_fixtures::kNoColumns;
using import_fixtures::kNoRows;
using import_fixtures::show;
using import_fixtures::statement;
using testenv::error_of;
using testenv::read_file;

namespace {

// The message expected for text with no content at all: an empty string, only blank lines, or only
// a byte order mark, as the FileErrors cases show.
const char* const kEmpty = "This file is empty.";

// ---------------------------------------------------------------------------
// Realistic statements

TEST(ImportPreview, BankStatements) {
  // The full reading expected for one fixture statement, checked field by field against the
  // preview.
  struct Case {
    const char* file;
    const char* format;
    // In `show`'s form: the header row, then the date, description, amount, debit and credit
    // columns, each a number or '-' for none; "fee=" and "st=" are added only when those columns
    // are set.
    const char* mapping;
    // Empty for OFX files, which have no header line.
    std::vector<std::string> headers;
    // How many lines the preview dropped, such as zero amounts, pending lines or lines without a
    // date; each case's comment names them.
    uint64_t skipped;
    // The fraction of kept rows whose amount is negative, e.g. checking_preamble has 8 rows of
    // which 6 are negative, giving 0.75.
    double negative_share;
    // The earliest and latest row dates, not the first and last rows: card_status lists 08-12
    // first and 08-09 last, yet expects from 08-09 to 08-12.
    const char* from;
    const char* to;
    // Each row as `show` writes it: date, amount in cents, description, then the external id
    // ("ofx:" and the FITID) or '-' when the line has none.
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
  // Every field is checked with EXPECT rather than ASSERT, so one wrong field still lets the rest
  // of the case and the remaining files be reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // `statement` supplies the named fixture's text; no mapping is passed, so columns and header
    // row come from detection alone.
    Preview p = import::preview(statement(c.file), std::nullopt);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(show(p.mapping), c.mapping);
    EXPECT_EQ(p.headers, c.headers);
    EXPECT_EQ(p.skipped, c.skipped);
    // EXPECT_DOUBLE_EQ tolerates a few units of last-place difference, so a share computed as 4 of
    // 6 still matches the literal 4.0 / 6.
    EXPECT_DOUBLE_EQ(p.negative_share, c.negative_share);
    EXPECT_EQ(p.date_from, c.from);
    EXPECT_EQ(p.date_to, c.to);
    // Vectors compare in order, so rows must come out in the file's order; card_status and
    // transfer_service_fees stay newest first.
    EXPECT_EQ(show(p.rows), c.rows);
  }
}

// Pins the exact JSON text: nlohmann::json's default object keeps keys sorted, so key order in the
// expected string is alphabetical, unset columns appear as null and the share of 1.0 is written
// with its decimal point.
TEST(ImportPreview, JsonForm) {
  Preview p = import::preview("Date,Description,Amount\n2025-01-02,Acme,-1.50\n", std::nullopt);
  // The implicit conversion goes through the library's to_json hook for Preview.
  nlohmann::json j = p;
  EXPECT_EQ(
      j.dump(),
      R"({"date_from":"2025-01-02","date_to":"2025-01-02","format":"csv","headers":["Date","Description",)"
      R"("Amount"],"mapping":{"amount":2,"credit":null,"date":0,"debit":null,"description":1,"fee":null,)"
      R"("header_row":0,"status":null},)"
      R"("negative_share":1.0,"rows":[{"amount":-150,"date":"2025-01-02","description":"Acme",)"
      R"("external_id":null}],"skipped":0})");
  // The aggregate fills imported 1, duplicates 2, auto_filed 3, to_review 4 and reopened; its
  // sixth member, 9, is expected not to appear in the JSON at all.
  EXPECT_EQ(nlohmann::json(import::ImportResult{1, 2, 3, 4, {"March 2025"}, {9}}).dump(),
            R"({"auto_filed":3,"duplicates":2,"imported":1,"reopened":["March 2025"],"to_review":4})");
}

// Reads a Mapping from JSON as a request would send it: unknown keys such as "x" are ignored and a
// null column means none.
TEST(ImportPreview, MappingArgument) {
  Mapping m =
      nlohmann::json::parse(R"({"header_row": 2, "date": 0, "description": null, "amount": 3, "x": 1})");
  // header_row 2, date 0 and amount 3 come through; description null shows as '-'.
  EXPECT_EQ(show(m), "2 d=0 desc=- amt=3 deb=- cred=-");
  m = nlohmann::json::parse(R"({"header_row": 0, "date": 0, "amount": 1, "fee": 4, "status": 5})");
  EXPECT_EQ(show(m), "0 d=0 desc=- amt=1 deb=- cred=- fee=4 st=5");
  // Without "header_row" the conversion throws, so that key is required while the columns are
  // optional.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"date": 0})").get<Mapping>(), nlohmann::json::exception);
  // Column numbers are whole numbers from 0: the JSON reader's own
  // conversion wraps -1, cuts 1.9 and leaves 1e300 undefined.
  struct Case {
    // One mapping object as JSON text.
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
  // error_of turns the thrown message into text, so each refusal compares as a plain string. The
  // limits read from the cases: 2^63 is refused while 2^63 - 1 is read, 2.0 is refused although
  // whole, and true or "A" are refused as not numbers.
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
  // Two CSVs whose first line is alike: `a` has a Balance column and a second line, `b` has
  // neither, so their readings differ in headers and rows.
  const std::string a =
      "Date,Description,Amount,Balance\n2025-01-02,Acme,-1.50,98.50\n2025-01-03,Bolt,2.00,100.50\n";
  const std::string b = "Date,Description,Amount\n2025-01-02,Acme,-1.50\n";
  // Header row 0, date 0, description 1 and the Balance column (3) as amount, so this mapping
  // reads `a` differently from detection.
  const Mapping balance{0, 0, 1, 3, std::nullopt, std::nullopt};
  // A refusal is returned as its message, so a commit and a fresh reading can be compared as
  // strings whether or not either throws.
  auto read = [](const std::string& text, const std::optional<Mapping>& m) {
    try {
      return nlohmann::json(import::preview(text, m)).dump();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
  };
  // The same for take_preview, the call a commit makes.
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
    // The mapping the kept preview was made with; nothing means detection.
    std::optional<Mapping> kept_with;
    std::string committed;
    std::optional<Mapping> committed_with;
  };
  // Each case differs from a plain repeat in exactly one thing: the text, the commit's mapping,
  // the kept mapping, or the missing preview.
  const Case cases[] = {
      {"same file", a, std::nullopt, a, std::nullopt},
      {"another file", a, std::nullopt, b, std::nullopt},
      {"same file, other mapping", a, std::nullopt, a, balance},
      {"same file, mapping dropped", a, balance, a, std::nullopt},
      {"no preview", std::nullopt, std::nullopt, a, std::nullopt},
  };
  // Nothing resets what the module keeps between cases, so each case also runs after the earlier
  // cases' keep and two commits.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The preview's own result is ignored; only what it keeps matters here.
    if (k.previewed) (void)import::preview_and_keep(*k.previewed, k.kept_with);
    EXPECT_EQ(taken(k.committed, k.committed_with), read(k.committed, k.committed_with));
    // Taken once: a second commit reads the file again.
    EXPECT_EQ(taken(k.committed, k.committed_with), read(k.committed, k.committed_with));
  }
}

// ---------------------------------------------------------------------------
// Header row and columns

TEST(ImportPreview, HeaderDetection) {
  // A header line to detect, read with one data line after it.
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
  // Each header is tried with read_csv directly, so detection is tested apart from the checks the
  // preview adds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // One data line of five cells gives every header, even the five-column ones, a row to read.
    std::string text = std::string(c.header) + "\n2025-01-02,x,1,2,3\n";
    // The first call only captures a refusal; only when there is none is the file read a second
    // time for its mapping.
    std::string got = error_of([&] { import::read_csv(text, std::nullopt); });
    if (got == "(no error)") got = show(import::read_csv(text, std::nullopt).mapping);
    EXPECT_EQ(got, c.mapping);
  }
}

// 19 preamble lines put the header at record 19 counting from 0, the last place looked at; one
// more line moves it to 20 and the header is no longer found.
TEST(ImportPreview, HeaderRowOnlyWithinTheFirstTwentyRecords) {
  std::string preamble;
  for (int k = 0; k < 19; ++k) preamble += "Statement line " + std::to_string(k) + "\n";
  std::string rows = "Date,Description,Amount\n2025-01-02,Acme,5\n";
  EXPECT_EQ(import::preview(preamble + rows, std::nullopt).mapping.header_row, 19u);
  EXPECT_EQ(error_of([&] { import::preview("one more\n" + preamble + rows, std::nullopt); }), kNoColumns);
}

TEST(ImportPreview, BidiControlsAreDroppedFromStatementText) {
  // A payee that would read "lloryaP exe.png" where it is shown.
  Preview csv =
      import::read_csv("Date,Description,Amount\n2025-01-02,\u202Egnp.exe Payroll,-1\n", std::nullopt);
  // The OFX's NAME and MEMO are expected to join with a space into one description, "gnp.exe
  // Payroll", once the controls are gone.
  Preview ofx = import::read_ofx(
      "OFXHEADER:100\n<OFX><STMTTRN><DTPOSTED>20250102<TRNAMT>-0.01<NAME>\u2067gnp.exe\u2069"
      "<MEMO>\u202EPayroll</STMTTRN></OFX>");
  // The CSV's -1 becomes -100 cents, while the OFX's -0.01 becomes -1.
  EXPECT_EQ(show(csv.rows), std::vector<std::string>{"2025-01-02 -100 gnp.exe Payroll -"});
  EXPECT_EQ(show(ofx.rows), std::vector<std::string>{"2025-01-02 -1 gnp.exe Payroll -"});
}

// Texts the preview must refuse, each with the full message a user would see.
TEST(ImportPreview, FileErrors) {
  struct Case {
    const char* name;
    std::string text;
    // The whole expected message, compared exactly.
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
  // The cases expect a bank's line break inside a message to become a space, a message of 150 x
  // and 60 y to be cut to 200 characters, an error in the sign-on status alone to be reported even
  // beside an INFO status, and a WARN status to be no error, leaving only "no rows".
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
  // A fixture of several accounts' histories with security columns; the cases below also build a
  // cash-only copy from it.
  const std::string brokerage = statement("brokerage_all_accounts.csv");
  // The same history without its security columns: cash lines of five accounts.
  std::string cash;
  {
    // Split by bare commas without quote handling, which this reshaping relies on: each line kept
    // has at least 14 plain cells.
    std::istringstream in(brokerage);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cells;
      std::istringstream cin(line);
      for (std::string c; std::getline(cin, c, ',');) cells.push_back(c);
      // Lines with fewer than 14 cells, such as any preamble or total line, are left out of the
      // copy.
      if (cells.size() < 14) continue;
      // Columns 0, 1, 2, 5 and 12 are kept, so the old columns 5 and 12 become 3 and 4 in the
      // copy.
      cash += cells[0] + "," + cells[1] + "," + cells[2] + "," + cells[5] + "," + cells[12] + "\n";
    }
  }
  // Header row 0, date 0, description 5, amount 12 in the full file; cash_columns below point at
  // the same two columns, now 3 and 4, in the copy.
  const Mapping brokerage_columns{0, 0, 5, 12, std::nullopt, std::nullopt};
  const Mapping cash_columns{0, 0, 3, 4, std::nullopt, std::nullopt};
  // What error_of gives when the preview accepts the file.
  const char* const kRead = "(no error)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<Mapping> mapping;
    // The expected refusal constant from the import, or kRead.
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
  // Cases that pass a mapping check that choosing the columns by hand still gets the same refusal
  // as detection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { import::preview(c.text, c.mapping); }), c.want);
  }
}

// Inputs the fuzzers once tripped on (fuzz/regressions): each is read
// without a crash, a hang or a row that breaks the rows' promises.
TEST(ImportFuzzRegressions, ReadWithoutFault) {
  // The regression inputs sit two levels above the fixtures directory that TLW_FIXTURES names.
  fs::path dir = fs::path(TLW_FIXTURES) / ".." / ".." / "fuzz" / "regressions";
  // ASSERT stops here with a plain failure, since iterating a missing directory would throw
  // instead of reporting it.
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only files are read; subdirectories and other entries are passed over.
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = read_file(entry.path());
    // Rows from both readings below are pooled and checked together.
    std::vector<Row> rows;
    // A refusal as util::Error is an allowed outcome; any other exception escapes and fails the
    // test.
    try {
      rows = import::preview(text, std::nullopt).rows;
    } catch (const util::Error&) {
    }
    try {
      // A fixed mapping of columns 0 to 4 makes the same text go through the mapped reading too,
      // which detection alone might refuse before reaching it.
      auto more = import::preview(text, Mapping{0, 0, 1, 2, 3, 4}).rows;
      rows.insert(rows.end(), more.begin(), more.end());
    } catch (const util::Error&) {
    }
    // Every row either reading returns must keep the promises the statement cases show: a nonzero
    // amount, a non-empty description and a date parse_ymd accepts.
    for (const Row& r : rows) {
      EXPECT_NE(r.amount, 0);
      EXPECT_FALSE(r.description.empty());
      EXPECT_NO_THROW(util::parse_ymd(r.date));
    }
  }
}

}  // namespace
