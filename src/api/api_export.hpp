// The export commands: the books export and the accountant's year-end
// package, written into the Downloads folder. Both are top-level and run
// without the books lock, reading through a connection of their own; the
// package's years are a per-company read.
#pragma once

#include "api/api.hpp"

namespace api {

// `company` ("Missing 'company'", "Company not found: " + id): the books
// export of that company; answers {path} of the folder written.
json export_all(store::Store& st, const json& args);

// `company` as export.all, then `year` when it is a JSON integer, else last
// year (today's year - 1). Refuses "Pick a year" for a year outside 1990 to
// 2100. Answers {path} of the package folder written.
json export_package(store::Store& st, const json& args);

// Per company: the years the package can be made for (export_::package_years
// on today), oldest first, so the page never offers a year before the books.
json export_years(const Ctx& ctx);

}  // namespace api
