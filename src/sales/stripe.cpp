/*
 * Pairs card-service payouts with bank deposits of the same amount, and files a paired deposit
 * under the Stripe balance account. payout_for_deposit only reads. file_as_payout changes the bank
 * row, links the payout to it and reposts the row, all inside the caller's transaction.
 */
#include "sales/stripe.hpp"

#include "books/coa.hpp"
#include "books/ledger.hpp"

namespace stripe {

std::optional<std::pair<int64_t, std::string>> payout_for_deposit(db::Conn& c, std::string_view date,
                                                                  int64_t amount) {
  return util::e([&]() -> std::optional<std::pair<int64_t, std::string>> {
    // Deposit date minus arrival date must fall in -2..5 days, so a deposit on the 10th takes a
    // payout that arrived from the 5th through the 12th. Ties in distance go to the lower id.
    db::Stmt st = c.cached_query(
        "SELECT id, arrival_date FROM stripe_payouts WHERE bank_txn_id IS NULL AND amount = ?1 "
        "AND julianday(?2) - julianday(arrival_date) BETWEEN -2 AND 5 "
        "ORDER BY abs(julianday(?2) - julianday(arrival_date)), id LIMIT 1",
        amount, date);
    if (!st.step()) return std::nullopt;
    return std::make_pair(st.i64(0), st.str(1));
  });
}

void file_as_payout(db::Conn& c, int64_t txn_id, int64_t payout_id, std::string_view arrival_date) {
  util::e([&] {
    const int64_t balance = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
    c.run(
        // A payout's deposit pays no invoice: a link left from an earlier
        // suggestion would count the same money twice.
        "UPDATE bank_txns SET category_id = ?2, status = 'confirmed', suggestion_source = 'stripe', "
        "suggestion_reason = ?3, invoice_id = NULL WHERE id = ?1",
        txn_id, balance, "Stripe payout (arrived " + std::string(arrival_date) + ")");
    c.run("UPDATE stripe_payouts SET bank_txn_id = ?2 WHERE id = ?1", payout_id, txn_id);
    ledger::repost(c, txn_id);
  });
}

}  // namespace stripe
