// The command layer: the guarded entry `dispatch`, the router with its
// command table and transaction frame, the argument readers and shared
// checks every command uses, and the company commands.
//
// Errors are thrown as util::Error carrying the sentence the user reads;
// `dispatch` is the one place that turns them (and faults) into answers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "books/check.hpp"
#include "books/coa.hpp"
#include "base/typed_text.hpp"
#include "base/db.hpp"
#include "base/util.hpp"

namespace store {
class Store;
}

namespace api {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Entry and router

// One command's answer: the JSON value, or the sentence of its refusal.
struct Answer {
  bool ok = true;
  json value;         // when ok
  std::string error;  // when not ok
};

// The refusal of arguments nested deeper than util::kMaxJsonDepth.
inline constexpr std::string_view kTooDeep =
    "That request has lists or groups nested more than 256 deep, so it was not read. Nothing was changed.";
static_assert(util::kMaxJsonDepth == 256);

// The guarded entry of every command (the page, tlw-dev, the status thread).
// Refuses arguments nested too deeply with kTooDeep. SQLite's "database or
// disk is full" answers store::kDiskFull. Answers route's value, or util::Error's sentence; any
// other exception answers "Something went wrong with that request, and nothing was changed. Please try
// again.". Never throws; locks and transactions taken inside are released as the exception unwinds.
Answer dispatch(store::Store& st, std::string_view cmd, const json& args);

// The process is ending: each company's kept connection saves what it keeps
// for the next start (see reports::kept::save) and closes. Skipped while a
// command still holds the books lock. Never throws.
void close_books(store::Store& st) noexcept;

// Answers one named command: its value, or throws util::Error. Unlocked names
// run without the books lock; every other name takes it first. A name that
// is no top-level command goes down the per-company path: `company` (else
// "Missing 'company'"), the registry ("Company not found: " + id), a fresh
// connection (its error text), then company_cmd inside util::in_tx (books
// check before COMMIT, ROLLBACK on any error).
json route(store::Store& st, std::string_view cmd, const json& args);

// What a per-company command is given: the company's id, its fresh
// connection (inside the command's transaction) and the arguments.
struct Ctx {
  store::Store& store;
  const std::string& company;
  db::Conn& conn;
  std::string_view cmd;
  const json& args;
};

// The per-company switch: runs the command of that name, or throws
// "Unknown command: " + name. Never commits or rolls back itself.
json company_cmd(store::Store& st, const std::string& company, db::Conn& conn, std::string_view cmd,
                 const json& args);

using TopFn = json (*)(store::Store& st, const json& args);
using CompanyFn = json (*)(const Ctx& ctx);

// Lock rule of a command name. Whole: the router holds the books lock for the
// whole command. Own: the command starts without it and takes it itself only
// around its writes (or never).
enum class Lock { kWhole, kOwn };
enum class Level { kTop, kCompany };

struct CommandInfo {
  std::string_view name;
  Lock lock;
  Level level;
};

// Every name of the command layer with its lock rule and level (79).
std::span<const CommandInfo> command_list();
// The entry of a name in command_list, or nothing.
const CommandInfo* command_info(std::string_view name);

// One handler: a top-level or a per-company function for a name.
struct Command {
  std::string_view name;
  Lock lock;
  TopFn top = nullptr;          // set for top-level commands
  CompanyFn company = nullptr;  // set for per-company commands
};

// A command table and the routing over it. The application uses the
// built-in table (router()); tests build their own.
class Router {
 public:
  explicit Router(std::vector<Command> commands);
  json route(store::Store& st, std::string_view cmd, const json& args) const;
  json company_cmd(const Ctx& ctx) const;
  // The handler of a name, or nothing when the name has none.
  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> commands_;  // sorted by name
};

// The router over every command built so far.
const Router& router();

// dispatch over another command table.
Answer dispatch(const Router& r, store::Store& st, std::string_view cmd, const json& args);

// ---------------------------------------------------------------------------
// Argument readers. A key of a non-object argument value is missing.
// Required readers throw "Missing '<key>'" when the key is absent or of the
// wrong JSON type.

// The text of a required string argument (the empty text is accepted).
const std::string& s(const json& args, std::string_view key);
// A required integer: a JSON number without fraction or exponent that fits
// a signed 64-bit integer (7.0, "7" and 2^63 are not integers).
int64_t i(const json& args, std::string_view key);
// An optional text: nothing when absent, not a string, or empty.
std::optional<std::string> so(const json& args, std::string_view key);
// An optional integer: nothing when absent or not an integer. Never refuses.
std::optional<int64_t> io(const json& args, std::string_view key);
// The integers of `ids` in order (other elements dropped); "Missing 'ids'"
// when it is no array; over 5,000: "Too many transactions at once. Try
// 5,000 or fewer.".
std::vector<int64_t> ids(const json& args);
// The `name` argument as util::name_text keeps it, 1 to 120 characters. `what` is "a company
// name", "an account name" or "a name": empty -> "Please enter " + what; too
// long -> "That " + what without its article + " is too long".
std::string name_arg(const json& args, std::string_view what);
// The basis: a non-empty `basis` argument, else the setting, else "cash";
// anything but "cash" or "accrual" -> "Basis must be cash or accrual".
std::string basis(db::Conn& c, const json& args);
// The setting auto_confirm: off only when it is exactly "0".
bool auto_confirm(db::Conn& c);
// The company's kept connection for the holder of the books lock, tracking
// its changes (the commit-time check and the kept report sums live on it);
// books made before the review log get its first pass behind commands.
db::Conn& tracked_books(store::Store& st, const std::string& id);
// Nothing (go on) when there are no questions or `confirmed` is JSON true;
// otherwise the confirmation answer {needs_confirm: true, questions}.
std::optional<json> ask_first(const json& args, const std::vector<check::Question>& questions);
// Cents of a typed opening balance, negated for kind "credit_card";
// "Opening balance isn't a valid amount" when the text is no amount.
int64_t opening_cents(std::string_view kind, std::string_view amount);

// The account a transaction or rule may be filed under.
struct Category {
  bool is_bank = false;
  std::string name;
  std::string subtype;
};
// Refuses "Category not found" (no row or any read error), an archived
// account ("\"<name>\" is hidden. Show it again in Categories first."),
// receivables ("To record a customer payment, match the deposit to its
// invoice on the Invoices screen"), the opening and retained accounts
// ("\"<name>\" is kept by the app and can't be used for transactions").
Category check_category(db::Conn& c, int64_t account_id);
// "in", "out" or "any"; else "Rule direction must be in, out or any".
std::string check_direction(std::string_view direction);
// A free code for a new bank (1000-1099) or, for type "liability", card
// account (2000-2099); none: "You have the maximum number of bank and card
// accounts".
using coa::next_bank_code;
// The first of lowest, lowest + step, ... up to highest that no account's
// code holds, as text; nothing when none is free or the read fails.
using coa::free_code;
// The `text` argument (a string, else "Missing 'text'") of at most
// 30,000,000 bytes, else "That file is too large. Export a shorter date range
// from your bank.".
const std::string& file_text(const json& args);
// Escapes \, % and _ with \ for a LIKE pattern with ESCAPE '\'.
std::string like_escape(std::string_view text);
// $HOME/Downloads, or the temporary folder without HOME; nothing is created.
std::string dirs_downloads();

// A typed result as JSON; a serializer failure is thrown as its own text.
template <class T>
json j(const T& value) {
  return util::e([&] { return json(value); });
}

// Trims Unicode white space at both ends of UTF-8 text.
using util::trim_space;
// Number of characters (code points) of UTF-8 text.
using util::char_count;

// ---------------------------------------------------------------------------
// Company commands (top-level, under the books lock)

json companies_list(store::Store& st, const json& args);
json companies_industries(store::Store& st, const json& args);
json companies_create(store::Store& st, const json& args);
json companies_rename(store::Store& st, const json& args);
json companies_delete(store::Store& st, const json& args);

// Whether two company names are the same under the registry's rule: equal
// after folding ASCII A-Z to lower case.
bool same_company_name(std::string_view a, std::string_view b);

}  // namespace api
