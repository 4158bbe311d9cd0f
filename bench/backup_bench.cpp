// A backup run and a restore of one company with 100,000 bank rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "books/backup.hpp"
#include "bigbook.hpp"
#include "books/store.hpp"

namespace fs = std::filesystem;

namespace {

// A data folder with one large company and backups set up, in a temporary folder.
class BigStore {
 public:
  BigStore() {
    std::string tmpl = (fs::temp_directory_path() / "tlw-backup-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ / "cloud");
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    store_ = store::Store::open(root_ / "data");
    company_ = {store::random_uuid(), "Big Books", "general", "2016-01-01"};
    {
      db::Conn c = store_->conn(company_.id, true);
      bigbook::make(c, 100'000);
    }
    store_->save_companies({company_});
    key_ = backup::setup(*store_, (root_ / "cloud").string());
  }
  ~BigStore() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  store::Store& store() { return *store_; }
  const std::string& key() const { return key_; }
  fs::path newest_backup() const {
    fs::path newest;
    for (const auto& e : fs::directory_iterator(root_ / "cloud" / "Tallowmere Backups" / company_.id))
      if (e.path().extension() == ".tlwbackup" && e.path() > newest) newest = e.path();
    return newest;
  }

 private:
  fs::path root_;
  std::shared_ptr<store::Store> store_;
  store::CompanyMeta company_;
  std::string key_;
};

BigStore& big() {
  static BigStore b;
  return b;
}

void BM_BackupRun(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(backup::run(b.store()));
}
BENCHMARK(BM_BackupRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Restore(benchmark::State& state) {
  auto& b = big();
  backup::run(b.store());
  fs::path file = b.newest_backup();
  auto registry = b.store().companies();
  for (auto _ : state) {
    auto meta = backup::restore(b.store(), file.string(), b.key());
    state.PauseTiming();
    b.store().save_companies(registry);
    b.store().delete_company_file(meta.id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
