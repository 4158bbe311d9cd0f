// The dashboard, snapshot and report commands.
#include "api/api_reports.hpp"

#include <utility>
#include <vector>

#include "books/check.hpp"
#include "reports/reports.hpp"
#include "reports/reports_dashboard.hpp"
#include "reports/reports_kept.hpp"
#include "books/store.hpp"

namespace api {

// With one company, the Hold lasts until that dashboard is built and converted. With "all", each
// loop pass makes its own Hold, so one company's Hold ends before the next company's books are
// opened.
json dashboard(store::Store& st, const json& args) {
  std::optional<std::string> month = so(args, "month");
  const std::string& company = s(args, "company");
  if (company != "all") {
    st.company(company);
    db::Conn& c = tracked_books(st, company);
    reports::kept::Hold hold(c);
    return j(reports::dashboard(c, month));
  }
  // Holds one (name, dashboard) pair per company, in st.companies() order. The list is moved into
  // combine, and with no companies it comes back empty and is refused below.
  std::vector<std::pair<std::string, reports::Dashboard>> list;
  for (const store::CompanyMeta& m : st.companies()) {
    db::Conn& c = tracked_books(st, m.id);
    reports::kept::Hold hold(c);
    list.emplace_back(m.name, reports::dashboard(c, month));
  }
  std::optional<reports::Dashboard> all = reports::combine(std::move(list));
  if (!all) throw util::Error("Add a company first");
  return j(*all);
}

json snapshot(store::Store& st, const json&) {
  // Every company is read for the same day, even across midnight.
  util::Date today = util::today();
  std::string day = util::ymd(today);
  // These are running totals across companies, in the units headline returns. With no companies
  // they stay 0 and companies stays [].
  int64_t profit = 0, cash = 0, review = 0;
  json companies = json::array();
  for (const store::CompanyMeta& m : st.companies()) {
    db::Conn& c = tracked_books(st, m.id);
    // The dashboard's own figures, without reading what the status bar
    // does not show.
    reports::kept::Hold hold(c);
    reports::Headline h = reports::headline(c, day);
    companies.push_back(
        json{{"id", m.id}, {"name", m.name}, {"profit", h.net}, {"cash", h.cash}, {"review", h.review}});
    profit += h.net;
    cash += h.cash;
    review += h.review;
  }
  // The month name comes from the same today as day, so the label matches the figures.
  return json{{"month", util::month_name(static_cast<unsigned>(today.month()))},
              {"profit", profit},
              {"cash", cash},
              {"review", review},
              {"companies", std::move(companies)}};
}

json reports_pnl(const Ctx& ctx) {
  const std::string& from = s(ctx.args, "from");
  const std::string& to = s(ctx.args, "to");
  return j(reports::pnl(ctx.conn, from, to, basis(ctx.conn, ctx.args)));
}

// The months before the books began hold nothing to read: they are not listed.
json reports_pnl_by_month(const Ctx& ctx) {
  const std::string& from = s(ctx.args, "from");
  const std::string& to = s(ctx.args, "to");
  // The months start at listed.from, not at the asked from, so a range that begins before the
  // books lists months only from where listed_from says they start. The to date is used as given.
  reports::Listed listed = reports::listed_from(ctx.conn, from);
  return j(reports::pnl_by_month(ctx.conn, listed.from, to, basis(ctx.conn, ctx.args)));
}

json reports_trial_balance(const Ctx& ctx) {
  const std::string& as_of = s(ctx.args, "as_of");
  return j(reports::trial_balance(ctx.conn, as_of, basis(ctx.conn, ctx.args)));
}

json reports_balance_sheet(const Ctx& ctx) {
  const std::string& as_of = s(ctx.args, "as_of");
  return j(reports::balance_sheet(ctx.conn, as_of, basis(ctx.conn, ctx.args)));
}

json reports_cash_summary(const Ctx& ctx) {
  const std::string& from = s(ctx.args, "from");
  const std::string& to = s(ctx.args, "to");
  // Unlike the P&L by month, cash_summary also receives opens_books, and it takes no basis.
  reports::Listed listed = reports::listed_from(ctx.conn, from);
  return j(reports::cash_summary(ctx.conn, listed.from, to, listed.opens_books));
}

json reports_detail(const Ctx& ctx) {
  int64_t account_id = i(ctx.args, "account_id");
  const std::string& from = s(ctx.args, "from");
  const std::string& to = s(ctx.args, "to");
  // The page sends the statement's basis, so that the lines add up to its figure.
  if (ctx.args.contains("basis"))
    return j(reports::account_detail(ctx.conn, account_id, from, to, basis(ctx.conn, ctx.args)));
  // With no basis key, account_detail is called without a basis argument.
  return j(reports::account_detail(ctx.conn, account_id, from, to));
}

}  // namespace api
