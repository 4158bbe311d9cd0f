// Invoice, quote and customer commands.
#include "api/api_invoices.hpp"

#include <numeric>

#include "bank/categorize.hpp"
#include "books/check.hpp"
#include "books/close.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "sales/quotes.hpp"
#include "books/store.hpp"
#include "sales/stripe_links.hpp"

namespace api {

namespace {

// The record argument under `key` read by `read`; "Missing '<key>'" when
// absent, "Invalid <noun>: " + the reader's description when it does not fit.
template <class Read>
auto record_arg(const json& args, const char* key, const char* noun, Read read) {
  if (!args.is_object() || !args.contains(key)) throw util::Error("Missing '" + std::string(key) + "'");
  try {
    return read(args.at(key));
  } catch (const util::Error& e) {
    throw util::Error("Invalid " + std::string(noun) + ": " + e.what());
  }
}

// The line checks, the issue date and the pre-save questions shared by
// invoices and quotes ("invoices" or "quotes" as `kind`). Answers the
// confirmation answer when the user has still to confirm.
std::optional<json> ask_before_saving(const Ctx& ctx, std::string_view kind, std::optional<int64_t> id,
                                      const std::vector<invoices::LineIn>& lines,
                                      std::string_view issue_date) {
  std::vector<int64_t> amounts = invoices::validate_lines(ctx.conn, lines);
  int64_t total = std::accumulate(amounts.begin(), amounts.end(), int64_t{0});
  std::string date = util::canon_ymd(issue_date);
  return ask_first(ctx.args, check::invoice_questions(ctx.conn, kind, id, date, total));
}

// An edited or voided invoice's pay link asks for a stale amount: it is
// switched off at the service (when a key is stored), cleared here and kept
// as retired, so a payment made through it before is still booked by sync.
void drop_pay_link(const Ctx& ctx, int64_t id) {
  db::Stmt st = ctx.conn.query("SELECT stripe_link_id, pay_url FROM invoices WHERE id = ?1", id);
  if (!st.step()) return;
  const std::string link_id = st.str(0);
  const bool has_link = !link_id.empty() || !st.str(1).empty();
  st.reset();
  if (!has_link) return;
  // A keyring that can't be read answers its error and nothing changes.
  std::optional<std::string> key = ctx.store.secret_get("stripe-" + ctx.company);
  const bool off = key && stripe::deactivate_link(*key, link_id);
  ctx.conn.run("UPDATE invoices SET pay_url = '', stripe_link_id = '' WHERE id = ?1", id);
  stripe::retire_link(ctx.conn, id, link_id, off);
}

// A match or an unmatch changes what an invoice still owes, so the waiting
// rows are proposed afresh, as after a filing: the rest of a part payment
// is offered for the invoice at once.
void refresh_waiting(db::Conn& c) { categorize::refresh_review(c, auto_confirm(c)); }

}  // namespace

json invoices_list(const Ctx& ctx) { return j(invoices::list(ctx.conn)); }

json invoices_get(const Ctx& ctx) { return j(invoices::get(ctx.conn, i(ctx.args, "id"))); }

json invoices_candidates(const Ctx& ctx) { return j(invoices::candidates(ctx.conn, i(ctx.args, "id"))); }

json invoices_save(const Ctx& ctx) {
  invoices::InvoiceIn in = record_arg(ctx.args, "invoice", "invoice", invoices::invoice_in);
  std::optional<int64_t> id = io(ctx.args, "id");
  if (auto ask = ask_before_saving(ctx, "invoices", id, in.lines, in.issue_date)) return *ask;
  int64_t saved = invoices::save_in(ctx.conn, id, in);
  drop_pay_link(ctx, saved);
  return json{{"id", saved}};
}

json invoices_void(const Ctx& ctx) {
  int64_t id = i(ctx.args, "id");
  invoices::void_(ctx.conn, id);
  drop_pay_link(ctx, id);
  return true;
}

json invoices_match(const Ctx& ctx) {
  int64_t txn_id = i(ctx.args, "txn_id");
  std::optional<std::string> date;
  try {
    date = ctx.conn.one_str("SELECT date FROM bank_txns WHERE id = ?1", txn_id);
  } catch (const util::Error&) {
    date.reset();
  }
  if (!date) throw util::Error("Transaction not found");
  close_::guard(ctx.conn, *date);
  invoices::match_payment(ctx.conn, txn_id, i(ctx.args, "id"));
  refresh_waiting(ctx.conn);
  return true;
}

json invoices_unmatch(const Ctx& ctx) {
  int64_t txn_id = i(ctx.args, "txn_id");
  ledger::unpair_transfer(ctx.conn, txn_id);
  invoices::unmatch(ctx.conn, txn_id);
  refresh_waiting(ctx.conn);
  return true;
}

json quotes_list(const Ctx& ctx) { return j(quotes::list(ctx.conn)); }

json quotes_get(const Ctx& ctx) { return j(quotes::get(ctx.conn, i(ctx.args, "id"))); }

json quotes_save(const Ctx& ctx) {
  quotes::QuoteIn in = record_arg(ctx.args, "quote", "quote", quotes::quote_in);
  std::optional<int64_t> id = io(ctx.args, "id");
  if (auto ask = ask_before_saving(ctx, "quotes", id, in.lines, in.issue_date)) return *ask;
  return json{{"id", quotes::save(ctx.conn, id, in)}};
}

json quotes_accept(const Ctx& ctx) {
  return json{{"invoice_id", quotes::accept(ctx.conn, i(ctx.args, "id"))}};
}

json quotes_decline(const Ctx& ctx) {
  quotes::decline(ctx.conn, i(ctx.args, "id"));
  return true;
}

json quotes_defaults(const Ctx& ctx) {
  return json{{"expires_date", quotes::default_expiry()}, {"next_number", quotes::next_number(ctx.conn)}};
}

json customers_list(const Ctx& ctx) {
  db::Stmt st = ctx.conn.query("SELECT id, name, email, address FROM customers ORDER BY lower(name)");
  json out = json::array();
  while (st.step())
    out.push_back(json{{"id", st.i64(0)}, {"name", st.str(1)}, {"email", st.str(2)}, {"address", st.str(3)}});
  return out;
}

}  // namespace api
