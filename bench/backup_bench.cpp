// A backup run and a restore of one company with 100,000 bank rows, and
// finding the backups of a folder where another account planted 300
// folders of files that aren't backups.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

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

// One small company backed up, beside `kPlanted` folders holding random
// bytes: named like backups and sized in whole pages when `shaped`, as one
// who knows the layout would plant them; else of any name and size.
class PlantedFolder {
 public:
  static constexpr int kPlanted = 300;
  explicit PlantedFolder(bool shaped) {
    std::string tmpl = (fs::temp_directory_path() / "tlw-find-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ / "cloud");
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    auto st = store::Store::open(root_ / "data");
    store::CompanyMeta m{store::random_uuid(), "Small Books", "general", "2016-01-01"};
    {
      db::Conn c = st->conn(m.id, true);
      bigbook::make(c, 200);
    }
    st->save_companies({m});
    key_ = backup::setup(*st, (root_ / "cloud").string());
    backup::run(*st);
    std::mt19937_64 rng(7);
    for (int i = 0; i < kPlanted; ++i) {
      fs::path dir = root_ / "cloud" / "Tallowmere Backups" / (shaped ? store::random_uuid() : "junk" + std::to_string(i));
      fs::create_directories(dir);
      size_t size = shaped ? 4096 * (1 + rng() % 8) : 1 + rng() % 30'000;
      std::string bytes(size, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      std::ofstream(dir / (shaped ? "2025-03-10 093000.tlwbackup" : std::to_string(rng() % 1000) + ".tlwbackup"),
                    std::ios::binary)
          << bytes;
    }
  }
  ~PlantedFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path folder() const { return root_ / "cloud"; }
  const std::string& key() const { return key_; }

 private:
  fs::path root_;
  std::string key_;
};

void BM_FindAmongPlanted(benchmark::State& state) {
  PlantedFolder planted(state.range(0) == 1);
  size_t found = 0;
  for (auto _ : state) found = backup::find(planted.folder().string(), planted.key()).size();
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindAmongPlanted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
