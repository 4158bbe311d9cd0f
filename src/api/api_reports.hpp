// The home-screen figures, the status-bar snapshot and the report commands.
// Refusals are thrown as util::Error with the sentence the user reads.
#pragma once

#include "api/api.hpp"

namespace api {

// Top-level, under the books lock. `month` (optional YYYY-MM-DD, any day of
// the wanted month; absent or empty: this month), then `company`: an id
// ("Company not found: " + id) answers that company's reports::Dashboard;
// "all" answers every company's combined, or "Add a company first" when
// there is none. The first company that fails answers its sentence.
json dashboard(store::Store& st, const json& args);

// Top-level, under the books lock: {month ("%B" of today), profit, cash,
// review, companies: [{id, name, profit, cash, review}]} over every company
// in registry order, from this month's figures (profit is the month's net).
// Any company's failure is the answer; no company gives zeros and [].
json snapshot(store::Store& st, const json& args);

// Per-company statements. Dates are read with api::s in the order
// listed (a missing one: "Missing '<key>'"), the basis with api::basis; the
// report service checks the dates ("Invalid date: " + text).
json reports_pnl(const Ctx& ctx);            // from, to, basis? -> reports::Pnl
json reports_pnl_by_month(const Ctx& ctx);   // from, to, basis? -> reports::PnlByMonth
json reports_trial_balance(const Ctx& ctx);  // as_of, basis? -> reports::TrialBalance
json reports_balance_sheet(const Ctx& ctx);  // as_of, basis? -> reports::BalanceSheet
json reports_cash_summary(const Ctx& ctx);   // from, to -> reports::CashSummary
json reports_detail(const Ctx& ctx);         // account_id, from, to[, basis] -> [reports::DetailLine]

}  // namespace api
