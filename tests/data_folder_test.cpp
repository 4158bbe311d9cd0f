// The data folder when other accounts share the folder it is in: the store
// opens only on folders no other account could move or replace. Acting as
// the other account (nobody) needs root; those cases skip otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "books/store.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using testenv::error_of;
using testenv::kNobody;

namespace {

// Builds the exact refusal the store is expected to give when a folder on the way to the books
// belongs to another account; the test compares whole strings, so any change of wording in the
// store must be copied here.
std::string owner_sentence(const fs::path& p) {
  return "The folder \"" + p.string() +
         "\" belongs to another account, which could move or replace your books there. Keep your books in a "
         "folder of your own: set XDG_DATA_HOME to one.";
}

// Builds the refusal for a folder other accounts may write to; the cases use it only for folders
// open to all without the sticky bit, such as XDG_DATA_HOME at 0777.
std::string writable_sentence(const fs::path& p) {
  return "Other accounts on this computer can change the folder \"" + p.string() +
         "\", so they could move or replace your books there. Keep your books in a folder only you can "
         "change: set XDG_DATA_HOME to one.";
}

// Builds the refusal for a single entry inside the data folder that another account owns, as
// opposed to a folder on the path; used for a company list planted in an open data folder.
std::string entry_sentence(const fs::path& p) {
  return "\"" + p.string() +
         "\" belongs to another account, which could change what Tallowmere reads from it, so your books "
         "weren't opened. Remove it from that folder.";
}

// Runs f as the other account; ASSERT_TRUE in a void helper only returns from this helper, so a
// failed switch marks the test failed while the calling layout lambda carries on.
void as_other(const std::function<void()>& f) { ASSERT_TRUE(testenv::as_other_account(f)); }

class DataFolderTest : public ::testing::Test {
 protected:
  // Mode 0711 gives other accounts search but not read on the home, so they can reach a shared
  // folder inside it by name without listing the home.
  void SetUp() override {
    // The other account may pass through the test's home to shared folders.
    fs::permissions(testenv::home(), fs::perms(0711));
  }
  // Puts XDG_DATA_HOME back to a data folder under the test home, because each case below points
  // it at a fresh shared folder and later tests would otherwise inherit the last one.
  void TearDown() override { setenv("XDG_DATA_HOME", (testenv::home() / "data").c_str(), 1); }
};

// XDG_DATA_HOME in a folder others share, laid out as another account
// could leave it: the store refuses with a sentence that says why, and takes
// what only this account (or root) can change, made private.
TEST_F(DataFolderTest, AFolderAnotherAccountCouldChangeIsRefused) {
  // The folder name the store is expected to use inside XDG_DATA_HOME; data() joins it on.
  const char* kName = "com.tallowmere.app";
  // One layout of XDG_DATA_HOME together with the outcome expected from opening the store on it.
  struct Case {
    const char* what;
    // Set where the layout acts as the other account or calls chown; such cases are skipped unless
    // the test runs as root.
    bool needs_root;
    std::function<void(const fs::path&)> lay_out;      // given XDG_DATA_HOME, made 01777
    std::function<std::string(const fs::path&)> says;  // "" to open
  };
  // The store's own folder for a given XDG_DATA_HOME, which is where most layouts plant things.
  auto data = [&](const fs::path& xdg) { return xdg / kName; };
  // An empty expected message means the store must open.
  auto opens = [](const fs::path&) { return std::string(); };
  const Case cases[] = {
      {"another account's, open to all", true,
       [&](const fs::path& x) {
         // The other account makes the data folder itself; the expected text names the owner, not
         // the open mode, so ownership is reported first.
         as_other([&] {
           fs::create_directory(data(x));
           fs::permissions(data(x), fs::perms(0777));
         });
       },
       [&](const fs::path& x) { return owner_sentence(data(x)); }},
      {"another account's, private", true,
       [&](const fs::path& x) { as_other([&] { fs::create_directory(data(x)); }); },
       [&](const fs::path& x) { return owner_sentence(data(x)); }},
      {"a link another account made to a folder of ours", true,
       [&](const fs::path& x) {
         fs::path ours = testenv::fresh_dir("elsewhere");
         // The link is the other account's even though its target is ours, and the store is
         // expected to refuse on the link's owner.
         as_other([&] { fs::create_directory_symlink(ours, data(x)); });
       },
       [&](const fs::path& x) { return owner_sentence(data(x)); }},
      {"ours left open, its companies folder another account's", true,
       [&](const fs::path& x) {
         fs::create_directory(data(x));
         fs::permissions(data(x), fs::perms(0777));
         // Our folder is open, so another account could add entries; the sentence names the
         // companies folder, so the store looks below the data folder too.
         as_other([&] { fs::create_directory(data(x) / "companies"); });
       },
       [&](const fs::path& x) { return owner_sentence(data(x) / "companies"); }},
      {"ours left open, a company list another account put in it", true,
       [&](const fs::path& x) {
         fs::create_directory(data(x));
         fs::permissions(data(x), fs::perms(0777));
         // A file, not a folder, is planted, and the expected text is the entry sentence naming
         // that file.
         as_other([&] { std::ofstream(data(x) / "companies.json") << "[]"; });
       },
       [&](const fs::path& x) { return entry_sentence(data(x) / "companies.json"); }},
      {"XDG_DATA_HOME another account's", true,
       [](const fs::path& x) {
         // At 0755 no other account can write here, so only the owner change to nobody makes this
         // unsafe; chown needs root.
         fs::permissions(x, fs::perms(0755));
         ASSERT_EQ(::chown(x.c_str(), kNobody, kNobody), 0);
       },
       owner_sentence},
      {"XDG_DATA_HOME anyone may write to, without the sticky bit", false,
       [](const fs::path& x) { fs::permissions(x, fs::perms(0777)); }, writable_sentence},
      {"first start in a shared folder", false, [](const fs::path&) {}, opens},
      {"ours, left open to all", false,
       [&](const fs::path& x) {
         // Both of our folders are left at 0777 yet the store must open; the checks after the open
         // then expect both tightened to 0700.
         fs::create_directories(data(x) / "companies");
         fs::permissions(data(x), fs::perms(0777));
         fs::permissions(data(x) / "companies", fs::perms(0777));
       },
       opens},
      {"our link to a folder of ours", false,
       [&](const fs::path& x) { fs::create_directory_symlink(testenv::fresh_dir("elsewhere"), data(x)); },
       opens},
      // Whoever may rename the folders beside ours could move ours away and
      // make its own in its place, as the books are written.
      {"our link to a folder of ours in another account's folder open to all", true,
       [&](const fs::path& x) {
         as_other([&] {
           fs::create_directory(x / "theirs");
           fs::permissions(x / "theirs", fs::perms(0777));
         });
         // Our 0700 folder sits inside the other account's folder open to all; the refusal names
         // that parent, since whoever can rename there can swap ours out.
         fs::create_directory(x / "theirs" / "books");
         fs::permissions(x / "theirs" / "books", fs::perms(0700));
         fs::create_directory_symlink(x / "theirs" / "books", data(x));
       },
       [](const fs::path& x) { return owner_sentence(x / "theirs"); }},
      {"our link to a folder of ours in a folder anyone may write to, without the sticky bit", false,
       [&](const fs::path& x) {
         // The parent is ours but writable by all without the sticky bit, so the expected refusal
         // names the parent as writable.
         fs::create_directories(x / "open" / "books");
         fs::permissions(x / "open", fs::perms(0777));
         fs::create_directory_symlink(x / "open" / "books", data(x));
       },
       [](const fs::path& x) { return writable_sentence(x / "open"); }},
      {"our link through a link to a folder of ours in a sticky shared folder", false,
       [&](const fs::path& x) {
         // The sticky bit stops others from renaming our entries, so a path reached through two
         // links into this 01777 folder is expected to open.
         fs::create_directories(x / "sticky" / "books");
         fs::permissions(x / "sticky", fs::perms(01777));
         fs::create_directory_symlink(x / "sticky", x / "via");
         fs::create_directory_symlink(x / "via" / "books", data(x));
       },
       opens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root-only cases are skipped silently rather than failed when not running as root.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case gets its own shared folder, made 01777 like a system temporary folder, before the
    // layout changes it.
    fs::path xdg = testenv::fresh_dir("shared");
    fs::permissions(xdg, fs::perms(01777));
    c.lay_out(xdg);
    // Set before the expected text is computed and before data_dir() is asked for the folder.
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    std::string want = c.says(xdg);
    // The expected text for a store that opens is "(no error)", so an empty message is mapped to
    // it.
    EXPECT_EQ(error_of([&] { store::Store::open(store::data_dir()); }), want.empty() ? "(no error)" : want);
    // A refused case stops here; only opened stores have their folders checked.
    if (!want.empty()) continue;
    // stat follows links, so for the linked cases it is the target folders that must now be ours
    // and private.
    for (const fs::path& p : {data(xdg), data(xdg) / "companies"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, ::geteuid()) << p;
      // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
      // type bits, so 0700 means exactly owner-only.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
  }
}

}  // namespace
