// The statements over a large book: a year's profit and loss (total and by
// month), the balance sheet and the trial balance at the year's end, on the
// accrual (arg 0) and the cash (arg 1) basis; and the report sums kept on a
// connection followed through a large filing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bigbook.hpp"
#include "books/check.hpp"
#include "books/ledger.hpp"
#include "reports/reports.hpp"
#include "reports/reports_kept.hpp"

namespace {

constexpr int kRows = 100'000;
constexpr const char* kFrom = "2025-01-01";
constexpr const char* kTo = "2025-12-31";

// Covering indexes proposed for the schema, added to the benchmark's own
// book when TLW_BENCH_PROPOSED_INDEXES is set, to measure what they give.
constexpr const char* kProposedIndexes =
    "CREATE INDEX IF NOT EXISTS je_date_source ON journal_entries(date, source);"
    "CREATE INDEX IF NOT EXISTS jl_entry_cover ON journal_lines(entry_id, account_id, amount);"
    "CREATE INDEX IF NOT EXISTS bt_entry_cover ON bank_txns(entry_id, invoice_id, status, category_id);"
    "CREATE INDEX IF NOT EXISTS bt_invoice_cover ON bank_txns(invoice_id, status, entry_id, category_id);";

// One book for every benchmark: generating it costs far more than the reports.
db::Conn& book() {
  static std::unique_ptr<bigbook::TempBooks> books = [] {
    auto b = std::make_unique<bigbook::TempBooks>();
    bigbook::make(b->conn(), kRows);
    if (std::getenv("TLW_BENCH_PROPOSED_INDEXES")) b->conn().exec(kProposedIndexes);
    return b;
  }();
  return books->conn();
}

const char* basis(const benchmark::State& state) { return state.range(0) == 1 ? "cash" : "accrual"; }

void BM_Pnl(benchmark::State& state) {
  db::Conn& c = book();
  for (auto _ : state) benchmark::DoNotOptimize(reports::pnl(c, kFrom, kTo, basis(state)));
}
BENCHMARK(BM_Pnl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PnlByMonth(benchmark::State& state) {
  db::Conn& c = book();
  for (auto _ : state) benchmark::DoNotOptimize(reports::pnl_by_month(c, kFrom, kTo, basis(state)));
}
BENCHMARK(BM_PnlByMonth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// For comparison: twelve separate month statements, one scan each.
void BM_PnlTwelveMonthsApart(benchmark::State& state) {
  db::Conn& c = book();
  for (auto _ : state) {
    for (int m = 1; m <= 12; ++m) {
      util::Date first{std::chrono::year{2025}, std::chrono::month{static_cast<unsigned>(m)},
                       std::chrono::day{1}};
      benchmark::DoNotOptimize(
          reports::pnl(c, util::ymd(first), util::ymd(util::month_end(first)), basis(state)));
    }
  }
}
BENCHMARK(BM_PnlTwelveMonthsApart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BalanceSheet(benchmark::State& state) {
  db::Conn& c = book();
  for (auto _ : state) benchmark::DoNotOptimize(reports::balance_sheet(c, kTo, basis(state)));
}
BENCHMARK(BM_BalanceSheet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TrialBalance(benchmark::State& state) {
  db::Conn& c = book();
  for (auto _ : state) benchmark::DoNotOptimize(reports::trial_balance(c, kTo, basis(state)));
}
BENCHMARK(BM_TrialBalance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An eighth of the book's filed rows (a payee's share of a real book: 12,500
// of 100,000) filed again to another category, each row's entry posted
// again as a filing posts it, on a connection that keeps the report sums;
// then the first read of them. Timed: that read (bringing the sums up to
// date); counter us_per_row: the writes' cost per row, the sums' log among
// them. The 500,000-row book only with TLW_BENCH_BIG.
void BM_KeptSumsAfterFiling(benchmark::State& state) {
  const int rows_in_book = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<bigbook::TempBooks>> made;
  std::unique_ptr<bigbook::TempBooks>& books = made[rows_in_book];
  if (!books) {
    books = std::make_unique<bigbook::TempBooks>();
    bigbook::make(books->conn(), rows_in_book);
    check::track(books->conn());
  }
  db::Conn& c = books->conn();
  std::vector<int64_t> rows;
  for (db::Stmt st = c.query(
           "SELECT id FROM bank_txns WHERE transfer_pair_id IS NULL AND invoice_id IS NULL AND status = "
           "'confirmed' AND entry_id IS NOT NULL ORDER BY id LIMIT ?1",
           rows_in_book / 8);
       st.step();)
    rows.push_back(st.i64(0));
  std::vector<int64_t> categories;
  for (db::Stmt st = c.query("SELECT id FROM accounts WHERE type = 'expense' ORDER BY id LIMIT 2");
       st.step();)
    categories.push_back(st.i64(0));
  reports::kept::book(c, reports::kept::Build::kAlways);
  double writes = 0;
  size_t turn = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    c.exec("BEGIN");
    for (int64_t id : rows) {
      c.run("UPDATE bank_txns SET category_id = ?1 WHERE id = ?2", categories[turn % 2], id);
      ledger::repost(c, id);
    }
    c.exec("COMMIT");
    const auto wrote = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reports::kept::book(c, reports::kept::Build::kAlways));
    const auto read = std::chrono::steady_clock::now();
    writes += std::chrono::duration<double, std::micro>(wrote - start).count();
    state.SetIterationTime(std::chrono::duration<double>(read - wrote).count());
    ++turn;
  }
  state.counters["us_per_row"] = writes / static_cast<double>(rows.size() * turn);
}
BENCHMARK(BM_KeptSumsAfterFiling)
    ->Arg(100'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kBigBook = [] {
  if (std::getenv("TLW_BENCH_BIG"))
    benchmark::RegisterBenchmark("BM_KeptSumsAfterFiling", BM_KeptSumsAfterFiling)
        ->Arg(500'000)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
