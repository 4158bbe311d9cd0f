// The home-screen figures over large books: one company's dashboard (accrual
// arg 0, cash arg 1), the cash summary over the books' ten years, and the
// `dashboard` (company "all") and `snapshot` commands over five such
// companies, each command opening its connections as the application does;
// and each command a user clicks, as a kept process runs it, at the size
// TLW_BENCH_ROWS gives (bank rows, 100,000 when unset). TLW_BENCH_KEEP_DIR
// keeps the books in that folder for the next run (the commands that change
// them change them there too).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "bigbook.hpp"
#include "reports/reports_dashboard.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"

namespace {

namespace fs = std::filesystem;

int rows() {
  const char* n = std::getenv("TLW_BENCH_ROWS");
  return n ? std::atoi(n) : 100'000;
}
constexpr int kCompanies = 5;
constexpr const char* kMonth = "2025-12-15";  // the books' last month

// Indexes proposed for the schema, added to the benchmark's books when
// TLW_BENCH_PROPOSED_INDEXES is set: the dashboard then counts the rows
// waiting for a category, and sums the bank and receivables accounts, from
// them instead of reading every bank row and every journal line.
constexpr const char* kProposedIndexes =
    "CREATE INDEX IF NOT EXISTS bt_category ON bank_txns(category_id, status, transfer_pair_id);"
    "CREATE INDEX IF NOT EXISTS jl_account_amount ON journal_lines(account_id, amount);";

// One generated book, its file copied to five companies of a store. The
// copies share the generator's key, which the store takes from TLW_KEY_HEX.
class Books {
 public:
  Books() {
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    if (const char* keep = std::getenv("TLW_BENCH_KEEP_DIR")) {
      // Books made by an earlier run are read again: a large book takes
      // minutes to make.
      dir_ = keep;
      keep_ = true;
      fs::create_directories(dir_);
      store_ = store::Store::open(dir_);
      if (!store_->companies().empty()) {
        first_ = store_->companies()[0].id;
        return;
      }
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tlw-dash-bench-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw util::Error("Could not create a temporary folder");
      dir_ = tmpl;
    }
    store_ = store::Store::open(dir_);
    std::vector<store::CompanyMeta> list;
    for (int k = 0; k < kCompanies; ++k) {
      std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(k);
      list.push_back({id, "Company " + std::to_string(k + 1), "general", "2016-01-01"});
    }
    {
      db::Conn c = store_->conn(list[0].id, true);
      bigbook::make(c, rows());
      if (std::getenv("TLW_BENCH_PROPOSED_INDEXES")) c.exec(kProposedIndexes);
      c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (int k = 1; k < kCompanies; ++k)
      fs::copy_file(store_->db_path(list[0].id), store_->db_path(list[k].id));
    store_->save_companies(list);
    first_ = list[0].id;
  }
  ~Books() {
    store_.reset();
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  store::Store& store() { return *store_; }
  const fs::path& dir() const { return dir_; }
  const std::string& first_id() const { return first_; }
  db::Conn first() { return store_->conn(first_); }

 private:
  fs::path dir_;
  std::shared_ptr<store::Store> store_;
  std::string first_;
  bool keep_ = false;
};

Books& books() {
  static Books b;
  return b;
}

// Sets every company's basis setting to the benchmark's argument.
void use_basis(const benchmark::State& state) {
  const char* basis = state.range(0) == 1 ? "cash" : "accrual";
  for (const store::CompanyMeta& m : books().store().companies()) {
    db::Conn c = books().store().conn(m.id);
    schema::set_setting(c, "basis", basis);
  }
}

void BM_Dashboard(benchmark::State& state) {
  use_basis(state);
  db::Conn c = books().first();
  for (auto _ : state) benchmark::DoNotOptimize(reports::dashboard(c, std::string(kMonth)));
}
BENCHMARK(BM_Dashboard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As the command runs it, on the company's kept connection.
void BM_DashboardCommand(benchmark::State& state) {
  use_basis(state);
  api::json args{{"company", "00000000-0000-4000-8000-000000000000"}, {"month", kMonth}};
  for (auto _ : state) {
    api::Answer a = api::dispatch(books().store(), "dashboard", args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK(BM_DashboardCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CombinedDashboard(benchmark::State& state) {
  use_basis(state);
  api::json args{{"company", "all"}, {"month", kMonth}};
  for (auto _ : state) {
    api::Answer a = api::dispatch(books().store(), "dashboard", args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK(BM_CombinedDashboard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  use_basis(state);
  for (auto _ : state) {
    api::Answer a = api::dispatch(books().store(), "snapshot", api::json::object());
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reports as the commands run them, on the company's kept connection.
void BM_ReportCommand(benchmark::State& state, const char* cmd) {
  use_basis(state);
  api::json args{{"company", "00000000-0000-4000-8000-000000000000"}, {"as_of", bigbook::kLastDay}};
  for (auto _ : state) {
    api::Answer a = api::dispatch(books().store(), cmd, args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK_CAPTURE(BM_ReportCommand, balanceSheet, "reports.balanceSheet")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportCommand, trialBalance, "reports.trialBalance")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// 120 months: the whole of the generated books.
void BM_CashSummary(benchmark::State& state) {
  db::Conn c = books().first();
  for (auto _ : state)
    benchmark::DoNotOptimize(reports::cash_summary(c, bigbook::kFirstDay, bigbook::kLastDay));
}
BENCHMARK(BM_CashSummary)->Unit(benchmark::kMillisecond);

// The last year only: the balance before it is carried in from the earlier years.
void BM_CashSummaryLastYear(benchmark::State& state) {
  db::Conn c = books().first();
  for (auto _ : state) benchmark::DoNotOptimize(reports::cash_summary(c, "2025-01-01", bigbook::kLastDay));
}
BENCHMARK(BM_CashSummaryLastYear)->Unit(benchmark::kMillisecond);

// Each command of the home screen and the reports as a kept process runs it:
// the company's kept connection, the books unchanged between runs.
void BM_Command(benchmark::State& state, const char* cmd, api::json args) {
  {
    db::Conn c = books().first();
    schema::set_setting(c, "basis", "cash");
    if (args.contains("account_id"))
      args["account_id"] = c.one_i64("SELECT id FROM accounts WHERE code = '1000' AND is_bank = 1").value();
  }
  args["company"] = books().first_id();
  // Once before timing: the first run after another connection wrote
  // reads the books into the kept sums.
  api::dispatch(books().store(), cmd, args);
  for (auto _ : state) {
    api::Answer a = api::dispatch(books().store(), cmd, args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK_CAPTURE(BM_Command, dashboard, "dashboard", {{"month", kMonth}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, txnsListReview, "txns.list", {{"status", "review"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, pnlCashYear, "reports.pnl",
                  {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"basis", "cash"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, balanceSheetCash, "reports.balanceSheet",
                  {{"as_of", bigbook::kLastDay}, {"basis", "cash"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, balanceSheetAccrual, "reports.balanceSheet",
                  {{"as_of", bigbook::kLastDay}, {"basis", "accrual"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, trialBalanceCash, "reports.trialBalance",
                  {{"as_of", bigbook::kLastDay}, {"basis", "cash"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, cashSummaryTenYears, "reports.cashSummary",
                  {{"from", bigbook::kFirstDay}, {"to", bigbook::kLastDay}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, detailAccountYear, "reports.detail",
                  {{"account_id", 0}, {"from", "2025-01-01"}, {"to", "2025-12-31"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, bankList, "bank.list", api::json::object())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, txnsCounts, "txns.counts", api::json::object())->Unit(benchmark::kMillisecond);

// A command right after a change (a note saved on a bank row, untimed):
// what was kept is read again, or the command reads directly.
void BM_AfterChange(benchmark::State& state, const char* cmd, api::json args) {
  args["company"] = books().first_id();
  api::json note{{"company", books().first_id()}, {"id", 1}, {"note", ""}};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    note["note"] = "bench " + std::to_string(++n);
    api::Answer w = api::dispatch(books().store(), "txns.note", note);
    if (!w.ok) state.SkipWithError(w.error.c_str());
    state.ResumeTiming();
    api::Answer a = api::dispatch(books().store(), cmd, args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK_CAPTURE(BM_AfterChange, dashboard, "dashboard", {{"month", kMonth}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfterChange, balanceSheetCash, "reports.balanceSheet",
                  {{"as_of", bigbook::kLastDay}, {"basis", "cash"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfterChange, pnlCashYear, "reports.pnl",
                  {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"basis", "cash"}})
    ->Unit(benchmark::kMillisecond);

// A command right after a filing (a bank row filed to another category,
// untimed), as the window reads the dashboard after each one: the kept sums
// follow the dates the filing touched. Few iterations: the filing refreshes
// the review queue, which takes long on large books.
void BM_AfterFiling(benchmark::State& state, const char* cmd, api::json args) {
  args["company"] = books().first_id();
  std::vector<int64_t> rows, categories;
  {
    db::Conn c = books().first();
    db::Stmt st = c.query(
        "SELECT id FROM bank_txns WHERE status = 'confirmed' AND transfer_pair_id IS NULL "
        "AND invoice_id IS NULL AND amount < 0 ORDER BY id LIMIT 1000");
    while (st.step()) rows.push_back(st.i64(0));
    db::Stmt cat = c.query(
        "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' ORDER BY code LIMIT 2");
    while (cat.step()) categories.push_back(cat.i64(0));
  }
  api::json filing{{"company", books().first_id()}};
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    filing["ids"] = {rows.at(n % rows.size())};
    filing["category_id"] = categories.at((n / rows.size() + n) % 2);
    ++n;
    api::Answer w = api::dispatch(books().store(), "txns.categorize", filing);
    if (!w.ok) state.SkipWithError(w.error.c_str());
    state.ResumeTiming();
    api::Answer a = api::dispatch(books().store(), cmd, args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
  }
}
BENCHMARK_CAPTURE(BM_AfterFiling, dashboard, "dashboard", {{"month", kMonth}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfterFiling, balanceSheetCash, "reports.balanceSheet",
                  {{"as_of", bigbook::kLastDay}, {"basis", "cash"}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfterFiling, pnlCashYear, "reports.pnl",
                  {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"basis", "cash"}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfterFiling, trialBalanceCash, "reports.trialBalance",
                  {{"as_of", bigbook::kLastDay}, {"basis", "cash"}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The dashboard as the first command of a process: a new store, so a new
// connection with an empty page cache and nothing kept. The process before
// closed the company cleanly (arg 0: the report sums stored in the file are
// current) or crashed after a change (arg 1: stale, the books are read).
void BM_DashboardFirstCommand(benchmark::State& state) {
  api::json args{{"company", books().first_id()}, {"month", kMonth}};
  {
    // Untimed: the migration that stores the sums, when the books are older.
    std::shared_ptr<store::Store> before = store::Store::open(books().dir());
    api::dispatch(*before, "dashboard", args);
    api::dispatch(*before, "dashboard", args);
    api::close_books(*before);
    db::Conn c = books().first();
    c.run("UPDATE kept_book SET stale = ?1", state.range(0));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<store::Store> fresh = store::Store::open(books().dir());
    state.ResumeTiming();
    api::Answer a = api::dispatch(*fresh, "dashboard", args);
    state.PauseTiming();
    if (!a.ok) state.SkipWithError(a.error.c_str());
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DashboardFirstCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What closing a company costs when its stored sums are stale: the kept
// connection writes its sums (untimed: the dashboard that keeps them, and
// the flag set as a change would set it).
void BM_SaveKeptBook(benchmark::State& state) {
  api::json args{{"company", books().first_id()}, {"month", kMonth}};
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<store::Store> st = store::Store::open(books().dir());
    api::dispatch(*st, "dashboard", args);
    api::dispatch(*st, "dashboard", args);
    st->books_conn(books().first_id()).run("UPDATE kept_book SET stale = 1");
    state.ResumeTiming();
    api::close_books(*st);
  }
  state.counters["stored_bytes"] =
      static_cast<double>(books().first().i64_or(0, "SELECT length(book) FROM kept_book_sums"));
}
BENCHMARK(BM_SaveKeptBook)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
