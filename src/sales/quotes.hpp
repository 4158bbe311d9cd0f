// Quotes: offers to a customer with their own numbering, kept out of the
// journal; an open quote is edited, declined, or accepted into an invoice
// dated today.
//
// Every function works on the caller's open connection; writes join the
// caller's transaction (util::in_tx). Failures are util::Error carrying the
// user's sentence; database failures carry the engine's own text.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/db.hpp"
#include "sales/invoices.hpp"

namespace quotes {

// A quote as entered.
struct QuoteIn {
  std::string customer;
  std::string email;
  std::string address;
  std::string issue_date;
  std::string expires_date;
  std::string memo;
  std::vector<invoices::LineIn> lines;
};

// One quote of the list.
struct QuoteSummary {
  int64_t id = 0;
  int64_t number = 0;
  std::string customer;
  std::string issue_date;
  std::string expires_date;
  int64_t total = 0;
  std::string status;  // "open", "expired", "accepted" or "declined"
  std::optional<int64_t> invoice_id;
  std::optional<int64_t> invoice_number;
};

// One quote with its particulars.
struct QuoteDetail {
  QuoteSummary summary;
  std::string email;  // the customer record's
  std::string address;
  std::string memo;
  std::vector<invoices::LineOut> lines;
};

// JSON forms: flat objects with the field names as keys (a detail carries
// the summary's keys); a missing invoice id or number is null.
void to_json(nlohmann::json& j, const QuoteSummary& s);
void to_json(nlohmann::json& j, const QuoteDetail& d);

// Reads a quote from an object or an array of its field values, as
// invoices::invoice_in reads an invoice; throws a short description.
QuoteIn quote_in(const nlohmann::json& v);

// The number for the next new quote: the larger of the setting
// quote_next_number (1 when absent or not a whole number) and the highest
// number in use plus one.
int64_t next_number(db::Conn& c);

// Today's day of the month in the next month ("YYYY-MM-DD"), stepped back to
// that month's last day when it is shorter.
std::string default_expiry();

// Every quote, highest number first; an open quote whose expiry date is
// before today shows as "expired".
std::vector<QuoteSummary> list(db::Conn& c);

// One quote with its lines; "Quote not found".
QuoteDetail get(db::Conn& c, int64_t id);

// Creates (no id) or edits an open quote; answers its id. Refuses, writing
// nothing: "Who is this quote for? Enter a customer name.", "Invalid date:
// <text>" (issue, then expiry), "The quote can't expire before its date",
// the line checks; then "Quote not found", "Only an open quote can be
// edited".
int64_t save(db::Conn& c, std::optional<int64_t> id, const QuoteIn& quote);

// Turns an open (or expired) quote into an invoice dated today, due after the
// setting invoice_terms_days (30 when unset), and marks it accepted; answers
// the invoice's id. Refuses "Quote not found", "This quote was already
// accepted or declined", "That date is out of range." for terms past the
// calendar, and every refusal of invoices::save_in.
int64_t accept(db::Conn& c, int64_t id);

// Marks an open quote declined; "Only an open quote can be marked declined".
void decline(db::Conn& c, int64_t id);

}  // namespace quotes
