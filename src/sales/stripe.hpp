// Card payments: the payouts that reach the bank as deposits. Every function
// runs on the caller's connection inside the caller's transaction and throws
// util::Error with the database's message on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/db.hpp"

namespace stripe {

// The unmatched payout (bank_txn_id null) of exactly `amount` cents that
// arrived from 5 days before to 2 days after the deposit date, nearest in
// days first: its row id and arrival date, or nothing. Reads only.
std::optional<std::pair<int64_t, std::string>> payout_for_deposit(db::Conn& c, std::string_view date,
                                                                  int64_t amount);

// Files bank row `txn_id` as payout `payout_id`: confirmed under the
// "Stripe balance" account (created when missing) with the reason
// "Stripe payout (arrived <arrival_date>)", the payout linked to the row,
// and the row reposted (refused in a closed month). The caller has checked
// that the row is a deposit free to be filed.
void file_as_payout(db::Conn& c, int64_t txn_id, int64_t payout_id, std::string_view arrival_date);

}  // namespace stripe
