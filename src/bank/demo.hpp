// The sample books: about six months of a small self-storage business, made
// through the same paths as real data (import::add_rows, ledger::repost,
// invoices::save). Amounts come from one fixed pseudo-random stream, so two
// sample companies made on the same day hold the same rows; the dates follow
// the day the company is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/db.hpp"
#include "base/util.hpp"

namespace demo {

// Fills a new company's database (schema in place, no accounts yet) with the
// sample books: the self-storage chart, books_start five months back, four
// bank and card accounts with opening balances, the generated bank rows up
// to today, two invoices, the older rows filed and one HOME DEPOT row of this
// month left for review. Runs inside the caller's transaction and commits
// nothing. Throws the first failure: the messages of the functions it calls,
// "missing truck rental", "missing storage rent", or "missing " + a category
// name when the chart lacks one.
void seed(db::Conn& c);

// Adds a bank (type other than "liability", codes 1000-1099) or card
// ("liability", codes 2000-2099) account under the lowest free code and
// answers its id. Refuses "You have the maximum number of bank and card
// accounts" when the range is full.
int64_t bank(db::Conn& c, std::string_view name, std::string_view type, std::string_view subtype,
             std::string_view institution, std::string_view last4);

// "YYYY-MM-DD" of day `day` of the month starting at `month`, or of the
// month's last day when the month is shorter.
std::string day(util::Date month, unsigned day);

}  // namespace demo
