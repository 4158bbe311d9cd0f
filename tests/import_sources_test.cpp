// One account fed by statement files of both formats and by the bank sync:
// each transaction is stored as often as the fullest export lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bank/import.hpp"
#include "base/db.hpp"
#include "base/util.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

using import::Row;

namespace {

// One transaction as the bank knows it: its day (from 2025-01-01), amount
// and how each source writes its text.
struct Txn {
  int day = 0;
  int64_t amount = 0;
  std::string bank_text;  // OFX NAME and the sync's description
  std::string csv_text;   // the CSV's own way of writing it
  int id = 0;             // the bank's id (FITID, the sync's id)
};

enum class Source { ofx, csv, sync };

const char* name_of(Source s) { return s == Source::ofx ? "OFX" : s == Source::csv ? "CSV" : "sync"; }

std::string date_of(int day, const char* sep = "-") {
  const util::Date d{std::chrono::sys_days{std::chrono::days{
      std::chrono::sys_days(std::chrono::year{2025} / 1 / 1).time_since_epoch().count() + day}}};
  std::string ymd = util::ymd(d);
  if (std::string(sep).empty()) ymd.erase(std::remove(ymd.begin(), ymd.end(), '-'), ymd.end());
  return ymd;
}

std::string cents(int64_t v) {
  std::string s = std::to_string(std::abs(v) / 100) + "." + (std::abs(v) % 100 < 10 ? "0" : "") +
                  std::to_string(std::abs(v) % 100);
  return v < 0 ? "-" + s : s;
}

// The rows a source gives for these transactions: a statement file read by
// the preview, or the sync's rows. A CSV dates each `csv_shift` days later.
std::vector<Row> rows_of(Source s, const std::vector<Txn>& txns, int csv_shift = 0) {
  if (s == Source::sync) {
    std::vector<Row> rows;
    for (const Txn& t : txns)
      rows.push_back(Row{date_of(t.day), t.bank_text, t.amount, "sf:" + std::to_string(t.id)});
    return rows;
  }
  std::string text;
  if (s == Source::ofx) {
    text = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKTRANLIST>\n";
    for (const Txn& t : txns) {
      text += "<STMTTRN><TRNTYPE>OTHER<DTPOSTED>" + date_of(t.day, "") + "<TRNAMT>" + cents(t.amount) +
              "<FITID>T" + std::to_string(t.id) + "<NAME>" + t.bank_text + "</STMTTRN>\n";
    }
    text += "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
  } else {
    text = "Date,Description,Amount\n";
    for (const Txn& t : txns)
      text += date_of(t.day + csv_shift) + "," + t.csv_text + "," + cents(t.amount) + "\n";
  }
  return import::preview(text, std::nullopt).rows;
}

const char* store_as(Source s) { return s == Source::ofx ? "ofx" : s == Source::csv ? "csv" : "sync"; }

class ImportSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("sources") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(*c_);
    coa::install(*c_, "general");
  }

  int64_t account() {
    c_->run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, 'Day', 'asset', 'checking', 1)",
        std::to_string(1100 + made_++));
    return c_->last_insert_rowid();
  }

  // Imports what the source lists of these transactions; what the preview
  // read is what the import stores or counts as held.
  import::ImportResult add(int64_t account, Source s, const std::vector<Txn>& txns, int csv_shift = 0) {
    const std::vector<Row> rows = rows_of(s, txns, csv_shift);
  import::ImportResult r = import::add_rows(*c_, account, rows, store_as(s), false);
  EXPECT_EQ(r.imported + r.duplicates, rows.size());
  return r;
}

int64_t
count(int64_t account, int64_t amount) {
  return c_->i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND amount = ?2", account,
                    amount);
}
int64_t count(int64_t account) {
  return c_->i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1", account);
}

std::unique_ptr<db::Conn> c_;
int made_ = 0;
};  // namespace

// A daily charge, days from..to.
std::vector<Txn> daily(int from, int to, int64_t amount, const std::string& bank, const std::string& csv,
                       int first_id) {
  std::vector<Txn> out;
  for (int d = from; d <= to; ++d) out.push_back(Txn{d, amount, bank, csv, first_id + d});
  return out;
}

// January and February of a daily fare, each month brought by another source,
// in either order: no fare of one month is taken for one of the other.
TEST_F(ImportSourcesTest, DailyChargeAcrossSourcesKeepsEveryDay) {
  const std::vector<Txn> jan = daily(0, 30, -290, "METRO TRANSIT FARE", "Metro Transit", 1000);
  const std::vector<Txn> feb = daily(31, 44, -290, "METRO TRANSIT FARE", "Metro Transit", 1000);
  struct Case {
    Source jan, feb;
    bool feb_first;
  } cases[] = {
      {Source::ofx, Source::csv, false},  {Source::csv, Source::ofx, false},
      {Source::ofx, Source::csv, true},   {Source::csv, Source::ofx, true},
      {Source::sync, Source::csv, false}, {Source::sync, Source::ofx, false},
      {Source::csv, Source::sync, false}, {Source::ofx, Source::sync, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("January ") + name_of(k.jan) + ", February " + name_of(k.feb) +
                 (k.feb_first ? ", February first" : ""));
    const int64_t a = account();
    if (k.feb_first) add(a, k.feb, feb);
    add(a, k.jan, jan);
    if (!k.feb_first) add(a, k.feb, feb);
    EXPECT_EQ(count(a), 45);
    EXPECT_EQ(add(a, k.jan, jan).imported + add(a, k.feb, feb).imported, 0u);
  }
}

// A mid-day OFX lists the first of two identical coffees; the day's CSV lists
// both. Also with a coffee every day before, and the other way round.
TEST_F(ImportSourcesTest, SecondIdenticalCoffeeOfTheDayIsKept) {
  auto coffees = [](int days_before, int today) {
    std::vector<Txn> out;
    for (int d = 10 - days_before; d < 10; ++d)
      out.push_back(Txn{d, -450, "BLUE BOTTLE COFFEE", "Blue Bottle", d});
    for (int n = 0; n < today; ++n)
      out.push_back(Txn{10, -450, "BLUE BOTTLE COFFEE", "Blue Bottle", 100 + n});
    return out;
  };
  struct Case {
    int days_before;
    bool csv_first;
    const char* csv_text;  // as the CSV writes it
  } cases[] = {{0, false, "Blue Bottle"}, {0, true, "Blue Bottle"},         {5, false, "Blue Bottle"},
               {5, true, "Blue Bottle"},  {0, false, "BLUE BOTTLE COFFEE"}, {5, true, "BLUE BOTTLE COFFEE"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.days_before) + " days before" + (k.csv_first ? ", CSV first " : " ") +
                 k.csv_text);
    const int64_t a = account();
    std::vector<Txn> midday = coffees(k.days_before, 1);
    std::vector<Txn> day = coffees(0, 2);
    for (Txn& t : day) t.csv_text = k.csv_text;
    if (k.csv_first) add(a, Source::csv, day);
    add(a, Source::ofx, midday);
    if (!k.csv_first) add(a, Source::csv, day);
    EXPECT_EQ(count(a), k.days_before + 2);
    EXPECT_EQ(
        c_->i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND date = ?2", a, date_of(10)),
        2);
  }
}

// A busy month as OFX and as CSV, whose dates are a day or two later and
// whose texts are written otherwise: each transaction is stored once.
TEST_F(ImportSourcesTest, SameMonthInBothFormatsIsStoredOnce) {
  const char* payees[][2] = {{"ACME SUPPLY CO", "Acme Supply #0042"},
                             {"SHELL OIL 5741", "Shell Service Station"},
                             {"GUSTO PAYROLL", "Gusto Net Pay"},
                             {"OFFICE DEPOT 221", "Office Depot Store"},
                             {"COMCAST CABLE", "Comcast Business"}};
  std::vector<Txn> month;
  int id = 1;
  for (int d = 31; d < 59; ++d) {  // February
    for (int n = 0; n < 1 + d % 3; ++n) {
      const auto& p = payees[(d + n) % 5];
      month.push_back(Txn{d, -(1000 + d * 37 + n * 11), p[0], p[1], id++});
    }
  }
  for (const bool csv_first : {false, true}) {
    for (const int shift : {1, 2}) {
      SCOPED_TRACE(std::string(csv_first ? "CSV first" : "OFX first") + ", CSV " + std::to_string(shift) +
                   " days later");
      const int64_t a = account();
      const auto add_csv = [&] { return add(a, Source::csv, month, shift); };
      const auto add_ofx = [&] { return add(a, Source::ofx, month); };
      if (csv_first) add_csv();
      add_ofx();
      if (!csv_first) add_csv();
      EXPECT_EQ(count(a), static_cast<int64_t>(month.size()));
      EXPECT_EQ(add_csv().imported + add_ofx().imported, 0u);
    }
  }
  // Each a day or two later, in turn.
  const int64_t a = account();
  add(a, Source::ofx, month);
  std::string csv = "Date,Description,Amount\n";
  for (size_t i = 0; i < month.size(); ++i)
    csv += date_of(month[i].day + 1 + static_cast<int>(i % 2)) + "," + month[i].csv_text + "," +
           cents(month[i].amount) + "\n";
  import::ImportResult r = import::add_rows(*c_, a, import::preview(csv, std::nullopt).rows, "csv", false);
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(count(a), static_cast<int64_t>(month.size()));
}

// Exports of random date windows of one account's six weeks, each as OFX, as
// CSV or by the bank sync, dated alike, in random order: daily fares, most
// days a coffee, some days two identical ones, and one-off purchases. The
// account ends with every transaction some export listed, once; any export
// again stores nothing.
TEST_F(ImportSourcesTest, OverlappingWindowsOfMixedSourcesEndWithEveryTransaction) {
  std::mt19937 rng(5858);
  for (int trial = 0; trial < 150; ++trial) {
    const bool same_text = rng() % 4 == 0;  // the CSV writes the bank's text
    std::vector<Txn> all;
    int id = 1;
    for (int d = 0; d < 42; ++d) {
      all.push_back(Txn{d, -290, "METRO TRANSIT FARE", "Metro Transit", id++});
      const int coffees = static_cast<int>(rng() % 4 == 0 ? 2 : rng() % 2);
      for (int n = 0; n < coffees; ++n)
        all.push_back(Txn{d, -450, "BLUE BOTTLE COFFEE", "Blue Bottle", id++});
      if (rng() % 3 == 0)
        all.push_back(Txn{d, -(2000 + static_cast<int64_t>(rng() % 5) * 100), "ACME SUPPLY CO",
                          "Acme Supply #12", id++});
    }
    if (same_text) {
      for (Txn& t : all) t.csv_text = t.bank_text;
    }
    struct Export {
      Source source;
      int from, to;
    };
    std::vector<Export> exports;
    const int n = 2 + static_cast<int>(rng() % 4);
    for (int e = 0; e < n; ++e) {
      const int from = static_cast<int>(rng() % 42);
      const int to = std::min(41, from + static_cast<int>(rng() % 20));
      exports.push_back(Export{static_cast<Source>(rng() % 3), from, to});
    }
    std::string trace = "trial " + std::to_string(trial) + (same_text ? " same text:" : ":");
    for (const Export& e : exports)
      trace +=
          std::string(" ") + name_of(e.source) + " " + std::to_string(e.from) + "-" + std::to_string(e.to);
    SCOPED_TRACE(trace);
    const int64_t a = account();
    auto listed = [&](const Export& e) {
      std::vector<Txn> out;
      for (const Txn& t : all) {
        if (t.day >= e.from && t.day <= e.to) out.push_back(t);
      }
      return out;
    };
    for (const Export& e : exports) add(a, e.source, listed(e));
    std::map<std::pair<int, int64_t>, int64_t> want, got;
    for (const Txn& t : all) {
      for (const Export& e : exports) {
        if (t.day >= e.from && t.day <= e.to) {
          ++want[{t.day, t.amount}];
          break;
        }
      }
    }
    db::Stmt st = c_->query("SELECT date, amount FROM bank_txns WHERE account_id = ?1", a);
    while (st.step()) {
      for (int d = 0; d < 42; ++d) {
        if (date_of(d) == st.str(0)) ++got[{d, st.i64(1)}];
      }
    }
    std::string wrong;  // "day amount: stored/listed" where they differ
    for (int d = 0; d < 42; ++d) {
      for (const int64_t amount : {-290, -450, -2000, -2100, -2200, -2300, -2400}) {
        const int64_t g = got[{d, amount}], w = want[{d, amount}];
        if (g != w)
          wrong += " " + std::to_string(d) + " " + std::to_string(amount) + ": " + std::to_string(g) + "/" +
                   std::to_string(w);
      }
    }
    EXPECT_EQ(wrong, "");
    for (const Export& e : exports) EXPECT_EQ(add(a, e.source, listed(e)).imported, 0u);
    if (HasFailure()) break;
  }
}

}  // namespace
