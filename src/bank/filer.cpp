#include "bank/filer.hpp"

#include <memory>
#include <string>
#include <unordered_set>

#include "bank/filer_state.hpp"
#include "bank/payee.hpp"
#include "base/util.hpp"
#include "books/ledger.hpp"
#include "sales/stripe.hpp"

namespace categorize {

// ---------------------------------------------------------------------------
// Filing

bool Filer::State::file_transfer(int64_t id, const Suggestion& s, bool auto_confirm) {
  const int64_t other = *s.transfer_with;
  if (auto_confirm && s.sure) {
    ledger::pair_transfer(c, id, other);
    c.run("UPDATE bank_txns SET suggestion_reason = ?2 WHERE id IN (?1, ?3)", id, s.reason, other);
    return true;
  }
  std::optional<int64_t> account = c.one_i64("SELECT account_id FROM bank_txns WHERE id = ?1", other);
  if (!account) throw util::Error("Query returned no rows");
  c.run(
      "UPDATE bank_txns SET category_id = ?2, invoice_id = NULL, suggestion_source = 'transfer', "
      "suggestion_reason = ?3 WHERE id = ?1",
      id, *account, s.reason);
  ledger::repost(c, id);
  return false;
}

bool Filer::State::file_payout(int64_t id, const Suggestion& s) {
  std::optional<std::string> arrival =
      c.one_str("SELECT arrival_date FROM stripe_payouts WHERE id = ?1", *s.payout_id);
  if (!arrival) throw util::Error("Query returned no rows");
  stripe::file_as_payout(c, id, *s.payout_id, *arrival);
  return true;
}

bool Filer::State::file_category(const Row& r, const Suggestion& s, const std::string& status) {
  const int64_t id = r.id;
  unsigned changed = 0;
  std::optional<int64_t> counted_before;  // the category its payee's history counted it under
  bool paired = false;
  // A row outside a transfer gets its new entry first, and the filing and
  // the entry's id are then written at once (a booked row's old entry is
  // deleted after).
  std::optional<ledger::Txn> unbooked, booked;
  {
    Prepared::Use st = filed_sql.use(c, id);
    if (!st->step()) throw util::Error("Query returned no rows");
    const bool same_category = st->opt_i64(0) == s.category_id;
    const bool same_status = st->str(3) == status;
    const bool same_invoice = st->opt_i64(4) == s.invoice_id;
    // Already carries exactly this filing and has its entry.
    if (same_category && st->str(1) == s.source && st->str(2) == s.reason && same_status && same_invoice &&
        !st->is_null(5))
      return false;
    changed = (same_category ? 0u : 1u) | (same_status ? 0u : 2u) | (same_invoice ? 0u : 4u);
    paired = !st->is_null(10);
    if (st->str(3) == "confirmed" && st->is_null(4) && !paired) counted_before = st->opt_i64(0);
    if (one_write && !paired) {
      (st->is_null(5) ? unbooked : booked) = ledger::Txn{
          id, st->i64(6), st->str(7), st->str(8), st->i64(9), status, s.category_id, std::nullopt, st->opt_i64(5)};
    }
  }
  std::optional<int64_t> entry;
  bool kept = false;  // its entry stays as it is
  if (unbooked) entry = ledger::post_unbooked(c, *unbooked, held_uncategorized);
  if (booked) {
    entry = ledger::rebook(c, *booked, held_uncategorized);
    if (entry == booked->entry_id) {
      kept = true;
      entry.reset();
    }
  }
  if (entry) changed |= 8u;
  const int64_t entry_id = entry ? *entry : 0;
  std::optional<db::Stmt>& slot = file_sql[changed];
  if (!slot) {
    std::string sql = "UPDATE bank_txns SET suggestion_source = ?3, suggestion_reason = ?4";
    if (changed & 1u) sql += ", category_id = ?2";
    if (changed & 2u) sql += ", status = ?5";
    if (changed & 4u) sql += ", invoice_id = ?6";
    if (changed & 8u) sql += ", entry_id = ?7";
    slot.emplace(c.prepare(sql + " WHERE id = ?1"));
  }
  slot->reset();
  slot->bind(1, id).bind(3, s.source).bind(4, s.reason);
  if (changed & 1u) slot->bind(2, s.category_id);
  if (changed & 2u) slot->bind(5, status);
  if (changed & 4u) slot->bind(6, s.invoice_id);
  if (changed & 8u) slot->bind(7, entry_id);
  Prepared::Use(*slot)->run();
  count(r.payee, r.amount, counted_before, -1);
  if (status == "confirmed" && !s.invoice_id && !paired) count(r.payee, r.amount, s.category_id, 1);
  if (booked && entry) {
    ledger::delete_entry(c, *booked->entry_id);
    // As the row's entry going would have logged it.
    if (logged()) own_sql.use(c, id)->run();
  } else if (!unbooked && !kept) {
    ledger::repost(c, id);
  }
  return status == "confirmed";
}

// Brings the held invoice balances up to date with the row's payment after
// it was filed.
void Filer::State::follow_payment(const Row& before) {
  if (!open) return;
  Prepared::Use st = payment_sql.use(c, before.id);
  if (!st->step()) throw util::Error("Query returned no rows");
  const std::optional<int64_t> was = counted_for(before.invoice_id, before.status);
  const std::optional<int64_t> now = counted_for(st->opt_i64(0), st->str(1));
  if (was == now) return;
  if (was) open->paid(*was, -before.amount);
  if (now) open->paid(*now, before.amount);
}

bool Filer::State::apply(int64_t id, bool auto_confirm) {
  waiting_amounts.reset();
  const Row r = read_row(id);
  return file(r, suggest(r), auto_confirm);
}

bool Filer::State::file(const Row& r, const Suggestion& s, bool auto_confirm) {
  const int64_t id = r.id;
  bool confirmed = false;
  // A confirmed row filed as a transfer or payout may leave its payee's
  // history (or take a partner out of a pair): counted afresh.
  if (r.status == "confirmed" && (s.transfer_with || (s.payout_id && auto_confirm))) histories.clear();
  if (s.transfer_with) {
    // Pairing may take other rows out of their pairs: read balances afresh.
    if (auto_confirm && s.sure) open.reset();
    confirmed = file_transfer(id, s, auto_confirm);
  } else if (s.payout_id && auto_confirm) {
    // A payout is filed for good only when the company lets sure proposals
    // through; otherwise it waits in review like any other proposal.
    confirmed = file_payout(id, s);
    if (r.status != "confirmed") count(r.payee, r.amount, s.category_id, 1);
  } else {
    confirmed = file_category(r, s, auto_confirm && s.sure ? "confirmed" : "review");
  }
  follow_payment(r);
  return confirmed;
}

// The row as read_row would read it once stored: nothing but its own columns
// and its account's type, since a new row has no invoice, no pair and no
// payout yet. Its suggestion is the same before the INSERT as after: no step
// reads the row itself, and a transfer is sought in other accounts only.
bool Filer::State::store(const NewRow& n, bool auto_confirm) {
  if (!waiting_amounts) {
    waiting_amounts.emplace();
    db::Stmt st =
        c.query("SELECT DISTINCT amount FROM bank_txns WHERE invoice_id IS NULL AND status = 'review'");
    while (st.step()) waiting_amounts->insert(st.i64(0));
  }
  auto type = account_types.find(n.account_id);
  if (type == account_types.end()) {
    Prepared::Use st = account_type_sql.use(c, n.account_id);
    if (!st->step()) throw util::Error("Query returned no rows");
    type = account_types.emplace(n.account_id, st->str(0)).first;
  }
  const Row r{n.id,
              n.account_id,
              n.date,
              n.description,
              n.payee,
              n.amount,
              false,
              type->second,
              std::nullopt,
              "review",
              haystack(n.description, n.payee)};
  storing = true;
  const Suggestion s = suggest(r);
  storing = false;
  waiting_amounts->insert(n.amount);
  if (s.transfer_with || (s.payout_id && auto_confirm) || !one_write) {
    // These are written through the row's other tables: stored first.
    store_sql
        .use(c, n.id, n.account_id, n.date, n.description, n.payee, n.amount, n.external_id, n.source,
             n.other_date)
        ->run();
    return file(r, s, auto_confirm);
  }
  const std::string status = auto_confirm && s.sure ? "confirmed" : "review";
  const int64_t entry = ledger::post_unbooked(c,
                                              ledger::Txn{n.id, n.account_id, n.date, n.description, n.amount,
                                                          status, s.category_id, std::nullopt, std::nullopt},
                                              held_uncategorized);
  store_filed_sql
      .use(c, n.id, n.account_id, n.date, n.description, n.payee, n.amount, n.external_id, n.source, status,
           s.category_id, s.source, s.reason, s.invoice_id, entry, n.other_date)
      ->run();
  if (status == "confirmed" && !s.invoice_id) count(n.payee, n.amount, s.category_id, 1);
  follow_payment(r);
  return status == "confirmed";
}

// ---------------------------------------------------------------------------
// The public face

Filer::Filer(db::Conn& c, bool one_write, bool held_history)
    : s_(std::make_unique<State>(c, one_write, held_history)) {}
Filer::~Filer() = default;

Suggestion Filer::suggest(int64_t id) {
  return util::e([&] { return s_->suggest(s_->read_row(id)); });
}

namespace {

// What a failed filing already wrote is unknown: the filer forgets it.
template <class State, class F>
bool filing(State& s, F&& f) {
  return util::e([&] {
    try {
      return f();
    } catch (...) {
      s.open.reset();
      s.waiting_amounts.reset();
      s.histories.clear();
      s.storing = false;
      throw;
    }
  });
}

}  // namespace

bool Filer::apply(int64_t id, bool auto_confirm) {
  return filing(*s_, [&] { return s_->apply(id, auto_confirm); });
}

bool Filer::store(const NewRow& row, bool auto_confirm) {
  return filing(*s_, [&] { return s_->store(row, auto_confirm); });
}

Suggestion suggest(db::Conn& c, int64_t id) { return Filer(c).suggest(id); }

bool apply(db::Conn& c, int64_t id, bool auto_confirm) { return Filer(c).apply(id, auto_confirm); }

}  // namespace categorize
