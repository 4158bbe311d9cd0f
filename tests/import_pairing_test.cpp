// One card account fed by its CSV download (dated when a purchase was made,
// with or without the day it posted beside), its OFX and the bank sync (dated
// when it posted, a day or more later): each transaction is stored once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bank/import.hpp"
#include "bank/simplefin.hpp"
#include "base/db.hpp"
#include "base/util.hpp"
#include "books/coa.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

using import::Row;

namespace {

// One transaction: the day it was made and the day it posted (days from
// 2025-01-01), its amount and how each source writes its text.
struct Txn {
  int made = 0;
  int posted = 0;
  int64_t amount = 0;
  std::string bank_text;  // OFX NAME and the sync's description
  std::string csv_text;
  int id = 0;
};

// A CSV with only a transaction-date column, one with the post date beside
// it, an OFX, the bank sync.
enum class Source { csv, csv_posted, ofx, sync };

const char* name_of(Source s) {
  switch (s) {
    case Source::csv:
      return "CSV";
    case Source::csv_posted:
      return "CSV with post dates";
    case Source::ofx:
      return "OFX";
    case Source::sync:
      return "sync";
  }
  return "";
}

std::string date_of(int day, bool compact = false) {
  const util::Date d{std::chrono::sys_days{std::chrono::days{
      std::chrono::sys_days(std::chrono::year{2025} / 1 / 1).time_since_epoch().count() + day}}};
  std::string ymd = util::ymd(d);
  if (compact) ymd.erase(std::remove(ymd.begin(), ymd.end(), '-'), ymd.end());
  return ymd;
}

std::string cents(int64_t v) {
  const int64_t a = std::abs(v);
  std::string s = std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") + std::to_string(a % 100);
  return v < 0 ? "-" + s : s;
}

// Whether an export of days from..to lists the transaction: a CSV by the day
// it was made, the others by the day it posted.
bool lists(Source s, const Txn& t, int from, int to) {
  const int day = s == Source::csv || s == Source::csv_posted ? t.made : t.posted;
  return day >= from && day <= to;
}

// The rows an export of days from..to gives: a file read by the preview, or
// the sync's rows.
std::vector<Row> rows_of(Source s, const std::vector<Txn>& all, int from, int to) {
  std::vector<Txn> txns;
  for (const Txn& t : all) {
    if (lists(s, t, from, to)) txns.push_back(t);
  }
  if (s == Source::sync) {
    std::vector<Row> rows;
    for (const Txn& t : txns)
      rows.push_back(Row{date_of(t.posted), t.bank_text, t.amount, "sf:" + std::to_string(t.id)});
    return rows;
  }
  std::string text;
  if (s == Source::ofx) {
    text = "OFXHEADER:100\n<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><BANKTRANLIST>\n";
    for (const Txn& t : txns) {
      text += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>" + date_of(t.posted, true) + "<TRNAMT>" + cents(t.amount) +
              "<FITID>T" + std::to_string(t.id) + "<NAME>" + t.bank_text + "</STMTTRN>\n";
    }
    text += "</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>\n";
  } else if (s == Source::csv_posted) {
    text = "Transaction Date,Post Date,Description,Amount\n";
    for (const Txn& t : txns)
      text += date_of(t.made) + "," + date_of(t.posted) + "," + t.csv_text + "," + cents(t.amount) + "\n";
  } else {
    text = "Transaction Date,Description,Amount\n";
    for (const Txn& t : txns) text += date_of(t.made) + "," + t.csv_text + "," + cents(t.amount) + "\n";
  }
  return import::preview(text, std::nullopt).rows;
}

const char* store_as(Source s) {
  return s == Source::ofx ? "ofx" : s == Source::sync ? "sync" : "csv";
}

// An export: its source and the days it covers.
struct Export {
  Source source;
  int from, to;
};

class ImportPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    c_ = std::make_unique<db::Conn>(db::Conn::open((testenv::fresh_dir("pairing") / "books.tlw").string()));
    c_->key_raw_hex(testenv::test_key());
    c_->exec("PRAGMA foreign_keys = ON");
    schema::migrate(*c_);
    coa::install(*c_, "general");
  }

  int64_t account() {
    c_->run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES (?1, 'Card', 'liability', "
        "'credit_card', 1)",
        std::to_string(2100 + made_++));
    return c_->last_insert_rowid();
  }

  // Imports an export; what the preview read is what the import stores or
  // counts as held.
  import::ImportResult add(int64_t account, const Export& e, const std::vector<Txn>& all) {
    const std::vector<Row> rows = rows_of(e.source, all, e.from, e.to);
    import::ImportResult r = import::add_rows(*c_, account, rows, store_as(e.source), false);
    EXPECT_EQ(r.imported + r.duplicates, rows.size());
    return r;
  }

  int64_t count(int64_t account, int64_t amount) {
    return c_->i64_or(-1, "SELECT count(*) FROM bank_txns WHERE account_id = ?1 AND amount = ?2", account,
                      amount);
  }

  // How many transactions of this amount some export listed.
  static int64_t listed(const std::vector<Txn>& all, const std::vector<Export>& exports, int64_t amount) {
    int64_t n = 0;
    for (const Txn& t : all) {
      if (t.amount != amount) continue;
      n += std::any_of(exports.begin(), exports.end(),
                       [&](const Export& e) { return lists(e.source, t, e.from, e.to); });
    }
    return n;
  }

  std::unique_ptr<db::Conn> c_;
  int made_ = 0;
};

// Days of the year 2025 (from 0): Jan 31 is 30, Feb 28 is 58, Aug 31 is 242.
constexpr int kFeb1 = 31, kMar1 = 59, kAug1 = 212, kSep1 = 243, kNov1 = 304, kDec1 = 334;

// A month of a card's life around `from`: a fare every day posted the next
// day, and a few one-off purchases posted one or two days after.
std::vector<Txn> month_of(int from, int days, int first_id) {
  std::vector<Txn> out;
  int id = first_id;
  for (int d = from; d < from + days; ++d) {
    out.push_back(Txn{d, d + 1, -275, "MTA*NYCT PAYGO", "MTA NYCT Paygo", id++});
    if (d % 4 == 1)
      out.push_back(Txn{d, d + 1 + d % 2, -(1500 + d * 13), "OFFICE DEPOT " + std::to_string(d),
                        "Office Depot Store", id++});
  }
  return out;
}

// A one-off made on the last day one export lists and posted on the first
// the next lists, and others like it: each is stored once, whichever export
// comes first. Where the CSV gives the post date, a purchase posted on
// another day than the other export's is another purchase.
TEST_F(ImportPairingTest, AOneOffWhereTwoExportsMeetIsStoredOnce) {
  struct Case {
    const char* name;
    std::vector<Txn> one_offs;
    Export first, second;
    int64_t stored;  // rows of each one-off's amount
  } cases[] = {
      {"a lunch, August's CSV then September's QFX",
       {{kSep1 - 1, kSep1, -12675, "THE SMITH NYC", "The Smith", 900}},
       {Source::csv, kAug1, kSep1 - 1},
       {Source::ofx, kSep1, kSep1 + 29},
       1},
      {"a lunch, September's QFX then August's CSV",
       {{kSep1 - 1, kSep1, -12675, "THE SMITH NYC", "The Smith", 900}},
       {Source::ofx, kSep1, kSep1 + 29},
       {Source::csv, kAug1, kSep1 - 1},
       1},
      {"a CSV of the last 30 days on Dec 2, then December's OFX",
       {{kDec1 - 1, kDec1 + 1, -3499, "AMAZON MKTPL*2K4", "Amazon Marketplace", 900},
        {kDec1, kDec1 + 1, -985, "USPS PO 3521", "USPS", 901}},
       {Source::csv, kDec1 - 29, kDec1 + 1},
       {Source::ofx, kDec1, kDec1 + 30},
       1},
      {"a CSV through Nov 29, then an OFX from Nov 28",
       {{kNov1 + 28, kNov1 + 30, 444526, "DEPOSIT ACME CORP", "Deposit Acme Corp", 900}},
       {Source::csv, kNov1, kNov1 + 28},
       {Source::ofx, kNov1 + 27, kNov1 + 50},
       1},
      {"the bank sync from Sep 1, then August's CSV",
       {{kSep1 - 1, kSep1, 462189, "STRIPE TRANSFER", "Stripe Transfer", 900}},
       {Source::sync, kSep1, kSep1 + 20},
       {Source::csv, kAug1, kSep1 - 1},
       1},
      {"the bank sync's February to Mar 1, then February's CSV",
       {{kMar1 - 1, kMar1, -2750, "NJT RAIL", "NJ Transit", 900}},
       {Source::sync, kFeb1, kMar1},
       {Source::csv, kFeb1, kMar1 - 1},
       1},
      {"gas on Aug 30, August's OFX then September's CSV with post dates",
       {{kSep1 - 2, kSep1 - 2, -4000, "SHELL OIL 5741", "Shell Oil", 900},
        {kSep1 + 1, kSep1 + 2, -4000, "SHELL OIL 5741", "Shell Oil", 901}},
       {Source::ofx, kAug1, kSep1 - 1},
       {Source::csv_posted, kSep1, kSep1 + 29},
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Txn> all = month_of(std::min(k.first.from, k.second.from) - 3, 70, 1);
    all.insert(all.end(), k.one_offs.begin(), k.one_offs.end());
    const int64_t a = account();
    add(a, k.first, all);
    add(a, k.second, all);
    EXPECT_EQ(count(a, k.one_offs[0].amount), k.stored);
    for (const Txn& t : k.one_offs) EXPECT_GE(count(a, t.amount), 1);
    EXPECT_GE(count(a, -275), listed(all, {k.first, k.second}, -275));
    EXPECT_EQ(add(a, k.first, all).imported + add(a, k.second, all).imported, 0u);
  }
}

// The bank sync stored February, to a fare posted Mar 1; then February's CSV
// lists that fare on Feb 28. On a busy card (a fare every day) each fare is
// stored once where the CSV gives its post dates, and none is lost where it
// doesn't; on a quiet card, the one fare is stored once either way.
TEST_F(ImportPairingTest, TheSyncThenAnOlderCsv) {
  const std::vector<Txn> quiet = {{kFeb1 + 1, kFeb1 + 2, -4599, "ADOBE *CREATIVE", "Adobe Creative Cloud", 1},
                                  {kFeb1 + 8, kFeb1 + 9, -1999, "SPOTIFY USA", "Spotify", 2},
                                  {kFeb1 + 15, kFeb1 + 16, -8800, "STAPLES 0042", "Staples", 3},
                                  {kMar1 - 1, kMar1, -275, "MTA*NYCT PAYGO", "MTA NYCT Paygo", 4}};
  struct Case {
    const char* name;
    std::vector<Txn> all;
  } cases[] = {{"a busy card", month_of(kFeb1 - 3, 34, 1)}, {"a quiet card", quiet}};
  for (const Case& k : cases) {
    for (const Source csv : {Source::csv_posted, Source::csv}) {
      SCOPED_TRACE(std::string(k.name) + ", " + name_of(csv));
      const int64_t a = account();
      const std::vector<Export> exports = {{Source::sync, kFeb1, kMar1}, {csv, kFeb1, kMar1 - 1}};
      for (const Export& e : exports) add(a, e, k.all);
      std::map<int64_t, int> seen;
      for (const Txn& t : k.all) {
        if (seen[t.amount]++) continue;
        const bool repeated =
            std::count_if(k.all.begin(), k.all.end(), [&](const Txn& x) { return x.amount == t.amount; }) > 1;
        if (repeated && csv == Source::csv) {
          EXPECT_GE(count(a, t.amount), listed(k.all, exports, t.amount)) << t.bank_text;
        } else {
          EXPECT_EQ(count(a, t.amount), listed(k.all, exports, t.amount)) << t.bank_text;
        }
      }
    }
  }
}

// Three charges as OFX, then the card's CSV, which dates each a day earlier.
TEST_F(ImportPairingTest, ACsvDatedADayEarlierThanItsOfx) {
  const std::vector<Txn> charges = {{kMar1 + 2, kMar1 + 3, -8912, "DELTA AIR 0062", "Delta Air Lines", 1},
                                    {kMar1 + 14, kMar1 + 15, -2340, "UBER *EATS", "Uber Eats", 2},
                                    {kMar1 + 29, kMar1 + 30, -15600, "MARRIOTT NYC", "Marriott Hotels", 3}};
  for (const bool ofx_first : {true, false}) {
    SCOPED_TRACE(ofx_first ? "OFX first" : "CSV first");
    const int64_t a = account();
    const Export ofx{Source::ofx, kMar1, kMar1 + 30}, csv{Source::csv, kMar1, kMar1 + 30};
    add(a, ofx_first ? ofx : csv, charges);
    add(a, ofx_first ? csv : ofx, charges);
    for (const Txn& t : charges) EXPECT_EQ(count(a, t.amount), 1) << t.bank_text;
  }
}

// February as the card's CSV and as its OFX: a fare every day, two coffees
// most days, one-offs, each posted one to three days after it was made.
// With the post dates each is stored once; without, none is lost and each
// one-off is stored once.
TEST_F(ImportPairingTest, TheSameMonthInBothFormatsWithRepeatedCharges) {
  std::mt19937 rng(6363);
  std::vector<Txn> all;
  int id = 1;
  auto lag = [&] { return 1 + static_cast<int>(rng() % 3); };
  for (int d = kFeb1 - 5; d < kMar1 + 5; ++d) {
    int l = lag();
    all.push_back(Txn{d, d + l, -290, "MTA*NYCT PAYGO", "MTA NYCT Paygo", id++});
    for (int n = 0; n < (d % 3 == 0 ? 1 : 2); ++n) {
      l = lag();
      all.push_back(Txn{d, d + l, -450, "BLUE BOTTLE COFFEE", "Blue Bottle", id++});
    }
    if (d % 2 == 0) {
      l = lag();
      all.push_back(Txn{d, d + l, -(2000 + d * 7), "ACME SUPPLY CO", "Acme Supply #12", id++});
    }
  }
  for (const Source csv : {Source::csv_posted, Source::csv}) {
    for (const bool csv_first : {false, true}) {
      SCOPED_TRACE(std::string(name_of(csv)) + (csv_first ? ", CSV first" : ", OFX first"));
      const int64_t a = account();
      const std::vector<Export> exports = csv_first
                                              ? std::vector<Export>{{csv, kFeb1, kMar1 - 1},
                                                                    {Source::ofx, kFeb1, kMar1 - 1}}
                                              : std::vector<Export>{{Source::ofx, kFeb1, kMar1 - 1},
                                                                    {csv, kFeb1, kMar1 - 1}};
      for (const Export& e : exports) add(a, e, all);
      for (const int64_t amount : {-290, -450}) {
        if (csv == Source::csv_posted) {
          EXPECT_EQ(count(a, amount), listed(all, exports, amount)) << amount;
        } else {
          EXPECT_GE(count(a, amount), listed(all, exports, amount)) << amount;
        }
      }
      for (const Txn& t : all) {
        if (t.amount <= -2000) {
          EXPECT_EQ(count(a, t.amount), listed(all, exports, t.amount)) << t.made;
        }
      }
      for (const Export& e : exports) EXPECT_EQ(add(a, e, all).imported, 0u);
    }
  }
}

// Two checks of one amount on one day: a window cut in the day's middle lists
// CHECK 1001, a later one both, CHECK 1003 first. Each check is kept, by
// its number.
TEST_F(ImportPairingTest, TheTwinWhoseDescriptionAgrees) {
  const int day = kMar1 + 10;
  const std::vector<Txn> checks = {{day, day, -50000, "CHECK 1003", "CHECK 1003", 2},
                                   {day, day, -50000, "CHECK 1001", "CHECK 1001", 1}};
  const std::vector<Txn> first_only = {checks[1]};
  const std::pair<Source, Source> cases[] = {
      {Source::csv, Source::csv}, {Source::ofx, Source::csv}, {Source::csv, Source::ofx}};
  for (const auto& [held, fresh] : cases) {
    SCOPED_TRACE(std::string(name_of(held)) + " then " + name_of(fresh));
    const int64_t a = account();
    add(a, {held, day - 5, day}, first_only);
    add(a, {fresh, day - 5, day + 5}, checks);
    db::Stmt st = c_->query("SELECT description FROM bank_txns WHERE account_id = ?1 ORDER BY description", a);
    std::vector<std::string> got;
    while (st.step()) got.push_back(st.str(0));
    EXPECT_EQ(got, (std::vector<std::string>{"CHECK 1001", "CHECK 1003"}));
  }
}

// A small business's months on one card, brought in six ways, the CSV dated
// when a purchase was made and posted one to three days later: every one-off
// is stored once and no repeated charge is lost; where the CSV carries its
// post dates, every transaction is stored once. Each export again stores
// nothing.
TEST_F(ImportPairingTest, SixWaysOfImportingACardsMonths) {
  std::mt19937 rng(6306);
  const int days = 120;
  for (int trial = 0; trial < 36; ++trial) {
    const int shape = trial % 6;
    const bool posts = (trial / 6) % 2 == 0;
    const Source csv = posts ? Source::csv_posted : Source::csv;
    std::vector<Txn> all;
    int id = 1;
    auto lag = [&] { return 1 + static_cast<int>(rng() % 3); };
    for (int d = -4; d < days + 4; ++d) {
      all.push_back(Txn{d, d + lag(), -290, "MTA*NYCT PAYGO", "MTA NYCT Paygo", id++});
      const int coffees = static_cast<int>(rng() % 3);
      for (int n = 0; n < coffees; ++n) all.push_back(Txn{d, d + lag(), -450, "BLUE BOTTLE", "Blue Bottle", id++});
      if (rng() % 2 == 0)
        all.push_back(Txn{d, d + lag(), -(3000 + id * 3), "ACME SUPPLY CO", "Acme Supply #12", id++});
      if (rng() % 5 == 0)
        all.push_back(Txn{d, d + lag(), 100000 + id * 7, "STRIPE TRANSFER", "Stripe Transfer", id++});
    }
    auto source = [&] {
      const Source s[] = {csv, Source::ofx, Source::sync};
      return s[rng() % 3];
    };
    std::vector<Export> exports;
    switch (shape) {
      case 0:  // monthly OFX, then CSV downloads of the last 30, 60, 90 days
        for (int m = 0; m < 3; ++m) exports.push_back({Source::ofx, m * 30, m * 30 + 29});
        for (int back : {30, 60, 90}) exports.push_back({csv, days - back, days - 1});
        break;
      case 1:  // adjacent months, either format
        for (int m = 0; m < 4; ++m) exports.push_back({rng() % 2 ? csv : Source::ofx, m * 30, m * 30 + 29});
        break;
      case 2:  // a month in both
        exports = {{Source::ofx, 30, 59}, {csv, 30, 59}};
        if (rng() % 2) std::swap(exports[0], exports[1]);
        break;
      case 3:  // overlapping and gapped windows, one imported again
        for (int e = 0; e < 4; ++e) {
          const int from = static_cast<int>(rng() % 90);
          exports.push_back({source(), from, from + 10 + static_cast<int>(rng() % 30)});
        }
        exports.push_back(exports[rng() % exports.size()]);
        break;
      case 4:  // a CSV download, then monthly OFX
        exports.push_back({csv, 0, 45});
        for (int m = 1; m < 4; ++m) exports.push_back({Source::ofx, m * 30, m * 30 + 29});
        break;
      default:  // rolling downloads
        for (int from = 0; from + 30 <= days; from += 10) exports.push_back({source(), from, from + 29});
        break;
    }
    std::string trace = "trial " + std::to_string(trial) + ":";
    for (const Export& e : exports)
      trace += std::string(" ") + name_of(e.source) + " " + std::to_string(e.from) + "-" + std::to_string(e.to);
    SCOPED_TRACE(trace);
    const int64_t a = account();
    for (const Export& e : exports) add(a, e, all);
    std::string wrong;  // "amount: stored/listed" where they differ as they may not
    std::map<int64_t, int> seen;
    for (const Txn& t : all) {
      if (seen[t.amount]++) continue;
      const int64_t got = count(a, t.amount), want = listed(all, exports, t.amount);
      const bool repeated = t.amount == -290 || t.amount == -450;
      if (repeated && !posts ? got < want : got != want)
        wrong += " " + std::to_string(t.amount) + ": " + std::to_string(got) + "/" + std::to_string(want);
    }
    EXPECT_EQ(wrong, "");
    for (const Export& e : exports) {
      EXPECT_EQ(add(a, e, all).imported, 0u) << name_of(e.source) << " " << e.from << "-" << e.to;
    }
    if (HasFailure()) break;
  }
}

// Each source's other date is kept beside the row's own: a CSV's post date,
// an OFX line's DTUSER, the sync's transaction time; none where it gives none.
TEST_F(ImportPairingTest, EachSourcesOtherDateIsKept) {
  const simplefin::SfResponse sync = simplefin::parse_response(
      R"({"accounts":[{"id":"A1","name":"Card","balance":"-10.00","transactions":[)"
      R"({"id":"t1","posted":1741608000,"transacted_at":1741435200,"amount":"-10.00","description":"CAFE"},)"
      R"({"id":"t2","posted":1741608000,"transacted_at":"soon","amount":"-11.00","description":"CAFE"}]}]})");
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* source;
    const char* other;  // of the first row; "" for none
  } cases[] = {
      {"a CSV with a post date",
       import::preview("Trans. Date,Post Date,Description,Amount\n03/08/2025,03/10/2025,CAFE,-10.00\n",
                       std::nullopt)
           .rows,
       "csv", "2025-03-10"},
      {"a CSV whose only date is a posting date",
       import::preview("Posting Date,Description,Amount\n03/10/2025,CAFE,-10.00\n", std::nullopt).rows, "csv",
       ""},
      {"an OFX line with DTUSER",
       import::preview("<OFX><STMTTRN><DTPOSTED>20250310<DTUSER>20250308<TRNAMT>-10.00<FITID>F1<NAME>CAFE"
                       "</STMTTRN></OFX>",
                       std::nullopt)
           .rows,
       "ofx", "2025-03-08"},
      {"the sync's transaction time", simplefin::rows_of(sync.accounts[0]), "sync", "2025-03-08"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t a = account();
    const import::ImportResult r = import::add_rows(*c_, a, k.rows, k.source, false);
    ASSERT_FALSE(r.new_ids.empty());
    EXPECT_EQ(c_->one_str("SELECT coalesce(other_date, '') FROM bank_txns WHERE id = ?1", r.new_ids[0]),
              k.other);
  }
  // A transaction time that is no integer is none.
  EXPECT_FALSE(simplefin::rows_of(sync.accounts[0])[1].other_date);
}

// A lag learned where a month came in both formats tells the months after: the
// CSV dates a purchase before the OFX does, so gas on Aug 30 in August's OFX
// and on Sep 2 in September's CSV are two purchases, not one dated two ways.
TEST_F(ImportPairingTest, ALearnedLagTellsTheNextMonth) {
  std::vector<Txn> all;
  int id = 1;
  for (int d = kAug1 - 35; d < kSep1 + 30; d += 2)
    all.push_back(Txn{d, d + 1 + d % 2, -(1000 + d * 11), "OFFICE DEPOT", "Office Depot", id++});
  all.push_back(Txn{kSep1 - 2, kSep1 - 2, -4000, "SHELL OIL 5741", "Shell Oil", id++});
  all.push_back(Txn{kSep1 + 1, kSep1 + 2, -4000, "SHELL OIL 5741", "Shell Oil", id++});
  for (const bool learned : {true, false}) {
    SCOPED_TRACE(learned ? "July in both formats first" : "nothing learned");
    const int64_t a = account();
    if (learned) {
      add(a, {Source::ofx, kAug1 - 31, kAug1 - 1}, all);
      add(a, {Source::csv, kAug1 - 31, kAug1 - 1}, all);
      EXPECT_EQ(c_->one_str("SELECT sources FROM import_lags WHERE account_id = ?1", a), "csv/ofx");
    }
    add(a, {Source::ofx, kAug1, kSep1 - 1}, all);
    add(a, {Source::csv, kSep1, kSep1 + 29}, all);
    // Without a lag too: the OFX's gas posted before the CSV's was made.
    EXPECT_EQ(count(a, -4000), 2);
  }
}

}  // namespace
