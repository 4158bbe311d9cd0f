// The books export and the year-end package of a large book (100,000 bank
// rows over ten years), with the clock on the book's last day so the
// year-to-date statements cover a full year. Goal for export_all: under 3 s.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "bigbook.hpp"
#include "reports/export.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100'000;

struct Book {
  std::unique_ptr<bigbook::TempBooks> books;
  fs::path downloads;
};

Book& book() {
  static Book b = [] {
    Book out;
    out.books = std::make_unique<bigbook::TempBooks>();
    bigbook::make(out.books->conn(), kRows);
    out.downloads = out.books->path().parent_path() / "Downloads";
    std::tm noon{};
    noon.tm_year = 2025 - 1900;
    noon.tm_mon = 11;
    noon.tm_mday = 31;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    auto at = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    util::set_clock([at] { return at; });
    return out;
  }();
  return b;
}

void BM_ExportAll(benchmark::State& state) {
  Book& b = book();
  for (auto _ : state) {
    std::string folder = export_::export_all(b.books->conn(), "Bench Co", b.downloads.string());
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExportAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AccountantPackage(benchmark::State& state) {
  Book& b = book();
  for (auto _ : state) {
    std::string folder = export_::accountant_package(b.books->conn(), "Bench Co", 2025, b.downloads.string());
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AccountantPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AccountingImports(benchmark::State& state) {
  Book& b = book();
  fs::path folder = b.downloads / "imports";
  for (auto _ : state) {
    fs::create_directories(folder);
    export_::accounting_imports(b.books->conn(), folder);
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AccountingImports)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison: the journal file's rows with the customer looked up by a
// correlated subquery on every line, the form the file first had.
void BM_JournalCustomerPerLine(benchmark::State& state) {
  db::Conn& c = book().books->conn();
  for (auto _ : state) {
    db::Stmt st = c.query(
        "SELECT e.id, e.date, a.name, a.subtype, l.amount, "
        "CASE WHEN l.memo != '' AND a.subtype != 'ar' THEN l.memo ELSE e.memo END, "
        "coalesce((SELECT c.name FROM invoices i JOIN customers c ON c.id = i.customer_id WHERE i.entry_id = "
        "e.id), "
        "(SELECT c.name FROM bank_txns t JOIN invoices i ON i.id = t.invoice_id JOIN customers c ON c.id = "
        "i.customer_id WHERE t.entry_id = e.id LIMIT 1), '') "
        "FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = "
        "l.account_id "
        "ORDER BY e.date, e.id, l.id");
    int64_t n = 0;
    while (st.step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_JournalCustomerPerLine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
