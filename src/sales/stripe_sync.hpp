// Card-payment sync: the paid checkout sessions of the invoices' pay links
// become journal entries (receivables into the Stripe balance, the fee as an
// expense), and paid payouts are stored and matched to the bank deposits
// they produced. Downloading (fetch) is separate from writing (apply) so the
// books lock is only held for the writing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.hpp"

namespace stripe {

// What fetch downloaded, handed unchanged to apply.
struct Fetched {
  std::vector<std::pair<int64_t, nlohmann::json>> sessions;  // (invoice id, checkout session)
  std::vector<nlohmann::json> payouts;
  int64_t fetched_at = 0;                 // Unix seconds
  std::vector<std::string> switched_off;  // retired links the service has now switched off
  std::vector<std::string> forget;        // retired links no payment can come through any more
};

// What one sync recorded.
struct SyncResult {
  int64_t payments = 0;               // checkout sessions recorded
  int64_t collected = 0;              // cents, their gross
  int64_t fees = 0;                   // cents, their fees
  int64_t payouts_matched = 0;        // payouts filed to bank deposits
  std::vector<std::string> reopened;  // labels of closed months reopened
  int64_t skipped = 0;                // paid sessions and payouts with amounts beyond the money limit
};
void to_json(nlohmann::json& j, const SyncResult& r);

// Downloads the checkout sessions of every open invoice's pay link and of
// every retired link still watched (first 100 per link; a link id that is
// not plain text is skipped) and the paid payouts of the last 120 days, or
// back to the oldest card payment no stored payout has carried out yet (not
// before the books' start), page by page. A retired link not yet switched
// off is asked to switch off again; one switched off long enough ago that no
// session can still be paid is marked to be forgotten. Reads the books only. Throws the database's
// message or the client's sentence.
Fetched fetch(db::Conn& c, std::string_view key);

// Records what fetch brought, as one checked change (util::in_tx): sessions,
// then payouts, then matching, then the retired links' new state. The first
// failure rolls everything back.
SyncResult apply(db::Conn& c, const Fetched& fetched);

// Books one complete, paid session of invoice `invoice_id`, once per session
// id; anything else is skipped, and one whose amount is beyond the money
// limit is counted in `skipped`. The payment date is that of the charge's or
// else the session's time, today when neither has one. On a void invoice the
// payment is booked from its customer all the same and stays in receivables
// as their credit. Refuses "Stripe session without an id", "Stripe session
// without an amount", "Invoice not found", a missing receivables or fees
// account, and ledger::post_entry's refusals.
void record_session(db::Conn& c, int64_t invoice_id, const nlohmann::json& session, SyncResult& result);

// Stores a paid payout once per payout id; a payout without a usable
// status, id, positive amount or arrival time is skipped, and one whose
// amount is beyond the money limit is counted in `skipped`.
void record_payout(db::Conn& c, const nlohmann::json& payout, SyncResult& result);

// Files each unmatched payout to its deposit: a bank deposit of exactly its
// amount from 2 days before to 5 days after its arrival, not paying an
// invoice, not a transfer, not excluded, not filed to the Stripe balance or
// to another payout; one mentioning "stripe" first, then the nearest. A
// deposit in a closed month leaves the payout for later. Answers the count.
int64_t match_payouts(db::Conn& c);

// The local date "YYYY-MM-DD" of a Unix time; today when it has no calendar
// date.
std::string unix_date(int64_t seconds);

}  // namespace stripe
