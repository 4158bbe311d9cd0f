// A backup run and a restore of one company with 100,000 bank rows, and
// finding a company's backup among 300 planted folders of files that
// aren't backups.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bigbook.hpp"
#include "books/backup.hpp"
#include "books/store.hpp"

namespace fs = std::filesystem;

namespace {

// A data folder with one large company and backups set up, in a temporary folder.
class BigStore {
 public:
  // Builds the 100,000-row company once, registers it, then sets up backups into the "cloud"
  // subfolder. TLW_KEY_HEX is set before Store::open because the store takes its key from it, and
  // the key that setup returns is kept for restores.
  BigStore() {
    std::string tmpl = (fs::temp_directory_path() / "tlw-backup-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place in the string's buffer; if it fails, no benchmark can
    // run, so the process aborts.
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ / "cloud");
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    store_ = store::Store::open(root_ / "data");
    company_ = {store::random_uuid(), "Big Books", "general", "2016-01-01"};
    {
      // The connection is scoped so it closes before the company is registered and backups are set
      // up.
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
  // Keeps the greatest full path among .tlwbackup files, so the lexically last name wins; returns
  // an empty path when the company's folder holds none.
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

// A function-local static, so it is built on first use, shared by both benchmarks, and its
// destructor deletes the folder at exit.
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
  // One untimed run first, so newest_backup has a file to pick even when BM_Restore runs alone.
  backup::run(b.store());
  fs::path file = b.newest_backup();
  // The registry is captured before any restore; after each timed restore it is saved back and the
  // restored company's file deleted, so every iteration starts from the same store.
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

// How the planted folders are made: of any name and size; or named as runs
// name backups and sized in whole pages, by another account (nobody, when
// the bench runs as root) or by this one.
enum class Planted { kRandom, kShapedByAnother, kShapedByThisAccount };

// One small company backed up, beside 300 planted folders of random bytes
// in a "Tallowmere Backups" others may write to.
class PlantedFolder {
 public:
  static constexpr int kPlanted = 300;
  explicit PlantedFolder(Planted how) {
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
    fs::path backups = root_ / "cloud" / "Tallowmere Backups";
    // 0755 lets the other account reach the folder; 01777 lets any account create entries in
    // "Tallowmere Backups", while the sticky bit keeps entries from being removed by other
    // accounts.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(backups, fs::perms(01777));
    bool shaped = how != Planted::kRandom;
    std::vector<std::string> ids;
    for (int i = 0; i < kPlanted; ++i)
      ids.push_back(shaped ? store::random_uuid() : "junk" + std::to_string(i));
    auto plant = [&] {
      // Seed 7 makes every run plant the same names, sizes and bytes.
      std::mt19937_64 rng(7);
      for (const std::string& id : ids) {
        fs::create_directories(backups / id);
        // Shaped sizes run from 4096 to 32768 in whole pages, e.g. rng() % 8 == 3 gives 16384;
        // random sizes run from 1 to 30,000 bytes.
        size_t size = shaped ? 4096 * (1 + rng() % 8) : 1 + rng() % 30'000;
        std::string bytes(size, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        std::string name =
            shaped ? "2025-03-10 093000.tlwbackup" : std::to_string(rng() % 1000) + ".tlwbackup";
        std::ofstream(backups / id / name, std::ios::binary) << bytes;
      }
    };
    if (how != Planted::kShapedByAnother) {
      plant();
      return;
    }
    // Changing accounts needs root, which BM_FindAmongPlanted checks before building this, so
    // reaching here without it aborts.
    if (::geteuid() != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group is dropped before the user, since after setuid the process can no longer change
      // its group; a failure exits with 1, which the parent turns into an abort.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      plant();
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0) std::abort();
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
  // Arguments 0 to 2 follow the order of the Planted enumerators.
  auto how = static_cast<Planted>(state.range(0));
  if (how == Planted::kShapedByAnother && ::geteuid() != 0) {
    state.SkipWithError("planting as another account needs root");
    return;
  }
  PlantedFolder planted(how);
  double found = 0;
  for (auto _ : state) {
    try {
      // A thrown util::Error counts as nothing found; the counter reports only the last
      // iteration's count.
      found = static_cast<double>(backup::find(planted.folder().string(), planted.key()).size());
    } catch (const util::Error&) {
      found = 0;
    }
  }
  state.counters["found"] = found;
}
BENCHMARK(BM_FindAmongPlanted)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
