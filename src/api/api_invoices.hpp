// Per-company commands of invoices, quotes and customers. Each runs inside
// the router's transaction for the company; refusals are thrown as
// util::Error and roll back everything the command wrote.
#pragma once

#include "api/api.hpp"

namespace api {

// invoices::list, as a list of summaries.
json invoices_list(const Ctx& ctx);
// invoices::get of `id`; "Invoice not found".
json invoices_get(const Ctx& ctx);
// invoices::candidates of `id`.
json invoices_candidates(const Ctx& ctx);

// Creates (no integer `id`) or edits an invoice from the object `invoice`.
// Refuses "Missing 'invoice'", "Invalid invoice: " + the reader's
// description, the line checks, "Invalid date: <issue date>"; answers
// {needs_confirm: true, questions} while the pre-save questions (a future
// date, a total much bigger than the other invoices) are not `confirmed`;
// then invoices::save_in's refusals. Answers {id}.
json invoices_save(const Ctx& ctx);

// invoices::void_ of `id`; answers true.
json invoices_void(const Ctx& ctx);

// Files deposit `txn_id` as a payment of invoice `id`. Refuses "Transaction
// not found" (read before `id`), a closed month of the deposit, and
// invoices::match_payment's refusals. Answers true.
json invoices_match(const Ctx& ctx);

// Undoes any transfer pairing of deposit `txn_id`, then invoices::unmatch.
// Answers true.
json invoices_unmatch(const Ctx& ctx);

// quotes::list and quotes::get (`id`; "Quote not found").
json quotes_list(const Ctx& ctx);
json quotes_get(const Ctx& ctx);

// quotes.save as invoices.save with `quote`: "Missing 'quote'", "Invalid
// quote: " + description, the questions against the other quotes, then
// quotes::save. Answers {id}.
json quotes_save(const Ctx& ctx);

// quotes::accept of `id`; answers {invoice_id}.
json quotes_accept(const Ctx& ctx);
// quotes::decline of `id`; answers true.
json quotes_decline(const Ctx& ctx);
// {expires_date, next_number} for a new quote.
json quotes_defaults(const Ctx& ctx);

// Every customer by name ignoring case: {id, name, email, address}.
json customers_list(const Ctx& ctx);

}  // namespace api
