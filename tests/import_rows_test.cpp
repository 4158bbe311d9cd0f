#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bank/import.hpp"
#include "base/db.hpp"
#include "books/close.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "import_fixtures.hpp"
#include "testenv.hpp"

using import::Preview;
using import::Row;
using import_fixtures::statement;
using testenv::error_of;

namespace {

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
                                { "2025-03-11",
                                  "(no description)",
                                  250000,
                                  "ofx:B2" }},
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

  // Two days away with a payee sharing its first word: held already; rows are
  // paired in date order, so the later such row in the same call finds the
  // stored row taken and is kept.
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
// text is readable but not in the usual form. Outside the new rows' period
// they are when the sync lists days around the new row's (Feb 18 here).
TEST_F(AddRowsTest, NearMatchesReachFourDaysBeyondTheRowsAndOddDateTexts) {
  struct Held {
    const char* date;
    int64_t amount;
  } held[] = {{"2025-02-02", -100},
              {"2025-2-9", -200},
              {"2025-02-18", -900},
              {"2025-02-24", -300},
              {"2025-02-25", -400}};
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
