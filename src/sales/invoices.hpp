// Invoices: numbering, the line checks that quotes share, the customer
// register, saving and posting an invoice to receivables and its income
// categories, voiding; the paid amount and shown status, the list and the
// detail; bank deposits matched to invoices, the deposits offered as
// payments, and the suggestion that recognises a deposit as a payment.
//
// Every function works on the caller's open connection and inside the
// caller's transaction (save alone opens one when there is none). Failures
// are util::Error carrying the user's sentence; database failures carry the
// engine's own text.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"

namespace invoices {

// One invoice or quote line as entered.
struct LineIn {
  std::string description;
  double quantity = 1;
  int64_t rate = 0;  // unit price, cents
  int64_t category_id = 0;
};

// An invoice as entered.
struct InvoiceIn {
  std::string customer;
  std::string email;
  std::string address;
  std::string issue_date;
  std::string due_date;
  std::string memo;
  std::vector<LineIn> lines;
};

// A stored line as shown.
struct LineOut {
  std::string description;
  double quantity = 1;
  int64_t rate = 0;
  int64_t amount = 0;
  int64_t category_id = 0;
  std::string category;
};

// One invoice of the list.
struct Summary {
  int64_t id = 0;
  int64_t number = 0;
  std::string customer;
  std::string issue_date;
  std::string due_date;
  int64_t total = 0;
  int64_t paid = 0;
  int64_t balance = 0;  // 0 for a void invoice, else total - paid
  std::string status;   // "void", "paid", "overdue", "open" or "partial"
  std::string pay_url;
};

// One payment shown on an invoice: a matched deposit or a card payment.
struct Payment {
  int64_t txn_id = 0;  // 0 for a card payment
  std::string date;
  int64_t amount = 0;
  std::string account;
  std::string description;
  bool in_review = false;
};

// One invoice with its particulars.
struct Detail {
  Summary summary;
  std::string email;
  std::string address;
  std::string memo;
  std::vector<LineOut> lines;
  std::vector<Payment> payments;  // by date, oldest first
};

// A bank deposit that could pay an invoice.
struct Candidate {
  int64_t txn_id = 0;
  std::string date;
  int64_t amount = 0;
  std::string account;
  std::string description;
  std::optional<std::string> category;
  bool exact = false;  // the amount equals the invoice's open balance
};

// The invoice a deposit probably pays.
struct Suggestion {
  int64_t invoice_id = 0;
  std::string reason;
  bool sure = false;  // the categorisation may file it without review
};

// JSON forms: flat objects with the field names as keys (a Detail carries the
// Summary's keys); a Candidate's missing category is null.
void to_json(nlohmann::json& j, const LineOut& l);
void to_json(nlohmann::json& j, const Summary& s);
void to_json(nlohmann::json& j, const Payment& p);
void to_json(nlohmann::json& j, const Detail& d);
void to_json(nlohmann::json& j, const Candidate& c);

// Reads a line or an invoice from an object (unknown keys ignored) or from an
// array of the field values in field order. Throws util::Error with a short
// description of the first mismatch ("missing field 'customer'", "'rate'
// must be a whole number", "line 2: ..."); the command adds its prefix.
LineIn line_in(const nlohmann::json& v);
std::vector<LineIn> lines_in(const nlohmann::json& v);
InvoiceIn invoice_in(const nlohmann::json& v);
// invoice_in with the due date's field named `due_key`: a quote is read as
// invoice_fields(v, "expires_date").
InvoiceIn invoice_fields(const nlohmann::json& v, std::string_view due_key);

// A stored setting read as a whole number: an optional sign and decimal
// digits only, fitting 64 bits; nothing otherwise.
std::optional<int64_t> whole_number(std::string_view text);

// The number for the next new invoice: the larger of the setting
// invoice_next_number (1001 when absent or not a whole number) and the
// highest number in use plus one.
int64_t next_number(db::Conn& c);

// Each line's amount in cents (quantity x rate, rounded half away from zero).
// Refuses, in this order: "Add at least one line", "That's a lot of lines.
// Keep it to 200 or fewer.", per line in order "Each line needs a
// description", "Each line's price must be between $0 and $100,000,000",
// "Each line needs a Money in category", "Quantity must be 1,000,000 or
// less" (a finite quantity above that), "Quantity must be more than zero";
// then "The total must be more than zero".
std::vector<int64_t> validate_lines(db::Conn& c, const std::vector<LineIn>& lines);

// The id of the customer of that name (ignoring ASCII case), created when
// there is none; a non-empty email or address replaces the stored one. The
// texts come trimmed.
int64_t upsert_customer(db::Conn& c, std::string_view name, std::string_view email, std::string_view address);

// The sum of the invoice's line amounts, 0 when it has none.
int64_t total(db::Conn& c, int64_t id);

// Creates (no id) or edits an invoice and posts its entry; answers its id.
// Refuses, in this order: "Who is this invoice for? Enter a customer name.",
// "Invalid date: <text>" (issue, then due), "The due date can't be before the
// invoice date", the line checks, a closed issue month (close_::guard); when
// editing "Invoice not found", "This invoice was voided and can't be edited",
// "This invoice has a payment matched to it. Unmatch the payment before
// editing.", a closed stored issue month. Writes only inside the caller's
// transaction, which must roll back on failure.
int64_t save_in(db::Conn& c, std::optional<int64_t> id, const InvoiceIn& invoice);

// save_in as one checked change (util::in_tx): joins an open transaction,
// else runs in its own with the books check before COMMIT.
int64_t save(db::Conn& c, std::optional<int64_t> id, const InvoiceIn& invoice);

// Makes the invoice's journal entry agree with it: the old entry goes; an
// open invoice gets +total on receivables and -sum on each income category
// with a non-zero sum, dated on its issue date, memo "Invoice #N · Customer".
// Throws coa::find_subtype's missing-account text without receivables.
void post(db::Conn& c, int64_t id);

// Voids an invoice and removes its entry (voiding again changes nothing).
// Refuses "Invoice not found", a closed issue month, and "This invoice has a
// payment matched to it. Unmatch the payment before voiding.".
void void_(db::Conn& c, int64_t id);

// Cents paid: matched deposits that are not excluded (leaving out one bank
// row when given) plus the gross of card payments.
int64_t paid(db::Conn& c, int64_t id, std::optional<int64_t> leave_out = std::nullopt);

// The shown status: "void", "paid" (paid >= total), "overdue" (due before
// today), "open" (nothing paid) or "partial". Cannot fail.
std::string status_of(std::string_view stored, int64_t total, int64_t paid, std::string_view due_date);

// Where a document's lines are stored: their table, and its column naming
// the document. Invoices and quotes keep their lines alike.
struct LineTable {
  const char* table;
  const char* owner;
};
inline constexpr LineTable kInvoiceLines{"invoice_lines", "invoice_id"};
inline constexpr LineTable kQuoteLines{"quote_lines", "quote_id"};

// Stores the lines of document `id` with the amounts validate_lines answered
// for them, descriptions trimmed.
void insert_lines(db::Conn& c, LineTable where, int64_t id, const std::vector<LineIn>& lines,
                  const std::vector<int64_t>& amounts);

// The lines of document `id` in the order they were stored, each with its
// category's name.
std::vector<LineOut> lines_of(db::Conn& c, LineTable where, int64_t id);

// Every invoice, void ones included, highest number first.
std::vector<Summary> list(db::Conn& c);

// One invoice with lines and payments; "Invoice not found".
Detail get(db::Conn& c, int64_t id);

// Files a deposit as a confirmed payment of the invoice (leaving any transfer
// pair, replacing any other match) and reposts it. Refuses "Transaction not
// found", "Only a deposit into a bank account can pay an invoice", "Invoice
// not found", "This invoice was voided", "This deposit is more than the
// <owed> still owed on invoice #<n>".
void match_payment(db::Conn& c, int64_t txn_id, int64_t invoice_id);

// Takes a deposit off its invoice, marks it never to be suggested for an
// invoice again and files it afresh for review. Refuses "Transaction not
// found", "This deposit isn't matched to an invoice", a closed month.
void unmatch(db::Conn& c, int64_t txn_id);

// Up to 20 deposits that could pay the invoice's open balance, exact amounts
// first, then nearest the due date; empty when nothing is owed. "Invoice not
// found".
std::vector<Candidate> candidates(db::Conn& c, int64_t id);

// The open invoice, issued on or before the deposit, whose open balance
// (leaving this deposit out) equals the amount: sure when exactly one such
// invoice's customer is named in `text` (lower-cased by the caller), else the
// earliest due with "? Same amount"; nothing when none, and nothing for a
// deposit that a card payout is filed to. When none was issued by then, one
// issued after it that it pays in a later deposit's place (a statement
// imported late) is chosen the same way. Reads only.
std::optional<Suggestion> suggest_for_deposit(db::Conn& c, int64_t txn_id, std::string_view date,
                                              int64_t amount, std::string_view text);

// The open invoices with their open balances, read once so that many
// deposits can be matched without reading every invoice again for each one.
// The holder reports every change to what bank rows pay on an invoice
// (paid), so a later deposit sees what an earlier one already took.
class OpenBalances {
 public:
  // Reads every open invoice; a payment by bank row `leave_out` is not
  // counted. Throws the database's message.
  explicit OpenBalances(db::Conn& c, std::optional<int64_t> leave_out = std::nullopt);

  // suggest_for_deposit's answer (without its card payout test) from the
  // held balances. `own_invoice` is the invoice whose payments count this
  // deposit now: its balance is read with the deposit left out.
  std::optional<Suggestion> suggest(std::string_view date, int64_t amount, std::string_view text,
                                    std::optional<int64_t> own_invoice = std::nullopt) const;

  // Bank rows now pay `delta` cents more (less when negative) of invoice
  // `id`; an invoice that is not held (void, or not an invoice) is ignored.
  void paid(int64_t id, int64_t delta);

 private:
  struct Held {
    int64_t id = 0;
    int64_t number = 0;
    int64_t balance = 0;
    std::string customer;
    std::string issue_date;
    int64_t customer_id = 0;
  };
  // Of the invoices a deposit fits (by due date, then number): the one whose
  // customer alone is named in `text`, sure, else the first, unsure.
  static std::optional<Suggestion> choose(const std::vector<const Held*>& fits, std::string_view text);
  // Whether a deposit dated before `h` was issued may pay it: that of a
  // statement imported late. In date order it would have paid an earlier
  // invoice of h's customer that a later deposit of its amount, one that
  // could have paid `h`, took instead. Reads the books as they are now.
  bool paid_in_its_place(const Held& h, std::string_view date, int64_t amount) const;

  db::Conn* c_;
  std::vector<Held> held_;  // by due date, then number
};

// Whether a word of the name (lower-cased, split at anything but letters and
// digits, at least three bytes, not a filler word such as "llc" or "inc")
// occurs in the text byte for byte.
bool name_in(std::string_view name, std::string_view text);

}  // namespace invoices
