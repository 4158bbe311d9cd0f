#include "sales/stripe_sync.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <set>

#include "books/close.hpp"
#include "books/coa.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "sales/stripe.hpp"
#include "sales/stripe_client.hpp"
#include "sales/stripe_links.hpp"

namespace stripe {

namespace {

using nlohmann::json;

// Paid payouts are looked for at least this far back: 120 days.
constexpr int64_t kPayoutWindow = 10'368'000;

// Pages of payouts read at most in one sync (100 each), should the service
// keep saying there are more.
constexpr int kMaxPayoutPages = 50;

// A retired link is watched until it has been off this long with nothing
// pending: a checkout session lasts at most a day, and a bank debit started
// in one settles within a few business days.
constexpr int64_t kRetiredWatch = 14 * 86'400;

// The member `key` of an object, or nullptr.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool text_is(const json& v, const char* key, std::string_view want) {
  const json* m = member(v, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == want;
}

std::optional<std::string> text_of(const json* m) {
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// An integer that fits a signed 64-bit number.
std::optional<int64_t> int64_of(const json* m) {
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return std::nullopt;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
}

// The fee at "/balance_transaction/fee" of the charge, held to 0..gross.
int64_t fee_of(const json* charge, int64_t gross) {
  if (!charge) return 0;
  const json* bt = member(*charge, "balance_transaction");
  const json* fee = bt ? member(*bt, "fee") : nullptr;
  if (!fee) return 0;
  // An integer too large for 64 bits is still above the gross.
  if (fee->is_number_unsigned() && !int64_of(fee)) return gross;
  std::optional<int64_t> f = int64_of(fee);
  if (!f || *f < 0) return 0;
  return *f > gross ? gross : *f;
}

std::string method_of(const json* charge) {
  if (!charge) return "card";
  const json* details = member(*charge, "payment_method_details");
  std::optional<std::string> type = text_of(details ? member(*details, "type") : nullptr);
  if (!type) return "card";
  return *type == "us_bank_account" ? "ACH" : *type;
}

bool already_recorded(db::Conn& c, const std::string& session_id) {
  return util::e([&] {
    return c.one_i64("SELECT id FROM stripe_payments WHERE session_id = ?1", session_id).has_value();
  });
}

struct InvoiceOf {
  int64_t number = 0;
  std::string customer;
  bool voided = false;
};

// The invoice's number, customer name and whether it is void; "Invoice not
// found" on any failure.
InvoiceOf invoice_of(db::Conn& c, int64_t invoice_id) {
  try {
    db::Stmt st = c.query(
        "SELECT i.number, c.name, i.status = 'void' FROM invoices i JOIN customers c ON c.id = i.customer_id "
        "WHERE i.id = ?1",
        invoice_id);
    if (st.step()) return {st.i64(0), st.str(1), st.i64(2) != 0};
  } catch (const std::exception&) {
  }
  throw util::Error("Invoice not found");
}

// Whether a session may still become a payment.
bool pending(const json& s) {
  return text_is(s, "status", "open") ||
         (text_is(s, "status", "complete") && !text_is(s, "payment_status", "paid"));
}

// The checkout sessions of one link, moved out of the answer.
std::vector<json> sessions_of(std::string_view key, const std::string& link_id) {
  json page = get(key, "/checkout/sessions?payment_link=" + link_id +
                           "&limit=100&expand[]=data.payment_intent.latest_charge.balance_transaction");
  std::vector<json> out;
  if (!page.is_object()) return out;
  auto data = page.find("data");
  if (data == page.end() || !data->is_array()) return out;
  out.reserve(data->size());
  for (json& s : *data) out.push_back(std::move(s));
  return out;
}

// A Unix time that names a real moment of a payment: 0 and before are what
// a missing or zeroed field reads as.
std::optional<int64_t> usable_instant(const json* m) {
  std::optional<int64_t> t = int64_of(m);
  if (t && *t > 0) return t;
  return std::nullopt;
}

// The session's charge, when the expansion brought one.
const json* charge_of(const json& session) {
  const json* pi = member(session, "payment_intent");
  const json* latest = pi ? member(*pi, "latest_charge") : nullptr;
  return latest && latest->is_object() ? latest : nullptr;
}

// The day a session was paid: of the charge's time, else the session's,
// else today.
std::string paid_date(const json& session, const json* charge) {
  std::optional<int64_t> instant = charge ? usable_instant(member(*charge, "created")) : std::nullopt;
  if (!instant) instant = usable_instant(member(session, "created"));
  return instant ? unix_date(*instant) : util::ymd(util::today());
}

bool paid_session(const json& s) {
  return text_is(s, "status", "complete") && text_is(s, "payment_status", "paid");
}

// Unix seconds a day before the start of a date in UTC: at or before its
// start in any zone.
int64_t day_before(const std::string& date) {
  using namespace std::chrono;
  return (sys_days(util::parse_ymd(date)).time_since_epoch() / seconds(1)) - 86'400;
}

// Where the payouts are asked for from: 120 days back, or further, to the
// oldest card payment whose money no stored payout has yet carried out
// (payments and payouts taken oldest first), so that books caught up late
// still get the payout of each deposit; never before the books' start.
int64_t payouts_since(db::Conn& c, const Fetched& f) {
  std::optional<std::string> oldest = util::e([&] {
    return c.one_str(
        "SELECT min(date) FROM (SELECT date, sum(gross - fee) OVER (ORDER BY date, id) AS carried "
        "FROM stripe_payments) WHERE carried > (SELECT coalesce(sum(amount), 0) FROM stripe_payouts)");
  });
  for (const auto& [invoice_id, s] : f.sessions) {
    std::optional<std::string> id = text_of(member(s, "id"));
    if (!paid_session(s) || !id || already_recorded(c, *id)) continue;
    std::string date = paid_date(s, charge_of(s));
    if (!oldest || date < *oldest) oldest = std::move(date);
  }
  const int64_t recent = f.fetched_at - kPayoutWindow;
  if (!oldest) return recent;
  int64_t reach = day_before(*oldest);
  if (std::optional<std::string> start = util::e([&] { return schema::get_setting(c, "books_start"); }))
    reach = std::max(reach, day_before(*start));
  return std::min(recent, reach);
}

}  // namespace

void to_json(json& j, const SyncResult& r) {
  j = json{{"payments", r.payments}, {"collected", r.collected},
           {"fees", r.fees},         {"payouts_matched", r.payouts_matched},
           {"reopened", r.reopened}, {"skipped", r.skipped}};
}

Fetched fetch(db::Conn& c, std::string_view key) {
  std::vector<std::pair<int64_t, std::string>> links = util::e([&] {
    std::vector<std::pair<int64_t, std::string>> out;
    db::Stmt st =
        c.query("SELECT id, stripe_link_id FROM invoices WHERE status = 'open' AND stripe_link_id LIKE ?1",
                std::string(kLinkPrefix) + "%");
    while (st.step()) out.emplace_back(st.i64(0), st.str(1));
    return out;
  });

  std::vector<RetiredLink> retired = retired_links(c);

  Fetched f;
  f.fetched_at = now_seconds();
  std::set<std::string> current;
  for (const auto& [invoice_id, link_id] : links) {
    current.insert(link_id);
    if (!plain_id(link_id)) continue;  // never put into a request path
    for (json& s : sessions_of(key, link_id)) f.sessions.emplace_back(invoice_id, std::move(s));
  }
  // A customer may have paid a link before its invoice was edited or voided.
  for (RetiredLink& r : retired) {
    if (current.contains(r.link_id) || !plain_id(r.link_id)) continue;
    bool open = false;
    for (json& s : sessions_of(key, r.link_id)) {
      open = open || pending(s);
      f.sessions.emplace_back(r.invoice_id, std::move(s));
    }
    if (!r.off_at && deactivate_link(key, r.link_id)) {
      f.switched_off.push_back(r.link_id);
      r.off_at = f.fetched_at;
    }
    if (r.off_at && f.fetched_at - *r.off_at >= kRetiredWatch && !open) f.forget.push_back(r.link_id);
  }

  const std::string payouts =
      "/payouts?limit=100&status=paid&arrival_date[gte]=" + std::to_string(payouts_since(c, f));
  std::string after;
  for (int page = 0; page < kMaxPayoutPages; ++page) {
    json answer = get(key, payouts + after);
    if (!answer.is_object()) break;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array() || data->empty()) break;
    std::optional<std::string> last = text_of(member(data->back(), "id"));
    for (json& p : *data) f.payouts.push_back(std::move(p));
    const json* more = member(answer, "has_more");
    if (!more || !more->is_boolean() || !more->get<bool>() || !last || !plain_id(*last)) break;
    after = "&starting_after=" + *last;
  }
  return f;
}

SyncResult apply(db::Conn& c, const Fetched& fetched) {
  return util::in_tx(c, [&](db::Conn& tx) {
    SyncResult r;
    for (const auto& [invoice_id, session] : fetched.sessions) record_session(tx, invoice_id, session, r);
    for (const json& payout : fetched.payouts) record_payout(tx, payout, r);
    r.payouts_matched = match_payouts(tx);
    mark_switched_off(tx, fetched.switched_off, fetched.fetched_at);
    forget_retired(tx, fetched.forget);
    return r;
  });
}

void record_session(db::Conn& c, int64_t invoice_id, const json& session, SyncResult& result) {
  // An unpaid session is looked at again by the next sync.
  if (!paid_session(session)) return;
  std::optional<std::string> session_id = text_of(member(session, "id"));
  if (!session_id) throw util::Error("Stripe session without an id");
  if (already_recorded(c, *session_id)) return;
  std::optional<int64_t> gross = int64_of(member(session, "amount_total"));
  if (!gross) throw util::Error("Stripe session without an amount");
  if (*gross < 1) return;
  if (*gross > util::kMaxMoney) {
    result.skipped += 1;
    return;
  }

  const json* charge = charge_of(session);
  const int64_t fee = fee_of(charge, *gross);
  const std::string method = method_of(charge);
  const std::string date = paid_date(session, charge);
  const std::string charge_id = charge ? text_of(member(*charge, "id")).value_or("") : "";

  const InvoiceOf inv = invoice_of(c, invoice_id);
  const std::string& customer = inv.customer;
  for (std::string& label : close_::reopen_for(c, {date})) result.reopened.push_back(std::move(label));

  const int64_t balance = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  const int64_t ar = coa::find_subtype(c, "asset", "ar");
  const int64_t fees = coa::find_subtype(c, "expense", "fees");
  std::vector<ledger::Line> lines = {{balance, *gross, "Paid by " + method}, {ar, -*gross, customer}};
  if (fee > 0) {
    lines.push_back({fees, fee, "Stripe " + method + " fee"});
    lines.push_back({balance, -fee, "Fee kept by Stripe"});
  }
  // A void invoice owes nothing: the money is the customer's credit.
  const std::string memo = inv.voided
                               ? "Online payment from " + customer + " \u00B7 Invoice #" +
                                     std::to_string(inv.number) + " was voided, kept as their credit"
                               : "Invoice #" + std::to_string(inv.number) + " paid online \u00B7 " + customer;
  const int64_t entry = ledger::post_entry(c, date, memo, "stripe", lines);
  util::e([&] {
    c.run(
        "INSERT INTO stripe_payments(invoice_id, session_id, charge_id, date, gross, fee, method, entry_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        invoice_id, *session_id, charge_id, date, *gross, fee, method, entry);
  });
  result.payments += 1;
  result.collected += *gross;
  result.fees += fee;
}

void record_payout(db::Conn& c, const json& payout, SyncResult& result) {
  if (!text_is(payout, "status", "paid")) return;
  std::optional<std::string> id = text_of(member(payout, "id"));
  std::optional<int64_t> amount = int64_of(member(payout, "amount"));
  std::optional<int64_t> arrival = int64_of(member(payout, "arrival_date"));
  if (!id || !amount || *amount <= 0 || !arrival) return;
  if (*amount > util::kMaxMoney) {
    result.skipped += 1;
    return;
  }
  util::e([&] {
    c.run(
        "INSERT INTO stripe_payouts(stripe_id, arrival_date, amount) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(stripe_id) DO NOTHING",
        *id, unix_date(*arrival), *amount);
  });
}

int64_t match_payouts(db::Conn& c) {
  return util::e([&] {
    struct Payout {
      int64_t id;
      std::string arrival;
      int64_t amount;
    };
    std::vector<Payout> open;
    {
      db::Stmt st = c.query("SELECT id, arrival_date, amount FROM stripe_payouts WHERE bank_txn_id IS NULL");
      while (st.step()) open.push_back({st.i64(0), st.str(1), st.i64(2)});
    }
    const int64_t balance = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
    int64_t matched = 0;
    for (const Payout& p : open) {
      db::Stmt st = c.query(
          "SELECT t.id, t.date FROM bank_txns t JOIN accounts a ON a.id = t.account_id "
          "WHERE a.type = 'asset' AND t.amount = ?1 AND t.invoice_id IS NULL AND t.transfer_pair_id IS NULL "
          "AND t.status <> 'excluded' AND (t.category_id IS NULL OR t.category_id <> ?3) "
          "AND julianday(t.date) - julianday(?2) BETWEEN -2 AND 5 "
          "AND NOT EXISTS (SELECT 1 FROM stripe_payouts p WHERE p.bank_txn_id = t.id) "
          "ORDER BY instr(lower(t.description), 'stripe') = 0, abs(julianday(t.date) - julianday(?2)), t.id "
          "LIMIT 1",
          p.amount, p.arrival, balance);
      if (!st.step()) continue;
      const int64_t txn = st.i64(0);
      const std::string date = st.str(1);
      st.reset();
      if (close_::is_closed(c, date)) continue;  // matched once the month is reopened
      file_as_payout(c, txn, p.id, p.arrival);
      ++matched;
    }
    return matched;
  });
}

std::string unix_date(int64_t seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(seconds);
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return util::ymd(util::today());
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace stripe
