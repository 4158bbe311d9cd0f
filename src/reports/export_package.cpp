// The accountant's year-end package.
#include <array>
#include <filesystem>

#include "reports/export.hpp"

namespace export_ {

namespace fs = std::filesystem;

namespace {

// Categories that usually need a 1099, compared with the lower-case name.
constexpr std::array<const char*, 7> k1099Categories = {
    "contract labor",        "legal & accounting",       "rent & lease",
    "repairs & maintenance", "property management fees", "landscaping & snow removal",
    "security & monitoring",
};

// The dates of one package, all "YYYY-MM-DD".
struct Period {
  std::string year;
  std::string start;
  std::string end;
  std::string today;
  std::string cutoff;  // today while the year is still running, else its end
};

// Every date is built as "YYYY-MM-DD" text, so it can be compared as a string with the stored
// dates. For example, year 2023 gives start "2023-01-01" and end "2023-12-31".
Period period_of(int32_t year) {
  Period p;
  p.year = std::to_string(year);
  p.start = p.year + "-01-01";
  p.end = p.year + "-12-31";
  p.today = util::ymd(util::today());
  // Fixed-width dates order correctly as text. For a past year, today is after the end, so the
  // cutoff is the end. For the current year, the cutoff is today. For a future year, the cutoff is
  // today, which falls before the start, so every start-to-cutoff range below matches nothing.
  p.cutoff = p.today < p.end ? p.today : p.end;
  return p;
}

// Gives one row per expense account whose total is not zero. Cost-of-goods accounts come first,
// then the rest, each by total descending. The last column counts distinct journal entries, not
// lines.
Rows expense_rows(db::Conn& conn, const Period& p) {
  Rows rows{{"Group", "Category", "Total", "Transactions"}};
  db::Stmt st = conn.query(
      "SELECT a.subtype = 'cogs', a.name, SUM(l.amount), count(DISTINCT e.id) "
      "FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = "
      "l.account_id "
      "WHERE a.type = 'expense' AND e.date >= ?1 AND e.date <= ?2 GROUP BY a.id HAVING SUM(l.amount) != 0 "
      "ORDER BY a.subtype = 'cogs' DESC, SUM(l.amount) DESC",
      p.start, p.cutoff);
  // The footer adds up exactly the sums shown on the rows. With no rows it reads a total of zero.
  int64_t total = 0;
  while (st.step()) {
    int64_t sum = st.i64(2);
    total += sum;
    // Column 0 is the SQL boolean for subtype 'cogs', so it picks the group label.
    rows.push_back({st.i64(0) ? "Cost to deliver" : "Running the business", st.str(1), util::dollars(sum),
                    std::to_string(st.i64(3))});
  }
  rows.push_back({"", "Total", util::dollars(total), ""});
  return rows;
}

// Groups confirmed outflows from checking and savings accounts by payee, using the description
// when the payee is empty. Only the categories in k1099Categories count, matched in lower case.
// The sum is negated so payments show as positive, and the HAVING keeps vendors at 60000 or more,
// the $600.00 threshold.
Rows vendor_rows(db::Conn& conn, const Period& p) {
  Rows rows{{"Vendor", "Categories", "Paid in " + p.year, "Payments"}};
  db::Stmt st = conn.prepare(
      "SELECT CASE WHEN t.payee != '' THEN t.payee ELSE t.description END who, group_concat(DISTINCT "
      "c.name), "
      "-SUM(t.amount), count(*) "
      "FROM bank_txns t JOIN accounts c ON c.id = t.category_id JOIN accounts b ON b.id = t.account_id "
      "WHERE t.status = 'confirmed' AND t.amount < 0 AND b.subtype IN ('checking', 'savings') "
      "AND t.date >= ?1 AND t.date <= ?2\n"
      "AND lower(c.name) IN (?3,?4,?5,?6,?7,?8,?9) "
      // $600.00 paid to one vendor in the year is the reporting threshold.
      "GROUP BY who HAVING -SUM(t.amount) >= 60000 ORDER BY -SUM(t.amount) DESC");
  st.bind(1, p.start).bind(2, p.end);
  // The categories fill placeholders ?3 through ?9 in array order. The SQL lists exactly seven
  // placeholders, so a change to the array needs a matching change to the IN list.
  for (size_t i = 0; i < k1099Categories.size(); ++i) st.bind(static_cast<int>(i) + 3, k1099Categories[i]);
  while (st.step()) {
    rows.push_back({st.str(0), st.str(1), util::dollars(st.i64(2)), std::to_string(st.i64(3))});
  }
  return rows;
}

// Includes every transaction that is not excluded, including those still in review. The LEFT JOIN
// keeps uncategorized rows, with an empty category. Ordering by id after date keeps same-day rows
// stable.
Rows transaction_rows(db::Conn& conn, const Period& p) {
  Rows rows{{"Date", "Account", "Description", "Payee", "Amount", "Category", "Note"}};
  db::Stmt st = conn.query(
      "SELECT t.date, b.name, t.description, t.payee, t.amount, coalesce(c.name, ''), t.note "
      "FROM bank_txns t JOIN accounts b ON b.id = t.account_id LEFT JOIN accounts c ON c.id = t.category_id "
      "WHERE t.status != 'excluded' AND t.date >= ?1 AND t.date <= ?2 ORDER BY t.date, t.id",
      p.start, p.cutoff);
  while (st.step()) {
    rows.push_back(
        {st.str(0), st.str(1), st.str(2), st.str(3), util::dollars(st.i64(4)), st.str(5), st.str(6)});
  }
  return rows;
}

// Pads to 30 columns so each description lines up with the continuation indent in readme_lines.
// For example, "1-profit-and-loss.csv" (21 characters) gets 9 spaces. A name of 30 or more
// characters is returned unpadded.
std::string padded30(std::string_view name) {
  std::string out(name);
  if (out.size() < 30) out.append(30 - out.size(), ' ');
  return out;
}

std::vector<std::string> readme_lines(std::string_view company_name, const Period& p,
                                      const std::string& basis, int64_t in_review, size_t vendors) {
  std::vector<std::string> lines = {
      std::string(company_name) + ": accountant package for " + p.year,
      "Made " + p.today + " \u00b7 " + basis + " basis \u00b7 covers " + p.start + " to " + p.cutoff,
      "",
  };
  // The review warning is added only when at least one transaction in the period is still in
  // review.
  if (in_review >= 1) {
    lines.push_back("Note: " + std::to_string(in_review) + " transaction(s) from " + p.year +
                    " were still waiting for review when this was made.");
    lines.push_back("");
  }
  // The indent matches padded30's width, so the wrapped 1099 explanation stays in the description
  // column.
  const std::string indent(30, ' ');
  std::vector<std::string> files = {
      padded30("1-profit-and-loss.csv") + "Money in, costs and net profit for the year",
      padded30("2-balance-sheet.csv") + "What the business owns and owes on " + p.cutoff,
      padded30("3-expenses-by-category.csv") + "Every expense category with its total",
      padded30("4-possible-1099-vendors.csv") + std::to_string(vendors) +
          " vendor(s) paid $600 or more from a bank account in categories that",
      indent + "usually need a 1099. Check whether each is a corporation (most are exempt)",
      indent + "and collect a W-9 from anyone who isn't. Card payments are left out:",
      indent + "the card company reports those.",
      padded30("5-trial-balance.csv") + "Debits and credits by account on " + p.cutoff,
      padded30("6-general-ledger.csv") + "Every journal line for the year",
      padded30("7-transactions.csv") + "Every bank and card transaction for the year",
      "",
      "Prepared with Tallowmere.",
  };
  lines.insert(lines.end(), files.begin(), files.end());
  return lines;
}

}  // namespace

std::string accountant_package(db::Conn& conn, std::string_view company_name, int32_t year,
                               const std::string& downloads) {
  // The same bounds as the date window in package_years, so any year that function offers passes
  // this check.
  if (year < 1990 || year > 2100) throw util::Error("Pick a year");
  ReadTx snapshot(conn);
  Period p = period_of(year);
  WorkFolder work(downloads);
  const fs::path& folder = work.path();

  std::string basis = basis_setting(conn);
  int64_t in_review =
      conn.i64_or(0, "SELECT count(*) FROM bank_txns WHERE status = 'review' AND date >= ?1 AND date <= ?2",
                  p.start, p.cutoff);

  write_csv(folder / "1-profit-and-loss.csv", pnl_rows(conn, p.start, p.cutoff, basis));
  write_csv(folder / "2-balance-sheet.csv",
            balance_sheet_rows(conn, "Balance Sheet as of " + p.cutoff + " (" + basis + " basis)", p.cutoff,
                               basis));
  write_csv(folder / "3-expenses-by-category.csv", expense_rows(conn, p));
  Rows vendors = vendor_rows(conn, p);
  // Rows always starts with its header, so the vendor count is one less than its size. It is read
  // before the move below empties vendors.
  size_t vendor_count = vendors.size() - 1;
  write_csv(folder / "4-possible-1099-vendors.csv", std::move(vendors));
  write_csv(folder / "5-trial-balance.csv", trial_balance_rows(conn, p.cutoff, basis));
  write_csv(folder / "6-general-ledger.csv", ledger_rows(conn, p.start, p.cutoff));
  write_csv(folder / "7-transactions.csv", transaction_rows(conn, p));
  // The README is written last because it needs the review count and the vendor count gathered
  // above.
  write_text(folder / "README.txt", readme_lines(company_name, p, basis, in_review, vendor_count));
  return work.finish(safe_name(company_name), " accountant package " + p.year).string();
}

std::vector<int32_t> package_years(db::Conn& conn, util::Date today) {
  return util::e([&] {
    // The ends of the date indexes; text that is no date sorts past them.
    auto year_of = [](const std::optional<std::string>& text) -> std::optional<int32_t> {
      if (!text) return std::nullopt;
      try {
        return static_cast<int32_t>(util::parse_ymd(*text).year());
      } catch (const util::Error&) {
        return std::nullopt;
      }
    };
    std::optional<int32_t> first, last;
    for (const char* table : {"journal_entries", "bank_txns"}) {
      std::string where = std::string(" FROM ") + table + " WHERE date >= '1990-01-01' AND date <= '2100-12-31'";
      // value_or(*y) lets the first year found set the bound, and later tables only widen it.
      if (auto y = year_of(conn.one_str("SELECT min(date)" + where))) first = std::min(first.value_or(*y), *y);
      if (auto y = year_of(conn.one_str("SELECT max(date)" + where))) last = std::max(last.value_or(*y), *y);
    }
    std::vector<int32_t> years;
    // If neither table has a date in the window, there are no years to offer.
    if (!first || !last) return years;
    int32_t now = static_cast<int32_t>(today.year());
    // Years run up to the current year unless all data starts in the future. For example, first
    // 2021, last 2026 and now 2024 give 2021 to 2024. First 2026, last 2027 and now 2024 give 2026
    // to 2027.
    int32_t end = *first > now ? *last : std::min(*last, now);
    for (int32_t y = *first; y <= end; ++y) years.push_back(y);
    return years;
  });
}

}  // namespace export_
