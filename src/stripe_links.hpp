// Pay links: a hosted page where a customer pays an invoice's open balance
// by card (or US bank debit where the account allows it). Made at the
// service without the books lock; stored on the invoice afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "db.hpp"

namespace stripe {

// The service's prefix of every payment-link id.
inline constexpr std::string_view kLinkPrefix = "plink_";

// Makes a price for the invoice's open balance and a one-time pay link for
// it; answers (link address, link id). Reads only. Refuses invoices::get's
// "Invoice not found", "This invoice was voided", "This invoice is already
// paid", "Stripe didn't return a price", "Stripe didn't return a pay link"
// and the client's sentences. When the account can't take US bank debits
// the link is asked for once more with cards only.
std::pair<std::string, std::string> create_link(db::Conn& c, std::string_view key, int64_t invoice_id);

// Stores the address and link id on the invoice; the database's message on
// failure.
void save_link(db::Conn& c, int64_t invoice_id, std::string_view url, std::string_view link_id);

// Switches a pay link off at the service. Does nothing for an id that is not
// a link id; never fails (a link that stays on is the service's matter).
void deactivate_link(std::string_view key, std::string_view link_id) noexcept;

// Whether a link id may be put into a request path: letters, digits, "_".
bool plain_id(std::string_view id);

}  // namespace stripe
