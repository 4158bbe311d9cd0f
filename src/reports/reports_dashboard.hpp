// The money views of the books: the cash summary, the detail of one account,
// the bank and card accounts with their balances, and the home-screen
// dashboard of one company or of all companies together. Every function only
// reads the connection it is given and throws util::Error with the
// database's message on a database failure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "reports/reports.hpp"

namespace reports {

// One month of the cash summary.
struct CashMonth {
  std::string label;  // "%b %Y"
  int64_t start = 0;  // end - money_in + money_out
  int64_t money_in = 0;
  int64_t money_out = 0;  // positive
  int64_t end = 0;        // balance of the cash accounts at the end of the month's range
  int64_t opening = 0;    // opening balances inside start that the month before did not hold
};

struct CashSummary {
  std::string from, to;  // the argument texts, unchanged
  int64_t start = 0;     // end - money_in + money_out: the first month's start and later openings
  int64_t money_in = 0;
  int64_t money_out = 0;
  int64_t end = 0;      // the last month's end
  int64_t opening = 0;  // the months' openings summed
  std::vector<CashMonth> months;
};

// One journal line of an account, with the bank row behind its entry.
struct DetailLine {
  std::string date;
  std::string description;  // the bank row's description, else the entry's memo
  int64_t amount = 0;       // line amount x the account's sign
  std::optional<int64_t> txn_id;
  std::optional<std::string> bank;  // the bank row's account name
};

// One active bank or card account with its figures.
struct BankAccount {
  int64_t id = 0;
  std::string name;
  std::string subtype;
  std::string institution;
  std::string last4;
  int64_t balance = 0;  // all-time journal sum, debit positive
  std::optional<std::string> last_sync;
  bool linked = false;
  int64_t txn_count = 0;
  int64_t review_count = 0;
  std::optional<std::string> company;  // set only by combine
};

// One month of the revenue-and-spending strip.
struct MonthPoint {
  std::string label;  // "%b"
  int64_t revenue = 0;
  int64_t expenses = 0;  // cost to deliver + running costs
};

// One month of the review strip.
struct MonthStatus {
  std::string label;  // "%B"
  int64_t review = 0;
  int64_t txns = 0;
};

struct Dashboard {
  std::string month_label;  // "%B %Y"
  std::string from;         // first day of the reference month
  std::string to;           // last day of the reference month
  int64_t cash = 0;
  int64_t cards_owed = 0;
  int64_t revenue = 0;
  int64_t cost_to_deliver = 0;
  int64_t gross_profit = 0;
  int64_t running = 0;
  int64_t expenses = 0;
  int64_t net = 0;
  int64_t owed_to_you = 0;
  int64_t avg_monthly_spend = 0;
  int64_t prev_revenue = 0;
  int64_t prev_expenses = 0;
  int64_t prev_net = 0;
  std::vector<MonthPoint> series;  // six months, the reference month last
  int64_t review_count = 0;
  int64_t uncategorized_count = 0;
  std::vector<ReportLine> top_expenses;  // at most five
  std::vector<BankAccount> accounts;
  std::vector<MonthStatus> months;  // four months, the reference month last
  bool has_data = false;
  // Every expense and cost-to-deliver line of the month, in top order, so
  // that combining companies ranks categories on their full amounts. Not
  // part of the JSON form.
  std::vector<ReportLine> all_expenses;
};

// Money into and out of the bank asset accounts (archived ones included,
// cards not), month by month over from..to, with opening and closing
// balances; opening-balance entries are neither in nor out. Refuses
// "Invalid date: " + text (`from` tested first). No bank asset account, or
// `to` before the first day of `from`'s month: no months, every amount 0.
// Each month's start is the month before's end plus the opening balances
// dated in its range. With `opens_books` (nothing but opening balances lies
// before `from`) the first month also shows those dated before it as its
// opening: that is where they enter the books.
CashSummary cash_summary(db::Conn& c, std::string_view from, std::string_view to, bool opens_books = false);

// Where a report of months starts listing: `from` moved up to the first of
// the month the books begin in when it lies before it, and whether that
// start opens the books (nothing but opening balances before it). The books
// begin at the earlier of the books_start setting and the first entry that
// is no opening balance (the first entry at all when neither is known).
// A `from` that is no date comes back unchanged, for the report to refuse.
struct Listed {
  std::string from;
  bool opens_books = false;
};
Listed listed_from(db::Conn& c, std::string_view from);

// The account's journal lines dated from..to (both inclusive), newest first,
// amounts in the account's normal direction. The dates are not checked (one
// that reads as a date is compared in its canonical form). An id that no
// account has fails with "Query returned no rows".
std::vector<DetailLine> account_detail(db::Conn& c, int64_t account_id, std::string_view from,
                                       std::string_view to);

// The lines behind an account's figure in a statement on the basis, so that
// they add up to it: on the accrual basis account_detail; on the cash basis
// without invoice postings, and with each invoice payment in the range moved
// from the account it was posted to onto the invoice's categories, as the
// statements count it (a payment's share is a line of its own).
std::vector<DetailLine> account_detail(db::Conn& c, int64_t account_id, std::string_view from,
                                       std::string_view to, std::string_view basis);

// The active bank and card accounts, asset accounts first, then by name.
std::vector<BankAccount> bank_accounts(db::Conn& c);

// The home-screen figures for the month of `month` (a YYYY-MM-DD date, any
// day of the month; nothing means today) on the company's basis setting
// ("cash" when unset). Refuses "Invalid date: " + text.
Dashboard dashboard(db::Conn& c, const std::optional<std::string>& month);

// The status bar's figures for the month of `month` (as dashboard reads
// it): the month's net, the cash in checking and savings, and the bank rows
// waiting for review, each exactly as dashboard computes it, without the
// rest of its reads. Refuses "Invalid date: " + text.
struct Headline {
  int64_t net = 0;
  int64_t cash = 0;
  int64_t review = 0;
};
Headline headline(db::Conn& c, const std::optional<std::string>& month);

// The figures of several companies as one, in the given order: amounts and
// counts summed, strips added position by position, expense categories
// merged by name, accounts tagged with their company's name. Nothing when
// the list is empty.
std::optional<Dashboard> combine(std::vector<std::pair<std::string, Dashboard>> list);

void to_json(nlohmann::json& j, const CashMonth& m);
void to_json(nlohmann::json& j, const CashSummary& s);
void to_json(nlohmann::json& j, const DetailLine& l);
void to_json(nlohmann::json& j, const BankAccount& a);
void to_json(nlohmann::json& j, const MonthPoint& p);
void to_json(nlohmann::json& j, const MonthStatus& m);
void to_json(nlohmann::json& j, const Dashboard& d);

}  // namespace reports
