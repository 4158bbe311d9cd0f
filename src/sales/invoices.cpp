// Longer than most, with its header: numbering, lines, posting and the paid
// status share the invoice's rows and its posting rules.
#include "sales/invoices.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/typed_text.hpp"
#include "bank/categorize.hpp"
#include "books/close.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace invoices {

using nlohmann::json;

namespace {

// next_number falls back to this when the stored setting is absent or not a whole number; a higher
// stored maximum number plus one still wins.
constexpr int64_t kFirstInvoiceNumber = 1001;
// validate_lines refuses more lines than this, and that bound, with kMaxRate and kMaxQuantity, is
// what keeps the summed amounts inside int64.
constexpr size_t kMaxLines = 200;
// Rates are whole cents; line_problem accepts 0 through this value, both ends included.
constexpr int64_t kMaxRate = 10'000'000'000;  // $100,000,000 in cents
// A finite quantity above this is refused; 10^6 times kMaxRate (10^10) gives the 10^16 bound that
// validate_lines relies on.
constexpr double kMaxQuantity = 1'000'000;

// ---------------------------------------------------------------------------
// Reading records from JSON

[[noreturn]] void bad(const std::string& what) { throw util::Error(what); }

// A record given as an object (fields by key, other keys ignored) or as an
// array of the field values in field order.
class Record {
 public:
  // An array may be shorter than the field count, and its trailing fields then read as absent, but
  // never longer; a value that is neither array nor object throws. Only a reference to v is kept,
  // so v must outlive the Record.
  Record(const json& v, size_t fields) : v_(v) {
    if (v.is_array()) {
      if (v.size() > fields)
        bad("expected at most " + std::to_string(fields) + " values, found " + std::to_string(v.size()));
    } else if (!v.is_object()) {
      bad("expected an object");
    }
  }

  // The field's value, or nullptr when it is absent.
  const json* find(std::string_view key, size_t index) const {
    // In array form the key plays no part and only the position decides. A JSON null here is
    // found, not absent, so it fails the type check of text_of or int_of instead of reading as
    // missing.
    if (v_.is_array()) return index < v_.size() ? &v_[index] : nullptr;
    auto it = v_.find(std::string(key));
    return it == v_.end() ? nullptr : &*it;
  }

  // The message names the key even when the record came as an array.
  const json& required(std::string_view key, size_t index) const {
    const json* v = find(key, index);
    if (!v) bad("missing field '" + std::string(key) + "'");
    return *v;
  }

 private:
  const json& v_;
};

// The key is used only in the error message.
std::string text_of(const json& v, std::string_view key) {
  if (!v.is_string()) bad("'" + std::string(key) + "' must be text");
  return v.get<std::string>();
}

// An absent field and an empty string both come back as "", so callers can't tell them apart.
std::string opt_text(const Record& r, std::string_view key, size_t index) {
  const json* v = r.find(key, index);
  return v ? text_of(*v, key) : std::string();
}

// Unsigned JSON numbers above INT64_MAX are refused, and so is any floating value such as 2.0,
// because is_number_integer is false for floats.
int64_t int_of(const json& v, std::string_view key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  bad("'" + std::string(key) + "' must be a whole number");
}

// ---------------------------------------------------------------------------
// Helpers

std::string trimmed(std::string_view text) { return util::trim_space(text); }

// "YYYY-MM-DD" of a date the caller gave; "Invalid date: <text>".
util::Date date_of(std::string_view text) { return util::parse_ymd(text); }

// status_of compares this with a due date as text, which orders them correctly only while both are
// in the same fixed-width year-month-day form.
std::string today_text() { return util::ymd(util::today()); }

// For example, number 1001 and customer "Acme" give "Payment for invoice #1001 (Acme)";
// match_payment stores it as the deposit's reason and choose uses it for suggestions.
std::string payment_reason(int64_t number, std::string_view customer) {
  return "Payment for invoice #" + std::to_string(number) + " (" + std::string(customer) + ")";
}

// The asset account of subtype "ar": post puts each invoice's total on it, and match_payment files
// paying deposits to it.
int64_t receivables(db::Conn& c) { return coa::find_subtype(c, "asset", "ar"); }

// Writes the invoice row (new or edited) and answers its id; the lines come
// after.
int64_t write_invoice(db::Conn& c, std::optional<int64_t> id, int64_t customer_id, const std::string& issue,
                      const std::string& due, const std::string& memo) {
  // Editing keeps the invoice number and drops every old line so that insert_lines can write the
  // new set.
  if (id) {
    c.run("UPDATE invoices SET customer_id = ?2, issue_date = ?3, due_date = ?4, memo = ?5 WHERE id = ?1",
          *id, customer_id, issue, due, memo);
    c.run("DELETE FROM invoice_lines WHERE invoice_id = ?1", *id);
    return *id;
  }
  // The setting is moved to n + 1 after the insert, so it always passes the number just used, even
  // when that number came from the stored maximum rather than from the setting.
  int64_t n = next_number(c);
  c.run("INSERT INTO invoices(number, customer_id, issue_date, due_date, memo) VALUES (?1, ?2, ?3, ?4, ?5)",
        n, customer_id, issue, due, memo);
  int64_t new_id = c.last_insert_rowid();
  schema::set_setting(c, "invoice_next_number", std::to_string(n + 1));
  return new_id;
}

// The checks of an edit that need the stored invoice.
void check_editable(db::Conn& c, int64_t id) {
  // A query that throws util::Error is treated like a missing row, and both end as "Invoice not
  // found".
  std::optional<std::string> status;
  try {
    status = c.one_str("SELECT status FROM invoices WHERE id = ?1", id);
  } catch (const util::Error&) {
    status.reset();
  }
  if (!status) throw util::Error("Invoice not found");
  if (*status == "void") throw util::Error("This invoice was voided and can't be edited");
  // Any nonzero sum blocks the edit, a negative one included.
  if (paid(c, id) != 0)
    throw util::Error("This invoice has a payment matched to it. Unmatch the payment before editing.");
  // Neither out of a closed month nor into one (the new date was guarded).
  close_::guard(c, c.one_str("SELECT issue_date FROM invoices WHERE id = ?1", id).value_or(""));
}

// The first message of a line that fails its checks, or nothing.
std::optional<const char*> line_problem(db::Stmt& type_of, const LineIn& l) {
  // The checks run in a fixed order (description, price, category, quantity) and only the first
  // failure is reported.
  if (trimmed(l.description).empty()) return "Each line needs a description";
  if (l.rate < 0 || l.rate > kMaxRate) return "Each line's price must be between $0 and $100,000,000";
  // The one prepared statement is shared by every line, so it must be reset before each new
  // binding.
  type_of.reset();
  type_of.bind(1, l.category_id);
  // A missing account, a NULL type and any type other than "income" all get the same message.
  if (!type_of.step() || type_of.is_null(0) || type_of.str(0) != "income")
    return "Each line needs a Money in category";
  // Only a finite quantity can fail the upper limit; NaN, infinities, zero and negatives fall
  // through to the next message.
  if (std::isfinite(l.quantity) && l.quantity > kMaxQuantity) return "Quantity must be 1,000,000 or less";
  if (!std::isfinite(l.quantity) || l.quantity <= 0) return "Quantity must be more than zero";
  return std::nullopt;
}

// Reads the date, gross, fee, method columns of the card query in get. txn_id is 0 because a card
// payment has no bank transaction, and an empty method shows as "card".
Payment card_payment(const db::Stmt& st) {
  std::string method = st.str(3);
  if (method.empty()) method = "card";
  return Payment{0,
                 st.str(0),
                 st.i64(1),
                 "Stripe",
                 "Paid online by " + method + " \u00B7 " + util::dollars(st.i64(2)) + " fee",
                 false};
}

// A word of a customer name that says nothing about who the customer is.
bool filler_word(std::string_view w) {
  // name_in compares these with words that are already lowercased, so the list is lowercase as
  // well.
  static constexpr std::array<std::string_view, 10> kFiller = {
      "llc", "inc", "the", "and", "ltd", "corp", "group", "company", "storage", "services"};
  return std::find(kFiller.begin(), kFiller.end(), w) != kFiller.end();
}

// Whatever fails this test (spaces, punctuation, symbols) ends a word.
bool letter_or_digit(UChar32 ch) {
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(ch);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The words of a text: runs of letters and digits.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  // U8_NEXT moves i past one code point; on an ill-formed sequence ch comes back negative and
  // counts as a separator.
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 ch;
    U8_NEXT(s, i, len, ch);
    if (ch >= 0 && letter_or_digit(ch)) {
      // The bytes from start to i are copied as they are, so each word keeps the text's own UTF-8.
      word.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  // The last word has no separator after it and is flushed here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

void to_json(json& j, const LineOut& l) {
  j = json{{"description", l.description}, {"quantity", l.quantity},       {"rate", l.rate},
           {"amount", l.amount},           {"category_id", l.category_id}, {"category", l.category}};
}

void to_json(json& j, const Summary& s) {
  j = json{{"id", s.id},
           {"number", s.number},
           {"customer", s.customer},
           {"issue_date", s.issue_date},
           {"due_date", s.due_date},
           {"total", s.total},
           {"paid", s.paid},
           {"balance", s.balance},
           {"status", s.status},
           {"pay_url", s.pay_url}};
}

void to_json(json& j, const Payment& p) {
  j = json{{"txn_id", p.txn_id},           {"date", p.date},
           {"amount", p.amount},           {"account", p.account},
           {"description", p.description}, {"in_review", p.in_review}};
}

// Detail's JSON is the summary's fields plus the customer, memo, lines and payments, the last two
// through their own to_json overloads.
void to_json(json& j, const Detail& d) {
  to_json(j, d.summary);
  j["email"] = d.email;
  j["address"] = d.address;
  j["memo"] = d.memo;
  j["lines"] = d.lines;
  j["payments"] = d.payments;
}

// category becomes JSON null when the deposit has no category, which is the LEFT JOIN in
// candidates.
void to_json(json& j, const Candidate& c) {
  j = json{{"txn_id", c.txn_id},
           {"date", c.date},
           {"amount", c.amount},
           {"account", c.account},
           {"description", c.description},
           {"category", c.category ? json(*c.category) : json(nullptr)},
           {"exact", c.exact}};
}

// Field order is description, quantity, rate, category_id. quantity is optional and takes any JSON
// number, while rate and category_id must be whole numbers.
LineIn line_in(const json& v) {
  Record r(v, 4);
  LineIn l;
  l.description = text_of(r.required("description", 0), "description");
  if (const json* q = r.find("quantity", 1)) {
    if (!q->is_number()) bad("'quantity' must be a number");
    l.quantity = q->get<double>();
  }
  l.rate = int_of(r.required("rate", 2), "rate");
  l.category_id = int_of(r.required("category_id", 3), "category_id");
  return l;
}

std::vector<LineIn> lines_in(const json& v) {
  if (!v.is_array()) bad("'lines' must be a list");
  std::vector<LineIn> out;
  out.reserve(v.size());
  for (size_t k = 0; k < v.size(); ++k) {
    try {
      out.push_back(line_in(v[k]));
    } catch (const util::Error& e) {
      bad("line " + std::to_string(k + 1) + ": " + e.what());
    }
  }
  return out;
}

// invoice_fields lets a caller read the due date under another key; it stays at position 4 in the
// array form either way.
InvoiceIn invoice_in(const json& v) { return invoice_fields(v, "due_date"); }

InvoiceIn invoice_fields(const json& v, std::string_view due_key) {
  Record r(v, 7);
  InvoiceIn in;
  in.customer = text_of(r.required("customer", 0), "customer");
  in.email = opt_text(r, "email", 1);
  in.address = opt_text(r, "address", 2);
  in.issue_date = text_of(r.required("issue_date", 3), "issue_date");
  in.due_date = text_of(r.required(due_key, 4), due_key);
  in.memo = opt_text(r, "memo", 5);
  in.lines = lines_in(r.required("lines", 6));
  return in;
}

// ---------------------------------------------------------------------------
// Numbering, lines, customers

std::optional<int64_t> whole_number(std::string_view text) {
  // Only an optional sign followed by ASCII digits is accepted, with no spaces: "+5" gives 5 and
  // "-0" gives 0, while "", "+", "12a" and out-of-range text give nullopt.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  // Read with the sign so that INT64_MIN fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  // from_chars does not accept a leading '+', which is why the sign was stripped and only '-' put
  // back.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// With setting "1001" and a highest number of 1500 the result is 1501; with setting "2000" it is
// 2000. With no invoices and no readable setting, 1001 beats 1.
int64_t next_number(db::Conn& c) {
  std::optional<std::string> setting = schema::get_setting(c, "invoice_next_number");
  int64_t wanted = (setting ? whole_number(*setting) : std::nullopt).value_or(kFirstInvoiceNumber);
  int64_t after_last = c.i64_or(1, "SELECT coalesce(max(number), 0) + 1 FROM invoices");
  return std::max(wanted, after_last);
}

// Answers the amounts in line order, parallel to lines, for insert_lines to store. For example,
// quantity 1.5 at rate 333 is 499.5, which std::round takes to 500.
std::vector<int64_t> validate_lines(db::Conn& c, const std::vector<LineIn>& lines) {
  if (lines.empty()) throw util::Error("Add at least one line");
  if (lines.size() > kMaxLines) throw util::Error("That's a lot of lines. Keep it to 200 or fewer.");
  db::Stmt type_of = c.prepare("SELECT type FROM accounts WHERE id = ?1");
  std::vector<int64_t> amounts;
  amounts.reserve(lines.size());
  int64_t sum = 0;
  for (const LineIn& l : lines) {
    if (auto problem = line_problem(type_of, l)) throw util::Error(*problem);
    // The limits keep this below 10^16, so the double is exact enough and
    // 200 amounts cannot overflow the sum.
    auto amount = static_cast<int64_t>(std::round(l.quantity * static_cast<double>(l.rate)));
    amounts.push_back(amount);
    sum += amount;
  }
  // Zero rates are allowed, so this refuses an invoice whose lines are all free.
  if (sum < 1) throw util::Error("The total must be more than zero");
  return amounts;
}

// An existing customer is matched by name without regard to case. A nonempty email or address
// replaces the stored one, and an empty one leaves it unchanged.
int64_t upsert_customer(db::Conn& c, std::string_view name, std::string_view email,
                        std::string_view address) {
  if (std::optional<int64_t> id = c.one_i64("SELECT id FROM customers WHERE lower(name) = lower(?1)", name)) {
    if (!email.empty()) c.run("UPDATE customers SET email = ?2 WHERE id = ?1", *id, email);
    if (!address.empty()) c.run("UPDATE customers SET address = ?2 WHERE id = ?1", *id, address);
    return *id;
  }
  c.run("INSERT INTO customers(name, email, address) VALUES (?1, ?2, ?3)", name, email, address);
  return c.last_insert_rowid();
}

// An invoice with no lines totals 0.
int64_t total(db::Conn& c, int64_t id) {
  return c.i64_or(0, "SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = ?1", id);
}

// ---------------------------------------------------------------------------
// Saving, posting, voiding

int64_t save_in(db::Conn& c, std::optional<int64_t> id, const InvoiceIn& invoice) {
  // The checks that need no stored row come first, including the closed-month guard on the new
  // issue date; check_editable then guards the stored date.
  std::string customer = trimmed(invoice.customer);
  if (customer.empty()) throw util::Error("Who is this invoice for? Enter a customer name.");
  util::Date issue = date_of(invoice.issue_date);
  util::Date due = date_of(invoice.due_date);
  if (due < issue) throw util::Error("The due date can't be before the invoice date");
  std::vector<int64_t> amounts = validate_lines(c, invoice.lines);
  std::string issue_text = util::ymd(issue);
  close_::guard(c, issue_text);

  int64_t customer_id = upsert_customer(c, customer, trimmed(invoice.email), trimmed(invoice.address));
  // Runs after upsert_customer, so a refused edit has already touched the customer row by then.
  if (id) check_editable(c, *id);
  int64_t invoice_id = write_invoice(c, id, customer_id, issue_text, util::ymd(due), trimmed(invoice.memo));
  insert_lines(c, kInvoiceLines, invoice_id, invoice.lines, amounts);
  // Must come after insert_lines, because post sums the invoice_lines rows.
  post(c, invoice_id);
  return invoice_id;
}

int64_t save(db::Conn& c, std::optional<int64_t> id, const InvoiceIn& invoice) {
  // The whole save runs in one util::in_tx transaction; code already holding a transaction can
  // call save_in directly.
  return util::in_tx(c, [&](db::Conn& tx) { return save_in(tx, id, invoice); });
}

// Deletes any earlier entry and builds a fresh one, so it can be called after every change. Lines
// of 500 and 300 to category 7 and 200 to category 9 post receivables +1000, category 7 −800 and
// category 9 −200, which sum to zero.
void post(db::Conn& c, int64_t id) {
  db::Stmt head = c.query(
      "SELECT i.number, i.issue_date, i.status, i.entry_id, c.name FROM invoices i "
      "JOIN customers c ON c.id = i.customer_id WHERE i.id = ?1",
      id);
  if (!head.step()) throw util::Error("Invoice not found");
  int64_t number = head.i64(0);
  std::string issue_date = head.str(1), status = head.str(2), customer = head.str(4);
  std::optional<int64_t> old_entry = head.opt_i64(3);

  if (old_entry) {
    ledger::delete_entry(c, *old_entry);
    c.run("UPDATE invoices SET entry_id = NULL WHERE id = ?1", id);
  }
  // A void invoice ends here with its entry removed and none posted.
  if (status == "void") return;

  std::vector<ledger::Line> credits;
  int64_t t = 0;
  db::Stmt sums = c.query(
      "SELECT category_id, sum(amount) FROM invoice_lines WHERE invoice_id = ?1 "
      "GROUP BY category_id HAVING sum(amount) != 0",
      id);
  while (sums.step()) {
    credits.push_back(ledger::Line{sums.i64(0), -sums.i64(1), ""});
    t += sums.i64(1);
  }
  std::vector<ledger::Line> lines{ledger::Line{receivables(c), t, customer}};
  lines.insert(lines.end(), credits.begin(), credits.end());
  std::string memo = "Invoice #" + std::to_string(number) + " \u00B7 " + customer;
  int64_t entry = ledger::post_entry(c, issue_date, memo, "invoice", lines);
  c.run("UPDATE invoices SET entry_id = ?2 WHERE id = ?1", id, entry);
}

// The order is the closed-month guard, then the payment check, then marking the invoice void, then
// post, which removes its entry.
void void_(db::Conn& c, int64_t id) {
  std::optional<std::string> issue_date;
  try {
    issue_date = c.one_str("SELECT issue_date FROM invoices WHERE id = ?1", id);
  } catch (const util::Error&) {
    issue_date.reset();
  }
  if (!issue_date) throw util::Error("Invoice not found");
  close_::guard(c, *issue_date);
  if (paid(c, id) != 0)
    throw util::Error("This invoice has a payment matched to it. Unmatch the payment before voiding.");
  c.run("UPDATE invoices SET status = 'void' WHERE id = ?1", id);
  post(c, id);
}

// ---------------------------------------------------------------------------
// Payments, status, list and detail

int64_t paid(db::Conn& c, int64_t id, std::optional<int64_t> leave_out) {
  // Non-excluded bank deposits plus the gross of every card payment. leave_out takes one deposit
  // out, so match_payment doesn't count the deposit it is matching; with none given, -1 is bound.
  return c.i64_or(0,
                  "SELECT coalesce(sum(amount), 0) + ("
                  "SELECT coalesce(sum(gross), 0) FROM stripe_payments WHERE invoice_id = ?1"
                  ") FROM bank_txns WHERE invoice_id = ?1 AND status != 'excluded' AND id != ?2",
                  id, leave_out.value_or(-1));
}

// The order matters. Void wins; paid >= total counts overpaid as paid; an unpaid balance past its
// due date is overdue even when partly paid. Total 1000, paid 400, due yesterday gives "overdue",
// not "partial".
std::string status_of(std::string_view stored, int64_t total, int64_t paid, std::string_view due_date) {
  if (stored == "void") return "void";
  if (paid >= total) return "paid";
  if (due_date < std::string_view(today_text())) return "overdue";
  if (paid <= 0) return "open";
  return "partial";
}

// The stored status matters here only for void, where the balance shows 0; every other status is
// worked out from the sums and today's date.
std::vector<Summary> list(db::Conn& c) {
  db::Stmt st = c.query(
      "SELECT i.id, i.number, c.name, i.issue_date, i.due_date, i.status,\n"
      "  (SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = i.id),\n"
      "  (SELECT coalesce(sum(amount), 0) FROM bank_txns WHERE invoice_id = i.id AND status != 'excluded')\n"
      "  + (SELECT coalesce(sum(gross), 0) FROM stripe_payments WHERE invoice_id = i.id),\n"
      "  i.pay_url\n"
      "  FROM invoices i JOIN customers c ON c.id = i.customer_id ORDER BY i.number DESC");
  std::vector<Summary> out;
  while (st.step()) {
    Summary s;
    s.id = st.i64(0);
    s.number = st.i64(1);
    s.customer = st.str(2);
    s.issue_date = st.str(3);
    s.due_date = st.str(4);
    std::string stored = st.str(5);
    s.total = st.i64(6);
    s.paid = st.i64(7);
    s.status = status_of(stored, s.total, s.paid, s.due_date);
    s.balance = stored == "void" ? 0 : s.total - s.paid;
    s.pay_url = st.str(8);
    out.push_back(std::move(s));
  }
  return out;
}

void insert_lines(db::Conn& c, LineTable where, int64_t id, const std::vector<LineIn>& lines,
                  const std::vector<int64_t>& amounts) {
  // The table and owner column are pasted into the SQL from where and are not bound, so they must
  // name a real line table and its column. amounts[k] belongs to lines[k].
  db::Stmt st =
      c.prepare(std::string("INSERT INTO ") + where.table + "(" + where.owner +
                ", description, quantity, rate, amount, category_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (size_t k = 0; k < lines.size(); ++k) {
    st.reset();
    st.bind_all(id, trimmed(lines[k].description), lines[k].quantity, lines[k].rate, amounts[k],
                lines[k].category_id);
    st.run();
  }
}

// The inner join leaves out any line whose category account no longer exists; ordering by id gives
// insertion order.
std::vector<LineOut> lines_of(db::Conn& c, LineTable where, int64_t id) {
  db::Stmt rows =
      c.query(std::string("SELECT l.description, l.quantity, l.rate, l.amount, l.category_id, a.name FROM ") +
                  where.table + " l JOIN accounts a ON a.id = l.category_id WHERE l." + where.owner +
                  " = ?1 ORDER BY l.id",
              id);
  std::vector<LineOut> out;
  while (rows.step())
    out.push_back(LineOut{rows.str(0), rows.f64(1), rows.i64(2), rows.i64(3), rows.i64(4), rows.str(5)});
  return out;
}

Detail get(db::Conn& c, int64_t id) {
  Detail d;
  // The summary comes from list, so its status and balance are worked out exactly as the list
  // shows them.
  std::vector<Summary> all = list(c);
  auto it = std::find_if(all.begin(), all.end(), [&](const Summary& s) { return s.id == id; });
  if (it == all.end()) throw util::Error("Invoice not found");
  d.summary = std::move(*it);

  db::Stmt head = c.query(
      "SELECT c.email, c.address, i.memo FROM invoices i JOIN customers c ON c.id = i.customer_id "
      "WHERE i.id = ?1",
      id);
  // With no row the email, address and memo keep their default values.
  if (head.step()) {
    d.email = head.str(0);
    d.address = head.str(1);
    d.memo = head.str(2);
  }

  d.lines = lines_of(c, kInvoiceLines, id);

  db::Stmt deposits = c.query(
      "SELECT t.id, t.date, t.amount, b.name, t.description, t.status = 'review' FROM bank_txns t "
      "JOIN accounts b ON b.id = t.account_id WHERE t.invoice_id = ?1 AND t.status != 'excluded' "
      "ORDER BY t.date",
      id);
  while (deposits.step())
    d.payments.push_back(Payment{deposits.i64(0), deposits.str(1), deposits.i64(2), deposits.str(3),
                                 deposits.str(4), deposits.i64(5) != 0});

  db::Stmt cards =
      c.query("SELECT date, gross, fee, method FROM stripe_payments WHERE invoice_id = ?1 ORDER BY date", id);
  while (cards.step()) d.payments.push_back(card_payment(cards));
  // Deposits stay ahead of card payments of the same date.
  std::stable_sort(d.payments.begin(), d.payments.end(),
                   [](const Payment& a, const Payment& b) { return a.date < b.date; });
  return d;
}

// ---------------------------------------------------------------------------
// Matching deposits

void match_payment(db::Conn& c, int64_t txn_id, int64_t invoice_id) {
  // A deposit is accepted only when the row exists, its amount is positive and its account type is
  // asset.
  std::optional<std::pair<int64_t, std::string>> deposit;
  try {
    db::Stmt st = c.query(
        "SELECT t.amount, b.type FROM bank_txns t JOIN accounts b ON b.id = t.account_id WHERE t.id = ?1",
        txn_id);
    if (st.step()) deposit.emplace(st.i64(0), st.str(1));
  } catch (const util::Error&) {
    deposit.reset();
  }
  if (!deposit) throw util::Error("Transaction not found");
  auto [amount, account_type] = *deposit;
  if (amount <= 0 || account_type != "asset")
    throw util::Error("Only a deposit into a bank account can pay an invoice");

  std::optional<std::tuple<int64_t, std::string, std::string>> inv;
  try {
    db::Stmt st = c.query(
        "SELECT i.number, i.status, c.name FROM invoices i JOIN customers c ON c.id = i.customer_id "
        "WHERE i.id = ?1",
        invoice_id);
    if (st.step()) inv.emplace(st.i64(0), st.str(1), st.str(2));
  } catch (const util::Error&) {
    inv.reset();
  }
  if (!inv) throw util::Error("Invoice not found");
  auto [number, status, customer] = *inv;
  if (status == "void") throw util::Error("This invoice was voided");

  // owed leaves this deposit out, so matching it again doesn't count it twice: total 1000 with 600
  // paid by others allows a deposit of 400 and refuses 401.
  int64_t owed = total(c, invoice_id) - paid(c, invoice_id, txn_id);
  if (amount > owed)
    throw util::Error("This deposit is more than the " + util::dollars(owed) + " still owed on invoice #" +
                      std::to_string(number));

  ledger::unpair_transfer(c, txn_id);
  // The owner says this deposit pays the invoice, so it no longer carries a
  // card payout; keeping both links would count its money twice.
  c.run("UPDATE stripe_payouts SET bank_txn_id = NULL WHERE bank_txn_id = ?1", txn_id);
  int64_t ar = receivables(c);
  c.run(
      "UPDATE bank_txns SET category_id = ?2, invoice_id = ?3, no_invoice_match = 0, status = 'confirmed', "
      "suggestion_source = 'invoice', suggestion_reason = ?4 WHERE id = ?1",
      txn_id, ar, invoice_id, payment_reason(number, customer));
  // Reposts after the row update so that the ledger entry follows the new category.
  ledger::repost(c, txn_id);
}

void unmatch(db::Conn& c, int64_t txn_id) {
  std::optional<std::pair<std::optional<int64_t>, std::string>> row;
  try {
    db::Stmt st = c.query("SELECT invoice_id, date FROM bank_txns WHERE id = ?1", txn_id);
    if (st.step()) row.emplace(st.opt_i64(0), st.str(1));
  } catch (const util::Error&) {
    row.reset();
  }
  if (!row) throw util::Error("Transaction not found");
  if (!row->first) throw util::Error("This deposit isn't matched to an invoice");
  // The guard uses the deposit's own date, not the invoice's.
  close_::guard(c, row->second);
  c.run(
      "UPDATE bank_txns SET invoice_id = NULL, no_invoice_match = 1, category_id = NULL, status = 'review', "
      "suggestion_source = '', suggestion_reason = '' WHERE id = ?1",
      txn_id);
  // Files it afresh for review; no_invoice_match keeps invoices out of it.
  categorize::apply(c, txn_id, false);
}

// Paid, overpaid and void invoices have a balance below 1 and get no candidates. The rest get up
// to 20 unmatched positive deposits into asset accounts, no larger than the balance, exact amounts
// first and then by distance from the due date.
std::vector<Candidate> candidates(db::Conn& c, int64_t id) {
  Detail d = get(c, id);
  std::vector<Candidate> out;
  int64_t balance = d.summary.balance;
  if (balance < 1) return out;
  // A missing invoice gives customer 0 here; get has already thrown for it by this point.
  const int64_t customer = c.i64_or(0, "SELECT customer_id FROM invoices WHERE id = ?1", id);
  db::Stmt st = c.query(
      "SELECT t.id, t.date, t.amount, b.name, t.description, c.name FROM bank_txns t\n"
      "  JOIN accounts b ON b.id = t.account_id LEFT JOIN accounts c ON c.id = t.category_id\n"
      "  WHERE t.amount > 0 AND t.amount <= ?1 AND t.invoice_id IS NULL AND t.transfer_pair_id IS NULL "
      "AND t.status != 'excluded'\n"
      // A deposit that brought a card payout in is that payout's money: offering
      // it for an invoice would count the same dollars twice.
      "  AND NOT EXISTS (SELECT 1 FROM stripe_payouts p WHERE p.bank_txn_id = t.id)\n"
      "  AND b.type = 'asset' AND (t.date >= date(?2, '-7 days')\n"
      // An earlier deposit of a statement imported late: in date order it
      // would have paid an earlier invoice of this customer that a later
      // deposit of its amount, one that could pay this invoice, took instead.
      "  OR EXISTS (SELECT 1 FROM bank_txns p JOIN invoices i ON i.id = p.invoice_id\n"
      "    WHERE i.customer_id = ?4 AND i.status != 'void' AND i.issue_date <= t.date\n"
      "    AND p.amount = t.amount AND p.status != 'excluded' AND p.date > t.date AND p.date >= ?2))\n"
      "  ORDER BY (t.amount = ?1) DESC, abs(julianday(t.date) - julianday(?3)) LIMIT 20",
      balance, d.summary.issue_date, d.summary.due_date, customer);
  while (st.step()) {
    out.push_back(Candidate{st.i64(0), st.str(1), st.i64(2), st.str(3), st.str(4), st.opt_str(5),
                            st.i64(2) == balance});
  }
  return out;
}

std::optional<Suggestion> suggest_for_deposit(db::Conn& c, int64_t txn_id, std::string_view date,
                                              int64_t amount, std::string_view text) {
  // A deposit that carries a card payout is that payout's money; filing it to
  // an invoice as well would count the same dollars twice.
  if (c.one_i64("SELECT 1 FROM stripe_payouts WHERE bank_txn_id = ?1", txn_id)) return std::nullopt;
  // Leaving this deposit out means a match it already holds does not reduce the balance it is
  // compared with.
  return OpenBalances(c, txn_id).suggest(date, amount, text);
}

// Loads only invoices whose stored status is 'open', each with total minus other deposits minus
// card gross. With no leave_out, "id IS NOT NULL" excludes nothing. The due-date order makes the
// first fit the earliest due.
OpenBalances::OpenBalances(db::Conn& c, std::optional<int64_t> leave_out) : c_(&c) {
  db::Stmt st = c.query(
      "SELECT i.id, i.number, c.name, i.issue_date, i.customer_id,\n"
      "  (SELECT coalesce(sum(amount), 0) FROM invoice_lines WHERE invoice_id = i.id)\n"
      "  - (SELECT coalesce(sum(amount), 0) FROM bank_txns WHERE invoice_id = i.id AND status != 'excluded' "
      "AND id IS NOT ?1)\n"
      "  - (SELECT coalesce(sum(gross), 0) FROM stripe_payments WHERE invoice_id = i.id)\n"
      "  FROM invoices i JOIN customers c ON c.id = i.customer_id WHERE i.status = 'open'\n"
      "  ORDER BY i.due_date, i.number",
      leave_out);
  while (st.step()) held_.push_back(Held{st.i64(0), st.i64(1), st.i64(5), st.str(2), st.str(3), st.i64(4)});
}

// Only an exact balance fits. For own_invoice the deposit's amount is added back first, and the
// invoice is skipped if that addition overflows. Invoices issued on or before the deposit's date
// are preferred; later ones count only when paid_in_its_place holds.
std::optional<Suggestion> OpenBalances::suggest(std::string_view date, int64_t amount, std::string_view text,
                                                std::optional<int64_t> own_invoice) const {
  std::vector<const Held*> issued, later;  // issued by the deposit's date, or after it
  for (const Held& h : held_) {
    int64_t balance = h.balance;
    if (own_invoice == h.id && __builtin_add_overflow(balance, amount, &balance)) continue;
    // Dates compare as text here.
    if (balance == amount) (h.issue_date > date ? later : issued).push_back(&h);
  }
  if (!issued.empty()) return choose(issued, text);
  std::erase_if(later, [&](const Held* h) { return !paid_in_its_place(*h, date, amount); });
  return choose(later, text);
}

// The same late-import test as in the candidates query: a later deposit of the same amount, dated
// no earlier than this invoice's issue, paid a non-void invoice of the same customer that was
// issued by this deposit's date.
bool OpenBalances::paid_in_its_place(const Held& h, std::string_view date, int64_t amount) const {
  db::Stmt st = c_->cached_query(
      "SELECT 1 FROM bank_txns p JOIN invoices i ON i.id = p.invoice_id "
      "WHERE i.customer_id = ?1 AND i.status != 'void' AND i.issue_date <= ?2 AND p.amount = ?3 "
      "AND p.status != 'excluded' AND p.date > ?2 AND p.date >= ?4 LIMIT 1",
      h.customer_id, date, amount, h.issue_date);
  return st.step();
}

// Exactly one fit whose customer name shows in the text gives a confident suggestion. A second
// named fit resets one_named, so two or more, like none, fall back to the first fit, flagged false
// with "? Same amount". No fits gives nullopt.
std::optional<Suggestion> OpenBalances::choose(const std::vector<const Held*>& fits, std::string_view text) {
  const Held* named = nullptr;
  bool one_named = false;
  for (const Held* h : fits) {
    if (name_in(h->customer, text)) {
      one_named = !named;
      named = h;
    }
  }
  if (one_named) return Suggestion{named->id, payment_reason(named->number, named->customer), true};
  if (fits.empty()) return std::nullopt;
  const Held& first = *fits.front();
  return Suggestion{first.id, payment_reason(first.number, first.customer) + "? Same amount", false};
}

// Lowers the held balance by delta so that later suggest calls on the same object see the payment.
void OpenBalances::paid(int64_t id, int64_t delta) {
  for (Held& h : held_) {
    // Bank amounts are far below the range; saturating keeps a corrupt book
    // from wrapping a balance around to a payable one.
    if (h.id == id && __builtin_sub_overflow(h.balance, delta, &h.balance))
      h.balance = delta > 0 ? INT64_MIN : INT64_MAX;
  }
}

// Only the name is lowercased, so the text must already hold the word in lowercase. The match is a
// substring one: "The Acme Group LLC" checks only "acme", which also matches inside "acmecorp".
// w.size() counts bytes.
bool name_in(std::string_view name, std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (const std::string& w : words_of(lower)) {
    if (w.size() < 3 || filler_word(w)) continue;
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace invoices
