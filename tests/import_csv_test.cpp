#include "bank/import.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "testenv.hpp"

using import::Mapping;
using import::Preview;
using import::Row;
using import_fixtures::kNoColumns;
using import_fixtures::kNoRows;
using import_fixtures::show;
using import_fixtures::statement;
using testenv::error_of;

namespace {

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

}  // namespace
