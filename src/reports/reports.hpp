// Account sums on the accrual and cash bases, and the statements built on
// them: profit and loss (total and by month), balance sheet, trial balance.
// Every function only reads the connection it is given and throws util::Error
// with the database's message on a database failure.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "base/util.hpp"

namespace reports {

// Account id -> debit-positive sum of journal amounts; an absent account is 0.
using Sums = std::unordered_map<int64_t, int64_t>;

// One account as the reports read it; never leaves the reports.
struct AcctInfo {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string type;
  std::string subtype;
  bool is_bank = false;
};

// Accrual sums over entries dated from..to (text compare, both inclusive; no
// `from` means "0000-01-01"). Range ends that read as dates are taken in
// their canonical form. The texts are not checked.
Sums sums(db::Conn& c, const std::optional<std::string>& from, std::string_view to);

// As sums, but exactly "cash" leaves out invoice postings and spreads every
// invoice payment over the invoice's income categories.
Sums sums_basis(db::Conn& c, const std::optional<std::string>& from, std::string_view to,
                std::string_view basis);

// Every account, archived and bank accounts included, by type, code, name.
std::vector<AcctInfo> accounts(db::Conn& c);

// First day of the fiscal year containing `date` (setting
// fiscal_year_start_month, 1..12; anything else means January).
util::Date fiscal_year_start(db::Conn& c, util::Date date);

struct ReportLine {
  std::optional<int64_t> account_id;  // absent on computed balance-sheet lines
  std::string code;
  std::string name;
  int64_t amount = 0;  // account sum x section sign
};

struct Section {
  std::vector<ReportLine> lines;
  int64_t total = 0;
};

// Lines of the accounts that pass `keep` with a non-zero amount, names
// beginning "Uncategorized" last, then largest magnitude first, ties in
// report order.
Section section(const std::vector<AcctInfo>& accounts, const Sums& sums,
                const std::function<bool(const AcctInfo&)>& keep, int sign);

struct Pnl {
  std::string from, to, basis;  // the argument texts, unchanged
  Section income;
  Section cogs;
  int64_t gross_profit = 0;
  Section expenses;
  int64_t net = 0;
};

// One row of profit and loss by month; crosses as [type, name, amounts].
struct PnlRow {
  std::string type;
  std::string name;
  std::vector<int64_t> amounts;  // one per month
};

struct PnlByMonth {
  std::vector<std::string> months;  // "%b %Y"
  std::vector<PnlRow> rows;
};

struct BalanceSheet {
  std::string as_of, basis;  // the argument texts, unchanged
  Section assets;
  Section liabilities;
  Section equity;
  int64_t total_liabilities_and_equity = 0;
  bool balanced = false;
};

struct TbLine {
  std::string code, name, type;
  int64_t debit = 0;
  int64_t credit = 0;
};

struct TrialBalance {
  std::string as_of;  // the argument text, unchanged
  std::vector<TbLine> lines;
  int64_t total_debit = 0;
  int64_t total_credit = 0;
};

// Each statement refuses a date argument that is not a date with
// "Invalid date: " + text (`from` tested before `to`). A range whose start is
// after its end gives empty sections.
Pnl pnl(db::Conn& c, std::string_view from, std::string_view to, std::string_view basis);
// The statements of several periods (from, to) from one read of the journal
// over their span; each equals pnl over its period.
std::vector<Pnl> pnls(db::Conn& c, const std::vector<std::pair<std::string, std::string>>& periods,
                      std::string_view basis);
// One pass over the range; a month's figures equal pnl over that month's part
// of the range.
PnlByMonth pnl_by_month(db::Conn& c, std::string_view from, std::string_view to, std::string_view basis);
BalanceSheet balance_sheet(db::Conn& c, std::string_view as_of, std::string_view basis);
TrialBalance trial_balance(db::Conn& c, std::string_view as_of, std::string_view basis);

void to_json(nlohmann::json& j, const ReportLine& l);
void to_json(nlohmann::json& j, const Section& s);
void to_json(nlohmann::json& j, const Pnl& p);
void to_json(nlohmann::json& j, const PnlRow& r);
void to_json(nlohmann::json& j, const PnlByMonth& p);
void to_json(nlohmann::json& j, const BalanceSheet& b);
void to_json(nlohmann::json& j, const TbLine& l);
void to_json(nlohmann::json& j, const TrialBalance& t);

}  // namespace reports
