/*
 * Tests the chart of accounts. Installing per industry sets which accounts exist, which are
 * archived and which fill each role. find_subtype looks up a role by type and subtype,
 * find_by_name looks up an account by name, and ensure creates a role account at most once.
 * fresh_books gives each case migrated books with no accounts, so install, or its absence, alone
 * decides what the lookups see.
 */
#include "books/coa.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "books/schema.hpp"
#include "testenv.hpp"

namespace {

db::Conn fresh_books() {
  db::Conn c = db::Conn::open((testenv::fresh_dir("coa") / "books.tlw").string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA foreign_keys = ON");
  schema::migrate(c);
  return c;
}

std::vector<std::string> strings(db::Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  db::Stmt st = c.prepare(sql);
  while (st.step()) out.push_back(st.str(0));
  return out;
}

std::string code_of(db::Conn& c, int64_t id) {
  // "?" stands in when the id has no account, so a mismatch shows up in the comparison rather than
  // as an exception.
  return c.one_str("SELECT code FROM accounts WHERE id = ?1", id).value_or("?");
}

using testenv::error_of;

// Industry names match case-sensitively. An empty, unknown or differently cased name gets the
// general chart: 32 accounts, 26 active.
TEST(CoaInstall, ChartPerIndustry) {
  const std::vector<std::string> general_archived = {"1590", "2200", "6750", "6850", "6900", "6950"};
  const std::vector<std::string> storage_archived = {"1590", "2200", "5100", "6200", "6350",
                                                     "6550", "6750", "6850", "6900", "6950"};
  struct Case {
    std::string industry;
    int64_t total;
    int64_t active;
    std::vector<std::string> archived;
    std::string sales_code;
    std::string cogs_code;
  } cases[] = {
      {"general", 32, 26, general_archived, "4000", "5000"},
      {"self_storage", 41, 31, storage_archived, "4010", "5010"},
      {"", 32, 26, general_archived, "4000", "5000"},
      {"General", 32, 26, general_archived, "4000", "5000"},
      {"Self_Storage", 32, 26, general_archived, "4000", "5000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("industry '" + tc.industry + "'");
    db::Conn c = fresh_books();
    coa::install(c, tc.industry);
    EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts"), tc.total);
    EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts WHERE archived = 0"), tc.active);
    EXPECT_EQ(strings(c, "SELECT code FROM accounts WHERE archived = 1 ORDER BY code"), tc.archived);
    // The self-storage chart moves sales to 4010 and COGS to 5010. Fixed assets stay at 1500 in
    // both charts.
    EXPECT_EQ(code_of(c, coa::find_subtype(c, "income", "sales")), tc.sales_code);
    EXPECT_EQ(code_of(c, coa::find_subtype(c, "expense", "cogs")), tc.cogs_code);
    EXPECT_EQ(code_of(c, coa::find_subtype(c, "asset", "fixed")), "1500");
    // No role column is NULL and nothing made here is a bank account.
    EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts WHERE subtype IS NULL OR is_bank != 0"), 0);
    // Each role the program looks up exists exactly once.
    for (const char* role :
         {"asset/ar", "liability/loan", "equity/contrib", "equity/draw", "equity/opening", "equity/retained",
          "income/uncat", "expense/uncat", "expense/fees", "income/sales"}) {
      SCOPED_TRACE(role);
      // A role is "type/subtype", matched against the concatenated columns.
      EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts WHERE type || '/' || subtype = ?1", role), 1);
    }
  }
}

TEST(CoaInstall, RowsFollowTableOrderNotCodeOrder) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  // Ids follow install order. Codes come out of order, for example 6300 before 6200, and 4000,
  // 5000 and 5100 come last.
  std::vector<std::string> codes = strings(c, "SELECT code FROM accounts ORDER BY id");
  ASSERT_EQ(codes.size(), 32u);
  EXPECT_EQ(codes.front(), "1200");
  EXPECT_EQ(codes[14], "6300");
  EXPECT_EQ(codes[15], "6200");
  EXPECT_EQ(codes[28], "6999");
  EXPECT_EQ((std::vector<std::string>{codes[29], codes[30], codes[31]}),
            (std::vector<std::string>{"4000", "5000", "5100"}));
}

TEST(CoaFind, SubtypeMissingNamesTypeAndKind) {
  db::Conn c = fresh_books();
  // With no chart installed the lookup fails. The message names both the type and the kind asked
  // for.
  EXPECT_EQ(error_of([&] { coa::find_subtype(c, "asset", "ar"); }), "Missing asset account of kind 'ar'");
  coa::install(c, "general");
  EXPECT_EQ(error_of([&] { coa::find_subtype(c, "income", "fees"); }),
            "Missing income account of kind 'fees'");
}

// Matching ignores case but needs the whole name, so "Meal" finds nothing. Archived accounts are
// skipped, which is why the self-storage chart, where 6200 is archived, finds no Meals.
TEST(CoaFind, ByNameIgnoresCaseAndSkipsArchived) {
  struct Case {
    std::string industry;
    std::string name;
    std::string found_code;  // empty: nothing found
  } cases[] = {
      {"general", "MEALS", "6200"},
      {"self_storage", "MEALS", ""},
      {"self_storage", "storage RENT", "4010"},
      {"general", "Depreciation", ""},  // archived in every chart
      {"general", "Meal", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.industry + " / " + tc.name);
    db::Conn c = fresh_books();
    coa::install(c, tc.industry);
    std::optional<int64_t> id = coa::find_by_name(c, tc.name);
    EXPECT_EQ(id ? code_of(c, *id) : "", tc.found_code);
  }
}

TEST(CoaEnsure, CreatesOnceAndAvoidsTakenName) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  // An archived account with the same name in lowercase and no subtype. It still takes the name,
  // forcing ensure to rename.
  c.run("INSERT INTO accounts(code, name, type, archived) VALUES ('1160', 'stripe balance', 'asset', 1)");
  const int64_t before = c.i64_or(-1, "SELECT count(*) FROM accounts");
  const int64_t id = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  // The name clash ignores case and counts archived accounts, so " (app)" is appended.
  EXPECT_EQ(c.one_str("SELECT name FROM accounts WHERE id = ?1", id), "Stripe balance (app)");
  EXPECT_EQ(
      c.one_str("SELECT code || type || subtype || archived || is_bank FROM accounts WHERE id = ?1", id),
      "1150assetstripe00");
  // A second ensure finds the stripe role and returns the same id without adding a row.
  EXPECT_EQ(coa::ensure(c, "1150", "Stripe balance", "asset", "stripe"), id);
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts"), before + 1);
  // An existing role account comes back unchanged, whatever code and name are asked for.
  EXPECT_EQ(code_of(c, coa::ensure(c, "9999", "Whatever", "asset", "ar")), "1200");
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM accounts"), before + 1);
}

TEST(CoaEnsure, FreeNameIsUsedAsGiven) {
  db::Conn c = fresh_books();
  coa::install(c, "general");
  const int64_t id = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  EXPECT_EQ(c.one_str("SELECT name FROM accounts WHERE id = ?1", id), "Stripe balance");
}

}  // namespace
