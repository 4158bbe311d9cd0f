// Transaction and statement-import commands.
#include "api/api_txns.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <variant>

#include "bank/categorize.hpp"
#include "books/check.hpp"
#include "books/close.hpp"
#include "bank/import.hpp"
#include "bank/import_questions.hpp"
#include "books/ledger.hpp"
#include "reports/reports_kept.hpp"
#include "books/store.hpp"

namespace api {

namespace {

using Param = std::variant<int64_t, std::string>;

// ---------------------------------------------------------------------------
// txns.list, built clause by clause with its positional parameters

void status_clause(const json& args, std::string& sql) {
  std::optional<std::string> status = so(args, "status");
  if (status == "review") {
    sql += " AND t.status = 'review'";
  } else if (status == "excluded") {
    sql += " AND t.status = 'excluded'";
  } else if (status == "uncategorized") {
    sql +=
        " AND t.status != 'excluded' AND t.transfer_pair_id IS NULL AND (t.category_id IS NULL OR c.subtype "
        "= 'uncat')";
  } else {
    sql += " AND t.status != 'excluded'";
  }
}

void category_clause(db::Conn& c, int64_t category, std::string& sql, std::vector<Param>& params) {
  db::Stmt st = c.query("SELECT type, subtype FROM accounts WHERE id = ?1", category);
  if (st.step() && st.str(1) == "uncat") {
    // An uncategorized account also lists the unfiled rows of its sign and
    // unpaired transfers still in review, never paired rows.
    std::string sign = st.str(0) == "income" ? "t.amount >= 0" : "t.amount < 0";
    sql += " AND (t.category_id = ? OR (t.transfer_pair_id IS NULL AND " + sign +
           " AND (t.category_id IS NULL OR (t.status = 'review' AND c.is_bank = 1))))";
  } else {
    sql += " AND t.category_id = ?";
  }
  params.emplace_back(category);
}

// The page draws a text with each run of blanks as one space, so a search
// compares that drawing, with ASCII letters in one case as LIKE has them.
bool blank(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

std::string as_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    const auto ch = static_cast<unsigned char>(text[k]);
    if (!blank(ch)) {
      out.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch));
    } else if (out.empty() || out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

// tlw_shows(text, needle): whether the text as drawn holds the needle (given
// as_shown). No pattern is built, so a search of any length is just text.
extern "C" void shows(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (!text || !needle) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view n(needle, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
  const std::string_view t(text, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  try {
    sqlite3_result_int(ctx, n.size() <= t.size() && as_shown(t).find(n) != std::string::npos);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// Once per connection: defining a function again would recompile every
// statement the connection keeps.
void define_shows(db::Conn& c) {
  if (c.cached("SELECT 1 FROM pragma_function_list WHERE name = 'tlw_shows'").step()) return;
  if (sqlite3_create_function_v2(c.raw(), "tlw_shows", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, shows,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    throw util::Error(sqlite3_errmsg(c.raw()));
}

void search_clause(db::Conn& c, const std::string& search, std::string& sql, std::vector<Param>& params) {
  define_shows(c);
  std::string text = as_shown(trim_space(search));
  std::string digits = text;
  std::erase_if(digits, [](char ch) { return ch == '$' || ch == ',' || ch == '-'; });
  sql +=
      " AND (tlw_shows(t.description, ?) OR tlw_shows(t.payee, ?) OR tlw_shows(c.name, ?) OR "
      "tlw_shows(t.note, ?) OR tlw_shows(printf('%.2f', abs(t.amount) / 100.0), ?))";
  for (int k = 0; k < 4; ++k) params.emplace_back(text);
  params.emplace_back(digits);
}

// A row of the list. The screen asks for up to 1,000 at a time, so the keys
// go in at the end of the row's map in their (ascending) order rather than
// through an initializer list, which copies every value and sorts the keys.
json list_row(const db::Stmt& st) {
  auto nullable = [&](int col) { return st.is_null(col) ? json(nullptr) : json(st.i64(col)); };
  json row(json::value_t::object);
  json::object_t& o = row.get_ref<json::object_t&>();
  auto put = [&](const char* key, json value) { o.emplace_hint(o.end(), key, std::move(value)); };
  put("account", st.str(12));
  put("account_id", st.i64(11));
  put("amount", st.i64(4));
  put("category", st.is_null(7) ? json(nullptr) : json(st.str(7)));
  put("category_id", nullable(6));
  put("date", st.str(1));
  put("description", st.str(2));
  put("id", st.i64(0));
  put("invoice_id", nullable(16));
  put("last4", st.str(13));
  put("note", st.str(14));
  put("payee", st.str(3));
  put("reason", st.str(9));
  put("source", st.str(8));
  put("status", st.str(5));
  put("transfer_pair_id", nullable(10));
  put("uncategorized", st.opt_str(15) == "uncat");
  return row;
}

// ---------------------------------------------------------------------------
// Filing

// The nearest opposite row of bank or card account `other` within 7 days
// that may still be paired. A row the user or a rule filed elsewhere stays
// where it is, but one already filed to this row's account is this
// transfer's other side: booking both alone would count the money twice.
std::optional<int64_t> counterpart(db::Conn& c, int64_t other, int64_t own, int64_t amount,
                                   const std::string& date) {
  return c.one_i64(
      "SELECT id FROM bank_txns WHERE account_id = ?1 AND amount = ?2 AND transfer_pair_id IS NULL AND "
      "invoice_id IS NULL AND status != 'excluded' "
      "AND (status = 'review' OR suggestion_source NOT IN ('rule', 'you', 'stripe') OR category_id = ?4) "
      "AND abs(julianday(date) - julianday(?3)) <= 7 ORDER BY abs(julianday(date) - julianday(?3)) LIMIT 1",
      other, -amount, date, own);
}

struct TxnHead {
  int64_t account_id = 0;
  int64_t amount = 0;
  std::string date;
};

TxnHead read_head(db::Conn& c, int64_t id) {
  try {
    db::Stmt st = c.query("SELECT account_id, amount, date FROM bank_txns WHERE id = ?1", id);
    if (st.step()) return TxnHead{st.i64(0), st.i64(1), st.str(2)};
  } catch (const std::exception&) {
  }
  throw util::Error("Transaction not found");
}

void file_one(db::Conn& c, int64_t id, int64_t category, const Category& cat) {
  ledger::unpair_transfer(c, id);
  TxnHead head = read_head(c, id);
  if (head.account_id == category) throw util::Error("A transaction can't be filed to its own account");
  if (cat.is_bank) {
    if (auto other = counterpart(c, category, head.account_id, head.amount, head.date)) {
      ledger::pair_transfer(c, id, *other);
      return;
    }
  }
  c.run(
      "UPDATE bank_txns SET category_id = ?2, invoice_id = NULL, status = 'confirmed', suggestion_source = "
      "'you', "
      "suggestion_reason = ?3 WHERE id = ?1",
      id, category, "Filed by you under " + cat.name);
  ledger::repost(c, id);
}

json also_filed(db::Conn& c) { return json{{"also_filed", categorize::refresh_review(c, auto_confirm(c))}}; }

// ---------------------------------------------------------------------------
// Statements

std::optional<import::Mapping> mapping_arg(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("mapping");
  if (it == args.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<import::Mapping>();
  } catch (const nlohmann::json::exception&) {
    // The reader's own words name its functions, not the mapping.
    throw util::Error("The column mapping isn't in the expected form");
  }
}

}  // namespace

json txns_list(const Ctx& ctx) {
  const json& args = ctx.args;
  std::string sql =
      "SELECT t.id, t.date, t.description, t.payee, t.amount, t.status, t.category_id, c.name, "
      "t.suggestion_source, t.suggestion_reason, t.transfer_pair_id, t.account_id, b.name, b.last4, t.note, "
      "c.subtype, t.invoice_id FROM bank_txns t JOIN accounts b ON b.id = t.account_id "
      "LEFT JOIN accounts c ON c.id = t.category_id WHERE 1=1";
  std::vector<Param> params;
  status_clause(args, sql);
  if (auto account = io(args, "account_id")) {
    sql += " AND t.account_id = ?";
    params.emplace_back(*account);
  }
  if (auto category = io(args, "category_id")) category_clause(ctx.conn, *category, sql, params);
  if (auto from = so(args, "from")) {
    sql += " AND t.date >= ?";
    params.emplace_back(*from);
  }
  if (auto to = so(args, "to")) {
    sql += " AND t.date <= ?";
    params.emplace_back(*to);
  }
  if (auto search = so(args, "search")) search_clause(ctx.conn, *search, sql, params);
  int64_t limit = std::clamp<int64_t>(io(args, "limit").value_or(500), 1, 5000);
  sql += " ORDER BY t.date DESC, t.id DESC LIMIT " + std::to_string(limit);

  db::Stmt st = ctx.conn.prepare(sql);
  for (size_t k = 0; k < params.size(); ++k) {
    std::visit([&](const auto& v) { st.bind(static_cast<int>(k + 1), v); }, params[k]);
  }
  json rows = json::array();
  while (st.step()) rows.push_back(list_row(st));
  return rows;
}

json txns_counts(const Ctx& ctx) {
  if (const reports::kept::Book* b = reports::kept::book(ctx.conn, reports::kept::Build::kRepeat))
    return json{{"review", b->review}, {"all", b->not_excluded}, {"excluded", b->excluded}};
  db::Stmt st = ctx.conn.query(
      "SELECT coalesce(sum(status='review'),0), coalesce(sum(status!='excluded'),0), "
      "coalesce(sum(status='excluded'),0) FROM bank_txns");
  st.step();
  return json{{"review", st.i64(0)}, {"all", st.i64(1)}, {"excluded", st.i64(2)}};
}

json txns_add(const Ctx& ctx) {
  const json& args = ctx.args;
  int64_t account = i(args, "account_id");
  std::string date = util::canon_ymd(s(args, "date"));
  std::optional<int64_t> amount = util::parse_money(s(args, "amount"));
  if (!amount) throw util::Error("Not a valid amount");
  std::string description = trim_space(s(args, "description"));
  if (*amount == 0 || description.empty()) throw util::Error("Enter a description and a non-zero amount");
  close_::guard(ctx.conn, date);
  if (auto ask = ask_first(args, check::txn_questions(ctx.conn, account, date, *amount))) return *ask;

  import::Row row{date, description, *amount, "manual:" + store::random_uuid()};
  import::ImportResult result = import::add_rows(ctx.conn, account, {row}, "manual", auto_confirm(ctx.conn));
  if (auto category = io(args, "category_id"); category && !result.new_ids.empty()) {
    json nested{
        {"company", ctx.company}, {"ids", json::array({result.new_ids.front()})}, {"category_id", *category}};
    txns_categorize(Ctx{ctx.store, ctx.company, ctx.conn, "txns.categorize", nested});
  }
  return j(result);
}

json txns_categorize(const Ctx& ctx) {
  const json& args = ctx.args;
  int64_t category = i(args, "category_id");
  Category cat = check_category(ctx.conn, category);
  std::optional<std::string> rule_text;
  std::string direction;
  if (auto text = so(args, "rule_text")) {
    rule_text = trim_space(*text);
    size_t n = char_count(*rule_text);
    if (n < 2 || n > 100) throw util::Error("Rule text should be 2 to 100 characters");
    direction = check_direction(so(args, "rule_direction").value_or("any"));
  }
  for (int64_t id : ids(args)) file_one(ctx.conn, id, category, cat);
  if (rule_text) {
    // Stored before the refresh, so the refresh already files by it.
    ctx.conn.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, ?2, ?3)", *rule_text,
                 direction, category);
  }
  return also_filed(ctx.conn);
}

// "Confirm all" sends every waiting row at once: each row's statements are the
// connection's kept ones, so an update isn't compiled (with the triggers of
// its table) once per row.
json txns_confirm(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  for (int64_t id : ids(ctx.args)) {
    std::optional<int64_t> pair;
    std::string source;
    try {
      db::Stmt st =
          c.cached_query("SELECT transfer_pair_id, suggestion_source FROM bank_txns WHERE id = ?1", id);
      if (!st.step()) throw util::Error("Transaction not found");
      pair = st.opt_i64(0);
      source = st.str(1);
    } catch (const std::exception&) {
      throw util::Error("Transaction not found");
    }
    if (!pair && source == "transfer") {
      if (auto other = categorize::suggest(c, id).transfer_with) {
        ledger::pair_transfer(c, id, *other);
        continue;
      }
    }
    // A deposit waiting as a card payout is confirmed by linking the payout,
    // so that payout can't be offered for another deposit as well.
    if (!pair && source == "stripe" && categorize::apply(c, id, true)) continue;
    int64_t changed = c.cached_run(
        "UPDATE bank_txns SET status = 'confirmed' WHERE id = ?1 AND status = 'review' AND category_id IS "
        "NOT NULL AND category_id NOT IN (SELECT id FROM accounts WHERE subtype = 'uncat')",
        id);
    if (changed > 0) ledger::repost(c, id);
  }
  return also_filed(c);
}

json txns_exclude(const Ctx& ctx) {
  for (int64_t id : ids(ctx.args)) {
    ledger::unpair_transfer(ctx.conn, id);
    ctx.conn.run("UPDATE bank_txns SET status = 'excluded', invoice_id = NULL WHERE id = ?1", id);
    // An excluded row is no payout's deposit: free the payout to match again.
    ctx.conn.run("UPDATE stripe_payouts SET bank_txn_id = NULL WHERE bank_txn_id = ?1", id);
    ledger::repost(ctx.conn, id);
  }
  return true;
}

json txns_restore(const Ctx& ctx) {
  for (int64_t id : ids(ctx.args)) {
    auto date = ctx.conn.one_str("SELECT date FROM bank_txns WHERE id = ?1 AND status = 'excluded'", id);
    if (!date) continue;
    close_::guard(ctx.conn, *date);
    ctx.conn.run("UPDATE bank_txns SET status = 'review' WHERE id = ?1", id);
    // A fresh suggestion, but a restored row always waits for the user.
    categorize::apply(ctx.conn, id, false);
  }
  return true;
}

json txns_unpair(const Ctx& ctx) {
  ledger::unpair_transfer(ctx.conn, i(ctx.args, "id"));
  return true;
}

json txns_note(const Ctx& ctx) {
  std::string note = trim_space(s(ctx.args, "note"));
  if (char_count(note) > 1000) throw util::Error("Notes can be up to 1,000 characters");
  int64_t id = i(ctx.args, "id");
  if (ctx.conn.run("UPDATE bank_txns SET note = ?2 WHERE id = ?1", id, note) == 0)
    throw util::Error("Transaction not found");
  return true;
}

// A date column that no date decides is read as the account's earlier
// imports proved, else in the desktop locale's order; the page names the
// account it previews for, so the preview shows the dates the import stores
// and the `questions` the import will ask.
//
// With `choose_columns` true, a CSV file whose columns the guess (or the
// columns given) can't read answers, instead of the refusal, an empty preview
// with the refusal as `failed` and the file's first `records`, from which the
// page lets the user choose the columns.
json import_preview(const Ctx& ctx) {
  std::optional<import::Mapping> mapping = mapping_arg(ctx.args);
  const util::DayOrder undecided = import::account_day_order(ctx.conn, io(ctx.args, "account_id"));
  const std::string& text = file_text(ctx.args);
  import::Preview p;
  try {
    p = import::preview_and_keep(text, mapping, undecided);
  } catch (const util::Error& e) {
    const std::string_view why = e.what();
    const bool choosing = ctx.args.is_object() && ctx.args.value("choose_columns", json()) == true;
    if (!choosing || import::is_ofx(text) ||
        (why != import::kUnrecognizedColumns && why != import::kNoTransactions))
      throw;
    import::ColumnSample sample = import::column_sample(text, mapping);
    p.format = "csv";
    p.mapping = sample.mapping;
    if (sample.mapping.header_row < sample.records.size())
      p.headers = sample.records[sample.mapping.header_row];
    json out = j(p);
    out["total"] = 0;
    out["failed"] = why;
    out["records"] = sample.records;
    return out;
  }
  size_t total = p.rows.size();
  if (p.rows.size() > 8) p.rows.resize(8);
  json out = j(p);
  out["total"] = total;
  out["questions"] = j(import::file_questions(ctx.conn, io(ctx.args, "account_id"), p));
  return out;
}

json import_commit(const Ctx& ctx) {
  int64_t account = i(ctx.args, "account_id");
  std::optional<import::Mapping> mapping = mapping_arg(ctx.args);
  import::Preview p =
      import::take_preview(file_text(ctx.args), mapping, import::account_day_order(ctx.conn, account));
  const json& args = ctx.args;
  // Another currency or another account's file is stored only once the user says so.
  if (auto ask = ask_first(args, import::file_questions(ctx.conn, account, p))) return *ask;
  if (args.is_object() && args.contains("flip") && args.at("flip") == true) {
    for (import::Row& r : p.rows) r.amount = -r.amount;
  }
  std::string source = p.format == "ofx" ? "ofx" : "csv";
  json result = j(import::add_rows(ctx.conn, account, p.rows, source, auto_confirm(ctx.conn)));
  if (p.proved_order) import::remember_day_order(ctx.conn, account, *p.proved_order);
  return result;
}

}  // namespace api
