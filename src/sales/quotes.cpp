/*
 * Quotes: numbering, the list and detail, saving, and turning an accepted quote into an invoice.
 * Saving checks the name, dates and lines before any write, then registers the customer, writes
 * the quote row and stores its lines in one util::in_tx transaction. Accepting reads the quote
 * through get, builds an invoice dated today and due after the invoice terms, and saves it with
 * invoices::save_in in the same transaction that marks the quote accepted. The status "expired" is
 * never stored: list derives it for an open quote whose expiry has passed.
 */
#include "sales/quotes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/typed_text.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace quotes {

using nlohmann::json;

namespace {

// Used when quote_next_number is absent or not a whole number.
constexpr int64_t kFirstQuoteNumber = 1;
// Due days for an accepted quote's invoice when invoice_terms_days is absent or not a whole
// number.
constexpr int64_t kDefaultTermsDays = 30;

std::string trimmed(std::string_view text) { return util::trim_space(text); }

std::string today_text() { return util::ymd(util::today()); }

// Today plus a number of days; "That date is out of range." past the
// calendar's four-digit years.
std::string days_from_today(int64_t days) {
  int64_t today = std::chrono::sys_days(util::today()).time_since_epoch().count();
  // About 10,000 years either way keeps the sum far from overflowing.
  constexpr int64_t kSpan = 3'700'000;
  if (days > kSpan || days < -kSpan) throw util::Error("That date is out of range.");
  util::Date d{std::chrono::sys_days(std::chrono::days(today + days))};
  // The span check alone lets through sums past year 9999, e.g. 3,000,000 days, so the year is
  // checked too.
  if (!d.ok() || d.year() < std::chrono::year(1) || d.year() > std::chrono::year(9999))
    throw util::Error("That date is out of range.");
  return util::ymd(d);
}

int64_t terms_days(db::Conn& c) {
  std::optional<std::string> setting = schema::get_setting(c, "invoice_terms_days");
  // A negative whole number is taken as it stands and gives a due date before today, which save_in
  // then refuses.
  return (setting ? invoices::whole_number(*setting) : std::nullopt).value_or(kDefaultTermsDays);
}

// The invoice a quote becomes: today, due after the terms, the quote's lines.
invoices::InvoiceIn invoice_for(db::Conn& c, const QuoteDetail& q) {
  invoices::InvoiceIn in;
  in.customer = q.summary.customer;
  in.email = q.email;
  in.address = q.address;
  in.issue_date = today_text();
  in.due_date = days_from_today(terms_days(c));
  std::string number = std::to_string(q.summary.number);
  // Quote 7 with no memo gives "Per quote #7"; with memo "Deck" it gives "Deck (per quote #7)".
  in.memo = q.memo.empty() ? "Per quote #" + number : q.memo + " (per quote #" + number + ")";
  for (const invoices::LineOut& l : q.lines)
    in.lines.push_back(invoices::LineIn{l.description, l.quantity, l.rate, l.category_id});
  return in;
}

// Editing needs a stored open quote; its old lines are deleted so that the caller's insert_lines
// replaces them. A new quote takes next_number and moves the setting to one past it.
int64_t write_quote(db::Conn& c, std::optional<int64_t> id, int64_t customer_id, const std::string& issue,
                    const std::string& expires, const std::string& memo) {
  if (id) {
    std::optional<std::string> status;
    // A failed lookup is treated as a missing quote.
    try {
      status = c.one_str("SELECT status FROM quotes WHERE id = ?1", *id);
    } catch (const util::Error&) {
      status.reset();
    }
    if (!status) throw util::Error("Quote not found");
    if (*status != "open") throw util::Error("Only an open quote can be edited");
    c.run("UPDATE quotes SET customer_id = ?2, issue_date = ?3, expires_date = ?4, memo = ?5 WHERE id = ?1",
          *id, customer_id, issue, expires, memo);
    c.run("DELETE FROM quote_lines WHERE quote_id = ?1", *id);
    return *id;
  }
  int64_t n = next_number(c);
  c.run("INSERT INTO quotes(number, customer_id, issue_date, expires_date, memo) VALUES (?1, ?2, ?3, ?4, ?5)",
        n, customer_id, issue, expires, memo);
  int64_t new_id = c.last_insert_rowid();
  schema::set_setting(c, "quote_next_number", std::to_string(n + 1));
  return new_id;
}

}  // namespace

void to_json(json& j, const QuoteSummary& s) {
  // invoice_id and invoice_number are null until the quote is accepted.
  j = json{{"id", s.id},
           {"number", s.number},
           {"customer", s.customer},
           {"issue_date", s.issue_date},
           {"expires_date", s.expires_date},
           {"total", s.total},
           {"status", s.status},
           {"invoice_id", s.invoice_id ? json(*s.invoice_id) : json(nullptr)},
           {"invoice_number", s.invoice_number ? json(*s.invoice_number) : json(nullptr)}};
}

void to_json(json& j, const QuoteDetail& d) {
  // The detail carries the summary's keys flat and adds its own.
  to_json(j, d.summary);
  j["email"] = d.email;
  j["address"] = d.address;
  j["memo"] = d.memo;
  j["lines"] = d.lines;
}

QuoteIn quote_in(const json& v) {
  // The invoice reader takes the expiry under the key expires_date, and it lands in the due date
  // that is moved into the quote's expiry.
  invoices::InvoiceIn in = invoices::invoice_fields(v, "expires_date");
  return QuoteIn{std::move(in.customer), std::move(in.email), std::move(in.address), std::move(in.issue_date),
                 std::move(in.due_date), std::move(in.memo),  std::move(in.lines)};
}

int64_t next_number(db::Conn& c) {
  std::optional<std::string> setting = schema::get_setting(c, "quote_next_number");
  int64_t wanted = (setting ? invoices::whole_number(*setting) : std::nullopt).value_or(kFirstQuoteNumber);
  int64_t after_last = c.i64_or(1, "SELECT coalesce(max(number), 0) + 1 FROM quotes");
  // Setting "50" with highest number 12 gives 50; no setting with highest 12 gives max(1, 13) =
  // 13.
  return std::max(wanted, after_last);
}

std::string default_expiry() {
  util::Date today = util::today();
  // The same day next month, clamped to that month's last day: January 31 becomes the end of
  // February.
  std::chrono::year_month next = today.year() / today.month() + std::chrono::months(1);
  util::Date d = next / today.day();
  if (!d.ok()) d = util::Date(next / std::chrono::last);
  return util::ymd(d);
}

std::vector<QuoteSummary> list(db::Conn& c) {
  db::Stmt st = c.query(
      "SELECT q.id, q.number, c.name, q.issue_date, q.expires_date, q.status, q.invoice_id, i.number,\n"
      "  (SELECT coalesce(sum(amount), 0) FROM quote_lines WHERE quote_id = q.id)\n"
      "  FROM quotes q JOIN customers c ON c.id = q.customer_id LEFT JOIN invoices i ON i.id = q.invoice_id\n"
      "  ORDER BY q.number DESC");
  std::string today = today_text();
  std::vector<QuoteSummary> out;
  while (st.step()) {
    QuoteSummary s;
    s.id = st.i64(0);
    s.number = st.i64(1);
    s.customer = st.str(2);
    s.issue_date = st.str(3);
    s.expires_date = st.str(4);
    s.status = st.str(5);
    s.invoice_id = st.opt_i64(6);
    s.invoice_number = st.opt_i64(7);
    s.total = st.i64(8);
    // The stored date texts are compared; for year-month-day texts this orders them by date.
    if (s.status == "open" && s.expires_date < today) s.status = "expired";
    out.push_back(std::move(s));
  }
  return out;
}

QuoteDetail get(db::Conn& c, int64_t id) {
  QuoteDetail d;
  // The list row is reused so that the total and derived status match the list; an absent id is
  // "Quote not found".
  std::vector<QuoteSummary> all = list(c);
  auto it = std::find_if(all.begin(), all.end(), [&](const QuoteSummary& s) { return s.id == id; });
  if (it == all.end()) throw util::Error("Quote not found");
  d.summary = std::move(*it);

  db::Stmt head = c.query(
      "SELECT c.email, c.address, q.memo FROM quotes q JOIN customers c ON c.id = q.customer_id "
      "WHERE q.id = ?1",
      id);
  // Without a header row, email, address and memo stay empty.
  if (head.step()) {
    d.email = head.str(0);
    d.address = head.str(1);
    d.memo = head.str(2);
  }
  d.lines = invoices::lines_of(c, invoices::kQuoteLines, id);
  return d;
}

int64_t save(db::Conn& c, std::optional<int64_t> id, const QuoteIn& quote) {
  std::string customer = trimmed(quote.customer);
  if (customer.empty()) throw util::Error("Who is this quote for? Enter a customer name.");
  util::Date issue = util::parse_ymd(quote.issue_date);
  util::Date expires = util::parse_ymd(quote.expires_date);
  if (expires < issue) throw util::Error("The quote can't expire before its date");
  // The line checks run before the transaction, so any refusal comes before a write.
  std::vector<int64_t> amounts = invoices::validate_lines(c, quote.lines);

  return util::in_tx(c, [&](db::Conn& tx) {
    int64_t customer_id =
        invoices::upsert_customer(tx, customer, trimmed(quote.email), trimmed(quote.address));
    int64_t quote_id =
        write_quote(tx, id, customer_id, util::ymd(issue), util::ymd(expires), trimmed(quote.memo));
    invoices::insert_lines(tx, invoices::kQuoteLines, quote_id, quote.lines, amounts);
    return quote_id;
  });
}

int64_t accept(db::Conn& c, int64_t id) {
  QuoteDetail q = get(c, id);
  // The stored status is checked, not the summary's, so an open quote shown as "expired" can still
  // be accepted.
  if (c.one_str("SELECT status FROM quotes WHERE id = ?1", id).value_or("") != "open")
    throw util::Error("This quote was already accepted or declined");
  // The invoice is built before the transaction, so an out-of-range due date is refused before
  // anything is written.
  invoices::InvoiceIn invoice = invoice_for(c, q);
  return util::in_tx(c, [&](db::Conn& tx) {
    int64_t invoice_id = invoices::save_in(tx, std::nullopt, invoice);
    // Sharing the transaction with save_in means a refused invoice leaves the quote open.
    tx.run("UPDATE quotes SET status = 'accepted', invoice_id = ?2 WHERE id = ?1", id, invoice_id);
    return invoice_id;
  });
}

void decline(db::Conn& c, int64_t id) {
  // Zero changed rows covers both a missing quote and one no longer open; both give the same
  // refusal.
  if (c.run("UPDATE quotes SET status = 'declined' WHERE id = ?1 AND status = 'open'", id) == 0)
    throw util::Error("Only an open quote can be marked declined");
}

}  // namespace quotes
