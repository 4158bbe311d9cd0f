/*
 * Drives whole exports end to end through api::dispatch against a fresh store, then inspects what
 * lands in the home Downloads folder. It checks golden copies of every file, chosen cells, folder
 * and file names, file modes and the splitting of Xero statements. It also covers concurrency, a
 * full disk and an open read transaction. The Exports fixture pins the clock to 2026-03-14 and
 * empties Downloads before each test, so folder names and "(2)" suffixes are predictable.
 * make_company must run before the other helpers, because they all use the id it saves. Some tests
 * call export_ functions directly with a db::Conn to reach checks that the commands hide.
 */
#include "reports/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"
#include "sales/stripe_sync.hpp"
#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;
using api::json;

// Splits on newlines with getline, so a trailing newline adds no empty last entry and "" gives an
// empty vector. The line counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

using testenv::error_of;
using testenv::read_file;

// Every file under a folder, by path relative to it.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Keys are relative paths and std::map keeps them sorted, so two trees compare equal whatever
  // order the directory walk returns.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Only regular files count, so an empty directory leaves no trace in the map.
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return files;
}

// Lives beside the folder named by TLW_FIXTURES, under golden/export.
fs::path golden_dir() { return fs::path(TLW_FIXTURES).parent_path() / "golden" / "export"; }

// Compares every file of `folder` with the golden folder `name`, in full,
// and the lists of files too. With TLW_UPDATE_GOLDEN set the golden folder
// is written instead (review the diff).
void expect_golden_tree(const std::string& name, const fs::path& folder) {
  fs::path golden = golden_dir() / name;
  std::map<std::string, std::string> got = tree(folder);
  if (std::getenv("TLW_UPDATE_GOLDEN")) {
    // Update mode rewrites the golden folder from scratch, which drops files the export no longer
    // makes; it checks nothing.
    fs::remove_all(golden);
    for (const auto& [rel, text] : got) {
      fs::create_directories((golden / rel).parent_path());
      std::ofstream(golden / rel, std::ios::binary) << text;
    }
    return;
  }
  ASSERT_TRUE(fs::is_directory(golden)) << "missing golden folder " << golden;
  std::map<std::string, std::string> want = tree(golden);
  std::vector<std::string> got_names, want_names;
  for (const auto& [rel, text] : got) got_names.push_back(rel);
  for (const auto& [rel, text] : want) want_names.push_back(rel);
  // Both name lists come out sorted from the maps, so this one comparison reports missing and
  // extra files alike.
  EXPECT_EQ(want_names, got_names);
  // Contents are compared only for files present on both sides; a file on one side only has
  // already failed the name check.
  for (const auto& [rel, text] : want) {
    auto it = got.find(rel);
    if (it != got.end()) {
      EXPECT_EQ(text, it->second) << "golden " << name << "/" << rel;
    }
  }
}

// ---------------------------------------------------------------------------
// Whole exports through the commands

class Exports : public ::testing::Test {
 protected:
  // Pins local time to 2026-03-14, which dates folder names and default periods. Empties Downloads
  // so earlier exports neither add "(2)" suffixes nor count as folders.
  void SetUp() override {
    testenv::home();
    testenv::set_local_time(2026, 3, 14);
    st_ = store::Store::open(testenv::fresh_dir("exports"));
    fs::remove_all(downloads());
  }
  // Puts the clock back so the pinned date does not leak into later tests.
  void TearDown() override { testenv::reset_clock(); }

  // Follows the HOME variable at each call.
  static fs::path downloads() { return fs::path(std::getenv("HOME")) / "Downloads"; }

  std::string make_company(const std::string& name) {
    // Saves the new id in id_, which run, ok, account and txn all send, so this must come first.
    api::Answer made = api::dispatch(*st_, "companies.create", json{{"name", name}});
    EXPECT_TRUE(made.ok) << made.error;
    id_ = made.value["id"];
    return id_;
  }
  api::Answer run(std::string_view cmd, json args) {
    // Overwrites any company already in args with the current one.
    args["company"] = id_;
    return api::dispatch(*st_, cmd, args);
  }
  json ok(std::string_view cmd, json args = json::object()) {
    // Marks every call confirmed, so commands that ask before acting go ahead. A refusal fails the
    // test without stopping it, and the value is then whatever the failed answer holds.
    args["confirmed"] = true;
    api::Answer a = run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  int64_t account(const std::string& name) {
    db::Conn c = st_->conn(id_);
    // Looks the account up by exact name; value() throws if no row matches, which ends the test.
    return c.one_i64("SELECT id FROM accounts WHERE name = ?1", name).value();
  }
  int64_t bank(const std::string& name, const std::string& kind) {
    // Answers the new account's id, used later as a txn target or, for a transfer, as the
    // category.
    return ok("bank.create", {{"name", name}, {"kind", kind}})["id"];
  }
  // One typed row, filed under `category` when given; answers its id.
  int64_t txn(int64_t bank_id, const std::string& date, const std::string& description,
              const std::string& amount, std::optional<int64_t> category = std::nullopt) {
    json args{{"account_id", bank_id}, {"date", date}, {"description", description}, {"amount", amount}};
    if (category) args["category_id"] = *category;
    ok("txns.add", args);
    db::Conn c = st_->conn(id_);
    // Relies on the row just added having the largest id in bank_txns.
    return c.one_i64("SELECT max(id) FROM bank_txns").value();
  }

  // The small book behind the golden exports: 2025 and early 2026 of a
  // business with checking, savings and a card; contractors near the 1099
  // threshold, a paid invoice, a transfer, rows in review and excluded, and
  // cells that need quoting or the formula guard.
  void golden_book() {
    // The slash, colon and quotes exercise folder-name cleaning; BooksExportMatchesGolden expects
    // "Acme - Co- -Best-".
    make_company("Acme / Co: \"Best\"");
    // Sets a July fiscal year and accrual basis. The package README still covers calendar 2025, as
    // YearEndPackageMatchesGolden shows.
    ok("settings.set", {{"fiscal_year_start_month", 7}, {"basis", "accrual"}});
    int64_t checking = ok("bank.create", {{"name", "Main_Checking"},
                                          {"kind", "checking"},
                                          {"opening_balance", "10000.00"},
                                          {"opening_date", "2024-12-31"}})["id"];
    int64_t savings = bank("Savings", "savings");
    int64_t visa = bank("Visa Card", "credit_card");
    int64_t labor = account("Contract labor");
    int64_t legal = account("Legal & accounting");
    int64_t meals = account("Meals");
    // Archives one account, so the exports show how they treat it.
    ok("accounts.update", {{"id", account("Education & training")}, {"archived", true}});

    // Joe Builder pays 400.00 plus 200.00 over two categories in 2025, which reaches 600.00 and is
    // listed. Pat Lawyer's 300.00 plus 299.99 is 599.99 and is not. The card payment is left out.
    txn(checking, "2025-01-10", "Joe Builder", "-400.00", labor);
    txn(checking, "2025-02-10", "Joe Builder", "-200.00", legal);
    txn(checking, "2025-03-01", "Pat Lawyer", "-300.00", legal);
    txn(checking, "2025-04-01", "Pat Lawyer", "-299.99", legal);
    txn(visa, "2025-05-01", "Card Contractor", "-900.00", labor);

    json invoice{
        {"customer", "Blue Whale Ltd"},
        {"issue_date", "2025-07-01"},
        {"due_date", "2025-07-31"},
        {"memo", ""},
        {"lines",
         json::array(
             {{{"description", "Design work"}, {"rate", 50000}, {"category_id", account("Sales")}}})}};
    // The deposit below is matched to this invoice, so the journal carries a 500.00 receivable
    // line dated 07/15/2025 that names Blue Whale Ltd.
    int64_t inv = ok("invoices.save", {{"invoice", invoice}})["id"];
    int64_t deposit = txn(checking, "2025-07-15", "Deposit 4417", "500.00");
    ok("invoices.match", {{"txn_id", deposit}, {"id", inv}});

    // Adds both sides of a transfer, then files the checking side under the savings account.
    int64_t out = txn(checking, "2025-08-01", "To savings", "-1000.00");
    txn(savings, "2025-08-01", "From checking", "1000.00");
    ok("txns.categorize", {{"ids", {out}}, {"category_id", savings}});

    // Puts a comma, quotes and non-ASCII letters in one cell and a note that starts with "=", to
    // exercise CSV quoting and the formula guard.
    int64_t lunch = txn(checking, "2025-09-09", "Café Ünï, \"quoted\"", "-12.34", meals);
    ok("txns.note", {{"id", lunch}, {"note", "=SUM(A1)"}});
    // Left uncategorized, so it is the one 2025 row still in review; the excluded 0002 row below
    // is not counted.
    txn(checking, "2025-10-10", "Mystery 0001", "-50.00");
    int64_t dup = txn(checking, "2025-11-11", "Mystery 0002", "-5.00");
    ok("txns.exclude", {{"ids", {dup}}});
    // The 2026 rows are one categorized row and one in review. With the header they are the three
    // lines of the running-year package's transactions file.
    txn(checking, "2026-02-01", "Joe Builder", "-100.00", labor);
    txn(checking, "2026-03-01", "Mystery 0003", "-7.00");
  }

  // Shared store that holds every company a test makes; conn(id_) opens a connection to the
  // current one.
  std::shared_ptr<store::Store> st_;
  std::string id_;
};

TEST_F(Exports, BooksExportMatchesGolden) {
  golden_book();
  api::Answer a = run("export.all", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  fs::path folder = a.value["path"].get<std::string>();
  // The folder name is the cleaned company name, then "books" and today's pinned date.
  EXPECT_EQ(folder, downloads() / "Acme - Co- -Best- books 2026-03-14");
  expect_golden_tree("books", folder);

  // The cells the import screens depend on, spelt out.
  std::string journal = read_file(folder / "for-quickbooks" / "journal-entries.csv");
  // Journal dates are MM/DD/YYYY, and the receivable line ends with the customer.
  EXPECT_NE(journal.find(",07/15/2025,Accounts receivable,,500.00,"), std::string::npos);
  EXPECT_NE(journal.find(",Blue Whale Ltd\n"), std::string::npos);
  // Main_Checking becomes Main-Checking in the statement's file name.
  EXPECT_TRUE(fs::exists(folder / "for-xero" / "bank-statement-Main-Checking.csv"));
  std::string readme = read_file(folder / "README.txt");
  // The README keeps the company name uncleaned.
  EXPECT_TRUE(readme.starts_with("Acme / Co: \"Best\": complete books export, 2026-03-14\n"));
}

TEST_F(Exports, YearEndPackageMatchesGolden) {
  golden_book();
  api::Answer a = run("export.package", json::object());  // last year: 2025
  ASSERT_TRUE(a.ok) << a.error;
  fs::path folder = a.value["path"].get<std::string>();
  // With no year given, the package covers the last full calendar year: 2025 for a today of
  // 2026-03-14.
  EXPECT_EQ(folder, downloads() / "Acme - Co- -Best- accountant package 2025");
  expect_golden_tree("package", folder);

  // $600.00 exactly over two categories is listed; $599.99 and card payments
  // are not.
  EXPECT_EQ(read_file(folder / "4-possible-1099-vendors.csv"),
            "Vendor,Categories,Paid in 2025,Payments\n"
            "Joe Builder,\"Contract labor,Legal & accounting\",600.00,2\n");
  std::vector<std::string> readme = lines_of(read_file(folder / "README.txt"));
  ASSERT_GE(readme.size(), 6u);
  // Lines are indexed from 0, and the middle dots are part of the expected text.
  EXPECT_EQ(readme[1], "Made 2026-03-14 · accrual basis · covers 2025-01-01 to 2025-12-31");
  EXPECT_EQ(readme[3], "Note: 1 transaction(s) from 2025 were still waiting for review when this was made.");
  EXPECT_EQ(readme[4], "");
}

TEST_F(Exports, PackageOfTheRunningYearStopsToday) {
  golden_book();
  // The running year ends at today rather than 31 December, both in the README range and in the
  // balance sheet's date.
  api::Answer a = run("export.package", json{{"year", 2026}});
  ASSERT_TRUE(a.ok) << a.error;
  fs::path folder = a.value["path"].get<std::string>();
  std::vector<std::string> readme = lines_of(read_file(folder / "README.txt"));
  ASSERT_GE(readme.size(), 5u);
  EXPECT_EQ(readme[1], "Made 2026-03-14 · accrual basis · covers 2026-01-01 to 2026-03-14");
  EXPECT_EQ(readme[3], "Note: 1 transaction(s) from 2026 were still waiting for review when this was made.");
  EXPECT_EQ(readme[6], "2-balance-sheet.csv           What the business owns and owes on 2026-03-14");
  EXPECT_EQ(lines_of(read_file(folder / "2-balance-sheet.csv"))[0],
            "Balance Sheet as of 2026-03-14 (accrual basis),");
  std::vector<std::string> txns = lines_of(read_file(folder / "7-transactions.csv"));
  EXPECT_EQ(txns.size(), 3u);  // header, Joe Builder, the row in review
}

TEST_F(Exports, PackageYears) {
  make_company("Years Co");
  struct Case {
    json year;
    std::string answer;  // folder name, or the refusal
  };
  // Cases run in order against one Downloads folder. The first makes the 2025 folder, so the
  // second, whose non-integer 2020.0 also ends in the default year, gets "(2)". 1990 and 2100 are
  // accepted, so both ends of the range count; 1989, 2101 and -1 are refused.
  const Case cases[] = {
      {nullptr, "Years Co accountant package 2025"},
      {2020.0, "Years Co accountant package 2025 (2)"},
      {1990, "Years Co accountant package 1990"},
      {2100, "Years Co accountant package 2100"},
      {1989, "Pick a year"},
      {2101, "Pick a year"},
      {-1, "Pick a year"},
      // Would wrap to 2000 if narrowed to 32 bits before the check.
      {int64_t{4294969296}, "Pick a year"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year.dump());
    json args = json::object();
    // A null case sends no year key at all rather than a JSON null.
    if (!c.year.is_null()) args["year"] = c.year;
    api::Answer a = run("export.package", args);
    if (c.answer == "Pick a year") {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.answer);
    } else {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value["path"], (downloads() / c.answer).string());
    }
  }
  // Refused years made no folder.
  size_t folders = 0;
  // Counts directories only; the four accepted cases must account for all of them.
  for (const auto& e : fs::directory_iterator(downloads())) folders += e.is_directory();
  EXPECT_EQ(folders, 4u);

  db::Conn conn = st_->conn(id_);
  // The library call throws the same refusal, so the range check does not live only in the command
  // layer.
  EXPECT_EQ(error_of([&] { export_::accountant_package(conn, "Years Co", 1989, downloads().string()); }),
            "Pick a year");
}

// Only years that hold books are offered for a package: a book begun in
// November offers that year, never the year before it.
TEST_F(Exports, YearsThatHoldBooks) {
  struct Case {
    const char* name;
    const char* opening;  // an opening balance's date (a journal entry only), or ""
    std::vector<std::string> rows;
    const char* today;
    std::vector<int32_t> years;
  };
  // Years run from the earliest dated entry, opening balance included, up to today's year with no
  // gaps. A row past today's year is not offered when earlier years exist, yet a book whose only
  // row is ahead offers that year.
  const Case cases[] = {
      {"Empty", "", {}, "2026-12-15", {}},
      {"November start", "", {"2026-11-03", "2026-12-01"}, "2026-12-15", {2026}},
      {"Opening only", "2024-12-31", {}, "2026-06-01", {2024}},
      {"Gap years", "2023-05-01", {"2025-02-01"}, "2026-06-01", {2023, 2024, 2025}},
      {"Row dated ahead", "", {"2025-12-31", "2027-01-02"}, "2026-06-01", {2025, 2026}},
      {"Only ahead", "", {"2027-01-02"}, "2026-06-01", {2027}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_company(c.name);
    json bank_args{{"name", "Checking"}, {"kind", "checking"}};
    // *c.opening is false for an empty string, so only cases with a date get an opening balance.
    if (*c.opening) bank_args.update({{"opening_balance", "100.00"}, {"opening_date", c.opening}});
    int64_t checking = ok("bank.create", bank_args)["id"];
    for (const std::string& date : c.rows) txn(checking, date, "Row", "-1.00");
    db::Conn conn = st_->conn(id_);
    // package_years takes today as an argument, so these cases do not depend on the pinned clock.
    EXPECT_EQ(export_::package_years(conn, util::parse_ymd(c.today)), c.years);
  }
  // id_ now names the last company, "Only ahead", so the command answers its single year, 2027.
  EXPECT_EQ(ok("export.years", json::object()), json::array({2027}));
}

TEST_F(Exports, CompanyArgumentIsChecked) {
  // First no company key at all, then an unknown one. The unknown one fails on the company even
  // though 1989 would also be refused.
  EXPECT_EQ(api::dispatch(*st_, "export.all", json::object()).error, "Missing 'company'");
  EXPECT_EQ(api::dispatch(*st_, "export.package", json{{"company", "nope"}, {"year", 1989}}).error,
            "Company not found: nope");
}

TEST_F(Exports, EmptyCompanyWritesEveryFile) {
  make_company("Empty Co");
  api::Answer a = run("export.all", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  fs::path folder = a.value["path"].get<std::string>();
  std::map<std::string, std::string> files = tree(folder);
  std::vector<std::string> names;
  for (const auto& [rel, text] : files) names.push_back(rel);
  // Every listed file is written even with no data. There are no bank-statement files because the
  // company has no bank accounts.
  const std::vector<std::string> want = {"README.txt",
                                         "balance-sheet.csv",
                                         "chart-of-accounts.csv",
                                         "for-quickbooks/README.txt",
                                         "for-quickbooks/chart-of-accounts.csv",
                                         "for-quickbooks/journal-entries.csv",
                                         "for-xero/README.txt",
                                         "for-xero/chart-of-accounts.csv",
                                         "general-ledger.csv",
                                         "profit-and-loss-by-month.csv",
                                         "profit-and-loss.csv",
                                         "transactions.csv",
                                         "trial-balance.csv"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(files["transactions.csv"],
            "Date,Account,Description,Payee,Amount,Category,Status,Transfer,Note\n");
  // With no settings the period is the calendar year to today, on cash basis. The title holds a
  // comma, so it is quoted, and each section still prints its zero total.
  EXPECT_EQ(files["profit-and-loss.csv"],
            "\"Profit & Loss, 2026-01-01 to 2026-03-14 (cash basis)\",\n"
            "Money in,\nTotal money in,0.00\n"
            "Cost to deliver,\nTotal cost to deliver,0.00\n"
            "Gross profit,0.00\n"
            "Running the business,\nTotal running the business,0.00\n"
            "Net profit,0.00\n");
  // Only the header and a zero Total row.
  EXPECT_EQ(files["trial-balance.csv"], "Code,Account,Debit,Credit\n,Total,0.00,0.00\n");
}

TEST_F(Exports, WhatIsWrittenIsTheOwnersAloneUnderAnOpenUmask) {
  // A 022 mask alone would leave files 0644 and folders 0755; the exports must still come out 0600
  // and 0700.
  const mode_t old_mask = ::umask(022);
  golden_book();
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"export.all", json::object()},
      {"export.package", json::object()},
      {"export.csv", {{"filename", "Profit and loss"}, {"content", "a,b\n1,2\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    api::Answer a = run(c.cmd, c.args);
    ASSERT_TRUE(a.ok) << a.error;
    fs::path top = a.value["path"].get<std::string>();
    std::vector<fs::path> all = {top};
    if (fs::is_directory(top))
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) all.push_back(e.path());
    // Folder exports must hold more than five entries; export.csv makes a single file, so only
    // that file is checked.
    EXPECT_GT(all.size(), c.cmd == std::string("export.csv") ? 0u : 5u);
    for (const fs::path& p : all) {
      struct stat st {};
      // lstat, so a symlink is judged by its own mode rather than its target's.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
    }
  }
  ::umask(old_mask);
}

// A Downloads folder that isn't there is made the owner's alone, under any
// umask; one the user has keeps its mode.
TEST_F(Exports, AMadeDownloadsFolderIsPrivate) {
  make_company("Folder Co");
  struct Case {
    mode_t mask;
    bool there;
  } cases[] = {{0000, false}, {0022, false}, {0022, true}};
  for (const Case& c : cases) {
    for (const char* cmd : {"export.csv", "export.all"}) {
      SCOPED_TRACE(std::string(cmd) + " umask " + std::to_string(c.mask) + (c.there ? ", folder there" : ""));
      // Removed for each command, so export.all also meets a missing folder rather than the one
      // export.csv just made.
      fs::remove_all(downloads());
      if (c.there) {
        fs::create_directory(downloads());
        fs::permissions(downloads(), fs::perms(0755));
      }
      // The mask is restored right after the call, before any ASSERT can return early and leave it
      // changed.
      const mode_t old = ::umask(c.mask);
      api::Answer a = run(cmd, {{"filename", "Sales"}, {"content", "a\n"}});
      ::umask(old);
      ASSERT_TRUE(a.ok) << a.error;
      struct stat st {};
      ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.there ? 0755u : 0700u);
    }
  }
}

// Every receivable line of the QuickBooks journal names its invoice's
// customer: the invoice's own entry, a matched deposit and a card payment.
TEST_F(Exports, QuickBooksReceivableLinesNameTheCustomer) {
  make_company("Lawn Co");
  int64_t checking = bank("Checking", "checking");
  // A one-line invoice issued and due the same day; its rate equals the 38500 Stripe total below,
  // and the 385.00 deposit is matched to it.
  auto invoice = [&](const std::string& customer, const std::string& issue) -> int64_t {
    json in{{"customer", customer},
            {"issue_date", issue},
            {"due_date", issue},
            {"lines",
             json::array({{{"description", "Mowing"}, {"rate", 38500}, {"category_id", account("Sales")}}})}};
    return ok("invoices.save", {{"invoice", in}})["id"];
  };
  int64_t by_bank = invoice("Blue Whale Ltd", "2026-01-02");
  int64_t by_card = invoice("Green Gate Inn", "2026-01-03");
  ok("invoices.match", {{"txn_id", txn(checking, "2026-01-04", "Deposit", "385.00")}, {"id", by_bank}});
  {
    db::Conn c = st_->conn(id_);
    stripe::Fetched f;
    // A completed, paid Checkout session tied to the card invoice; apply records it as one
    // payment.
    f.sessions.emplace_back(by_card, json{{"id", "cs_1"},
                                          {"status", "complete"},
                                          {"payment_status", "paid"},
                                          {"amount_total", 38500},
                                          {"created", 1767614400}});  // 2026-01-05 noon UTC
    EXPECT_EQ(stripe::apply(c, f).payments, 1);
  }
  api::Answer a = run("export.all", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  fs::path folder = a.value["path"].get<std::string>();
  size_t receivable_lines = 0;
  for (const std::string& line : lines_of(read_file(folder / "for-quickbooks" / "journal-entries.csv"))) {
    // Counts only receivable lines, and each must end with one of the two customers.
    if (line.find(",Accounts receivable,") == std::string::npos) continue;
    ++receivable_lines;
    const bool named = line.ends_with(",Blue Whale Ltd") || line.ends_with(",Green Gate Inn");
    EXPECT_TRUE(named) << line;
  }
  EXPECT_EQ(receivable_lines, 4u);  // two invoices, a deposit, a card payment
}

TEST_F(Exports, IndentedStatementNamesKeepTheFormulaGuard) {
  make_company("Guard Co");
  int64_t till = bank("=Till", "checking");
  struct Case {
    const char* name;
    const char* type;
    const char* amount;
    const char* line;  // as written in the profit-and-loss files
  } cases[] = {
      {"=Legal fees", "expense", "-100.00", "  '=Legal fees,100.00"},
      {"@Ads", "expense", "-20.00", "  '@Ads,20.00"},
      {"-Refunds", "expense", "-3.00", "  '-Refunds,3.00"},
      {"+Tips", "income", "50.00", "  '+Tips,50.00"},
      {"-5", "income", "7.00", "  -5,7.00"},  // a number, left as it is
  };
  for (const Case& c : cases) {
    int64_t category = ok("accounts.create", {{"name", c.name}, {"type", c.type}})["id"];
    txn(till, "2026-01-05", std::string("Row for ") + c.name, c.amount, category);
  }
  api::Answer books = run("export.all", json::object());
  ASSERT_TRUE(books.ok) << books.error;
  api::Answer package = run("export.package", json{{"year", 2026}});
  ASSERT_TRUE(package.ok) << package.error;
  fs::path b = books.value["path"].get<std::string>();
  fs::path p = package.value["path"].get<std::string>();
  for (const fs::path& pnl : {b / "profit-and-loss.csv", p / "1-profit-and-loss.csv"}) {
    SCOPED_TRACE(pnl.filename().string());
    std::vector<std::string> lines = lines_of(read_file(pnl));
    for (const Case& c : cases) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
  }
  // The till's balance is -100 - 20 - 3 + 50 + 7 = -66.00. Its name "=Till" is guarded the same
  // way in both balance sheets.
  for (const fs::path& sheet : {b / "balance-sheet.csv", p / "2-balance-sheet.csv"}) {
    std::vector<std::string> lines = lines_of(read_file(sheet));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  '=Till,-66.00"), lines.end()) << sheet;
  }
}

TEST_F(Exports, SameNamedBankAccountsKeepTheirOwnStatements) {
  make_company("Twins");
  // Main_Checking and Main-Checking clean to the same file name, and the savings account reuses
  // it, so the later two get (2) and (3) in creation order.
  int64_t a = bank("Main_Checking", "checking");
  int64_t b = bank("Main-Checking", "checking");
  int64_t c = bank("Main-Checking", "savings");
  int64_t first = txn(a, "2026-01-05", "First bank row", "-42.10");
  txn(b, "2026-01-06", "Second bank row", "-1.00");
  txn(c, "2026-01-07", "Third bank row", "2.00");
  api::Answer ans = run("export.all", json::object());
  ASSERT_TRUE(ans.ok) << ans.error;
  fs::path xero = fs::path(ans.value["path"].get<std::string>()) / "for-xero";
  EXPECT_NE(read_file(xero / "bank-statement-Main-Checking.csv").find("First bank row"), std::string::npos);
  EXPECT_NE(read_file(xero / "bank-statement-Main-Checking (2).csv").find("Second bank row"),
            std::string::npos);
  EXPECT_NE(read_file(xero / "bank-statement-Main-Checking (3).csv").find("Third bank row"),
            std::string::npos);
  std::vector<std::string> rows = lines_of(read_file(xero / "bank-statement-Main-Checking.csv"));
  ASSERT_EQ(rows.size(), 2u);
  // Statement rows start with the MM/DD/YYYY date and the signed amount. They end with the
  // description and a reference made of TLW- and the row id.
  EXPECT_TRUE(rows[1].starts_with("01/05/2026,-42.10,"));
  EXPECT_TRUE(rows[1].ends_with(",First bank row,TLW-" + std::to_string(first)));
}

TEST_F(Exports, XeroStatementsOverAThousandRowsComeInParts) {
  make_company("Parts Co");
  int64_t big = bank("Big Checking", "checking");
  int64_t even = bank("Even Card", "credit_card");
  {
    // Dates shuffled against the ids, so date order is not insertion order.
    db::Conn c = st_->conn(id_);
    // A recursive CTE makes ?2 rows for account ?1. Row i is dated 2020-01-01 plus (i * 7919) mod
    // ?2 days, with amount -i. 7919 shares no factor with 2001 or 1001, so the offsets are a
    // permutation and every date differs. For example, row 1 of 2001 lands 1916 days in.
    const char* rows =
        "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, status) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "SELECT ?1, date('2020-01-01', '+' || ((i * 7919) % ?2) || ' days'), 'Row ' || i, -i, 'x' || i, "
        "'csv', ?3 FROM n";
    // 2001 rows in review, which still go into statements, so Big Checking needs three parts:
    // 1000, 1000 and 1.
    c.run(rows, big, 2001, "review");
    // An excluded row is in no statement: 1,000 stay, one file.
    c.run(rows, even, 1001, "confirmed");
    c.run("UPDATE bank_txns SET status = 'excluded' WHERE account_id = ?1 AND description = 'Row 1'", even);
  }
  api::Answer ans = run("export.all", json::object());
  ASSERT_TRUE(ans.ok) << ans.error;
  fs::path xero = fs::path(ans.value["path"].get<std::string>()) / "for-xero";

  std::vector<std::string> statements;
  for (const auto& e : fs::directory_iterator(xero)) {
    if (e.path().filename().string().starts_with("bank-statement-"))
      statements.push_back(e.path().filename());
  }
  // directory_iterator order is unspecified, so the names are sorted before comparing.
  std::sort(statements.begin(), statements.end());
  const std::vector<std::string> parts = {"bank-statement-Big Checking (part 1 of 3).csv",
                                          "bank-statement-Big Checking (part 2 of 3).csv",
                                          "bank-statement-Big Checking (part 3 of 3).csv"};
  std::vector<std::string> want = parts;
  want.push_back("bank-statement-Even Card.csv");
  EXPECT_EQ(statements, want);

  // Consecutive parts of at most 1,000 rows, each with the header, in date order.
  const size_t sizes[] = {1000, 1000, 1};
  std::vector<std::string> dates;
  std::set<std::string> refs;
  for (size_t k = 0; k < parts.size(); ++k) {
    std::vector<std::string> lines = lines_of(read_file(xero / parts[k]));
    ASSERT_EQ(lines.size(), sizes[k] + 1) << parts[k];
    EXPECT_EQ(lines[0], "Date,Amount,Payee,Description,Reference");
    for (size_t r = 1; r < lines.size(); ++r) {
      // Turns MM/DD/YYYY into YYYYMMDD so plain string order is date order, checked across all
      // three parts end to end.
      std::string iso = lines[r].substr(6, 4) + lines[r].substr(0, 2) + lines[r].substr(3, 2);
      dates.push_back(iso);
      // The reference is the last comma field; 2001 distinct references mean no row was lost or
      // repeated across parts.
      refs.insert(lines[r].substr(lines[r].rfind(',') + 1));
    }
  }
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
  EXPECT_EQ(refs.size(), 2001u);
  // 1000 rows plus the header: the excluded row is gone, so the account fits one file without part
  // names.
  EXPECT_EQ(lines_of(read_file(xero / "bank-statement-Even Card.csv")).size(), 1001u);

  // The README lists the parts in import order, by their exact file names.
  EXPECT_EQ(read_file(xero / "README.txt"),
            "Moving these books into Xero\n"
            "\n"
            "1. chart-of-accounts.csv: Accounting > Chart of accounts > Import. Bank accounts and\n"
            "   Accounts receivable are left out because Xero creates those itself. Tax Code is set to\n"
            "   Tax Exempt; change it if your organisation uses sales tax.\n"
            "2. Add each bank and card account in Xero, then import its bank-statement-*.csv file\n"
            "   (Dates are MM/DD/YYYY; money out is negative).\n"
            "   Xero takes at most 1,000 transactions per file, so an account with more comes in parts;\n"
            "   import every part of it, in this order:\n"
            "     bank-statement-Big Checking (part 1 of 3).csv\n"
            "     bank-statement-Big Checking (part 2 of 3).csv\n"
            "     bank-statement-Big Checking (part 3 of 3).csv\n"
            "3. Opening balances: enter them under Conversion balances, using ../trial-balance.csv.\n"
            "\n"
            "Xero doesn't accept bank or receivable accounts in imported journals, which is why\n"
            "transactions move as bank statements rather than journal entries.\n");
}

TEST_F(Exports, LongNonAsciiNamesFitTheFileSystem) {
  std::string name;
  // Each 日 is 3 bytes in UTF-8, so the name alone is 360 bytes.
  for (int k = 0; k < 120; ++k) name += "日";  // 360 bytes
  make_company(name);
  int64_t account = bank(name, "checking");
  txn(account, "2026-01-05", "Rent", "-10.00");

  api::Answer books = run("export.all", json::object());
  ASSERT_TRUE(books.ok) << books.error;
  fs::path folder = books.value["path"].get<std::string>();
  // The folder name is cut to fit kNameMax bytes while keeping the " books <date>" ending and a
  // whole last character.
  EXPECT_LE(folder.filename().string().size(), export_::kNameMax);
  EXPECT_TRUE(folder.filename().string().ends_with("日 books 2026-03-14"));
  // The README still carries the full, uncut name.
  EXPECT_TRUE(read_file(folder / "README.txt").starts_with(name + ": complete books export"));
  size_t statements = 0;
  for (const auto& e : fs::directory_iterator(folder / "for-xero")) {
    std::string file = e.path().filename().string();
    if (!file.starts_with("bank-statement-")) continue;
    ++statements;
    EXPECT_LE(file.size(), export_::kNameMax);
    EXPECT_TRUE(file.ends_with("日.csv"));
  }
  EXPECT_EQ(statements, 1u);

  api::Answer again = run("export.all", json::object());
  ASSERT_TRUE(again.ok) << again.error;
  // A repeat export adds " (2)" after the same cut name.
  EXPECT_TRUE(again.value["path"].get<std::string>().ends_with("日 books 2026-03-14 (2)"));
  api::Answer package = run("export.package", json{{"year", 2026}});
  ASSERT_TRUE(package.ok) << package.error;
  EXPECT_LE(fs::path(package.value["path"].get<std::string>()).filename().string().size(), export_::kNameMax);
}

TEST_F(Exports, TwoExportsAtOnceGetTwoFolders) {
  golden_book();
  std::string p1, p2;
  // Both threads dispatch the same export on the shared store at once. Distinct paths show each
  // got its own folder, and equal trees show both produced the same files.
  std::thread t1([&] { p1 = api::dispatch(*st_, "export.all", json{{"company", id_}}).value["path"]; });
  std::thread t2([&] { p2 = api::dispatch(*st_, "export.all", json{{"company", id_}}).value["path"]; });
  t1.join();
  t2.join();
  EXPECT_NE(p1, p2);
  EXPECT_EQ(tree(p1), tree(p2));
}

TEST_F(Exports, FullDiskLeavesNoFolderThatLooksFinished) {
  golden_book();
  // A 1 MiB tmpfs; mounting needs root, so the test is skipped without it.
  testenv::SmallDisk disk("small-downloads", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  db::Conn conn = st_->conn(id_);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(disk.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  using Export = std::function<std::string()>;
  struct Case {
    const char* what;
    Export run;
  } cases[] = {
      {"books", [&] { return export_::export_all(conn, "Acme", disk.path().string()); }},
      {"package", [&] { return export_::accountant_package(conn, "Acme", 2025, disk.path().string()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for the first files but not for all of them.
    disk.fill(12 * 1024);
    // The export fails with the system's out-of-space message. Afterwards only the filler remains,
    // so the half-written folder was removed rather than left looking complete.
    EXPECT_EQ(testenv::error_of([&] { c.run(); }), "No space left on device");
    EXPECT_EQ(names(), std::vector<std::string>{"filler"});
    disk.empty();
    // Once the disk is emptied, the same call succeeds and leaves exactly one entry: the finished
    // folder, with no temporary leftovers.
    fs::path made = c.run();
    EXPECT_TRUE(fs::exists(made / "README.txt"));
    EXPECT_EQ(names(), std::vector<std::string>{made.filename().string()});
    // Removed so the next case starts from an empty disk.
    fs::remove_all(made);
  }
}

TEST_F(Exports, OneReadTransactionSeesOneState) {
  make_company("Snapshot Co");
  int64_t checking = bank("Checking", "checking");
  txn(checking, "2026-01-05", "Before", "-1.00");

  db::Conn reader = st_->conn(id_);
  {
    // While ReadTx lives, the connection holds a read transaction, so a row that another
    // connection commits stays invisible to it.
    export_::ReadTx snapshot(reader);
    EXPECT_TRUE(reader.in_transaction());
    EXPECT_EQ(reader.i64_or(0, "SELECT count(*) FROM bank_txns"), 1);
    txn(checking, "2026-01-06", "During", "-2.00");  // another connection commits
    EXPECT_EQ(reader.i64_or(0, "SELECT count(*) FROM bank_txns"), 1);
  }
  // Destroying ReadTx ends the transaction, after which the new row shows.
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_EQ(reader.i64_or(0, "SELECT count(*) FROM bank_txns"), 2);

  // export_all, called outside a transaction, leaves the connection outside one when it is done.
  export_::export_all(reader, "Snapshot Co", downloads().string());
  EXPECT_FALSE(reader.in_transaction());
}

TEST_F(Exports, FiscalYearStart) {
  make_company("Fiscal Co");
  db::Conn c = st_->conn(id_);
  struct Case {
    std::optional<std::string> setting;
    util::Date today;
    std::string from;
  };
  using std::chrono::day, std::chrono::month, std::chrono::year;
  const util::Date mar14{year{2026}, month{3}, day{14}};
  // A valid month gives its first day in the current year if that day has been reached, else in
  // the year before. So 7 on 2026-03-14 gives 2025-07-01, 7 on 2026-07-01 gives 2026-07-01, and 03
  // gives 2026-03-01. A leading + or zero is accepted. A space, words, empty text, 0, 13 and a
  // number too big to parse all fall back to January.
  const Case cases[] = {
      {std::nullopt, mar14, "2026-01-01"},
      {"7", mar14, "2025-07-01"},
      {"7", util::Date{year{2026}, month{7}, day{1}}, "2026-07-01"},
      {"+7", mar14, "2025-07-01"},
      {"03", mar14, "2026-03-01"},
      {"12", mar14, "2025-12-01"},
      {"13", mar14, "2026-01-01"},
      {"0", mar14, "2026-01-01"},
      {" 7", mar14, "2026-01-01"},
      {"July", mar14, "2026-01-01"},
      {"", mar14, "2026-01-01"},
      {"99999999999999999999", mar14, "2026-01-01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting.value_or("(absent)"));
    // Deleted first, so an absent case is really absent and not left over from the previous one.
    c.run("DELETE FROM settings WHERE key = 'fiscal_year_start_month'");
    if (k.setting) schema::set_setting(c, "fiscal_year_start_month", *k.setting);
    EXPECT_EQ(export_::fiscal_year_from(c, k.today), k.from);
  }
}

}  // namespace
