// Company commands: the registry's list, industries, create, rename, delete.
#include <algorithm>
#include <optional>

#include "api/api.hpp"
#include "bank/categorize.hpp"
#include "books/coa.hpp"
#include "bank/demo.hpp"
#include "books/in_tx.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"

namespace api {

namespace {

struct Industry {
  std::string_view id;
  std::string_view name;
};

constexpr Industry kIndustries[] = {
    {"general", "General small business"},
    {"self_storage", "Self-storage"},
};

bool known_industry(std::string_view id) {
  return std::any_of(std::begin(kIndustries), std::end(kIndustries),
                     [&](const Industry& ind) { return ind.id == id; });
}

[[noreturn]] void name_taken(const std::string& name) {
  throw util::Error("You already have a company called \"" + name + "\"");
}

// Whether `sample` is the JSON value true (the text "true" is not).
bool sample_wanted(const json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("sample");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Creates the company's database with its chart (or the sample books) and
// first settings as one checked transaction. On any failure the new file is
// removed again (it belongs to a fresh id, so nothing else can be in it) and
// the failure passes.
void make_books(const store::Store& st, const store::CompanyMeta& m, const std::string& books_start,
                const std::string& basis_text, bool sample) {
  try {
    db::Conn c = st.conn(m.id, /*create=*/true);
    util::in_tx(c, [&](db::Conn& tx) {
      if (sample) {
        // The sample books bring their own chart and books_start.
        demo::seed(tx);
      } else {
        coa::install(tx, m.industry);
        schema::set_setting(tx, "books_start", books_start);
      }
      schema::set_setting(tx, "basis", basis_text);
      // Made with the books, so that the first filing doesn't make it and
      // file every row the imports before it brought.
      categorize::track_review(tx, auto_confirm(tx));
    });
  } catch (...) {
    try {
      st.delete_company_file(m.id);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

bool same_company_name(std::string_view a, std::string_view b) {
  auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

json companies_list(store::Store& st, const json&) { return j(st.companies()); }

json companies_industries(store::Store&, const json&) {
  json out = json::array();
  for (const Industry& ind : kIndustries) out.push_back({{"id", ind.id}, {"name", ind.name}});
  return out;
}

json companies_create(store::Store& st, const json& args) {
  std::string name = name_arg(args, "a company name");
  std::string industry = so(args, "industry").value_or("general");
  if (!known_industry(industry)) throw util::Error("Unknown industry");
  std::string basis_text = so(args, "basis").value_or("cash");
  if (basis_text != "cash" && basis_text != "accrual") throw util::Error("Basis must be cash or accrual");
  std::string books_start =
      util::canon_ymd(so(args, "books_start").value_or(util::ymd(util::today()).substr(0, 4) + "-01-01"));

  for (const store::CompanyMeta& m : st.companies()) {
    if (same_company_name(m.name, name)) name_taken(name);
  }
  store::CompanyMeta entry{store::random_uuid(), name, industry, util::ymd(util::today())};
  // A kill before the registry names the new books leaves them to be removed.
  store::Pending pending(st, entry.id);
  make_books(st, entry, books_start, basis_text, sample_wanted(args));

  st.update_companies([&](std::vector<store::CompanyMeta>& list) { list.push_back(entry); });
  return j(entry);
}

json companies_rename(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  std::string name = name_arg(args, "a company name");
  st.update_companies([&](std::vector<store::CompanyMeta>& list) {
    for (const store::CompanyMeta& m : list) {
      if (m.id != id && same_company_name(m.name, name)) name_taken(name);
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const store::CompanyMeta& m) { return m.id == id; });
    if (it == list.end()) throw util::Error("Company not found");
    it->name = name;
  });
  return true;
}

json companies_delete(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  const std::string& confirm = s(args, "confirm_name");
  store::CompanyMeta m = st.company(id);
  if (confirm != m.name) throw util::Error("Type the company name exactly to confirm");

  // A kill after the registry lets go of the company leaves its files to be removed.
  store::Pending pending(st, id);
  st.update_companies([&](std::vector<store::CompanyMeta>& list) {
    std::erase_if(list, [&](const store::CompanyMeta& e) { return e.id == id; });
  });

  // The company's access tokens go even when its files can't be removed: a
  // deleted company must not keep a live bank or card-payment connection.
  std::optional<util::Error> file_error;
  try {
    st.delete_company_file(id);
  } catch (const std::exception& e) {
    file_error.emplace(e.what());
  }
  st.secret_delete("simplefin-" + id);
  st.secret_delete("stripe-" + id);
  if (file_error) throw *file_error;
  return true;
}

}  // namespace api
