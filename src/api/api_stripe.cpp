/*
 * Runs the card-payment commands that call the service. Each checks the company, then does its
 * network work without the books lock: a key check, or a fetch or link request on a connection of
 * its own. Only then does it take st.lock and write through tracked_books and util::in_tx, so the
 * company and the books are checked again after the lock is taken. A pay link the books no longer
 * accept is switched off at the service and recorded as retired before the refusal is thrown.
 */
#include "api/api_stripe.hpp"

#include <mutex>

#include "books/check.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "sales/stripe_client.hpp"
#include "sales/stripe_links.hpp"
#include "sales/stripe_sync.hpp"

namespace api {

json stripe_connect(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  st.company(id);
  // The trimmed key is the one both verified and stored, so surrounding spaces never reach the
  // secret.
  const std::string key(util::trim(s(args, "key")));
  stripe::AccountInfo info = stripe::verify(key);

  std::lock_guard<std::mutex> g(st.lock);
  st.company(id);  // may have been deleted while the service answered
  st.secret_set("stripe-" + id, key);
  db::Conn& conn = tracked_books(st, id);
  util::in_tx(conn, [&](db::Conn& c) { schema::set_setting(c, "stripe_account", info.name); });
  util::in_tx(conn,
              [&](db::Conn& c) { schema::set_setting(c, "stripe_test_mode", info.test_mode ? "1" : "0"); });
  util::in_tx(conn, [](db::Conn& c) { coa::ensure(c, "1150", "Stripe balance", "asset", "stripe"); });
  return j(info);
}

json stripe_sync(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  st.company(id);
  std::optional<std::string> key = st.secret_get("stripe-" + id);
  if (!key) throw util::Error("Connect Stripe in Settings first");
  stripe::Fetched fetched;
  {
    // This is a separate connection, closed at the end of this block, before the lock is taken.
    db::Conn conn = st.conn(id);
    fetched = stripe::fetch(conn, *key);
  }
  std::lock_guard<std::mutex> g(st.lock);
  return j(stripe::apply(tracked_books(st, id), fetched));
}

json invoices_paylink(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  st.company(id);
  std::optional<std::string> key = st.secret_get("stripe-" + id);
  if (!key) throw util::Error("Connect your Stripe account in Settings → Online payments to send pay links");
  const int64_t invoice = i(args, "id");
  std::pair<std::string, std::string> link;
  int64_t amount = 0;
  {
    db::Conn conn = st.conn(id);
    // create_link fills in amount, and link_refusal checks it again under the lock.
    link = stripe::create_link(conn, *key, invoice, &amount);
  }
  std::lock_guard<std::mutex> g(st.lock);
  // The books may have changed while the service answered: the link is only
  // stored on an invoice that still owes what it asks for and has no other.
  db::Conn& conn = tracked_books(st, id);
  std::optional<std::string> refused = util::in_tx(conn, [&](db::Conn& c) {
    std::optional<std::string> why = stripe::link_refusal(c, invoice, amount);
    if (!why) stripe::save_link(c, invoice, link.first, link.second);
    return why;
  });
  if (refused) {
    // The deactivation call runs while the lock is held. Whether it worked is passed to
    // retire_link and committed before the throw.
    const bool off = stripe::deactivate_link(*key, link.second);
    util::in_tx(conn, [&](db::Conn& c) { stripe::retire_link(c, invoice, link.second, off); });
    throw util::Error(*refused);
  }
  return json{{"url", link.first}};
}

}  // namespace api
