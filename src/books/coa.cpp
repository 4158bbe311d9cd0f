/*
 * Seeds a new company's chart of accounts and finds accounts by role or by name. install runs one
 * prepared insert over three constant tables: the common rows, then either the self-storage rows
 * or the general rows. ensure first tries find_subtype and creates the account only when that
 * lookup throws. free_code looks for a gap in a range of numeric codes, and next_bank_code uses it
 * to hand out bank and card codes. Every statement runs on the caller's connection.
 */
#include "books/coa.hpp"

#include <array>
#include <exception>
#include <limits>
#include <set>
#include <string>

namespace coa {

namespace {

// One default account. An empty subtype means the row has no role for find_subtype to match, and
// active false makes install insert the row archived.
struct ChartRow {
  const char* code;
  const char* name;
  const char* type;
  const char* subtype;
  bool active;
};

// Inserted in this order, so a new company's ids follow it (not code order).
constexpr std::array<ChartRow, 29> kCommon = {{
    {"1200", "Accounts receivable", "asset", "ar", true},
    {"1500", "Equipment", "asset", "fixed", true},
    {"1590", "Accumulated depreciation", "asset", "fixed", false},
    {"2200", "Sales tax payable", "liability", "", false},
    {"2500", "Loans payable", "liability", "loan", true},
    {"3000", "Owner contributions", "equity", "contrib", true},
    {"3100", "Owner draws", "equity", "draw", true},
    {"3200", "Opening balance equity", "equity", "opening", true},
    {"3900", "Retained earnings", "equity", "retained", true},
    {"4900", "Other income", "income", "", true},
    {"4990", "Uncategorized income", "income", "uncat", true},
    {"6000", "Advertising & marketing", "expense", "", true},
    {"6050", "Bank & payment fees", "expense", "fees", true},
    {"6150", "Insurance", "expense", "", true},
    {"6300", "Legal & accounting", "expense", "", true},
    {"6200", "Meals", "expense", "", true},
    {"6250", "Office, software & supplies", "expense", "", true},
    {"6350", "Rent & lease", "expense", "", true},
    {"6400", "Repairs & maintenance", "expense", "", true},
    {"6500", "Taxes & licenses", "expense", "", true},
    {"6550", "Travel", "expense", "", true},
    {"6600", "Utilities & phone", "expense", "", true},
    {"6700", "Vehicle & fuel", "expense", "", true},
    {"6800", "Wages & payroll", "expense", "", true},
    {"6750", "Shipping & postage", "expense", "", false},
    {"6850", "Education & training", "expense", "", false},
    {"6900", "Interest expense", "expense", "", false},
    {"6950", "Depreciation", "expense", "", false},
    {"6999", "Uncategorized expense", "expense", "uncat", true},
}};

// Code 5100 appears here with no subtype and inactive, while kGeneral has it as an active cogs
// row, so its role depends on the industry.
constexpr std::array<ChartRow, 12> kSelfStorage = {{
    {"4010", "Storage rent", "income", "sales", true},
    {"4020", "Late & admin fees", "income", "", true},
    {"4030", "Merchandise sales", "income", "", true},
    {"4040", "Truck rental income", "income", "", true},
    {"4050", "Tenant protection income", "income", "", true},
    {"5010", "Merchandise cost", "expense", "cogs", true},
    {"6420", "Property taxes", "expense", "", true},
    {"6430", "Property management fees", "expense", "", true},
    {"6440", "Landscaping & snow removal", "expense", "", true},
    {"6470", "Security & monitoring", "expense", "", true},
    {"6480", "Mortgage interest", "expense", "", true},
    {"5100", "Contract labor", "expense", "", false},
}};

constexpr std::array<ChartRow, 3> kGeneral = {{
    {"4000", "Sales", "income", "sales", true},
    {"5000", "Cost of goods sold", "expense", "cogs", true},
    {"5100", "Contract labor", "expense", "cogs", true},
}};

// Common accounts a self-storage business rarely uses; compared exactly.
constexpr std::array<std::string_view, 3> kSelfStorageArchived = {"Meals", "Travel", "Rent & lease"};

// Inactive rows are always archived; for self storage, the listed common names are archived too.
// For example, "Meals" is stored with archived 1 for self storage and 0 for any other industry.
bool archived_for(const ChartRow& row, bool self_storage) {
  if (!row.active) return true;
  if (!self_storage) return false;
  for (std::string_view name : kSelfStorageArchived) {
    if (name == row.name) return true;
  }
  return false;
}

void insert_row(db::Stmt& st, const ChartRow& row, bool self_storage) {
  // The reset ends the previous row's run, so the one prepared statement can take fresh bindings
  // for every row of every table.
  st.reset();
  st.bind_all(row.code, row.name, row.type, row.subtype, archived_for(row, self_storage) ? 1 : 0);
  st.run();
}

}  // namespace

void install(db::Conn& c, std::string_view industry) {
  // Only the exact text "self_storage" matches; "Self_storage" or an empty industry gets the
  // general rows.
  const bool self_storage = industry == "self_storage";
  db::Stmt st =
      c.prepare("INSERT INTO accounts(code, name, type, subtype, archived) VALUES (?1, ?2, ?3, ?4, ?5)");
  for (const ChartRow& row : kCommon) insert_row(st, row, self_storage);
  if (self_storage) {
    for (const ChartRow& row : kSelfStorage) insert_row(st, row, self_storage);
  } else {
    for (const ChartRow& row : kGeneral) insert_row(st, row, self_storage);
  }
}

int64_t find_subtype(db::Conn& c, std::string_view type, std::string_view subtype) {
  std::optional<int64_t> id;
  try {
    // Asked once per row a statement files: compiled once per connection.
    db::Stmt st = c.cached_query(
        "SELECT id FROM accounts WHERE type = ?1 AND subtype = ?2 ORDER BY code LIMIT 1", type, subtype);
    if (st.step()) id = st.opt_i64(0);
  } catch (const std::exception&) {
    id.reset();
  }
  if (!id) {
    throw util::Error("Missing " + std::string(type) + " account of kind '" + std::string(subtype) + "'");
  }
  return *id;
}

std::optional<int64_t> find_by_name(db::Conn& c, std::string_view name) {
  try {
    return c.one_i64("SELECT id FROM accounts WHERE lower(name) = lower(?1) AND archived = 0 LIMIT 1", name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t ensure(db::Conn& c, std::string_view code, std::string_view name, std::string_view type,
               std::string_view subtype) {
  try {
    // find_subtype turns every failure into util::Error, so a failed read also falls through to
    // creating the account.
    return find_subtype(c, type, subtype);
  } catch (const util::Error&) {
    // No account has the role yet: create it below.
  }
  return util::e([&] {
    // Archived accounts count as taken, and case is ignored. With "Meals" archived, ensure(...,
    // "meals", ...) inserts "meals (app)".
    const bool taken =
        c.i64_or(0, "SELECT count(*) > 0 FROM accounts WHERE lower(name) = lower(?1)", name) != 0;
    const std::string final_name = taken ? std::string(name) + " (app)" : std::string(name);
    c.run("INSERT INTO accounts(code, name, type, subtype) VALUES (?1, ?2, ?3, ?4)", code, final_name, type,
          subtype);
    return c.last_insert_rowid();
  });
}

std::optional<std::string> free_code(db::Conn& c, int64_t lowest, int64_t highest, int64_t step) {
  // With a step below 1 the loop below would never advance past lowest, so such a step answers
  // nothing.
  if (step < 1) return std::nullopt;
  std::set<int64_t> taken;
  try {
    db::Stmt st =
        c.query("SELECT CAST(code AS INTEGER) FROM accounts WHERE CAST(code AS INTEGER) BETWEEN ?1 AND ?2",
                lowest, highest);
    while (st.step()) taken.insert(st.i64(0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Codes are tried in step order from lowest. With 1000 to 1002 taken and step 1, the answer is
  // "1003"; with every code in range taken, the answer is nothing.
  for (int64_t code = lowest; code <= highest; code += step) {
    if (!taken.contains(code)) return std::to_string(code);
    // This stops before code += step could overflow int64, which matters when highest is near the
    // type's maximum.
    if (code > std::numeric_limits<int64_t>::max() - step) break;
  }
  return std::nullopt;
}

std::string next_bank_code(db::Conn& c, std::string_view type) {
  bool card = type == "liability";
  // Only type "liability" counts as a card; every other type, including "asset" or an empty text,
  // gets a bank code in 1000-1099.
  std::optional<std::string> code = card ? free_code(c, 2000, 2099, 1) : free_code(c, 1000, 1099, 1);
  if (!code) throw util::Error("You have the maximum number of bank and card accounts");
  return *code;
}

}  // namespace coa
