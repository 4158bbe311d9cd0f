// Argument readers and the checks shared by several commands.
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>

#include <sqlite3.h>

#include <chrono>

#include "api/api.hpp"
#include "bank/categorize.hpp"
#include "base/name_text.hpp"
#include "books/check.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"

namespace api {

namespace {

// The value under key, or null when the arguments are no object or lack it.
const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Books made before the review log get its first pass when they are opened,
// a part at a time between commands, instead of in the first filing.
store::Store::Step review_catch_up(db::Conn& c) {
  using std::chrono::milliseconds;
  std::shared_ptr<categorize::CatchUp> up = categorize::CatchUp::for_books(c);
  if (!up) return {};
  // What the connection had written and seen others commit after the last
  // part: anything since ends that part's pass.
  struct Seen {
    int64_t changes = -1, version = -1;
    bool operator==(const Seen&) const = default;
  };
  auto seen = std::make_shared<Seen>();
  auto tries = std::make_shared<int>(0);  // parts that couldn't go on with their pass
  return [up, seen, tries](db::Conn& c) -> std::optional<milliseconds> {
    auto now = [&c] { return Seen{c.total_changes(), c.i64_or(-1, "PRAGMA data_version")}; };
    // Its first commit would stop the books check's audit at opening, and
    // then audit the whole book itself while holding the books lock.
    if (check::auditing(c)) return milliseconds(50);
    const bool undisturbed = *seen == now();
    // Books written to all the time are left to the next refresh.
    if (!undisturbed && *seen != Seen{} && ++*tries > 100) return std::nullopt;
    *seen = Seen{};
    // Another program's write lock is not waited for while commands wait.
    const int64_t timeout = c.i64_or(5000, "PRAGMA busy_timeout");
    sqlite3_busy_timeout(c.raw(), 0);
    bool more = false;
    try {
      more = util::in_tx(c, [&](db::Conn& tx) {
        return up->step(tx, auto_confirm(tx), undisturbed, 100'000,
                        std::chrono::steady_clock::now() + milliseconds(20));
      });
    } catch (const util::Error& e) {
      sqlite3_busy_timeout(c.raw(), static_cast<int>(timeout));
      // Left to the next refresh after a failure, or after long busy books.
      if (std::string_view(e.what()) != sqlite3_errstr(SQLITE_BUSY) || ++*tries > 100) return std::nullopt;
      return milliseconds(100);
    }
    sqlite3_busy_timeout(c.raw(), static_cast<int>(timeout));
    *seen = now();
    if (!more) return std::nullopt;
    return milliseconds(1);
  };
}

[[noreturn]] void missing(std::string_view key) { throw util::Error("Missing '" + std::string(key) + "'"); }

// A JSON integer as the page means it: no fraction or exponent, within int64.
// The JSON reader keeps non-negative integers unsigned, so those above
// INT64_MAX must be refused here.
std::optional<int64_t> as_int(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

const std::string& s(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (!v || !v->is_string()) missing(key);
  return v->get_ref<const std::string&>();
}

int64_t i(const json& args, std::string_view key) {
  const json* v = find(args, key);
  std::optional<int64_t> n = v ? as_int(*v) : std::nullopt;
  if (!n) missing(key);
  return *n;
}

std::optional<std::string> so(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> io(const json& args, std::string_view key) {
  const json* v = find(args, key);
  return v ? as_int(*v) : std::nullopt;
}

std::vector<int64_t> ids(const json& args) {
  const json* v = find(args, "ids");
  if (!v || !v->is_array()) missing("ids");
  std::vector<int64_t> out;
  for (const json& e : *v) {
    if (auto n = as_int(e)) out.push_back(*n);
  }
  if (out.size() > 5000) throw util::Error("Too many transactions at once. Try 5,000 or fewer.");
  return out;
}

std::string name_arg(const json& args, std::string_view what) {
  std::string name = util::name_text(s(args, "name"));
  if (name.empty()) throw util::Error("Please enter " + std::string(what));
  if (util::name_length(name) > util::kNameMost) {
    std::string_view noun = what;
    if (noun.starts_with("a ")) noun.remove_prefix(2);
    if (noun.starts_with("an ")) noun.remove_prefix(3);
    throw util::Error("That " + std::string(noun) + " is too long");
  }
  return name;
}

std::string basis(db::Conn& c, const json& args) {
  std::string value;
  if (auto given = so(args, "basis")) {
    value = *given;
  } else {
    value = schema::get_setting(c, "basis").value_or("cash");
  }
  if (value != "cash" && value != "accrual") throw util::Error("Basis must be cash or accrual");
  return value;
}

bool auto_confirm(db::Conn& c) { return schema::get_setting(c, "auto_confirm") != "0"; }

db::Conn& tracked_books(store::Store& st, const std::string& id) {
  db::Conn& conn = st.books_conn(id);
  check::track(conn, [&st, id] { return st.reader(id); });
  st.behind(id, review_catch_up);
  return conn;
}

std::optional<json> ask_first(const json& args, const std::vector<check::Question>& questions) {
  if (questions.empty()) return std::nullopt;
  const json* confirmed = find(args, "confirmed");
  if (confirmed && confirmed->is_boolean() && confirmed->get<bool>()) return std::nullopt;
  return json{{"needs_confirm", true}, {"questions", j(questions)}};
}

int64_t opening_cents(std::string_view kind, std::string_view amount) {
  std::optional<int64_t> cents = util::parse_money(amount);
  if (!cents) throw util::Error("Opening balance isn't a valid amount");
  return kind == "credit_card" ? -*cents : *cents;
}

Category check_category(db::Conn& c, int64_t account_id) {
  Category cat;
  bool archived = false;
  try {
    db::Stmt st = c.query("SELECT is_bank, name, subtype, archived FROM accounts WHERE id = ?1", account_id);
    if (!st.step()) throw util::Error("Category not found");
    cat.is_bank = st.i64(0) != 0;
    cat.name = st.str(1);
    cat.subtype = st.str(2);
    archived = st.i64(3) != 0;
  } catch (const std::exception&) {
    throw util::Error("Category not found");
  }
  if (archived) throw util::Error("\"" + cat.name + "\" is hidden. Show it again in Categories first.");
  if (cat.subtype == "ar") {
    throw util::Error(
        "To record a customer payment, match the deposit to its invoice on the Invoices screen");
  }
  if (cat.subtype == "opening" || cat.subtype == "retained") {
    throw util::Error("\"" + cat.name + "\" is kept by the app and can't be used for transactions");
  }
  return cat;
}

std::string check_direction(std::string_view direction) {
  if (direction != "in" && direction != "out" && direction != "any") {
    throw util::Error("Rule direction must be in, out or any");
  }
  return std::string(direction);
}

const std::string& file_text(const json& args) {
  const std::string& text = s(args, "text");
  if (text.size() > 30'000'000) {
    throw util::Error("That file is too large. Export a shorter date range from your bank.");
  }
  return text;
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

std::string dirs_downloads() {
  const char* home = std::getenv("HOME");
  if (home && util::valid_utf8(home)) return (std::filesystem::path(home) / "Downloads").string();
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

}  // namespace api
