// The sample books of a small self-storage business.
#include "bank/demo.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "bank/categorize.hpp"
#include "books/coa.hpp"
#include "bank/import.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"

namespace demo {

namespace {

// Knuth's MMIX linear congruential generator, started afresh on every seed so
// the sample amounts never change between runs or machines.
class Lcg {
 public:
  // A value in 0 .. n - 1; exactly one step.
  int64_t draw(uint64_t n) {
    // Each step advances the state, so every draw anywhere in the sample moves the stream on for
    // all later amounts.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 31 bits of the state are taken modulo n, so n must be at least 1; draw(1) always
    // answers 0 and still uses up a step.
    return static_cast<int64_t>((state_ >> 33) % n);
  }

 private:
  // The same seed for every Lcg means each call of generate() replays the same stream; only the
  // dates change with the day the company is made.
  uint64_t state_ = 20261013;
};

// The first card's purchases of every month, in this order.
struct CardBuy {
  const char* description;
  // Day of the month; day() moves a day the month lacks to the month's last day.
  unsigned day;
  // When lo equals hi the amount is fixed at lo dollars and 99 cents and takes no draw. Otherwise
  // it is drawn in cents: SHELL's 40 to 85 calls draw(4501), giving 4000 to 8500 cents.
  int64_t lo;  // whole dollars
  int64_t hi;
};

// The order matters: each ranged entry takes the next draw, so reordering or inserting entries
// changes every later amount of the month.
constexpr CardBuy kCardTable[] = {
    {"ADOBE *CREATIVE CLD 800-833-6687 CA", 4, 59, 59},
    {"GOOGLE *GSUITE_HARBORS", 7, 28, 28},
    {"SHELL OIL 57444 PORTLAND OR", 11, 40, 85},
    {"SHELL OIL 57444 PORTLAND OR", 19, 40, 85},
    {"SPAREFOOT LISTING FEES", 14, 300, 450},
    {"FACEBK *ADS 7XK2", 21, 150, 250},
    {"THE UPS STORE 4471", 16, 15, 40},
    {"OFFICE DEPOT #2231", 23, 18, 64},
};

// Text found in the upper-cased description -> category; the first match wins.
struct Filing {
  const char* pattern;
  const char* category;
};

// Order decides ties, since filing_for answers the first pattern found anywhere in the
// description. For example, "MONTHLY SERVICE FEE" reaches "SERVICE FEE", and "COUNTY TREASURER
// PROPERTY TAX" reaches "PROPERTY TAX".
constexpr Filing kFiling[] = {
    {"STOREDGE RETAIL", "Merchandise sales"},
    {"STOREDGE DEPOSIT", "Storage rent"},
    {"STRIPE TRANSFER", "Storage rent"},
    {"LATE FEE", "Late & admin fees"},
    {"PG&E", "Utilities & phone"},
    {"STATE FARM", "Insurance"},
    {"MARTINEZ LANDSCAPING", "Landscaping & snow removal"},
    {"PROPERTY TAX", "Property taxes"},
    {"COMCAST", "Utilities & phone"},
    {"STOREDGE SOFTWARE", "Office, software & supplies"},
    {"OWNER DRAW", "Owner draws"},
    {"ADOBE", "Office, software & supplies"},
    {"GOOGLE", "Office, software & supplies"},
    {"SHELL", "Vehicle & fuel"},
    {"SPAREFOOT", "Advertising & marketing"},
    {"FACEBK", "Advertising & marketing"},
    {"UPS STORE", "Office, software & supplies"},
    {"OFFICE DEPOT", "Office, software & supplies"},
    {"HOME DEPOT", "Repairs & maintenance"},
    {"LOWES", "Repairs & maintenance"},
    {"ULINE", "Merchandise cost"},
    {"ADT SECURITY", "Security & monitoring"},
    {"INTEREST", "Other income"},
    {"SERVICE FEE", "Bank & payment fees"},
};

// Account ids as answered by bank(), one per generated account.
struct Accounts {
  int64_t checking = 0;
  int64_t savings = 0;
  int64_t gold = 0;   // the first card
  int64_t spark = 0;  // the second card
};

// Each account's rows in generation order.
struct Rows {
  std::vector<import::Row> checking;
  std::vector<import::Row> savings;
  std::vector<import::Row> gold;
  std::vector<import::Row> spark;
};

// The row's date is clamped by day(), and the last field is left empty.
void add(std::vector<import::Row>& rows, util::Date month, unsigned d, std::string description,
         int64_t amount) {
  rows.push_back(import::Row{day(month, d), std::move(description), amount, std::nullopt});
}

util::Date plus_days(util::Date d, int days) {
  return util::Date(std::chrono::sys_days(d) + std::chrono::days(days));
}

// The first card's purchases; answers the sum of their magnitudes.
int64_t card_purchases(Rows& r, Lcg& g, util::Date m) {
  int64_t sum = 0;
  for (const CardBuy& buy : kCardTable) {
    // This is where the CardBuy rule is applied. Fixed entries add 99 cents to whole dollars, and
    // ranged entries draw from lo*100 through hi*100 inclusive.
    int64_t cents = buy.lo == buy.hi
                        ? buy.lo * 100 + 99
                        : buy.lo * 100 + g.draw(static_cast<uint64_t>((buy.hi - buy.lo) * 100 + 1));
    add(r.gold, m, buy.day, buy.description, -cents);
    sum += cents;
  }
  return sum;
}

// One month's rows, in the order that fixes which draw each amount takes.
void month_rows(Rows& r, Lcg& g, util::Date m) {
  // Amounts are in cents, and each deposit takes one draw. For example, 240'000 + draw(70'001)
  // falls between 240,000 and 310,000.
  for (unsigned d : {3u, 10u, 17u, 24u})
    add(r.checking, m, d, "STOREDGE DEPOSIT HARBOR STORAGE", 240'000 + g.draw(70'001));
  add(r.checking, m, 12, "STOREDGE RETAIL DEPOSIT", 60'000 + g.draw(35'001));
  add(r.checking, m, 15, "STRIPE TRANSFER ST-X8K2", 90'000 + g.draw(120'001));
  add(r.checking, m, 20, "LATE FEE DEPOSIT", 30'000 + g.draw(40'001));
  add(r.checking, m, 6, "PG&E/EZ-PAY 4417022 WEB ID: 9941", -(28'000 + g.draw(10'001)));
  add(r.checking, m, 5, "STATE FARM INSURANCE PPD", -98'000);
  add(r.checking, m, 2, "MARTINEZ LANDSCAPING", -65'000);
  add(r.checking, m, 9, "COMCAST BUSINESS 8155", -18'999);
  add(r.checking, m, 1, "STOREDGE SOFTWARE SUBSCRIPTION", -34'900);
  add(r.checking, m, 28, "OWNER DRAW ONLINE TRANSFER TO CHK ...9912", -300'000);
  add(r.checking, m, 25, "ONLINE TRANSFER TO SAVINGS ...1180", -100'000);
  add(r.savings, m, 25, "ONLINE TRANSFER FROM CHECKING ...4821", 100'000);
  add(r.savings, m, 28, "INTEREST PAYMENT", 2'800 + g.draw(1'301));
  // The tax row takes no draw, so the months that have it do not shift the stream for later
  // months.
  if (m.month() == std::chrono::April || m.month() == std::chrono::November)
    add(r.checking, m, 8, "COUNTY TREASURER PROPERTY TAX", -420'000);

  // The gold card's purchases are drawn after all checking and savings rows of the month, and
  // before the spark card's.
  int64_t gold_sum = card_purchases(r, g, m);
  int64_t spark_sum = 0;
  // Records a spark purchase as a negative row and adds its magnitude to spark_sum for the month's
  // card payment.
  auto spark = [&](unsigned d, const char* description, int64_t cents) {
    add(r.spark, m, d, description, -cents);
    spark_sum += cents;
  };
  spark(8, "THE HOME DEPOT #1234", 8'000 + g.draw(44'001));
  spark(13, "ULINE *SHIP SUPPLIES", 20'000 + g.draw(12'001));
  spark(22, "LOWES #0442", 4'000 + g.draw(17'001));
  spark(18, "ADT SECURITY SVCS", 8'900);

  // Each card gets a positive payment equal to its month's purchases, and checking gets the
  // opposite amount. Each card's month therefore nets to zero.
  add(r.checking, m, 27, "AMEX EPAYMENT ACH PMT", -gold_sum);
  add(r.gold, m, 27, "ONLINE PAYMENT - THANK YOU", gold_sum);
  add(r.checking, m, 26, "CAPITAL ONE ONLINE PMT", -spark_sum);
  add(r.spark, m, 26, "PAYMENT THANK YOU", spark_sum);
  add(r.checking, m, 30, "MONTHLY SERVICE FEE", -1'500);
}

// books_start is five months before the current month, so k = 0..5 covers the current month too.
// import_up_to later drops its rows dated after today.
Rows generate(util::Date books_start, util::Date current) {
  Rows r;
  Lcg g;
  for (int k = 0; k < 6; ++k) month_rows(r, g, util::add_months(books_start, k));
  // These three rows of the current month take no draws and match no kFiling pattern.
  add(r.checking, current, 4, "BAYVIEW MOVERS PAYMENT", 240'000);
  add(r.spark, current, 5, "JOES LOCK & KEY", -18'750);
  add(r.gold, current, 6, "SQ *HARBOR COFFEE CO", -1'825);
  return r;
}

// Accounts are created in this order, so their codes follow it, since bank() takes the lowest free
// code of each range.
Accounts make_accounts(db::Conn& c) {
  Accounts a;
  a.checking = bank(c, "Business Checking", "asset", "checking", "Chase", "4821");
  a.savings = bank(c, "Business Savings", "asset", "savings", "Chase", "1180");
  a.gold = bank(c, "Business Gold Card", "liability", "credit_card", "American Express", "1003");
  a.spark = bank(c, "Spark Cash", "liability", "credit_card", "Capital One", "7741");
  return a;
}

void save_invoices(db::Conn& c, util::Date today, util::Date current) {
  std::optional<int64_t> truck = coa::find_by_name(c, "Truck rental income");
  // The checks come before anything is saved, so a chart missing either account throws without
  // storing any invoice.
  if (!truck) throw util::Error("missing truck rental");
  std::optional<int64_t> rent = coa::find_by_name(c, "Storage rent");
  if (!rent) throw util::Error("missing storage rent");

  // Addresses under the reserved .example domain: mail sent from the sample
  // company can never reach anyone.
  util::Date first_issue = util::add_months(current, -1);
  // The first invoice's lines total 8 × 22'500 + 60'000 = 240'000, the same amount as this month's
  // BAYVIEW MOVERS deposit.
  invoices::InvoiceIn first{
      "Bayview Movers",
      "office@bayviewmovers.example",
      "",
      util::ymd(first_issue),
      util::ymd(plus_days(first_issue, 30)),
      "",
      {{"Box truck rental, 8 days", 8, 22'500, *truck}, {"Storage unit C-12, one month", 1, 60'000, *rent}}};
  invoices::save(c, std::nullopt, first);

  util::Date second_issue = plus_days(today, -3);
  invoices::InvoiceIn second{"Coastal Property Group",
                             "ap@coastalpg.example",
                             "410 Harbor Way\nPortland, OR 97209",
                             util::ymd(second_issue),
                             util::ymd(plus_days(second_issue, 30)),
                             "Thanks for your business!",
                             {{"Climate-controlled units 4, 5 and 6", 3, 18'500, *rent}}};
  invoices::save(c, std::nullopt, second);
}

// "YYYY-MM-DD" strings compare in date order, so the text comparison keeps rows up to and
// including today.
void import_up_to(db::Conn& c, int64_t account, const std::vector<import::Row>& rows,
                  const std::string& today) {
  std::vector<import::Row> due;
  for (const import::Row& row : rows) {
    if (row.date <= today) due.push_back(row);
  }
  import::add_rows(c, account, due, "sample", true);
}

// Only ASCII a-z are changed; every other byte is kept, so matching against the upper-case
// patterns ignores case for ASCII only.
std::string upper_ascii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

// Answers a pointer into the static table, or nullptr when no pattern occurs.
const Filing* filing_for(const std::string& description) {
  std::string upper = upper_ascii(description);
  for (const Filing& f : kFiling) {
    if (upper.find(f.pattern) != std::string::npos) return &f;
  }
  return nullptr;
}

// Confirms every row before this month that is still in review, as if the
// owner had filed it, so the sample has a filing history.
void file_older_rows(db::Conn& c, const std::string& month_start) {
  // The ids are collected and the query's statement is finished at the end of the block before any
  // UPDATE runs on bank_txns.
  std::vector<std::pair<int64_t, std::string>> waiting;
  {
    db::Stmt st =
        c.query("SELECT id, description FROM bank_txns WHERE status = 'review' AND date < ?1", month_start);
    while (st.step()) waiting.emplace_back(st.i64(0), st.str(1));
  }
  for (const auto& [id, description] : waiting) {
    if (const Filing* f = filing_for(description)) {
      std::optional<int64_t> category = coa::find_by_name(c, f->category);
      // A pattern whose category the installed chart lacks throws, leaving the caller's
      // transaction to roll back.
      if (!category) throw util::Error("missing " + std::string(f->category));
      c.run(
          "UPDATE bank_txns SET category_id = ?2, status = 'confirmed', suggestion_source = 'history', "
          "suggestion_reason = 'Filed by you' WHERE id = ?1",
          id, *category);
    } else {
      // Rows that match no pattern, such as transfers and card payments, are confirmed with
      // whatever category they already hold.
      c.run("UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1", id);
    }
    // Each row is reposted after its filing changes, so its ledger entry follows the new category
    // and status.
    ledger::repost(c, id);
  }
}

}  // namespace

std::string day(util::Date month, unsigned d) {
  util::Date date{month.year(), month.month(), std::chrono::day(d)};
  // For example, day 30 of February is not ok(), so the month's last day is answered.
  return util::ymd(date.ok() ? date : util::month_end(month));
}

int64_t bank(db::Conn& c, std::string_view name, std::string_view type, std::string_view subtype,
             std::string_view institution, std::string_view last4) {
  // The code is taken before the insert, and the new row's id is answered through
  // last_insert_rowid.
  const std::string code = coa::next_bank_code(c, type);
  c.run(
      "INSERT INTO accounts(code, name, type, subtype, is_bank, institution, last4) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
      code, name, type, subtype, institution, last4);
  return c.last_insert_rowid();
}

void seed(db::Conn& c) {
  util::Date today = util::today();
  util::Date current = util::month_start(today);
  // current is the first of today's month. books_start, five months earlier, gives six generated
  // months.
  util::Date books_start = util::add_months(current, -5);

  coa::install(c, "self_storage");
  schema::set_setting(c, "books_start", util::ymd(books_start));
  Accounts a = make_accounts(c);
  std::string day_before = util::ymd(plus_days(books_start, -1));
  // The opening balances are dated the day before books_start, so they precede every generated
  // row.
  ledger::set_opening_balance(c, a.checking, 2'500'000, day_before);
  ledger::set_opening_balance(c, a.savings, 1'000'000, day_before);

  Rows rows = generate(books_start, current);
  // The invoices are saved before any row is imported, so they already exist when the import files
  // the deposits.
  save_invoices(c, today, current);

  std::string today_text = util::ymd(today);
  // Each account's rows are added in a separate call, each keeping only rows dated on or before
  // today.
  import_up_to(c, a.checking, rows.checking, today_text);
  import_up_to(c, a.savings, rows.savings, today_text);
  import_up_to(c, a.gold, rows.gold, today_text);
  import_up_to(c, a.spark, rows.spark, today_text);

  std::string month_start = util::ymd(current);
  // Older months are filed before the review refresh runs, so the refresh sees them as a confirmed
  // history.
  file_older_rows(c, month_start);
  categorize::refresh_review(c, true);
  // One row back into review, so the sample shows the review queue at work.
  c.run(
      "UPDATE bank_txns SET status = 'review' WHERE id IN (SELECT id FROM bank_txns WHERE date >= ?1 AND "
      "status = 'confirmed' AND transfer_pair_id IS NULL AND description LIKE '%HOME DEPOT%' LIMIT 1)",
      month_start);
}

}  // namespace demo
