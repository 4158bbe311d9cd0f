/*
 * Makes pay links at the service for an invoice's open balance and keeps track of links taken off
 * invoices. create_link only reads the books and calls the service, a price first and then a link.
 * link_refusal is then checked with the amount create_link reported, and save_link stores the
 * result when nothing refuses. retire_link, retired_links, mark_switched_off and forget_retired
 * keep the retired-link table that sync reads and updates.
 */
#include "sales/stripe_links.hpp"

#include <chrono>

#include "sales/invoices.hpp"
#include "books/schema.hpp"
#include "sales/stripe_client.hpp"

namespace stripe {

namespace {

constexpr const char* kHasLink = "This invoice already has a pay link";

// The retired-link table exists only once retire_link has run, so readers look for it before
// querying.
bool has_retired_table(db::Conn& c) { return c.has_table("stripe_retired_links"); }

bool has_link(db::Conn& c, int64_t invoice_id) {
  return util::e([&] {
    // Either a stored address or a stored link id counts as a link; an invoice that doesn't exist
    // reads as having none.
    return c
        .one_i64("SELECT 1 FROM invoices WHERE id = ?1 AND (pay_url <> '' OR stripe_link_id <> '')",
                 invoice_id)
        .has_value();
  });
}

// The text member `key` of an object answer, or nothing.
std::optional<std::string> text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Form link_form(const std::string& price, int64_t invoice_id, const std::string& number,
               const std::string& business) {
  // create_link drops the last pair on its retry, so the us_bank_account method must stay last.
  return Form{
      {"line_items[0][price]", price},
      {"line_items[0][quantity]", "1"},
      // One payment per link: the amount is the balance when it was made.
      {"restrictions[completed_sessions][limit]", "1"},
      {"metadata[tlw_invoice]", std::to_string(invoice_id)},
      {"metadata[tlw_invoice_number]", number},
      {"payment_intent_data[description]", "Invoice #" + number},
      {"payment_intent_data[metadata][tlw_invoice_number]", number},
      {"after_completion[type]", "hosted_confirmation"},
      {"after_completion[hosted_confirmation][custom_message]",
       "Thank you! Your payment for invoice #" + number + " is on its way to " + business + "."},
      {"payment_method_types[0]", "card"},
      {"payment_method_types[1]", "us_bank_account"},
  };
}

}  // namespace

bool plain_id(std::string_view id) {
  for (char ch : id) {
    // An empty id passes; callers check the link prefix first.
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::pair<std::string, std::string> create_link(db::Conn& c, std::string_view key, int64_t invoice_id,
                                                int64_t* amount) {
  invoices::Detail inv = invoices::get(c, invoice_id);
  if (inv.summary.status == "void") throw util::Error("This invoice was voided");
  if (inv.summary.balance < 1) throw util::Error("This invoice is already paid");
  // A second live link would be one that sync no longer watches.
  if (has_link(c, invoice_id)) throw util::Error(kHasLink);
  // Set before any request, so the caller has the amount to hand to link_refusal later.
  if (amount) *amount = inv.summary.balance;
  std::string business = schema::get_setting(c, "business_name").value_or("");
  // An unset business name reads as "us", e.g. "Invoice #12 from us".
  if (business.empty()) business = "us";
  const std::string number = std::to_string(inv.summary.number);

  // The price is a one-off USD amount equal to the balance: a balance of 12500 cents sends
  // unit_amount "12500".
  nlohmann::json price = post(key, "/prices",
                              Form{{"currency", "usd"},
                                   {"unit_amount", std::to_string(inv.summary.balance)},
                                   {"product_data[name]", "Invoice #" + number + " from " + business}});
  std::optional<std::string> price_id = text_member(price, "id");
  if (!price_id) throw util::Error("Stripe didn't return a price");

  Form f = link_form(*price_id, invoice_id, number, business);
  nlohmann::json link;
  try {
    link = post(key, "/payment_links", f);
  } catch (const util::Error& e) {
    // Only an error sentence naming us_bank_account leads to the retry, which reuses the same
    // price. Any other failure goes to the caller.
    if (std::string_view(e.what()).find("us_bank_account") == std::string_view::npos) throw;
    f.pop_back();  // this account takes cards only
    link = post(key, "/payment_links", f);
  }
  std::optional<std::string> url = text_member(link, "url");
  if (!url || url->size() < 8 || !url->starts_with("https://"))
    throw util::Error("Stripe didn't return a pay link");
  // A link without an id is answered with an empty id.
  return {*url, text_member(link, "id").value_or("")};
}

std::optional<std::string> link_refusal(db::Conn& c, int64_t invoice_id, int64_t amount) {
  invoices::Detail inv;
  try {
    inv = invoices::get(c, invoice_id);
  } catch (const util::Error& e) {
    // A failed read is answered as the refusal, not thrown.
    return std::string(e.what());
  }
  if (inv.summary.status == "void") return "This invoice was voided";
  if (has_link(c, invoice_id)) return kHasLink;
  if (inv.summary.balance < 1) return "This invoice is already paid";
  // A link made for 12500 cents, after which a 2500 payment was recorded, meets a balance of 10000
  // and is refused.
  if (inv.summary.balance != amount)
    return "This invoice changed while its pay link was being made. Make the link again.";
  return std::nullopt;
}

void save_link(db::Conn& c, int64_t invoice_id, std::string_view url, std::string_view link_id) {
  util::e([&] {
    c.run("UPDATE invoices SET pay_url = ?2, stripe_link_id = ?3 WHERE id = ?1", invoice_id, url, link_id);
  });
}

bool deactivate_link(std::string_view key, std::string_view link_id) noexcept {
  // The id came from the service; one that is not plain text is never put
  // into a request path.
  if (!link_id.starts_with(kLinkPrefix) || !plain_id(link_id)) return false;
  try {
    post(key, "/payment_links/" + std::string(link_id), Form{{"active", "false"}});
    return true;
  } catch (...) {
    // The invoice is cleared by the caller whatever the service said.
    return false;
  }
}

void retire_link(db::Conn& c, int64_t invoice_id, std::string_view link_id, bool switched_off) {
  if (!link_id.starts_with(kLinkPrefix) || !plain_id(link_id)) return;
  util::e([&] {
    // Not part of the numbered schema: older builds never look at it, and a
    // book gains it with its first retired link.
    c.exec(schema::kRetiredLinksSql);
    std::optional<int64_t> off_at;
    // Left empty when the service didn't confirm, so sync tries to switch the link off again
    // later.
    if (switched_off)
      off_at = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
    // Retiring the same link again keeps its first off time, and fills one in only where none was
    // recorded.
    c.run(
        "INSERT INTO stripe_retired_links(link_id, invoice_id, off_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(link_id) DO UPDATE SET off_at = coalesce(off_at, excluded.off_at)",
        link_id, invoice_id, off_at);
  });
}

std::vector<RetiredLink> retired_links(db::Conn& c) {
  return util::e([&] {
    std::vector<RetiredLink> out;
    if (!has_retired_table(c)) return out;
    // rowid order follows insertion, so the oldest retired link comes first.
    db::Stmt st = c.query("SELECT link_id, invoice_id, off_at FROM stripe_retired_links ORDER BY rowid");
    while (st.step()) {
      RetiredLink r{st.str(0), st.i64(1), std::nullopt};
      if (!st.is_null(2)) r.off_at = st.i64(2);
      out.push_back(std::move(r));
    }
    return out;
  });
}

void mark_switched_off(db::Conn& c, const std::vector<std::string>& link_ids, int64_t when) {
  util::e([&] {
    for (const std::string& id : link_ids)
      c.run("UPDATE stripe_retired_links SET off_at = ?2 WHERE link_id = ?1 AND off_at IS NULL", id, when);
  });
}

void forget_retired(db::Conn& c, const std::vector<std::string>& link_ids) {
  util::e([&] {
    for (const std::string& id : link_ids) c.run("DELETE FROM stripe_retired_links WHERE link_id = ?1", id);
  });
}

}  // namespace stripe
