// The QuickBooks Online and Xero import folders of the books export.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <unordered_map>

#include "reports/export.hpp"

namespace export_ {

namespace fs = std::filesystem;

namespace {

// A lower-case substring of an account name and the QuickBooks type and detail type it gives;
// qb_type reaches this table only for accounts that are not asset, liability, equity, income or
// cost-of-goods expense.
struct Keyword {
  std::string_view word;
  std::string_view type;
  std::string_view detail;
};

// Searched in this order; the first keyword the name contains wins.
constexpr std::array<Keyword, 16> kQbKeywords = {{
    {"depreciation", "Other Expense", "Depreciation"},
    {"advertising", "Expenses", "Advertising/Promotional"},
    {"bank", "Expenses", "Bank Charges"},
    {"insurance", "Expenses", "Insurance"},
    {"legal", "Expenses", "Legal & Professional Fees"},
    {"meals", "Expenses", "Entertainment Meals"},
    {"office", "Expenses", "Office/General Administrative Expenses"},
    {"rent", "Expenses", "Rent or Lease of Buildings"},
    {"repairs", "Expenses", "Repair & Maintenance"},
    {"tax", "Expenses", "Taxes Paid"},
    {"travel", "Expenses", "Travel"},
    {"utilities", "Expenses", "Utilities"},
    {"vehicle", "Expenses", "Auto"},
    {"wages", "Expenses", "Payroll Expenses"},
    {"interest", "Other Expense", "Other Miscellaneous Expense"},
    {"shipping", "Expenses", "Shipping, Freight & Delivery"},
}};

// Plain byte search that is case-sensitive; every caller passes a name already put through
// lower(), so keyword matching ignores case.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The subtype decides first and the name is read only for fixed assets. is_bank is not consulted,
// so a bank account gets a Bank type only through the savings or checking subtype; any other
// subtype gives Other Current Assets.
QbType qb_asset(const Acct& a, const std::string& name) {
  if (a.subtype == "ar") return {"Accounts receivable (A/R)", "Accounts Receivable (A/R)"};
  if (a.subtype == "fixed") {
    if (contains(name, "depreciation")) return {"Fixed Assets", "Accumulated Depreciation"};
    return {"Fixed Assets", "Machinery & Equipment"};
  }
  if (a.subtype == "savings") return {"Bank", "Savings"};
  if (a.subtype == "checking") return {"Bank", "Checking"};
  return {"Other Current Assets", "Other Current Assets"};
}

// The credit_card and loan subtypes win before the name is read; a liability named "State Sales
// Tax" lowers to "state sales tax", contains "sales tax" and becomes Sales Tax Payable.
QbType qb_liability(const Acct& a, const std::string& name) {
  if (a.subtype == "credit_card") return {"Credit Card", "Credit Card"};
  if (a.subtype == "loan") return {"Long Term Liabilities", "Notes Payable"};
  if (contains(name, "sales tax")) return {"Other Current Liabilities", "Sales Tax Payable"};
  return {"Other Current Liabilities", "Other Current Liabilities"};
}

// The name plays no part; an unknown or empty subtype falls to Owner's Equity.
QbType qb_equity(const Acct& a) {
  if (a.subtype == "retained") return {"Equity", "Retained Earnings"};
  if (a.subtype == "contrib") return {"Equity", "Partner Contributions"};
  if (a.subtype == "opening") return {"Equity", "Opening Balance Equity"};
  if (a.subtype == "draw") return {"Equity", "Partner Distributions"};
  return {"Equity", "Owner's Equity"};
}

// Shared by the QuickBooks and Xero mappings, so both charts call the same income accounts other
// income; for example "Interest Earned" lowers to a name containing "interest". Expects lower-case
// text.
bool other_income(const std::string& name) {
  return contains(name, "other income") || contains(name, "interest");
}

// One row per account in the order given, archived accounts included; unlike the Xero chart,
// nothing is left out.
Rows qb_chart_rows(const std::vector<Acct>& accounts) {
  Rows rows{{"Account Number", "Account Name", "Type", "Detail Type"}};
  for (const Acct& a : accounts) {
    QbType t = qb_type(a);
    rows.push_back({a.code, a.name, std::move(t.type), std::move(t.detail)});
  }
  return rows;
}

using NameOf = std::unordered_map<int64_t, std::string>;

// Entry id -> customer name, the first row of the query per entry.
NameOf first_names(db::Conn& conn, const char* sql) {
  // emplace keeps the first value for a key, so with each query's ORDER BY the row of lowest id
  // per entry wins and later rows of the same entry are ignored.
  NameOf names;
  db::Stmt st = conn.query(sql);
  while (st.step()) names.emplace(st.i64(0), st.str(1));
  return names;
}

// The customer named on a receivable line: of the invoice the entry posts,
// else of the first invoice a bank row of the entry pays, else of the
// invoice a card payment of the entry paid. Read once for the whole file
// rather than by a lookup per journal line.
struct Customers {
  // All three maps are keyed by journal entry id; of() tries them in declaration order.
  NameOf by_invoice;
  NameOf by_payment;
  NameOf by_card;

  // The three queries run once here; inside accounting_imports' read transaction they see the same
  // state as the journal query that uses them.
  explicit Customers(db::Conn& conn)
      : by_invoice(
            first_names(conn,
                        "SELECT i.entry_id, c.name FROM invoices i JOIN customers c ON c.id = i.customer_id "
                        "WHERE i.entry_id IS NOT NULL ORDER BY i.id")),
        by_payment(first_names(
            conn,
            "SELECT t.entry_id, c.name FROM bank_txns t JOIN invoices i ON i.id = t.invoice_id "
            "JOIN customers c ON c.id = i.customer_id WHERE t.entry_id IS NOT NULL ORDER BY t.id")),
        by_card(first_names(
            conn,
            "SELECT p.entry_id, c.name FROM stripe_payments p JOIN invoices i ON i.id = p.invoice_id "
            "JOIN customers c ON c.id = i.customer_id WHERE p.entry_id IS NOT NULL ORDER BY p.id")) {}

  // An entry found in none of the maps gives an empty Name cell.
  std::string of(int64_t entry) const {
    if (auto it = by_invoice.find(entry); it != by_invoice.end()) return it->second;
    if (auto it = by_payment.find(entry); it != by_payment.end()) return it->second;
    if (auto it = by_card.find(entry); it != by_card.end()) return it->second;
    return "";
  }
};

// Positive amounts fill Debits, negative ones fill Credits as their absolute value (-12345 becomes
// util::dollars(12345)), and zero leaves both cells empty.
Rows qb_journal_rows(db::Conn& conn) {
  Customers customers(conn);
  Rows rows{{"Journal No.", "Journal Date", "Account Name", "Debits", "Credits", "Description", "Name"}};
  // A non-empty line memo is used except on receivable lines, which always carry the entry memo;
  // ordering by date, entry id and then line id keeps the rows of one entry together.
  db::Stmt st = conn.query(
      "SELECT e.id, e.date, a.name, a.subtype, l.amount, "
      "CASE WHEN l.memo != '' AND a.subtype != 'ar' THEN l.memo ELSE e.memo END "
      "FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = "
      "l.account_id "
      "ORDER BY e.date, e.id, l.id");
  while (st.step()) {
    int64_t entry = st.i64(0);
    int64_t amount = st.i64(4);
    // Only lines whose account subtype is "ar" get a customer name.
    rows.push_back({std::to_string(entry), us_date(st.str(1)), st.str(2),
                    amount > 0 ? util::dollars(amount) : "", amount < 0 ? util::dollars(-amount) : "",
                    st.str(5), st.str(3) == "ar" ? customers.of(entry) : ""});
  }
  return rows;
}

// Written unchanged to the QuickBooks folder's README.txt.
const std::vector<std::string> kQbReadme = {
    "Moving these books into QuickBooks Online",
    "",
    "1. chart-of-accounts.csv: Settings > Import data > Accounts. Check the Type and Detail Type",
    "   QuickBooks suggests for each row before importing.",
    "2. journal-entries.csv: Settings > Import data > Journal entries. Rows with the same",
    "   Journal No. become one entry. Dates are MM/DD/YYYY. Accounts receivable lines name the",
    "   customer, which QuickBooks requires; create those customers first if it asks.",
    "",
    "Import into a new, empty QuickBooks company so nothing is counted twice.",
};

// Accounts that xero_type refuses (bank-flagged and receivable ones) get no row; every kept row
// has Tax Exempt and No in all three flag columns.
Rows xero_chart_rows(const std::vector<Acct>& accounts) {
  Rows rows{{"*Code", "*Name", "*Type", "*Tax Code", "Description", "Dashboard", "Expense Claims",
             "Enable Payments"}};
  for (const Acct& a : accounts) {
    if (auto type = xero_type(a)) rows.push_back({a.code, a.name, *type, "Tax Exempt", "", "No", "No", "No"});
  }
  return rows;
}

// Excluded bank rows are dropped and amounts keep their stored sign; the Reference is "TLW-" plus
// the row id, so a row keeps the same reference in every export.
Rows statement_rows(db::Conn& conn, int64_t account_id) {
  Rows rows{{"Date", "Amount", "Payee", "Description", "Reference"}};
  db::Stmt st = conn.query(
      "SELECT date, amount, payee, description, id FROM bank_txns WHERE account_id = ?1 AND status != "
      "'excluded' "
      "ORDER BY date, id",
      account_id);
  while (st.step()) {
    rows.push_back({us_date(st.str(0)), util::dollars(st.i64(1)), st.str(2), st.str(3),
                    "TLW-" + std::to_string(st.i64(4))});
  }
  return rows;
}

// Xero takes at most this many transactions from one imported statement file.
constexpr size_t kXeroRowsPerFile = 1000;

// The file names of an account's statement in `parts` files ("name.csv", or
// "name (part k of n).csv"); a name another account of this export already
// took gets " (2)", " (3)", ... so no statement replaces another.
std::vector<std::string> statement_files(const std::string& account_name, size_t parts,
                                         std::set<std::string>& taken) {
  // Copy numbers n = 1, 2, ... are tried until every part name is free, and all parts of one
  // account share the same copy suffix. For example "Chase/Checking" and "Chase-Checking" both
  // become "Chase-Checking", so the second account gets "bank-statement-Chase-Checking (2).csv".
  std::string head = "bank-statement-" + statement_name(account_name);
  for (uint64_t n = 1;; ++n) {
    std::string copy = n > 1 ? " (" + std::to_string(n) + ")" : "";
    std::vector<std::string> files;
    for (size_t k = 1; k <= parts; ++k) {
      std::string part =
          parts > 1 ? " (part " + std::to_string(k) + " of " + std::to_string(parts) + ")" : "";
      // fit_name shortens only the head, so the copy and part suffixes and ".csv" survive a long
      // account name.
      files.push_back(fit_name(head, copy + part + ".csv"));
    }
    if (std::none_of(files.begin(), files.end(), [&](const std::string& f) { return taken.count(f) > 0; })) {
      taken.insert(files.begin(), files.end());
      return files;
    }
  }
}

// Writes each account's statement, in consecutive files of at most
// kXeroRowsPerFile rows in date order when it has more; answers the names
// of those split files, for the README.
std::vector<std::string> write_statements(db::Conn& conn, const fs::path& dir) {
  // The bank accounts are all read before any statement query runs on the same connection.
  std::vector<std::pair<int64_t, std::string>> banks;
  db::Stmt st = conn.query("SELECT id, name FROM accounts WHERE is_bank = 1 ORDER BY code");
  while (st.step()) banks.emplace_back(st.i64(0), st.str(1));
  std::set<std::string> taken;
  std::vector<std::string> split;
  for (const auto& [id, name] : banks) {
    Rows rows = statement_rows(conn, id);
    size_t count = rows.size() - 1;  // after the header
    // A ceiling division with at least one part, so an account with no rows still gets a
    // header-only file; 2,500 rows give (2500 + 999) / 1000 = 3 parts.
    size_t parts = std::max<size_t>(1, (count + kXeroRowsPerFile - 1) / kXeroRowsPerFile);
    std::vector<std::string> files = statement_files(name, parts, taken);
    for (size_t k = 0; k < parts; ++k) {
      // For k = 2 with 2,500 rows, from is begin + 1 + 2000 and to is begin + 1 + min(2500, 3000),
      // covering rows 2001 to 2500; the 1 skips the header.
      auto from = rows.begin() + 1 + static_cast<std::ptrdiff_t>(k * kXeroRowsPerFile);
      auto to = rows.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(count, (k + 1) * kXeroRowsPerFile));
      // Every part repeats the header row; the data rows are moved out because rows is not read
      // again.
      Rows part{rows.front()};
      part.insert(part.end(), std::make_move_iterator(from), std::make_move_iterator(to));
      write_csv(dir / files[k], std::move(part));
    }
    // Only accounts that were split add their file names, in code order and then part order.
    if (parts > 1) split.insert(split.end(), files.begin(), files.end());
  }
  return split;
}

const std::vector<std::string> kXeroReadme = {
    "Moving these books into Xero",
    "",
    "1. chart-of-accounts.csv: Accounting > Chart of accounts > Import. Bank accounts and",
    "   Accounts receivable are left out because Xero creates those itself. Tax Code is set to",
    "   Tax Exempt; change it if your organisation uses sales tax.",
    "2. Add each bank and card account in Xero, then import its bank-statement-*.csv file",
    "   (Dates are MM/DD/YYYY; money out is negative).",
    "3. Opening balances: enter them under Conversion balances, using ../trial-balance.csv.",
    "",
    "Xero doesn't accept bank or receivable accounts in imported journals, which is why",
    "transactions move as bank statements rather than journal entries.",
};

// The steps, naming every file of the statements that come in parts.
std::vector<std::string> xero_readme(const std::vector<std::string>& split) {
  // The extra lines go straight after the Dates line of step 2, which is found by its exact text,
  // so this string must stay equal to that line of kXeroReadme.
  std::vector<std::string> lines = kXeroReadme;
  if (split.empty()) return lines;
  std::vector<std::string> more = {
      "   Xero takes at most 1,000 transactions per file, so an account with more comes in parts;",
      "   import every part of it, in this order:",
  };
  for (const std::string& f : split) more.push_back("     " + f);
  auto at = std::find(lines.begin(), lines.end(), "   (Dates are MM/DD/YYYY; money out is negative).");
  lines.insert(at + 1, more.begin(), more.end());
  return lines;
}

// Made with mode 0700. An existing entry of that name is accepted as it is; any other mkdir
// failure throws the system's message for errno.
fs::path make_subfolder(const fs::path& folder, const char* name) {
  fs::path dir = folder / name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw util::Error(std::system_category().message(errno));
  return dir;
}

}  // namespace

// Any nonzero is_bank counts as a bank account.
std::vector<Acct> all_accounts(db::Conn& conn) {
  std::vector<Acct> out;
  db::Stmt st = conn.query("SELECT code, name, type, subtype, is_bank FROM accounts ORDER BY code");
  while (st.step()) out.push_back(Acct{st.str(0), st.str(1), st.str(2), st.str(3), st.i64(4) != 0});
  return out;
}

// The name is lower-cased once. The type checks come first, then the cost-of-goods subtype, then
// kQbKeywords in order, so "Bank Interest" matches "bank" before "interest" and becomes Bank
// Charges, and "Payroll Tax" matches "tax" before "wages".
QbType qb_type(const Acct& a) {
  std::string name = lower(a.name);
  if (a.type == "asset") return qb_asset(a, name);
  if (a.type == "liability") return qb_liability(a, name);
  if (a.type == "equity") return qb_equity(a);
  if (a.type == "income") {
    if (other_income(name)) return {"Other Income", "Other Miscellaneous Income"};
    return {"Income", "Service/Fee Income"};
  }
  if (a.type == "expense" && a.subtype == "cogs")
    return {"Cost of Goods Sold", "Supplies & Materials - COGS"};
  for (const Keyword& k : kQbKeywords) {
    if (contains(name, k.word)) return {std::string(k.type), std::string(k.detail)};
  }
  return {"Expenses", "Other Miscellaneous Service Cost"};
}

// is_bank is checked before the type, so every bank-flagged account, card liabilities included, is
// left out of the chart and moves only as a statement. Unlike QuickBooks, no name keywords apply
// except "depreciation".
std::optional<std::string> xero_type(const Acct& a) {
  if (a.is_bank) return std::nullopt;
  if (a.type == "asset") {
    if (a.subtype == "ar") return std::nullopt;
    return a.subtype == "fixed" ? "Fixed Asset" : "Current Asset";
  }
  if (a.type == "liability") return a.subtype == "loan" ? "Non-current Liability" : "Current Liability";
  if (a.type == "equity") return "Equity";
  if (a.type == "income") return other_income(lower(a.name)) ? "Other Income" : "Revenue";
  if (a.type == "expense" && a.subtype == "cogs") return "Direct Costs";
  if (a.type == "expense" && contains(lower(a.name), "depreciation")) return "Depreciation";
  return "Expense";
}

// A single snapshot covers the account list, the journal and every statement. The QuickBooks
// folder is finished before the Xero one, and the Xero README is written last because it names the
// split statement files.
void accounting_imports(db::Conn& conn, const fs::path& folder) {
  ReadTx snapshot(conn);
  std::vector<Acct> accounts = all_accounts(conn);

  fs::path qb = make_subfolder(folder, "for-quickbooks");
  write_csv(qb / "chart-of-accounts.csv", qb_chart_rows(accounts));
  write_csv(qb / "journal-entries.csv", qb_journal_rows(conn));
  write_text(qb / "README.txt", kQbReadme);

  fs::path xero = make_subfolder(folder, "for-xero");
  write_csv(xero / "chart-of-accounts.csv", xero_chart_rows(accounts));
  std::vector<std::string> split = write_statements(conn, xero);
  write_text(xero / "README.txt", xero_readme(split));
}

}  // namespace export_
