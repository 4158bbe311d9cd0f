#include "books/backup_texts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/name_text.hpp"
#include "base/util.hpp"

namespace backup {

namespace {

constexpr const char* kNotOurs =
    "That backup holds text or settings Tallowmere doesn't write, so it can't be restored.";

[[noreturn]] void refuse() { throw util::Error(kNotOurs); }

// Quoted as an SQL name; the names come from a schema already checked to be ours.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// Every text the program reads from the books reaches the page as JSON,
// which can only carry UTF-8; the program writes no other, nor bytes where
// it writes text.
void require_utf8(db::Conn& c) {
  std::vector<std::string> tables;
  {
    db::Stmt st = c.query(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (st.step()) tables.push_back(st.str(0));
  }
  for (const std::string& t : tables) {
    std::string columns;
    {
      db::Stmt info = c.query("SELECT name FROM pragma_table_info(?1) WHERE upper(type) <> 'BLOB'", t);
      while (info.step()) columns += (columns.empty() ? "" : ", ") + quoted(info.str(0));
    }
    if (columns.empty()) continue;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(nullptr, sqlite3_finalize);
    sqlite3_stmt* raw = nullptr;
    std::string sql = "SELECT " + columns + " FROM " + quoted(t);
    if (sqlite3_prepare_v2(c.raw(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
      throw util::Error(sqlite3_errmsg(c.raw()));
    st.reset(raw);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      for (int i = 0, n = sqlite3_column_count(raw); i < n; ++i) {
        int type = sqlite3_column_type(raw, i);
        if (type == SQLITE_BLOB) refuse();
        if (type != SQLITE_TEXT) continue;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        if (!util::valid_utf8(std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(raw, i)))))
          refuse();
      }
    }
    if (rc != SQLITE_DONE) throw util::Error(sqlite3_errmsg(c.raw()));
  }
}

// Account names as the chart's commands keep them.
void keep_account_names(db::Conn& c) {
  std::vector<std::pair<int64_t, std::string>> changed;
  {
    db::Stmt st = c.query("SELECT id, name FROM accounts");
    while (st.step()) {
      std::string stored = st.str(1);
      std::string name = util::kept_name(stored);
      if (name.empty()) refuse();
      if (name != stored) changed.emplace_back(st.i64(0), std::move(name));
    }
  }
  for (const auto& [id, name] : changed) c.run("UPDATE accounts SET name = ?2 WHERE id = ?1", id, name);
}

// A whole number of plain digits from `low` to `high`.
bool number_in(std::string_view text, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  int64_t n = std::stoll(std::string(text));
  return n >= low && n <= high;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// The settings whose values the program reads as a choice, a number or a
// date: stored only as the Settings screen and the invoices write them.
void check_settings(db::Conn& c) {
  std::optional<std::string> books_start;
  {
    db::Stmt st = c.query("SELECT key, value FROM settings");
    while (st.step()) {
      std::string key = st.str(0), value = st.str(1);
      bool ok = true;
      if (key == "basis") ok = one_of(value, {"cash", "accrual"});
      if (key == "auto_confirm" || key == "stripe_test_mode") ok = one_of(value, {"0", "1"});
      if (key == "fiscal_year_start_month") ok = number_in(value, 1, 12);
      if (key == "invoice_terms_days") ok = number_in(value, 0, 365);
      if (key == "invoice_next_number" || key == "quote_next_number") ok = number_in(value, 1, 100'000'000);
      if (key == "books_start") books_start = value;
      if (!ok) refuse();
    }
  }
  if (!books_start) return;
  std::string canon;
  try {
    canon = util::canon_ymd(*books_start);
  } catch (const util::Error&) {
    refuse();
  }
  if (canon != *books_start) c.run("UPDATE settings SET value = ?1 WHERE key = 'books_start'", canon);
}

}  // namespace

void tidy_restored(db::Conn& c) {
  require_utf8(c);
  check_settings(c);
  keep_account_names(c);
}

}  // namespace backup
