// The export commands.
#include "api/api_export.hpp"

#include <string>

#include "reports/export.hpp"
#include "books/store.hpp"

namespace api {

namespace {

// Last calendar year: the first four characters of today's date, less one;
// 2025 when they are no number.
int64_t last_year() {
  std::string today = util::ymd(util::today());
  int64_t year = 0;
  if (today.size() < 4) return 2025;
  for (char ch : today.substr(0, 4)) {
    if (ch < '0' || ch > '9') return 2025;
    year = year * 10 + (ch - '0');
  }
  return year - 1;
}

}  // namespace

json export_all(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  store::CompanyMeta company = st.company(id);
  db::Conn conn = st.conn(id);
  return json{{"path", export_::export_all(conn, company.name, dirs_downloads())}};
}

json export_package(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  store::CompanyMeta company = st.company(id);
  db::Conn conn = st.conn(id);
  int64_t year = io(args, "year").value_or(last_year());
  // Checked on the full value: narrowed first, a year like 4294969296 would
  // wrap into the accepted range.
  if (year < 1990 || year > 2100) throw util::Error("Pick a year");
  return json{{"path", export_::accountant_package(conn, company.name, static_cast<int32_t>(year),
                                                   dirs_downloads())}};
}

json export_years(const Ctx& ctx) { return j(export_::package_years(ctx.conn, util::today())); }

}  // namespace api
