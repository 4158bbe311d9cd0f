// The assistant's lookups: their definitions as the model sees them, and how
// each one reads the books. They only read, and return account names, never
// account numbers.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "assistant/assistant.hpp"
#include "books/close.hpp"
#include "sales/invoices.hpp"
#include "reports/reports_dashboard.hpp"
#include "books/schema.hpp"

namespace assistant {

namespace {

// ---------------------------------------------------------------------------
// Definitions

json text_prop(const char* description) { return json{{"type", "string"}, {"description", description}}; }

json date_props() {
  return json{{"from", text_prop("Start date, YYYY-MM-DD")}, {"to", text_prop("End date, YYYY-MM-DD")}};
}

json tool(const char* name, const char* description, json properties, bool dates_required) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (dates_required) schema["required"] = json::array({"from", "to"});
  return json{{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

// ---------------------------------------------------------------------------
// Grouped totals: spending by vendor and income by who paid

// One optional clause and the text bound to it.
struct Clause {
  std::string sql;
  std::string value;
};

std::string like(const std::string& text) { return "%" + text + "%"; }

// Binds ?1 = from, ?2 = to and the clauses' values after them.
db::Stmt query_with(db::Conn& c, const std::string& sql, const std::string& from, const std::string& to,
                    const std::vector<Clause>& clauses) {
  db::Stmt st = c.prepare(sql);
  st.bind(1, from).bind(2, to);
  int n = 2;
  for (const Clause& clause : clauses) st.bind(++n, clause.value);
  return st;
}

std::string category_clause(int n) { return " AND lower(c.name) = lower(?" + std::to_string(n) + ")"; }

std::string text_clause(int n) {
  std::string p = std::to_string(n);
  return " AND (t.payee LIKE ?" + p + " OR t.description LIKE ?" + p + ")";
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

Lookup grouped(db::Conn& c, const json& input, bool spending) {
  std::string from = date_arg(input, "from");
  std::string to = date_arg(input, "to");
  std::optional<std::string> category = opt(input, "category");
  std::optional<std::string> vendor = opt(input, "vendor");

  std::string sql =
      "SELECT CASE WHEN cu.name IS NOT NULL THEN cu.name WHEN t.payee != '' THEN t.payee ELSE t.description "
      "END who, sum(t.amount), count(*)\n"
      "FROM bank_txns t LEFT JOIN accounts c ON c.id = t.category_id\n"
      "LEFT JOIN invoices i ON i.id = t.invoice_id LEFT JOIN customers cu ON cu.id = i.customer_id\n"
      "WHERE t.status != 'excluded' AND t.transfer_pair_id IS NULL AND t.date >= ?1 AND t.date <= ?2\n"
      "AND coalesce(c.subtype, '') != 'stripe'";
  sql += spending
             ? " AND t.amount < 0 AND coalesce(c.type, 'expense') = 'expense'"
             : " AND t.amount > 0 AND (coalesce(c.type, 'income') = 'income' OR t.invoice_id IS NOT NULL)";
  std::vector<Clause> clauses;
  if (category) clauses.push_back({category_clause(3), *category});
  if (vendor) clauses.push_back({text_clause(3 + static_cast<int>(clauses.size())), like(*vendor)});
  for (const Clause& clause : clauses) sql += clause.sql;
  sql += " GROUP BY who ORDER BY abs(sum(t.amount)) DESC LIMIT 40";

  json rows = json::array();
  int64_t total = 0;
  db::Stmt st = query_with(c, sql, from, to, clauses);
  while (st.step()) {
    int64_t sum = std::llabs(st.i64(1));
    total += sum;
    rows.push_back(
        {{"name", st.opt_str(0).value_or("")}, {"amount", util::dollars(sum)}, {"transactions", st.i64(2)}});
  }

  std::string what =
      std::string(spending ? "Vendor totals" : "Totals by who paid") + " " + from + " to " + to;
  if (category) what += ", category " + in_quotes(*category);
  if (vendor) what += ", vendors matching " + in_quotes(*vendor);
  return {what, json{{"from", from}, {"to", to}, {"total", util::dollars(total)}, {"rows", std::move(rows)}}};
}

// ---------------------------------------------------------------------------
// The other lookups

Lookup profit_and_loss(db::Conn& c, const json& input, const std::string& basis) {
  std::string from = date_arg(input, "from");
  std::string to = date_arg(input, "to");
  reports::Pnl p = reports::pnl(c, from, to, basis);
  json data{{"from", from},
            {"to", to},
            {"basis", basis},
            {"money_in", section_json(p.income)},
            {"cost_to_deliver", section_json(p.cogs)},
            {"gross_profit", util::dollars(p.gross_profit)},
            {"running_the_business", section_json(p.expenses)},
            {"net_profit", util::dollars(p.net)}};
  return {"Profit & loss totals, " + from + " to " + to, std::move(data)};
}

Lookup balances(db::Conn& c) {
  std::vector<reports::BankAccount> accounts = reports::bank_accounts(c);
  reports::Dashboard d = reports::dashboard(c, std::nullopt);
  json banks = json::array();
  json cards = json::array();
  for (const reports::BankAccount& a : accounts) {
    if (a.subtype == "credit_card") {
      cards.push_back({{"name", a.name}, {"owed", util::dollars(-a.balance)}});
    } else {
      banks.push_back({{"name", a.name}, {"balance", util::dollars(a.balance)}});
    }
  }
  json data{{"bank_accounts", std::move(banks)},
            {"credit_cards_owed", std::move(cards)},
            {"total_cash", util::dollars(d.cash)},
            {"customers_owe_you", util::dollars(d.owed_to_you)}};
  return {"Account balances (names only, no account numbers)", std::move(data)};
}

bool status_kept(const std::string& wanted, const std::string& status) {
  if (wanted == "overdue" || wanted == "paid") return status == wanted;
  if (wanted == "all") return true;
  return status == "open" || status == "partial" || status == "overdue";
}

Lookup invoice_list(db::Conn& c, const json& input) {
  std::string wanted = opt(input, "status").value_or("unpaid");
  json list = json::array();
  for (const invoices::Summary& inv : invoices::list(c)) {
    if (!status_kept(wanted, inv.status)) continue;
    list.push_back({{"number", inv.number},
                    {"customer", inv.customer},
                    {"issued", inv.issue_date},
                    {"due", inv.due_date},
                    {"total", util::dollars(inv.total)},
                    {"paid", util::dollars(inv.paid)},
                    {"balance", util::dollars(inv.balance)},
                    {"status", inv.status}});
    if (list.size() == 50) break;
  }
  return {"Invoices (" + wanted + ")", json{{"invoices", std::move(list)}}};
}

Lookup find_transactions(db::Conn& c, const json& input) {
  std::string from = date_arg(input, "from");
  std::string to = date_arg(input, "to");
  std::optional<std::string> search = opt(input, "search");
  std::optional<std::string> category = opt(input, "category");

  std::string sql =
      "SELECT t.date, CASE WHEN t.payee != '' THEN t.payee ELSE t.description END, t.amount, "
      "coalesce(c.name, 'Uncategorized'), t.status\n"
      "FROM bank_txns t LEFT JOIN accounts c ON c.id = t.category_id\n"
      "WHERE t.status != 'excluded' AND t.date >= ?1 AND t.date <= ?2";
  std::vector<Clause> clauses;
  if (search) clauses.push_back({text_clause(3), like(*search)});
  if (category) clauses.push_back({category_clause(3 + static_cast<int>(clauses.size())), *category});
  for (const Clause& clause : clauses) sql += clause.sql;
  sql += " ORDER BY t.date DESC, t.id DESC LIMIT 25";

  json rows = json::array();
  db::Stmt st = query_with(c, sql, from, to, clauses);
  while (st.step()) {
    rows.push_back({{"date", st.str(0)},
                    {"vendor", st.opt_str(1).value_or("")},
                    {"amount", util::dollars(st.i64(2))},
                    {"category", st.str(3)},
                    {"needs_review", st.str(4) == "review"}});
  }
  std::string what = "Up to 25 transactions, " + from + " to " + to;
  if (search) what += ", matching " + in_quotes(*search);
  return {what, json{{"transactions", std::move(rows)}}};
}

Lookup books_status(db::Conn& c) {
  close_::CloseStatus overview = close_::status(c);
  db::Stmt st = c.query(
      "SELECT coalesce(sum(t.status = 'review'), 0), coalesce(sum(t.status != 'excluded' AND "
      "t.transfer_pair_id IS NULL AND (t.category_id IS NULL OR a.subtype = 'uncat')), 0)\n"
      "FROM bank_txns t LEFT JOIN accounts a ON a.id = t.category_id");
  st.step();
  int64_t waiting = st.i64(0);
  int64_t uncategorized = st.i64(1);

  json months = json::array();
  const std::vector<close_::MonthState>& all = overview.months;
  for (size_t k = 0; k < all.size() && k < 6; ++k) {
    const close_::MonthState& m = all[all.size() - 1 - k];
    months.push_back({{"month", m.label}, {"state", m.state}});
  }
  json data{{"waiting_for_review", waiting},
            {"uncategorized", uncategorized},
            {"months_closed_in_a_row", overview.streak},
            {"months", std::move(months)}};
  return {"Review counts and closed months", std::move(data)};
}

Lookup run_named(db::Conn& c, std::string_view name, const json& input, const std::string& basis) {
  if (name == "profit_and_loss") return profit_and_loss(c, input, basis);
  if (name == "spending_by_vendor") return grouped(c, input, true);
  if (name == "income_by_customer") return grouped(c, input, false);
  if (name == "balances") return balances(c);
  if (name == "invoices") return invoice_list(c, input);
  if (name == "find_transactions") return find_transactions(c, input);
  if (name == "books_status") return books_status(c);
  throw util::Error("Unknown lookup: " + std::string(name));
}

}  // namespace

json tools() {
  json spending_props = date_props();
  spending_props["category"] = text_prop("Exact category name, optional");
  spending_props["vendor"] = text_prop("Text in the vendor name, optional");
  json invoice_props{{"status",
                      {{"type", "string"},
                       {"enum", {"unpaid", "overdue", "paid", "all"}},
                       {"description", "Which invoices; default unpaid"}}}};
  json find_props = date_props();
  find_props["search"] = text_prop("Text in the description or vendor, optional");
  find_props["category"] = text_prop("Exact category name, optional");

  return json::array({
      tool("profit_and_loss",
           "Profit & loss for a date range: money in by category, cost to deliver, running-the-business "
           "expenses by category, and net profit. Uses the company's chosen cash or accrual basis.",
           date_props(), true),
      tool("spending_by_vendor",
           "Money out in a date range, grouped by vendor (payee), largest first. Optionally limited to one "
           "category name (for example \"Office, software & supplies\") or to vendors whose name contains "
           "some text.",
           std::move(spending_props), true),
      tool("income_by_customer",
           "Money in during a date range grouped by who paid (payee or invoice customer), largest first.",
           date_props(), true),
      tool("balances",
           "Current cash in each bank account, what is owed on each credit card, and what customers owe "
           "(accounts receivable). Account names only; no account numbers.",
           json::object(), false),
      tool("invoices",
           "Invoices with customer name, dates, total, amount paid, balance and status (open, partial, "
           "overdue, paid, void).",
           std::move(invoice_props), false),
      tool("find_transactions",
           "Up to 25 individual bank and card transactions in a date range (date, vendor, amount, category), "
           "newest first. Use only when the question is about specific transactions.",
           std::move(find_props), true),
      tool("books_status",
           "How up to date the books are: transactions waiting for review, uncategorized transactions, and "
           "which months are closed.",
           json::object(), false),
  });
}

Lookup run_tool(db::Conn& c, std::string_view name, const json& input) {
  // Lower-level failures (the database's, the JSON library's) answer with
  // their own message, which the model then reads as the lookup's error.
  return util::e([&] {
    std::string basis = schema::get_setting(c, "basis").value_or("cash");
    return run_named(c, name, input, basis);
  });
}

std::optional<std::string> opt(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string_view text = util::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string date_arg(const json& input, std::string_view key) {
  auto it = input.is_object() ? input.find(key) : input.end();
  if (!input.is_object() || it == input.end() || !it->is_string()) {
    throw util::Error("'" + std::string(key) + "' is required");
  }
  return util::canon_ymd(it->get_ref<const std::string&>());
}

json section_json(const reports::Section& section) {
  json lines = json::array();
  for (const reports::ReportLine& line : section.lines) {
    lines.push_back({{"category", line.name}, {"amount", util::dollars(line.amount)}});
  }
  return json{{"total", util::dollars(section.total)}, {"by_category", std::move(lines)}};
}

}  // namespace assistant
