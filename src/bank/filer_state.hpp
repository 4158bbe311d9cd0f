// What the filer holds between rows: the row being filed, the user's rules
// as the rule step reads them, its statements and what it has read once. The
// suggestion's steps (suggest.cpp) and the filing (filer.cpp) share it; no
// other room includes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bank/filer.hpp"
#include "books/ledger.hpp"
#include "sales/invoices.hpp"

namespace categorize {

// The row being filed.
struct Row {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string date;
  std::string description;
  std::string payee;
  int64_t amount = 0;
  bool no_invoice_match = false;
  std::string bank_type;
  std::optional<int64_t> invoice_id;
  std::string status;
  std::string hay;
};

// The invoice whose paid amount counts a row with these columns.
inline std::optional<int64_t> counted_for(const std::optional<int64_t>& invoice_id, std::string_view status) {
  return status == "excluded" ? std::nullopt : invoice_id;
}

// One of the user's rules, as the rule step tries them.
struct Rule {
  std::string text;
  std::string lowered;
  std::string direction;
  int64_t category_id = 0;
  std::string category;
};

inline bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != hay.npos; }

// A statement prepared on first use and reset after each use, so it never
// stays open between uses.
class Prepared {
 public:
  explicit Prepared(const char* sql) : sql_(sql) {}

  class Use {
   public:
    explicit Use(db::Stmt& st) : st_(st) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { st_.reset(); }
    db::Stmt* operator->() { return &st_; }
    db::Stmt& operator*() { return st_; }

   private:
    db::Stmt& st_;
  };

  template <class... A>
  Use use(db::Conn& c, const A&... args) {
    if (!st_) st_.emplace(c.prepare(sql_));
    st_->reset();
    st_->bind_all(args...);
    return Use(*st_);
  }

 private:
  const char* sql_;
  std::optional<db::Stmt> st_;
};


// ---------------------------------------------------------------------------
// The filer's state: its statements and what it has read once

struct Filer::State {
  State(db::Conn& conn, bool one, bool held) : c(conn), one_write(one), held_history(held) {}

  db::Conn& c;
  const bool one_write;
  const bool held_history;
  Prepared row_sql{
      "SELECT t.account_id, t.date, t.description, t.payee, t.amount, t.no_invoice_match, b.type, "
      "t.invoice_id, t.status FROM bank_txns t JOIN accounts b ON b.id = t.account_id WHERE t.id = ?1"};
  Prepared payout_of_sql{"SELECT 1 FROM stripe_payouts WHERE bank_txn_id = ?1"};
  // Only rows still waiting in review are offered: a row the user filed, one
  // that is a card payout's deposit, or one in a closed month is settled and
  // must not be pulled into a transfer.
  Prepared transfer_sql{
      "SELECT t.id, a.name, t.description FROM bank_txns t JOIN accounts a ON a.id = t.account_id "
      "WHERE t.account_id != ?1 AND t.amount = ?2 AND t.transfer_pair_id IS NULL AND t.invoice_id IS NULL "
      "AND t.status = 'review' "
      "AND abs(julianday(t.date) - julianday(?3)) <= 5 AND t.id != ?4 "
      "AND NOT EXISTS (SELECT 1 FROM stripe_payouts p WHERE p.bank_txn_id = t.id) "
      "AND substr(t.date, 1, 7) NOT IN (SELECT month FROM closed_months) "
      "ORDER BY abs(julianday(t.date) - julianday(?3)) LIMIT 1"};
  Prepared history_sql{
      "SELECT t.category_id, a.name, count(*) n FROM bank_txns t JOIN accounts a ON a.id = t.category_id "
      "WHERE t.payee = ?1 AND t.status = 'confirmed' AND t.transfer_pair_id IS NULL "
      "AND ((t.amount > 0) = (?2 > 0)) "
      "AND a.archived = 0 AND t.id != ?3 AND t.invoice_id IS NULL "
      "AND a.subtype NOT IN ('ar', 'stripe', 'opening', 'retained') "
      "GROUP BY t.category_id ORDER BY n DESC"};
  Prepared filed_sql{
      "SELECT category_id, suggestion_source, suggestion_reason, status, invoice_id, entry_id, "
      "account_id, date, description, amount, transfer_pair_id FROM bank_txns WHERE id = ?1"};
  // The filing's UPDATE, one form per set of indexed columns that change
  // (category, status, invoice, entry): a column written with its own value
  // would still rewrite every index that holds it.
  std::array<std::optional<db::Stmt>, 16> file_sql;
  Prepared payment_sql{"SELECT invoice_id, status FROM bank_txns WHERE id = ?1"};
  // The review log's line for a row whose entry goes, as its trigger writes it.
  Prepared own_sql{"INSERT INTO review_log(kind, txn) VALUES (1, ?1)"};
  bool has_log = false;  // once made, the log stays
  bool logged() {
    if (!has_log)
      has_log = c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'review_bt_e'")
                    .has_value();
    return has_log;
  }
  Prepared account_type_sql{"SELECT type FROM accounts WHERE id = ?1"};
  Prepared store_sql{
      "INSERT INTO bank_txns(id, account_id, date, description, payee, amount, external_id, source, other_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"};
  Prepared store_filed_sql{
      "INSERT INTO bank_txns(id, account_id, date, description, payee, amount, external_id, source, status, "
      "category_id, suggestion_source, suggestion_reason, invoice_id, entry_id, other_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"};
  std::unordered_map<int64_t, std::string> account_types;  // bank accounts rows were stored into

  std::optional<std::vector<Rule>> rules;
  std::vector<std::pair<std::string_view, std::optional<int64_t>>> named;  // keyword categories
  std::optional<int64_t> receivables;
  std::optional<int64_t> sales;
  std::optional<int64_t> uncategorized[2];  // for money out, money in
  // Each new row without a category is booked against one of these.
  const ledger::Uncategorized held_uncategorized = [this](int64_t amount) {
    std::optional<int64_t>& id = uncategorized[amount < 0 ? 0 : 1];
    if (!id) id = ledger::uncategorized_for(c, amount);
    return *id;
  };
  std::optional<invoices::OpenBalances> open;  // read on the first deposit that needs it
  // For rows being stored (an import): the amounts of every row a transfer
  // could be sought among (waiting, no invoice; any account, date or pair)
  // and of the rows stored since. A row whose opposite amount isn't here
  // finds no transfer, so the query is skipped. Filing a new row only takes
  // rows out (a pairing confirms both sides, and a new row has no partner to
  // free); apply() may free a partner, so it drops the amounts.
  std::optional<std::unordered_set<int64_t>> waiting_amounts;
  bool storing = false;
  // A payee's confirmed history, counted once per payee and sign of amount
  // and then kept current by the filings made here: a payee with thousands
  // of waiting rows is otherwise counted again for each one (and each one
  // auto-confirm takes adds a row to the count).
  struct History {
    std::map<int64_t, int64_t> n;  // by category: unpaired, uninvoiced confirmed rows
    std::optional<int64_t> tie;    // the query's choice among equal counts, while they stand
  };
  std::map<std::pair<std::string, bool>, History> histories;
  // By category: its name when the history step may propose it.
  std::unordered_map<int64_t, std::optional<std::string>> history_names;
  Prepared history_count_sql{
      "SELECT category_id, count(*) FROM bank_txns WHERE payee = ?1 AND status = 'confirmed' "
      "AND transfer_pair_id IS NULL AND invoice_id IS NULL AND (amount > 0) = ?2 AND category_id IS NOT NULL "
      "GROUP BY category_id"};
  Prepared history_name_sql{
      "SELECT name FROM accounts WHERE id = ?1 AND archived = 0 "
      "AND subtype NOT IN ('ar', 'stripe', 'opening', 'retained')"};
  const std::optional<std::string>& history_name(int64_t category);
  History& history_of(const std::string& payee, bool in);
  // A row of `payee` and `amount` stops or starts counting under `category`.
  void count(const std::string& payee, int64_t amount, const std::optional<int64_t>& category, int64_t by);

  Row read_row(int64_t id);
  Suggestion suggest(const Row& r);
  bool apply(int64_t id, bool auto_confirm);
  bool file(const Row& r, const Suggestion& s, bool auto_confirm);
  bool store(const NewRow& n, bool auto_confirm);

  std::optional<Suggestion> from_payout(const Row& r);
  std::optional<Suggestion> from_invoice(const Row& r);
  std::optional<Suggestion> from_rules(const Row& r);
  std::optional<Suggestion> from_transfer(const Row& r);
  std::optional<Suggestion> from_history(const Row& r);
  std::optional<Suggestion> from_keywords(const Row& r);
  Suggestion fallback(const Row& r);

  const std::vector<Rule>& rule_list();
  std::optional<int64_t> category_named(std::string_view name);
  bool file_transfer(int64_t id, const Suggestion& s, bool auto_confirm);
  bool file_payout(int64_t id, const Suggestion& s);
  bool file_category(const Row& r, const Suggestion& s, const std::string& status);
  void follow_payment(const Row& before);
};

}  // namespace categorize
