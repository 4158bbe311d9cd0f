// Bank-sync commands.
#include "api/api_sync.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "books/check.hpp"
#include "books/in_tx.hpp"
#include "bank/simplefin.hpp"
#include "books/store.hpp"

namespace api {

namespace {

constexpr int64_t kRecentSeconds = 1'209'600;  // 14 days
constexpr int64_t kFirstSeconds = 7'776'000;   // 90 days

std::string secret_name(const std::string& id) { return "simplefin-" + id; }

// The download's start: 14 days back once any synced account has synced,
// otherwise 90. Read on a connection of its own, without the books lock.
int64_t start_time(store::Store& st, const std::string& id) {
  db::Conn conn = st.conn(id);
  std::optional<std::string> last =
      conn.one_str("SELECT max(last_sync) FROM accounts WHERE external_id LIKE 'simplefin:%'");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  // For example, with now = 2,000,000,000 and a recorded sync, the start is 1,998,790,400; with
  // none, it is 1,992,224,000.
  return now - (last ? kRecentSeconds : kFirstSeconds);
}

json sync(store::Store& st, const std::string& id) {
  std::optional<std::string> access = st.secret_get(secret_name(id));
  if (!access) throw util::Error("Bank sync isn't connected yet");
  // The network download runs before the lock is taken, so other commands are not held up by it.
  // start_time reads on its own connection for the same reason.
  simplefin::SfResponse download = simplefin::fetch(*access, start_time(st, id));

  std::lock_guard<std::mutex> books(st.lock);
  db::Conn& conn = tracked_books(st, id);
  // auto_confirm is read inside the same transaction as the apply, and the download is moved in
  // rather than copied.
  simplefin::SyncResult result = util::in_tx(
      conn, [&](db::Conn& tx) { return simplefin::apply(tx, std::move(download), auto_confirm(tx)); });
  return j(result);
}

}  // namespace

json sync_connect(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  st.company(id);
  const std::string& token = s(args, "token");
  // The claimed access URL is stored before syncing, so a failed first sync leaves the company
  // connected and sync_run can retry.
  st.secret_set(secret_name(id), simplefin::claim(token));
  return sync(st, id);
}

json sync_run(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  st.company(id);
  return sync(st, id);
}

}  // namespace api
