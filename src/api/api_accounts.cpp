// The account, bank-account and rule commands.
#include "api/api_accounts.hpp"

#include <array>

#include "bank/categorize.hpp"
#include "books/check.hpp"
#include "books/ledger.hpp"
#include "reports/reports_dashboard.hpp"
#include "books/schema.hpp"

namespace api {

namespace {

// The value under `key` when the arguments are an object that holds it.
const json* arg(const json& args, std::string_view key) {
  // A non-object argument value, such as an array or null, has no keys, so every key reads as
  // missing here, matching the readers declared in api.hpp.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------
// Categories

struct CodeRange {
  // The account type this range serves, as typed in the `type` argument of accounts_create.
  std::string_view type;
  // First and last code of the range, both inclusive.
  int64_t first;
  int64_t last;
};

// The code ranges new categories are numbered in, one per account type. The bank and card codes
// from next_bank_code lie outside all of these.
constexpr std::array<CodeRange, 5> kRanges = {{
    {"asset", 1300, 1499},
    {"liability", 2300, 2499},
    {"equity", 3300, 3899},
    {"income", 4200, 4899},
    {"expense", 7000, 7899},
}};

// Kinds of account the app itself books to; they stay visible.
constexpr std::array<std::string_view, 5> kProtected = {"ar", "stripe", "opening", "retained", "uncat"};

// Also validates the `type` argument: any text not in kRanges is refused, so accounts_create needs
// no separate check.
const CodeRange& range_of(std::string_view type) {
  for (const CodeRange& r : kRanges) {
    if (r.type == type) return r;
  }
  throw util::Error("Invalid account type");
}

// Absent or empty subtype gives the plain kind "". The only other kind is "cogs", and only on an
// expense: type "income" with subtype "cogs" is refused.
std::string category_kind(const json& args, std::string_view type) {
  std::optional<std::string> kind = so(args, "subtype");
  if (!kind) return "";
  if (*kind != "cogs" || type != "expense") throw util::Error("Invalid category kind");
  return *kind;
}

// Matches names without regard to case. ORDER BY archived puts a visible row (0) before a hidden
// one (1), so when both exist the user is told about the visible one.
void refuse_taken_name(db::Conn& c, const std::string& name) {
  // A visible account of that name is the one to name, when there is one.
  std::optional<int64_t> archived = c.one_i64(
      "SELECT archived FROM accounts WHERE lower(name) = lower(?1) ORDER BY archived LIMIT 1", name);
  if (!archived) return;
  if (*archived == 0) throw util::Error("You already have a category called \"" + name + "\"");
  throw util::Error("\"" + name +
                    "\" already exists but is hidden. Turn on \"Show hidden categories\" to bring it back.");
}

// First tries every tenth code, e.g. expense 7000, 7010, 7020 and so on up to 7890. Only when all
// of those are taken does it take any free code. free_code also answers nothing when its read
// fails, and that case reads as "maximum number".
std::string category_code(db::Conn& c, const CodeRange& r) {
  std::optional<std::string> code = free_code(c, r.first, r.last, 10);
  if (!code) code = free_code(c, r.first, r.last, 1);
  if (!code) throw util::Error("You have the maximum number of categories of this kind");
  return *code;
}

// Unlike refuse_taken_name, this checks hidden accounts too. It leaves out this account itself, so
// changing only the case of its own name passes.
void rename_category(db::Conn& c, int64_t id, const json& args) {
  const std::string name = name_arg(args, "a name");
  if (c.one_i64("SELECT id FROM accounts WHERE lower(name) = lower(?1) AND id != ?2", name, id)) {
    throw util::Error("You already have a category called \"" + name + "\" (it may be hidden)");
  }
  c.run("UPDATE accounts SET name = ?2 WHERE id = ?1", id, name);
}

// Only hiding is guarded; showing an account again is always allowed. The guard is on the
// account's subtype, not its name.
void set_archived(db::Conn& c, int64_t id, const std::string& subtype, bool archived) {
  if (archived) {
    for (std::string_view p : kProtected) {
      if (p == subtype) throw util::Error("This category is needed by the app and can't be hidden");
    }
  }
  c.run("UPDATE accounts SET archived = ?2 WHERE id = ?1", id, archived ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Bank and card accounts

// The ASCII digits of a typed card or account number's end, at most four.
std::string last4_digits(std::string_view text) {
  // Non-digits are dropped rather than refused, so "**** 1234" gives "1234". But "12-345" gives
  // five digits and is refused. Empty text gives "", which clears the stored digits.
  std::string digits;
  for (char ch : trim_space(text)) {
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  if (digits.size() > 4) throw util::Error("Enter only the last 4 digits");
  return digits;
}

// The account type decides both the stored `type` and which bank-code range next_bank_code
// searches.
std::string bank_type(std::string_view kind) {
  if (kind == "checking" || kind == "savings") return "asset";
  if (kind == "credit_card") return "liability";
  throw util::Error("Account type must be checking, savings or credit card");
}

// A checked opening balance, held until the account row exists and has an id to post it to.
struct Opening {
  int64_t cents = 0;
  std::string date;
};

// The typed opening balance's date: the argument, else the books' start,
// else today.
std::string opening_date(db::Conn& c, const json& args) {
  // so answers nothing for an empty string, so an empty opening_date falls through to the books'
  // start.
  if (std::optional<std::string> date = so(args, "opening_date")) return *date;
  if (std::optional<std::string> start = schema::get_setting(c, "books_start")) return *start;
  return util::ymd(util::today());
}

// The query yields 0 or 1, and a missing row also yields 0, so a non-bank account and an unknown
// id are refused alike.
void require_bank(db::Conn& c, int64_t id) {
  if (c.i64_or(0, "SELECT count(*) > 0 FROM accounts WHERE id = ?1 AND is_bank = 1", id) == 0) {
    throw util::Error("Account not found");
  }
}

// Counts uses as bank account or category of a bank transaction, in rules, and in journal lines.
// Lines of the opening entry are not counted, so an account with only an opening balance counts as
// unused.
bool bank_used(db::Conn& c, int64_t id) {
  return c.i64_or(0,
                  "SELECT (SELECT count(*) FROM bank_txns WHERE account_id = ?1 OR category_id = ?1)"
                  " + (SELECT count(*) FROM rules WHERE category_id = ?1)"
                  " + (SELECT count(*) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id"
                  " WHERE l.account_id = ?1 AND e.source != 'opening') > 0",
                  id) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Categories

json accounts_list(const Ctx& ctx) {
  // `used` is the number of journal lines posted to the account, opening lines included.
  json out = json::array();
  db::Stmt st = ctx.conn.query(
      "SELECT a.id, a.code, a.name, a.type, a.subtype, a.is_bank, a.archived,"
      " (SELECT count(*) FROM journal_lines l WHERE l.account_id = a.id) FROM accounts a"
      " ORDER BY a.type, a.code, a.name");
  while (st.step()) {
    out.push_back(json{{"id", st.i64(0)},
                       {"code", st.str(1)},
                       {"name", st.str(2)},
                       {"type", st.str(3)},
                       {"subtype", st.str(4)},
                       {"is_bank", st.i64(5) != 0},
                       {"archived", st.i64(6) != 0},
                       {"used", st.i64(7)}});
  }
  return out;
}

// Checks run before any write: name, type, kind, taken name, free code. Only then is the row
// inserted.
json accounts_create(const Ctx& ctx) {
  const std::string name = name_arg(ctx.args, "a name");
  const std::string& type = s(ctx.args, "type");
  const CodeRange& range = range_of(type);
  const std::string kind = category_kind(ctx.args, type);
  refuse_taken_name(ctx.conn, name);
  const std::string code = category_code(ctx.conn, range);
  ctx.conn.run("INSERT INTO accounts(code, name, type, subtype) VALUES (?1, ?2, ?3, ?4)", code, name, type,
               kind);
  return json{{"id", ctx.conn.last_insert_rowid()}};
}

// A failed read is answered like a missing row. A `name` key of any JSON type triggers
// rename_category, whose name_arg refuses a bad value. A non-boolean `archived` is ignored. If
// hiding is refused after a rename, the router's ROLLBACK undoes the rename too.
json accounts_update(const Ctx& ctx) {
  const int64_t id = i(ctx.args, "id");
  std::optional<std::string> subtype;
  try {
    subtype = ctx.conn.one_str("SELECT subtype FROM accounts WHERE id = ?1", id);
  } catch (const std::exception&) {
    subtype.reset();
  }
  if (!subtype) throw util::Error("Category not found");
  if (arg(ctx.args, "name")) rename_category(ctx.conn, id, ctx.args);
  if (const json* archived = arg(ctx.args, "archived"); archived && archived->is_boolean()) {
    set_archived(ctx.conn, id, *subtype, archived->get<bool>());
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bank and card accounts

json bank_list(const Ctx& ctx) { return j(reports::bank_accounts(ctx.conn)); }

// When an opening balance is given and its questions are not yet confirmed, the confirmation
// answer returns before anything is written.
json bank_create(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const std::string name = name_arg(ctx.args, "an account name");
  const std::string& kind = s(ctx.args, "kind");
  const std::string type = bank_type(kind);
  const std::string last4 = last4_digits(so(ctx.args, "last4").value_or(""));
  std::optional<Opening> opening;
  if (std::optional<std::string> amount = so(ctx.args, "opening_balance")) {
    const int64_t cents = opening_cents(kind, *amount);
    const std::string date = util::canon_ymd(opening_date(c, ctx.args));
    // The account does not exist yet, so no id has amounts to compare with.
    if (std::optional<json> ask = ask_first(ctx.args, check::opening_questions(c, 0, date, cents))) {
      return *ask;
    }
    opening = Opening{cents, date};
  }
  const std::string code = next_bank_code(c, type);
  const std::string institution = trim_space(so(ctx.args, "institution").value_or(""));
  c.run(
      "INSERT INTO accounts(code, name, type, subtype, is_bank, institution, last4) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
      code, name, type, kind, institution, last4);
  const int64_t id = c.last_insert_rowid();
  // Posted only after the insert, because the opening entry needs the new account's id.
  if (opening) ledger::set_opening_balance(c, id, opening->cents, opening->date);
  return json{{"id", id}};
}

// Each field changes only when its key is present. last4 and institution are skipped unless they
// are strings. An empty last4 string stores "".
json bank_update(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const int64_t id = i(ctx.args, "id");
  require_bank(c, id);
  if (arg(ctx.args, "name")) {
    c.run("UPDATE accounts SET name = ?2 WHERE id = ?1", id, name_arg(ctx.args, "an account name"));
  }
  if (const json* last4 = arg(ctx.args, "last4"); last4 && last4->is_string()) {
    c.run("UPDATE accounts SET last4 = ?2 WHERE id = ?1", id,
          last4_digits(last4->get_ref<const std::string&>()));
  }
  if (const json* inst = arg(ctx.args, "institution"); inst && inst->is_string()) {
    c.run("UPDATE accounts SET institution = ?2 WHERE id = ?1", id,
          trim_space(inst->get_ref<const std::string&>()));
  }
  return true;
}

// A missing row and a non-bank account both read 0 here and are refused.
json bank_archive(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const int64_t id = i(ctx.args, "id");
  if (c.i64_or(0, "SELECT is_bank FROM accounts WHERE id = ?1", id) == 0) {
    throw util::Error("Account not found");
  }
  if (bank_used(c, id)) {
    // Kept for its history; a later bank sync makes a new account for it.
    c.run("UPDATE accounts SET archived = 1, external_id = NULL WHERE id = ?1", id);
  } else {
    // The opening balance is set to zero first, while the account row still exists; the row is
    // deleted after.
    ledger::set_opening_balance(c, id, 0, util::ymd(util::today()));
    c.run("DELETE FROM accounts WHERE id = ?1", id);
  }
  return true;
}

// The subtype sets the sign: opening_cents negates the amount for a credit_card. A read error is
// answered as "Account not found".
json bank_opening(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const int64_t id = i(ctx.args, "id");
  std::optional<std::string> subtype;
  try {
    subtype = c.one_str("SELECT subtype FROM accounts WHERE id = ?1 AND is_bank = 1", id);
  } catch (const std::exception&) {
    subtype.reset();
  }
  if (!subtype) throw util::Error("Account not found");
  const int64_t cents = opening_cents(*subtype, s(ctx.args, "amount"));
  const std::string date = util::canon_ymd(s(ctx.args, "date"));
  if (std::optional<json> ask = ask_first(ctx.args, check::opening_questions(c, id, date, cents))) {
    return *ask;
  }
  ledger::set_opening_balance(c, id, cents, date);
  return true;
}

// Answers JSON null when the account has no opening entry. Only the first matching row is read.
json bank_opening_get(const Ctx& ctx) {
  const int64_t id = i(ctx.args, "id");
  db::Stmt st = ctx.conn.query(
      "SELECT e.date, l.amount, b.subtype FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
      "JOIN accounts b ON b.id = l.account_id WHERE e.source = 'opening' AND l.account_id = ?1",
      id);
  if (!st.step()) return nullptr;
  const int64_t amount = st.i64(1);
  // A card's balance is stored owed (negative); the page shows it as typed.
  return json{{"date", st.str(0)}, {"amount", st.str(2) == "credit_card" ? -amount : amount}};
}

// ---------------------------------------------------------------------------
// Rules

json rules_list(const Ctx& ctx) {
  // The inner join leaves out any rule whose category row is absent. Rules are ordered by match
  // text without regard to case.
  json out = json::array();
  db::Stmt st = ctx.conn.query(
      "SELECT r.id, r.match_text, r.direction, r.category_id, a.name FROM rules r "
      "JOIN accounts a ON a.id = r.category_id ORDER BY lower(r.match_text)");
  while (st.step()) {
    out.push_back(json{{"id", st.i64(0)},
                       {"match_text", st.str(1)},
                       {"direction", st.str(2)},
                       {"category_id", st.i64(3)},
                       {"category", st.str(4)}});
  }
  return out;
}

// The length is counted in characters after trimming, so "  a " (one character) is refused. The
// direction defaults to "any".
json rules_create(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const std::string text = trim_space(s(ctx.args, "match_text"));
  const size_t n = char_count(text);
  if (n < 2 || n > 100) throw util::Error("Rule text should be 2 to 100 characters");
  const std::string direction = check_direction(so(ctx.args, "direction").value_or("any"));
  const int64_t category = i(ctx.args, "category_id");
  // The returned Category is not needed; the call is made for its refusals.
  check_category(c, category);
  c.run("INSERT INTO rules(match_text, direction, category_id) VALUES (?1, ?2, ?3)", text, direction,
        category);
  // Called after the insert, with the auto_confirm setting; its result is answered as also_filed.
  return json{{"also_filed", categorize::refresh_review(c, auto_confirm(c))}};
}

// run answers the number of rows changed, so an unknown id deletes nothing and is refused.
json rules_delete(const Ctx& ctx) {
  const int64_t id = i(ctx.args, "id");
  if (ctx.conn.run("DELETE FROM rules WHERE id = ?1", id) == 0) throw util::Error("Rule not found");
  return true;
}

}  // namespace api
