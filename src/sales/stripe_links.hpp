// Pay links: a hosted page where a customer pays an invoice's open balance
// by card (or US bank debit where the account allows it). Made at the
// service without the books lock; stored on the invoice afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.hpp"

namespace stripe {

// The service's prefix of every payment-link id.
inline constexpr std::string_view kLinkPrefix = "plink_";

// Makes a price for the invoice's open balance and a one-time pay link for
// it; answers (link address, link id) and the amount asked for in *amount.
// Reads only. Refuses invoices::get's "Invoice not found", "This invoice was
// voided", "This invoice is already paid", "This invoice already has a pay
// link" (all before anything is sent), "Stripe didn't return a price",
// "Stripe didn't return a pay link" and the client's sentences. When the
// account can't take US bank debits the link is asked for once more with
// cards only.
std::pair<std::string, std::string> create_link(db::Conn& c, std::string_view key, int64_t invoice_id,
                                                int64_t* amount = nullptr);

// Why a link made for `amount` may no longer be stored on the invoice, as
// the sentence to answer: it was voided, paid, given another link or its
// balance changed since. Nothing when it may.
std::optional<std::string> link_refusal(db::Conn& c, int64_t invoice_id, int64_t amount);

// Stores the address and link id on the invoice; the database's message on
// failure.
void save_link(db::Conn& c, int64_t invoice_id, std::string_view url, std::string_view link_id);

// Switches a pay link off at the service; whether the service said it did.
// Does nothing for an id that is not a link id; never fails (a link that
// stays on is the service's matter, and sync keeps watching it).
bool deactivate_link(std::string_view key, std::string_view link_id) noexcept;

// A link the program took off an invoice (edited, voided, or made for one
// that changed meanwhile). A customer may have paid it before, or may still
// while it is on, so sync keeps fetching its sessions.
struct RetiredLink {
  std::string link_id;
  int64_t invoice_id = 0;
  std::optional<int64_t> off_at;  // Unix seconds the service switched it off
};

// Keeps a retired link for sync, `switched_off` when the service said so
// now. An id that is not a plain link id is never fetched and not kept.
// Kept in a table of its own, made when first needed, so the file stays
// readable by every build.
void retire_link(db::Conn& c, int64_t invoice_id, std::string_view link_id, bool switched_off);

// Every retired link still watched, oldest first; none before any was kept.
std::vector<RetiredLink> retired_links(db::Conn& c);

// Records that the service switched these links off at `when`.
void mark_switched_off(db::Conn& c, const std::vector<std::string>& link_ids, int64_t when);

// Stops watching these links.
void forget_retired(db::Conn& c, const std::vector<std::string>& link_ids);

// Whether a link id may be put into a request path: letters, digits, "_".
bool plain_id(std::string_view id);

}  // namespace stripe
