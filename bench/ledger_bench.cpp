// Generating the large book, and reposting its rows one at a time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bigbook.hpp"
#include "books/ledger.hpp"

namespace {

void BM_BigbookMake(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto books = std::make_unique<bigbook::TempBooks>();
    state.ResumeTiming();
    bigbook::make(books->conn(), static_cast<int>(state.range(0)));
    state.PauseTiming();
    books.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BigbookMake)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One repost per row of a quarter's rows of the large book, in one transaction.
void BM_Repost(benchmark::State& state) {
  bigbook::TempBooks books;
  db::Conn& c = books.conn();
  bigbook::make(c, 100'000);
  std::vector<int64_t> ids;
  db::Stmt st = c.prepare("SELECT id FROM bank_txns WHERE date >= '2024-01-01' AND date < '2024-04-01'");
  while (st.step()) ids.push_back(st.i64(0));
  for (auto _ : state) {
    db::Tx tx(c);
    for (int64_t id : ids) ledger::repost(c, id);
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_Repost)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
