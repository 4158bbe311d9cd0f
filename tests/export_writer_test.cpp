/*
 * Tests for the export helpers: CSV cells quoted and guarded against formulas, files written whole
 * or not at all, ISO dates turned into US form, and names cleaned and cut to a byte limit. They
 * also cover new folders that take the next free numbered name and working folders that later
 * exports clear away once their export was killed. Each test works in its own fresh directory from
 * testenv, and failures are checked through the message error_of returns.
 */
#include "reports/export.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::error_of;
using testenv::read_file;

// ---------------------------------------------------------------------------
// CSV writer

std::string csv_of(const export_::Rows& rows) {
  // A fresh directory per call keeps one case's output from being read by the next.
  fs::path file = testenv::fresh_dir("csv") / "out.csv";
  export_::write_csv(file, rows);
  return read_file(file);
}

TEST(ExportCsv, QuotingAndFormulaGuard) {
  struct Case {
    std::string cell;
    std::string written;
  };
  // A cell starting with =, +, @, tab or CR gets a leading apostrophe, and so does a dash not
  // followed by a number, inf, Infinity or NaN. Quoting comes after the guard, so "\rStart"
  // becomes "'\rStart" and is then quoted for its CR.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"Café Ünï", "Café Ünï"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1 555 0100", "'+1 555 0100"},
      {"@home", "'@home"},
      {"\tTabbed", "'\tTabbed"},
      {"\rStart", "\"'\rStart\""},
      {"=A1,B1", "\"'=A1,B1\""},
      {"x=1", "x=1"},
      {"-15.00", "-15.00"},
      {"-12.50", "-12.50"},
      {"-", "'-"},
      {"-abc", "'-abc"},
      {"-Store-", "'-Store-"},
      {"- 5", "'- 5"},
      {"-1e5", "-1e5"},
      {"-1E-3", "-1E-3"},
      {"-1e", "'-1e"},
      {"-.5", "-.5"},
      {"-5.", "-5."},
      {"-.", "'-."},
      {"--5", "--5"},
      {"-+5", "-+5"},
      {"-inf", "-inf"},
      {"-Infinity", "-Infinity"},
      {"-NaN", "-NaN"},
      {"-infinit", "'-infinit"},
      {"-0x10", "'-0x10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    // Each cell is checked alone and before a second cell, so the separator and the final line
    // feed are checked too.
    EXPECT_EQ(csv_of({{c.cell}}), c.written + "\n");
    EXPECT_EQ(csv_of({{c.cell, "x"}}), c.written + ",x\n");
  }
}

TEST(ExportCsv, RowsEndInLineFeedsAndMustBeEqualLength) {
  // Every row, including the last, ends in a bare line feed, and no rows give an empty file.
  EXPECT_EQ(csv_of({{"a", "b"}, {"", "-3.00"}, {"c", ""}}), "a,b\n,-3.00\nc,\n");
  EXPECT_EQ(csv_of({}), "");

  fs::path file = testenv::fresh_dir("csv-uneven") / "uneven.csv";
  // The 1-based row number in the message is the first row whose length differs from row one.
  EXPECT_EQ(error_of([&] {
              export_::write_csv(file, {{"a", "b"}, {"c"}});
            }),
            "Could not write uneven.csv: row 2 has 1 cells but the first row has 2.");
  // A refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(file));

  // An existing file is replaced whole.
  fs::path again = testenv::fresh_dir("csv-again") / "f.csv";
  export_::write_csv(again, {{std::string(20000, 'x')}});
  // The shorter second write must leave none of the first write's 20000 bytes.
  export_::write_csv(again, {{"short"}});
  EXPECT_EQ(read_file(again), "short\n");

  // A path through a regular file reports the system's own message.
  EXPECT_EQ(error_of([&] { export_::write_csv(again / "no" / "such.csv", {{"a"}}); }), "Not a directory");
}

TEST(ExportCsv, UsDate) {
  EXPECT_EQ(export_::us_date("2026-03-14"), "03/14/2026");
  // Only the date part is used and the time is dropped; unpadded dates like 2026-3-4 come back
  // unchanged.
  EXPECT_EQ(export_::us_date("2026-01-05T10:00"), "01/05/2026");
  EXPECT_EQ(export_::us_date("2026-3-4"), "2026-3-4");
  EXPECT_EQ(export_::us_date(""), "");
}

// ---------------------------------------------------------------------------
// Names

TEST(ExportNames, SafeNamesAndTheByteLimit) {
  // '/' and ':' each become '-'.
  EXPECT_EQ(export_::safe_name("Acme / Co: 2026"), "Acme - Co- 2026");
  EXPECT_EQ(export_::safe_name("Café Ünï_t-1"), "Café Ünï_t-1");
  // Letters and digits of any script are kept, while the emoji, the dot and the invalid byte each
  // become a dash.
  EXPECT_EQ(export_::safe_name("日本 ٣ Ⅻ ½ 🚀.\xff"), "日本 ٣ Ⅻ ½ ---");
  // Unlike safe_name, which keeps '_', statement_name turns it into '-'.
  EXPECT_EQ(export_::statement_name("Main_Checking 1234"), "Main-Checking 1234");
  EXPECT_EQ(export_::statement_name("a-b/c Ünï"), "a-b-c Ünï");

  std::string head;
  // Each 日 takes 3 bytes in UTF-8.
  for (int k = 0; k < 120; ++k) head += "日";  // 360 bytes
  std::string fitted = export_::fit_name(head, " books 2026-03-14 (12)");
  EXPECT_LE(fitted.size(), export_::kNameMax);
  EXPECT_TRUE(fitted.ends_with(" books 2026-03-14 (12)"));
  // The head is cut at a character boundary, so the bytes kept before the tail are a multiple of
  // 3.
  EXPECT_EQ((fitted.size() - std::string(" books 2026-03-14 (12)").size()) % 3, 0u);  // whole characters
  EXPECT_EQ(export_::fit_name("short", ".csv"), "short.csv");
}

TEST(ExportNames, NewFolderTakesTheNextFreeName) {
  fs::path downloads = testenv::fresh_dir("names") / "not" / "yet" / "Downloads";
  // Missing parent directories are created.
  fs::path first = export_::new_folder(downloads, "Acme Co", " books 2026-03-14");
  EXPECT_EQ(first, downloads / "Acme Co books 2026-03-14");
  EXPECT_TRUE(fs::is_directory(first));
  // A file of the next name counts as taken as well.
  std::ofstream(downloads / "Acme Co books 2026-03-14 (2)") << "x";
  EXPECT_EQ(export_::new_folder(downloads, "Acme Co", " books 2026-03-14"),
            downloads / "Acme Co books 2026-03-14 (3)");

  // A Downloads that is a file answers the system's message.
  fs::path file = testenv::fresh_dir("names-file") / "Downloads";
  std::ofstream(file) << "x";
  EXPECT_EQ(error_of([&] { export_::new_folder(file, "Acme Co", " books 2026-03-14"); }), "Not a directory");
}

TEST(ExportNames, FoldersMadeAtTheSameMomentDiffer) {
  fs::path downloads = testenv::fresh_dir("race");
  constexpr int kThreads = 8;
  std::vector<fs::path> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { made[t] = export_::new_folder(downloads, "Acme", " books 2026-03-14"); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(made.begin(), made.end());
  // After sorting, unique finds no repeats, so all eight threads got different folders.
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
}

TEST(ExportNames, KilledExportsLeaveNoWorkingFolders) {
  fs::path downloads = testenv::fresh_dir("killed-export");
  constexpr int kKilled = 2;
  for (int i = 0; i < kKilled; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child writes half a file and kills itself with SIGKILL, so no destructor or cleanup
    // runs.
    if (child == 0) {
      try {
        export_::WorkFolder work(downloads);
        std::ofstream(work.path() / "Books.csv") << "half";
        raise(SIGKILL);
      } catch (...) {
      }
      // Reached only if raise returns or throws.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads)) out.insert(e.path().filename());
    return out;
  };
  ASSERT_FALSE(listing().empty());  // the last killed export's folder at least
  // A live export's folder and names the program does not make stay.
  export_::WorkFolder live(downloads);
  fs::create_directory(downloads / ".tlw-export-nothexzz");
  fs::create_directory(downloads / "Acme books");
  // Once the new WorkFolders exist, the killed exports' folders are gone, while the live folder
  // and names that are not working-folder names stay.
  export_::WorkFolder next(downloads);
  EXPECT_EQ(listing(), (std::set<std::string>{live.path().filename(), next.path().filename(),
                                              ".tlw-export-nothexzz", "Acme books"}));
  // finish moves the working folder to the head plus tail under downloads.
  EXPECT_EQ(next.finish("Acme", " books 2"), downloads / "Acme books 2");
}

}  // namespace
