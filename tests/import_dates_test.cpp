// One account fed by exports that date a transaction differently: a CSV by
// the day it was made (its post date beside it or not), an OFX by the day it
// posted (DTUSER the day it was made), the bank sync by the local day of its
// posting time. Whatever day each source gives, a transaction is stored once
// and two purchases are never taken for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bank/import.hpp"
#include "bank/simplefin.hpp"
#include "base/db.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

using import::ImportResult;
using import::Row;

namespace {

// Days since 1970-01-01.
int day_of(int y, unsigned m, unsigned d) {
  return static_cast<int>(std::chrono::sys_days(std::chrono::year{y} / m / d).time_since_epoch().count());
}

// "MM/DD/YYYY" as card CSVs write it, or "YYYYMMDD" as OFX does.
std::string date_text(int day, bool ofx = false) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  char buf[16];
  if (ofx) {
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", m, d, y);
  }
  return buf;
}

// "YYYY-MM-DD", as rows are stored.
std::string ymd_of(int day) {
  const std::string t = date_text(day, true);
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
}

std::string money(int64_t v) {
  const int64_t a = std::abs(v);
  std::string s = std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") + std::to_string(a % 100);
  return v < 0 ? "-" + s : s;
}

// One transaction: the day it was made and the day it posted, its amount and
// how the bank (OFX NAME, the sync) and the CSV write its text.
struct Txn {
  int made = 0;
  int posted = 0;
  int64_t amount = 0;
  std::string bank_text;
  std::string csv_text;
  int id = 0;
};

// CSV layouts: the day made only; made and posted; a card's wide download
// (category, type, memo); a checking account's posting date only.
enum class Csv { made, made_posted, card_wide, posting };

std::vector<Row> csv_rows(const std::vector<Txn>& txns, Csv layout) {
  std::string text = layout == Csv::made          ? "Transaction Date,Description,Amount\n"
                     : layout == Csv::made_posted ? "Transaction Date,Post Date,Description,Amount\n"
                     : layout == Csv::card_wide
                         ? "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                         : "Posting Date,Description,Amount\n";
  for (const Txn& t : txns) {
    switch (layout) {
      case Csv::made:
        text += date_text(t.made) + "," + t.csv_text + "," + money(t.amount) + "\n";
        break;
      case Csv::made_posted:
        text +=
            date_text(t.made) + "," + date_text(t.posted) + "," + t.csv_text + "," + money(t.amount) + "\n";
        break;
      case Csv::card_wide:
        text += date_text(t.made) + "," + date_text(t.posted) + "," + t.csv_text + ",Shopping,Sale," +
                money(t.amount) + ",\n";
        break;
      case Csv::posting:
        text += date_text(t.posted) + "," + t.csv_text + "," + money(t.amount) + "\n";
        break;
    }
  }
  return import::preview(text, std::nullopt).rows;
}

// How an OFX writes its lines: a card or a bank statement, with DTUSER or
// not, and which lines carry a FITID (every n-th; 0 for none).
struct OfxStyle {
  bool card = true;
  bool dtuser = false;
  int fitid_every = 1;
};

std::vector<Row> ofx_rows(const std::vector<Txn>& txns, OfxStyle style = {}) {
  const std::string wrap =
      style.card ? "CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS" : "BANKMSGSRSV1><STMTTRNRS><STMTRS";
  const std::string unwrap =
      style.card ? "CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1" : "STMTRS></STMTTRNRS></BANKMSGSRSV1";
  std::string text = "OFXHEADER:100\n<OFX><" + wrap + "><BANKTRANLIST>\n";
  int n = 0;
  for (const Txn& t : txns) {
    text += "<STMTTRN><TRNTYPE>" + std::string(t.amount < 0 ? "DEBIT" : "CREDIT") + "<DTPOSTED>" +
            date_text(t.posted, true);
    if (style.dtuser) text += "<DTUSER>" + date_text(t.made, true);
    text += "<TRNAMT>" + money(t.amount);
    if (style.fitid_every > 0 && n++ % style.fitid_every == 0) text += "<FITID>F" + std::to_string(t.id);
    text += "<NAME>" + t.bank_text + "</STMTTRN>\n";
  }
  text += "</BANKTRANLIST></" + unwrap + "></OFX>\n";
  return import::preview(text, std::nullopt).rows;
}

// The sync's rows: each transaction posted at `hour` UTC of its posting day,
// with its transaction time (noon UTC of the day made) where `transacted`.
// Read in the zone in force, as the sync reads them.
std::vector<Row> sync_rows(const std::vector<Txn>& txns, int hour = 12, bool transacted = false) {
  std::string json = R"({"accounts":[{"id":"A1","name":"Card","balance":"0.00","transactions":[)";
  for (size_t i = 0; i < txns.size(); ++i) {
    const Txn& t = txns[i];
    json += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(t.id) + R"(","posted":)" +
            std::to_string(int64_t{t.posted} * 86400 + hour * 3600);
    if (transacted) json += R"(,"transacted_at":)" + std::to_string(int64_t{t.made} * 86400 + 12 * 3600);
    json += R"(,"amount":")" + money(t.amount) + R"(","description":")" + t.bank_text + R"("})";
  }
  json += "]}]}";
  return simplefin::rows_of(simplefin::parse_response(json).accounts[0]);
}

// An export read into rows, and the source add_rows is told.
struct Feed {
  std::vector<Row> rows;
  const char* source;
};

Feed csv(const std::vector<Txn>& t, Csv layout) { return {csv_rows(t, layout), "csv"}; }
Feed ofx(const std::vector<Txn>& t, OfxStyle style = {}) { return {ofx_rows(t, style), "ofx"}; }
Feed sync(const std::vector<Txn>& t, int hour = 12, bool transacted = false) {
  return {sync_rows(t, hour, transacted), "sync"};
}

class ImportDatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // The sync's days are local days: every case starts in UTC, and a zone
    // set for a case gives it back.
    setenv("TZ", "UTC", 1);
    tzset();
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("dates") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(*c_);
    coa::install(*c_, "general");
  }

  int64_t account(bool card = true) {
    c_->run("INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, ?2, ?3, ?4, 1)",
            std::to_string((card ? 2100 : 1010) + made_++), card ? "Card" : "Checking",
            card ? "liability" : "asset", card ? "credit_card" : "checking");
    return c_->last_insert_rowid();
  }

  ImportResult add(int64_t account, const Feed& f) {
    const auto r = import::add_rows(*c_, account, f.rows, f.source, false);
    EXPECT_EQ(r.imported + r.duplicates, f.rows.size()) << f.source;
    return r;
  }

  int64_t count(int64_t account, int64_t amount) {
    return c_->i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND amount = ?2", account,
                      amount);
  }

  // Each transaction's amount is stored as often as the list holds it.
  void expect_each_once(int64_t account, const std::vector<Txn>& txns) {
    for (size_t i = 0; i < txns.size(); ++i) {
      const Txn& t = txns[i];
      if (std::any_of(txns.begin(), txns.begin() + i, [&](const Txn& x) { return x.amount == t.amount; }))
        continue;
      const int64_t n =
          std::count_if(txns.begin(), txns.end(), [&](const Txn& x) { return x.amount == t.amount; });
      EXPECT_EQ(count(account, t.amount), n) << t.bank_text << " " << ymd_of(t.made);
    }
  }

  std::unique_ptr<db::Conn> c_;
  int made_ = 0;
};

// A purchase whose post date the CSV and the bank give differently, both
// saying the day it was made: the same purchase.
TEST_F(ImportDatesTest, PostDatesThatDisagreeOnTheDayMade) {
  const int made = day_of(2024, 2, 9);
  const Txn in_csv{made, made + 1, -1599, "NETFLIX.COM", "NETFLIX.COM", 1};
  const Txn at_bank{made, made + 2, -1599, "NETFLIX.COM", "NETFLIX.COM", 1};
  struct Case {
    const char* name;
    Feed bank;
    bool csv_first;
  } cases[] = {
      {"CSV then the sync", sync({at_bank}, 12, true), true},
      {"the sync then the CSV", sync({at_bank}, 12, true), false},
      {"CSV then QFX with DTUSER", ofx({at_bank}, {.dtuser = true}), true},
      {"QFX with DTUSER then CSV", ofx({at_bank}, {.dtuser = true}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t a = account();
    const Feed file = csv({in_csv}, Csv::card_wide);
    add(a, k.csv_first ? file : k.bank);
    add(a, k.csv_first ? k.bank : file);
    EXPECT_EQ(count(a, -1599), 1);
  }
}

// February's sync runs to a fare posted Mar 1; February's CSV lists it on
// Feb 28, posted Feb 28, beside the month's other charges.
TEST_F(ImportDatesTest, AFarePostedOnTheFirstOfTheNextMonth) {
  const int feb = day_of(2025, 2, 1);
  std::vector<Txn> bank = {{feb + 2, feb + 3, -4599, "ADOBE *CREATIVE", "ADOBE *CREATIVE", 1},
                           {feb + 9, feb + 10, -1999, "SPOTIFY USA", "SPOTIFY USA", 2},
                           {feb + 16, feb + 17, -8800, "STAPLES 0042", "STAPLES 0042", 3},
                           {feb + 23, feb + 24, -6240, "UBER *TRIP", "UBER *TRIP", 4},
                           {feb + 27, feb + 28, -275, "MTA*NYCT PAYGO", "MTA*NYCT PAYGO", 5}};
  std::vector<Txn> file = bank;
  file.back().posted = feb + 27;
  for (const bool sync_first : {true, false}) {
    SCOPED_TRACE(sync_first ? "the sync first" : "the CSV first");
    const int64_t a = account();
    const Feed s = sync(bank), f = csv(file, Csv::made_posted);
    add(a, sync_first ? s : f);
    add(a, sync_first ? f : s);
    expect_each_once(a, bank);
  }
}

// West of UTC a sync line posted at midnight UTC falls on the local day
// before; the card's OFX or CSV of the same weeks then dates each line a day
// later than the sync, a daily fare as much as the one-offs.
TEST_F(ImportDatesTest, TheSyncInAZoneWestOfUtc) {
  const int from = day_of(2025, 3, 3);
  std::vector<Txn> all;
  int id = 1;
  for (int d = from; d < from + 21; ++d)
    all.push_back({d, d + 1, -275, "MTA*NYCT PAYGO", "MTA*NYCT PAYGO", id++});
  const std::pair<int, int64_t> one_offs[] = {{2, -3412}, {5, -12950}, {9, -2288}, {13, -6705}, {17, -1849}};
  for (const auto& [at, amount] : one_offs) {
    all.push_back({from + at, from + at + 1 + at % 2, amount, "OFFICE DEPOT " + std::to_string(at),
                   "OFFICE DEPOT " + std::to_string(at), id++});
  }
  for (const bool as_ofx : {true, false}) {
    SCOPED_TRACE(as_ofx ? "the sync then the OFX" : "the sync then the CSV with post dates");
    testenv::ZoneScope zone("America/Los_Angeles");
    const int64_t a = account();
    add(a, sync(all, 0));
    add(a, as_ofx ? ofx(all) : csv(all, Csv::made_posted));
    expect_each_once(a, all);
  }
}

// July in both formats teaches the card a lag of one day; an August purchase
// posted three days after it was made is still one purchase.
TEST_F(ImportDatesTest, ALearnedLagIsNoFence) {
  const int jul = day_of(2024, 7, 1), aug = day_of(2024, 8, 1);
  std::vector<Txn> july;
  for (int k = 0; k < 15; ++k) {
    july.push_back({jul + 2 * k, jul + 2 * k + 1, -(1200 + 137 * k), "OFFICE DEPOT " + std::to_string(k),
                    "OFFICE DEPOT " + std::to_string(k), k + 1});
  }
  const Txn amazon{aug + 1, aug + 4, -8412, "AMAZON MKTPLACE PMTS", "AMAZON MKTPLACE PMTS", 100};
  const std::vector<Txn> august = {{aug, aug + 1, -2310, "STAPLES 0042", "STAPLES 0042", 101},
                                   amazon,
                                   {aug + 6, aug + 7, -4100, "SHELL OIL 5741", "SHELL OIL 5741", 102},
                                   {aug + 12, aug + 13, -1250, "UPS STORE 2231", "UPS STORE 2231", 103}};
  struct Case {
    const char* name;
    bool july_first;
    bool dtuser;
  } cases[] = {{"after July, the OFX with DTUSER", true, true},
               {"after July, the OFX without DTUSER", true, false},
               {"nothing learned, with DTUSER", false, true},
               {"nothing learned, without DTUSER", false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t a = account();
    if (k.july_first) {
      add(a, csv(july, Csv::made));
      add(a, ofx(july));
    }
    add(a, csv(august, Csv::made));
    add(a, ofx({amazon}, {.dtuser = k.dtuser}));
    EXPECT_EQ(count(a, -8412), 1);
  }
}

// A checking account's August and September: the same Home Depot charge on
// Aug 30 and Sep 3 are two purchases, whatever comes in first, also when
// September came in both formats.
TEST_F(ImportDatesTest, TwoLikePurchasesEitherSideOfAMonthEnd) {
  const int aug = day_of(2024, 8, 1), sep = day_of(2024, 9, 1);
  auto txn = [](int d, int64_t amount, const char* bank, std::string csv, int id) {
    return Txn{d, d, amount, bank, std::move(csv), id};
  };
  const std::vector<Txn> august = {
      txn(aug + 1, 245000, "ACME CORP PAYROLL", "ACH CREDIT ACME CORP PAYROLL", 1),
      txn(aug + 6, -10412, "CON EDISON", "ACH DEBIT CON EDISON", 2),
      txn(aug + 13, -3800, "SHELL OIL 5741", "POS DEBIT SHELL OIL 5741 QUEENS NY", 3),
      txn(aug + 21, -2755, "STAPLES 0042", "POS DEBIT STAPLES 0042 QUEENS NY", 4),
      txn(aug + 29, -4794, "HOME DEPOT #0456", "POS DEBIT HOME DEPOT #0456 QUEENS NY", 5)};
  const std::vector<Txn> september = {
      txn(sep + 2, -4794, "HOME DEPOT #0456", "POS DEBIT HOME DEPOT #0456 QUEENS NY", 11),
      txn(sep + 5, -11237, "CON EDISON", "ACH DEBIT CON EDISON", 12),
      txn(sep + 9, -4100, "SHELL OIL 5741", "POS DEBIT SHELL OIL 5741 QUEENS NY", 13),
      txn(sep + 12, 245100, "ACME CORP PAYROLL", "ACH CREDIT ACME CORP PAYROLL", 14),
      txn(sep + 17, -1318, "STAPLES 0042", "POS DEBIT STAPLES 0042 QUEENS NY", 15),
      txn(sep + 26, -6390, "LOWES #1820", "POS DEBIT LOWES #1820 QUEENS NY", 16)};
  const OfxStyle bank{.card = false};
  const Feed aug_ofx = ofx(august, bank), sep_ofx = ofx(september, bank),
             sep_csv = csv(september, Csv::posting);
  struct Case {
    const char* name;
    std::vector<const Feed*> order;
  } cases[] = {
      {"September's CSV, its OFX, then August's OFX", {&sep_csv, &sep_ofx, &aug_ofx}},
      {"September's OFX, its CSV, then August's OFX", {&sep_ofx, &sep_csv, &aug_ofx}},
      {"August's OFX then September's CSV", {&aug_ofx, &sep_csv}},
      {"September's CSV then August's OFX", {&sep_csv, &aug_ofx}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t a = account(false);
    for (const Feed* f : k.order) add(a, *f);
    EXPECT_EQ(count(a, -4794), 2);
    std::vector<Txn> others;
    for (const Txn& t : august)
      if (t.amount != -4794) others.push_back(t);
    for (const Txn& t : september)
      if (t.amount != -4794) others.push_back(t);
    expect_each_once(a, others);
  }
}

// A month's OFX whose lines carry no FITID (or only some do), then the card's
// CSV of the same month: the same purchases.
TEST_F(ImportDatesTest, OfxLinesWithoutAFitid) {
  const int apr = day_of(2025, 4, 1);
  std::vector<Txn> month;
  for (int k = 0; k < 12; ++k) {
    const int d = apr + 1 + 2 * k;
    month.push_back({d, d + 1, -(1500 + 211 * k), "ACME SUPPLY " + std::to_string(k),
                     "ACME SUPPLY " + std::to_string(k), k + 1});
  }
  struct Case {
    const char* name;
    int fitid_every;
    Csv layout;
  } cases[] = {{"no FITID, CSV with post dates", 0, Csv::made_posted},
               {"no FITID, CSV of days made", 0, Csv::made},
               {"some FITIDs, CSV with post dates", 2, Csv::made_posted},
               {"some FITIDs, CSV of days made", 2, Csv::made}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t a = account();
    add(a, ofx(month, {.fitid_every = k.fitid_every}));
    add(a, csv(month, k.layout));
    expect_each_once(a, month);
  }
}

// A month first as a CSV of the days made, then as one with post dates: the
// rows held keep the post dates, which then tell a daily fare in the month's
// OFX apart fare by fare.
TEST_F(ImportDatesTest, ALaterExportsPostDatesAreKept) {
  const int jun = day_of(2025, 6, 1);
  std::vector<Txn> month;
  int id = 1;
  for (int d = jun + 2; d < jun + 26; ++d) {
    month.push_back({d, d + 1 + (d % 3 == 0), -275, "MTA*NYCT PAYGO", "MTA*NYCT PAYGO", id++});
    if (d % 5 == 0) month.push_back({d, d + 2, -(2000 + d % 97 * 3), "BLUE BOTTLE", "BLUE BOTTLE", id++});
  }
  const int64_t a = account();
  add(a, csv(month, Csv::made));
  EXPECT_EQ(add(a, csv(month, Csv::made_posted)).imported, 0u);
  std::vector<std::string> want;
  for (const Txn& t : month)
    want.push_back(ymd_of(t.made) + " " + ymd_of(t.posted) + " " + std::to_string(t.amount) + " ");
  std::sort(want.begin(), want.end());
  std::string joined;
  for (const std::string& w : want) joined += w + "\n";
  EXPECT_EQ(testenv::rows_text(*c_, "SELECT date, other_date, amount FROM bank_txns WHERE account_id = " +
                                        std::to_string(a) + " ORDER BY date, other_date, amount"),
            joined);
  add(a, ofx(month));
  expect_each_once(a, month);
}

}  // namespace

namespace {

// Where an export of days from..to lists a transaction: a CSV by the day it
// was made, the others by the day it posted.
enum class From { csv_made, csv_posted, ofx, sync };

bool lists(From f, const Txn& t, int from, int to) {
  const int day = f == From::csv_made || f == From::csv_posted ? t.made : t.posted;
  return from <= day && day <= to;
}

}  // namespace

// A card's months brought in by its CSV, its OFX and the sync, in the orders
// users bring them: the sync west of UTC (posted at midnight UTC, so a day
// early), OFX with and without DTUSER and FITIDs, purchases of Fridays and
// Saturdays posting on Monday, and a bank that starts posting two days
// slower. Every one-off is stored once and no repeated charge is lost; where
// every CSV gives its post dates, every transaction is stored once. Each
// export again stores nothing.
TEST_F(ImportDatesTest, ACardsMonthsFromEverySource) {
  std::mt19937 rng(6868);
  const int start = day_of(2025, 1, 6);  // a Monday
  const int days = 120;
  for (int trial = 0; trial < 40; ++trial) {
    const bool slower = trial % 3 == 0, west = trial % 2 == 0, posts = trial % 4 != 3;
    std::vector<Txn> all;
    int id = 1;
    auto txn = [&](int d, int64_t amount, const char* text) {
      int lag = 1 + static_cast<int>(rng() % 2);
      const int weekday = (d - start) % 7;  // 0 Monday
      if (weekday == 4 || weekday == 5) lag = 7 - weekday;
      if (slower && d - start > days / 2) lag += 2;
      all.push_back(Txn{d, d + lag, amount, text, text, id++});
    };
    for (int d = start; d < start + days; ++d) {
      if ((d - start) % 7 < 5) txn(d, -275, "MTA*NYCT PAYGO");
      for (int n = static_cast<int>(rng() % 3); n > 0; --n) txn(d, -450, "BLUE BOTTLE COFFEE");
      if (rng() % 2 == 0) txn(d, -(3000 + id * 7), "ACME SUPPLY CO");
      if (rng() % 6 == 0) txn(d, 100000 + id * 13, "STRIPE TRANSFER");
    }
    struct Export {
      From from;
      int lo, hi;
      OfxStyle style;
      bool transacted;
    };
    const From csv_kind = posts ? From::csv_posted : From::csv_made;
    // A bank writes each of its exports alike: with DTUSER or not, FITIDs on
    // every line, none or some; the sync with transaction times or not.
    const OfxStyle style{.card = true, .dtuser = rng() % 2 == 0, .fitid_every = static_cast<int>(rng() % 3)};
    const bool transacted = rng() % 2 == 0;
    auto any_source = [&] {
      const From f[] = {csv_kind, From::ofx, From::sync};
      return f[rng() % 3];
    };
    // West of UTC the sync's days are learned a day early from the days it
    // shares with a file: each of its windows reaches a week back.
    auto exp = [&](From f, int lo, int hi) {
      if (f == From::sync && west) lo = std::max(0, lo - 7);
      return Export{f, start + lo, start + hi, style, transacted};
    };
    std::vector<Export> exports;
    switch (trial % 4) {
      case 0:  // adjacent months, any source
        for (int m = 0; m < 4; ++m) exports.push_back(exp(any_source(), m * 30, m * 30 + 29));
        break;
      case 1:  // a month in two sources, and the months beside it
        exports = {exp(any_source(), 30, 59), exp(any_source(), 30, 59), exp(any_source(), 0, 29),
                   exp(any_source(), 60, 89)};
        break;
      case 2:  // the sync of everything, then monthly files
        exports.push_back(exp(From::sync, 10, days - 1));
        for (int m = 0; m < 4; ++m)
          exports.push_back(exp(rng() % 2 ? csv_kind : From::ofx, m * 30, m * 30 + 29));
        break;
      default:  // monthly files, then the sync of the last weeks
        for (int m = 0; m < 3; ++m)
          exports.push_back(exp(rng() % 2 ? csv_kind : From::ofx, m * 30, m * 30 + 29));
        exports.push_back(exp(From::sync, 70, days - 1));
        break;
    }
    std::string trace =
        "trial " + std::to_string(trial) + (west ? " west" : "") + (slower ? " slower" : "") + ":";
    const char* names[] = {"CSV of days made", "CSV with post dates", "OFX", "sync"};
    for (const Export& e : exports)
      trace += std::string(" ") + names[static_cast<int>(e.from)] + " " + std::to_string(e.lo - start) + "-" +
               std::to_string(e.hi - start);
    SCOPED_TRACE(trace);
    testenv::ZoneScope zone(west ? "America/Los_Angeles" : "UTC");
    auto feed = [&](const Export& e) {
      std::vector<Txn> listed;
      for (const Txn& t : all)
        if (lists(e.from, t, e.lo, e.hi)) listed.push_back(t);
      switch (e.from) {
        case From::csv_made:
          return csv(listed, Csv::made);
        case From::csv_posted:
          return csv(listed, Csv::made_posted);
        case From::ofx:
          return ofx(listed, e.style);
        case From::sync:
          break;
      }
      return sync(listed, west ? 0 : 12, e.transacted);
    };
    const int64_t a = account();
    for (const Export& e : exports) add(a, feed(e));
    std::string wrong;  // "amount: stored/listed" where they differ as they may not
    std::map<int64_t, int64_t> listed;
    for (const Txn& t : all) {
      for (const Export& e : exports) {
        if (lists(e.from, t, e.lo, e.hi)) {
          ++listed[t.amount];
          break;
        }
      }
    }
    for (const auto& [amount, want] : listed) {
      const int64_t got = count(a, amount);
      const bool repeated = amount == -275 || amount == -450;
      if (repeated && !posts ? got < want : got != want)
        wrong += " " + std::to_string(amount) + ": " + std::to_string(got) + "/" + std::to_string(want);
    }
    EXPECT_EQ(wrong, "");
    for (const Export& e : exports)
      EXPECT_EQ(add(a, feed(e)).imported, 0u) << names[static_cast<int>(e.from)];
    if (HasFailure()) break;
  }
}
