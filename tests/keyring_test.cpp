// The keyring layer and the keyring-backed store against a real Secret
// Service. The test arranges its own: it re-runs itself under
// dbus-run-session with a private home, and starts an unlocked
// gnome-keyring-daemon there, so no user's keyring is ever touched.
#include "platform/keyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "api/api.hpp"
#include "books/coa.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;

namespace {

// Names the environment variable that selects how main runs. "session" means the process was
// re-run under a private bus; "probe" and "locked" run a child mode instead of the tests.
constexpr const char* kMode = "TLW_KEYRING_MODE";

// True only in the copy that main re-executed under dbus-run-session, where a daemon was started.
bool in_session() {
  const char* m = std::getenv(kMode);
  return m && std::strcmp(m, "session") == 0;
}

// A bare if-statement, so it must stand as a full statement at the top of a test; GTEST_SKIP
// returns from the test body.
#define REQUIRE_SESSION() \
  if (!in_session()) GTEST_SKIP() << "dbus-run-session is not installed"

// Splits PATH at each colon, falling back to /usr/bin:/bin when it is unset. Looping while start
// <= size also checks the segment after the last colon: for "a:b" it tries a/prog, then b/prog,
// then stops at start 4.
bool on_path(const char* prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The test re-runs this same binary, so it reads its path from /proc/self/exe.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs a shell command and answers its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  // If popen fails, the output stays empty, and the callers' exact-match expectations then fail.
  // The command's exit status is not looked at.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A session bus that activates nothing: no service is ever started with
// another environment than the test's own.
fs::path write_bus_config(const fs::path& dir) {
  // Each bus started with this file gets a fresh socket under /tmp.
  fs::path conf = dir / "session-bus.conf";
  std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return conf;
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// A schema of another client: different name, same two attributes, matched
// on the attributes alone.
const SecretSchema* foreign_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name, so items stored under
  // either schema match on service and account. The null-named entry ends the attribute list. The
  // static object gives libsecret a pointer that stays valid.
  static const SecretSchema s = {"org.example.OtherTool",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Stores through libsecret directly rather than keyring::set. That way a test can plant an item
// the keyring layer did not write, including bytes that are not valid UTF-8. The ASSERT returns
// only from this helper.
void foreign_store(const std::string& account, std::string_view bytes) {
  SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* err = nullptr;
  secret_password_store_binary_sync(foreign_schema(), SECRET_COLLECTION_DEFAULT, "other", v, nullptr, &err,
                                    "service", "com.tallowmere.app", "account", account.c_str(), nullptr);
  secret_value_unref(v);
  ASSERT_EQ(err, nullptr) << err->message;
}

// Starts from an empty keyring: get answers nullopt and remove answers false, before and after the
// real remove.
TEST(Keyring, StoreReplaceRemove) {
  REQUIRE_SESSION();
  EXPECT_EQ(keyring::get("anthropic-api-key"), std::nullopt);
  EXPECT_FALSE(keyring::remove("anthropic-api-key"));

  // The leading space, the escaped bytes and the trailing newline must come back unchanged, so
  // neither set nor get trims or re-encodes.
  keyring::set("anthropic-api-key", " sk-\xe2\x82\xac one\n");
  EXPECT_EQ(keyring::get("anthropic-api-key"), " sk-\xe2\x82\xac one\n");
  keyring::set("anthropic-api-key", "two");  // same attributes: replaced, not added
  EXPECT_EQ(keyring::get("anthropic-api-key"), "two");
  EXPECT_EQ(keyring::get("stripe-c1"), std::nullopt);  // account tells items apart

  EXPECT_TRUE(keyring::remove("anthropic-api-key"));
  EXPECT_FALSE(keyring::remove("anthropic-api-key"));
  EXPECT_EQ(keyring::get("anthropic-api-key"), std::nullopt);
}

// Both directions are checked: an item written under the foreign schema is read by keyring::get,
// and an item written by keyring::set is found through the foreign schema.
TEST(Keyring, ItemsAreFoundByServiceAndAccountAlone) {
  REQUIRE_SESSION();
  foreign_store("simplefin-c9", "made elsewhere");
  EXPECT_EQ(keyring::get("simplefin-c9"), "made elsewhere");

  keyring::set("stripe-c9", "ours");
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(foreign_schema(), nullptr, &err, "service", "com.tallowmere.app",
                                             "account", "stripe-c9", nullptr);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "ours");
  secret_password_free(found);
}

TEST(Keyring, DataThatIsNotUtf8IsAnError) {
  REQUIRE_SESSION();
  // The item holds "ok" followed by the byte 0xff, which is never valid UTF-8. get must throw,
  // naming offset 2, rather than answer the bytes.
  foreign_store("bad-bytes", "ok\xff");
  EXPECT_EQ(error_of([] { keyring::get("bad-bytes"); }), "invalid utf-8 sequence at byte 2");
}

class KeyringStore : public ::testing::Test {
 protected:
  // Clearing TLW_KEY_HEX makes Store::open take its key from the keyring, and removing master-key
  // undoes earlier tests. The skip is written out because the macro cannot be used here.
  void SetUp() override {
    if (!in_session()) GTEST_SKIP() << "dbus-run-session is not installed";
    unsetenv("TLW_KEY_HEX");
    keyring::remove("master-key");
    dir = testenv::fresh_dir("kstore") / "com.tallowmere.app";
  }
  // Puts the environment key back for tests that run later in the same process.
  void TearDown() override { setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1); }
  fs::path dir;
};

// With no books and no stored key, open mints one: 64 lowercase hex characters, saved under
// master-key. Secrets then go to the keyring, not to a secret- file, and deleting one twice is not
// an error.
TEST_F(KeyringStore, FirstStartMakesAKeyAndLaterStartsReuseIt) {
  auto s = store::Store::open(dir);
  EXPECT_FALSE(s->from_env());
  EXPECT_TRUE(fs::is_directory(dir / "companies"));
  EXPECT_EQ(s->key().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->key().size(), 64u);
  EXPECT_EQ(keyring::get("master-key"), s->key());

  s->conn("c1", true);
  auto again = store::Store::open(dir);
  EXPECT_EQ(again->key(), s->key());
  // Books written under the first key must open from a second Store that read the same key back.
  again->conn("c1");  // the same key still opens the books

  s->secret_set("backup-recovery-key", "ABCD-EFGH");
  EXPECT_EQ(keyring::get("backup-recovery-key"), "ABCD-EFGH");
  EXPECT_EQ(s->secret_get("backup-recovery-key"), "ABCD-EFGH");
  EXPECT_FALSE(fs::exists(dir / "secret-backup-recovery-key"));
  s->secret_delete("backup-recovery-key");
  s->secret_delete("backup-recovery-key");
  EXPECT_EQ(s->secret_get("backup-recovery-key"), std::nullopt);
}

// Once books exist and the key is gone, every open fails with the lost-key text and stores no new
// key, since a new key could not open the old books.
TEST_F(KeyringStore, LostKeyWithBooksPresent) {
  store::Store::open(dir)->conn("c1", true);
  ASSERT_TRUE(keyring::remove("master-key"));
  const std::string lost =
      "Your books are here, but this computer's keyring no longer has the key that unlocks them. If you "
      "moved "
      "to a new computer, restore from an encrypted backup with your recovery key instead.";
  EXPECT_EQ(error_of([&] { store::Store::open(dir); }), lost);
  EXPECT_EQ(error_of([&] { store::Store::open(dir); }), lost);  // every open, and no new key
  EXPECT_EQ(keyring::get("master-key"), std::nullopt);
}

// A directory holding only a .tlw-wal file counts as having no books, so open mints a key instead
// of reporting a lost one.
TEST_F(KeyringStore, CompanionFilesAloneAreNotBooks) {
  fs::create_directories(dir / "companies");
  std::ofstream(dir / "companies" / "c1.tlw-wal") << "x";
  auto s = store::Store::open(dir);
  EXPECT_EQ(keyring::get("master-key"), s->key());
}

// A stored value that isn't 64 hex characters is refused, not used and not replaced.
TEST_F(KeyringStore, DamagedMasterKeyIsRefused) {
  keyring::set("master-key", "not a key");
  EXPECT_EQ(error_of([&] { store::Store::open(dir); }),
            "Keychain error: the master key in the keyring is not 64 hex characters");
}

// With the environment key set, the store neither reads nor writes the keyring: the secret goes to
// the secret-<name> file, and no master key appears.
TEST_F(KeyringStore, EnvironmentKeyLeavesTheKeyringAlone) {
  setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1);
  auto s = store::Store::open(dir);
  s->secret_set("anthropic-api-key", "file only");
  EXPECT_TRUE(fs::exists(dir / "secret-anthropic-api-key"));
  EXPECT_EQ(keyring::get("anthropic-api-key"), std::nullopt);
  EXPECT_EQ(keyring::get("master-key"), std::nullopt);
}

// A card-payment key that can't be read stops the edit or void of an invoice
// with a pay link: the link is neither dropped nor left live and unwatched.
TEST_F(KeyringStore, UnreadableCardKeyChangesNoInvoiceWithAPayLink) {
  auto s = store::Store::open(dir);
  api::Answer made =
      api::dispatch(*s, "companies.create", {{"name", "Harbor Books"}, {"books_start", "2026-01-01"}});
  ASSERT_TRUE(made.ok) << made.error;
  const std::string company = made.value["id"];
  int64_t sales = 0;
  {
    db::Conn c = s->conn(company);
    sales = *coa::find_by_name(c, "Sales");
  }
  // The first save uses rate 12500. The retried save uses 13000, and the line sum must stay at
  // 12500.
  auto invoice = [&](int64_t rate) {
    return nlohmann::json{{"customer", "Harbor Cafe"},
                          {"issue_date", "2026-03-10"},
                          {"due_date", "2026-04-09"},
                          {"lines", {{{"description", "Work"}, {"rate", rate}, {"category_id", sales}}}}};
  };
  api::Answer saved = api::dispatch(*s, "invoices.save", {{"company", company}, {"invoice", invoice(12500)}});
  ASSERT_TRUE(saved.ok) << saved.error;
  const int64_t id = saved.value["id"];
  {
    db::Conn c = s->conn(company);
    // Gives the saved invoice a live pay link by writing it straight into the row.
    c.run(
        "UPDATE invoices SET pay_url = 'https://buy.stripe.com/x', stripe_link_id = 'plink_Kept1' WHERE id = "
        "?1",
        id);
  }
  // The company's card key holds 0xff at offset 3, so every read of it throws the error the cases
  // expect.
  foreign_store("stripe-" + company, "sk_\xff");
  struct Case {
    const char* cmd;
    nlohmann::json args;
  } cases[] = {
      {"invoices.void", {{"company", company}, {"id", id}}},
      {"invoices.save", {{"company", company}, {"id", id}, {"invoice", invoice(13000)}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd);
    EXPECT_EQ(api::dispatch(*s, k.cmd, k.args).error, "invalid utf-8 sequence at byte 3");
    db::Conn c = s->conn(company);
    EXPECT_EQ(
        c.one_str("SELECT status || ' ' || stripe_link_id || ' ' || pay_url FROM invoices WHERE id = ?1", id),
        "open plink_Kept1 https://buy.stripe.com/x");
    EXPECT_EQ(c.one_i64("SELECT sum(amount) FROM invoice_lines WHERE invoice_id = ?1", id), 12500);
  }
}

// A bus on which nothing provides the Secret Service, and no bus at all.
TEST(KeyringErrors, NoSecretServiceIsAKeychainError) {
  REQUIRE_SESSION();
  auto conf = write_bus_config(testenv::fresh_dir("bus"));
  std::string out = capture(std::string(kMode) + "=probe dbus-run-session --config-file='" + conf.string() +
                            "' -- '" + self_exe() + "' 2>/dev/null");
  EXPECT_EQ(out,
            "get: Keychain error: The name org.freedesktop.secrets was not provided by any .service files\n"
            "set: Keychain error: The name org.freedesktop.secrets was not provided by any .service files\n");
}

// Needs no session: the bus address points at a socket that does not exist. The exact text comes
// from the libraries, so only the prefixes are checked; rfind(…, 0) == 0 means the output starts
// with it.
TEST(KeyringErrors, UnreachableBusIsAKeychainError) {
  std::string out =
      capture(std::string(kMode) + "=probe DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '" +
              self_exe() + "' 2>/dev/null");
  EXPECT_EQ(out.rfind("get: Keychain error: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nset: Keychain error: "), std::string::npos) << out;
}

// A locked keyring whose unlock prompt is turned down (the private bus has no
// prompter, so gnome-keyring's prompt ends at once as dismissed): asked once,
// then the keyring's own sentence, never the lost-key one, until asked again.
// An item that isn't there is found absent without unlocking.
TEST(KeyringErrors, TurnedDownUnlockAsksOnceAndSaysTheKeyringIsLocked) {
  REQUIRE_SESSION();
  auto conf = write_bus_config(testenv::fresh_dir("locked-bus"));
  std::string out = capture(std::string(kMode) + "=locked dbus-run-session --config-file='" + conf.string() +
                            "' -- '" + self_exe() + "' 2>/dev/null");
  const std::string locked =
      "Your keyring is locked, so Tallowmere can't use the keys it keeps there. Choose Try again and unlock "
      "it when your desktop asks.";
  // The first open asks once; open again and save fail as locked without a new Unlock. A get of an
  // absent item answers "(no error)". ask_again lets the next get ask again, so the count becomes
  // 2.
  EXPECT_EQ(out, "open: " + locked + "\nopen again: " + locked + "\nsecret: (no error)\nsave: " + locked +
                     "\nprompts: 1\nasked again: " + locked + "\nprompts: 2\n");
}

// Unlocks this process asks the Secret Service for: each one puts the
// desktop's unlock prompt on screen.
std::atomic<int> prompts{0};

// Counts only outgoing Unlock calls on the Secret Service interface. Returning the message
// unchanged lets it go out as usual.
GDBusMessage* count_prompts(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
  if (!incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(m), "org.freedesktop.Secret.Service") == 0 &&
      g_strcmp0(g_dbus_message_get_member(m), "Unlock") == 0)
    ++prompts;
  return m;
}

// Declared here because locked_keyring, below, calls it before its definition.
bool start_keyring_daemon();

// Child mode: books whose key is in a keyring that is then locked; each
// answer on its own line, and the prompts counted.
int locked_keyring() {
  testenv::home();
  unsetenv("TLW_KEY_HEX");
  if (!start_keyring_daemon()) return 1;
  keyring::set("master-key", testenv::test_key());
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!svc) return 1;
  GList* all = secret_service_get_collections(svc);
  secret_service_lock_sync(svc, all, nullptr, nullptr, &err);
  g_list_free_full(all, g_object_unref);
  if (err) return 1;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return 1;
  g_dbus_connection_add_filter(bus, count_prompts, nullptr, nullptr);

  const fs::path dir = testenv::fresh_dir("locked") / "com.tallowmere.app";
  fs::create_directories(dir / "companies");
  // A c1.tlw file makes the store see books, so a missing key would be the lost-key case; the
  // expected output shows the locked sentence instead.
  std::ofstream(dir / "companies" / "c1.tlw") << "books";
  // Prints "what: message", or "(no error)" when the call returns normally.
  auto line = [](const char* what, auto&& f) {
    std::string r = "(no error)";
    try {
      f();
    } catch (const util::Error& e) {
      r = e.what();
    }
    std::printf("%s: %s\n", what, r.c_str());
  };
  line("open", [&] { store::Store::open(dir); });
  line("open again", [&] { store::Store::open(dir); });
  line("secret", [] { keyring::get("anthropic-api-key"); });
  line("save", [] { keyring::set("anthropic-api-key", "x"); });
  std::printf("prompts: %d\n", prompts.load());
  keyring::ask_again();
  line("asked again", [] { keyring::get("master-key"); });
  std::printf("prompts: %d\n", prompts.load());
  return 0;
}

// Child mode: one lookup and one store, each answer on its own line.
int probe() {
  auto line = [](const char* op, auto&& f) {
    std::string r;
    try {
      r = f();
    } catch (const util::Error& e) {
      r = e.what();
    }
    std::printf("%s: %s\n", op, r.c_str());
  };
  line("get", [] { return keyring::get("probe").value_or("(absent)"); });
  line("set", [] {
    keyring::set("probe", "x");
    return std::string("(stored)");
  });
  return 0;
}

// Starts an unlocked gnome-keyring-daemon on this session's bus and waits
// until it owns the Secret Service name (it takes it a moment after
// --daemonize returns).
bool start_keyring_daemon() {
  // --unlock reads the keyring password from standard input, which this pipe feeds. pclose then
  // answers the daemon's exit status, and anything but 0 fails.
  FILE* f = ::popen("gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1", "w");
  if (!f) return false;
  std::fputs("test-password", f);
  if (::pclose(f) != 0) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  // The name may appear only a moment after the daemon returns. This polls up to 200 times, 50 ms
  // apart, which is 10 seconds in all, and a failed call just counts as not yet owned.
  for (int i = 0; i < 200 && !owned; ++i) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &err);
    g_clear_error(&err);
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    if (!owned) g_usleep(50'000);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

// Child modes run first and never reach gtest.
int main(int argc, char** argv) {
  const char* mode = std::getenv(kMode);
  if (mode && std::strcmp(mode, "probe") == 0) return probe();
  if (mode && std::strcmp(mode, "locked") == 0) return locked_keyring();

  bool listing = false;
  // Compares only the first 18 characters, so "--gtest_list_tests=…" forms also count as listing.
  // Listing runs in place, without a bus.
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;

  // Without dbus-run-session the tests run here unwrapped, and every test that needs the session
  // skips itself.
  if (!mode && !listing && on_path("dbus-run-session")) {
    // Re-run inside a private session bus with a private home; the keyring
    // daemon dies with the bus.
    auto conf = write_bus_config(testenv::home());
    setenv(kMode, "session", 1);
    std::string exe = self_exe();
    std::string conf_arg = "--config-file=" + conf.string();
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), conf_arg.data(),
                               const_cast<char*>("--"), exe.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }

  testenv::home();
  // In the re-run copy, one daemon is started for the whole run; failing to start it stops the run
  // instead of skipping.
  if (in_session() && !start_keyring_daemon()) {
    std::fprintf(stderr, "gnome-keyring-daemon could not be started on the private bus\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
