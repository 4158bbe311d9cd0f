// The guarded entry and the command router.
#include "api/api.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "api/api_accounts.hpp"
#include "api/api_assistant.hpp"
#include "api/api_backup.hpp"
#include "api/api_export.hpp"
#include "api/api_invoices.hpp"
#include "api/api_reports.hpp"
#include "api/api_settings.hpp"
#include "api/api_stripe.hpp"
#include "api/api_sync.hpp"
#include "api/api_txns.hpp"
#include "books/check.hpp"
#include "books/in_tx.hpp"
#include "reports/reports_kept.hpp"
#include "books/store.hpp"

namespace api {

namespace {

constexpr Lock kW = Lock::kWhole;
constexpr Lock kO = Lock::kOwn;
constexpr Level kT = Level::kTop;
constexpr Level kC = Level::kCompany;

// Every command name. The eleven kOwn names do network, file or read-only
// work without the books lock so that no download or backup holds it.
constexpr CommandInfo kCommands[] = {
    {"assistant.ask", kO, kT},
    {"backup.auto", kO, kT},
    {"backup.find", kO, kT},
    {"backup.run", kO, kT},
    {"export.all", kO, kT},
    {"export.package", kO, kT},
    {"invoices.paylink", kO, kT},
    {"stripe.connect", kO, kT},
    {"stripe.sync", kO, kT},
    {"sync.connect", kO, kT},
    {"sync.run", kO, kT},
    {"assistant.clearKey", kW, kT},
    {"assistant.setKey", kW, kT},
    {"assistant.status", kW, kT},
    {"backup.off", kW, kT},
    {"backup.recoveryKey", kW, kT},
    {"backup.restore", kW, kT},
    {"backup.setup", kW, kT},
    {"backup.status", kW, kT},
    {"companies.create", kW, kT},
    {"companies.delete", kW, kT},
    {"companies.industries", kW, kT},
    {"companies.list", kW, kT},
    {"companies.rename", kW, kT},
    {"dashboard", kW, kT},
    {"snapshot", kW, kT},
    {"accounts.create", kW, kC},
    {"accounts.list", kW, kC},
    {"accounts.update", kW, kC},
    {"bank.archive", kW, kC},
    {"bank.create", kW, kC},
    {"bank.list", kW, kC},
    {"bank.opening", kW, kC},
    {"bank.opening.get", kW, kC},
    {"bank.update", kW, kC},
    {"rules.create", kW, kC},
    {"rules.delete", kW, kC},
    {"rules.list", kW, kC},
    {"customers.list", kW, kC},
    {"txns.add", kW, kC},
    {"txns.categorize", kW, kC},
    {"txns.confirm", kW, kC},
    {"txns.counts", kW, kC},
    {"txns.exclude", kW, kC},
    {"txns.list", kW, kC},
    {"txns.note", kW, kC},
    {"txns.restore", kW, kC},
    {"txns.unpair", kW, kC},
    {"import.commit", kW, kC},
    {"import.preview", kW, kC},
    {"invoices.candidates", kW, kC},
    {"invoices.get", kW, kC},
    {"invoices.list", kW, kC},
    {"invoices.match", kW, kC},
    {"invoices.save", kW, kC},
    {"invoices.unmatch", kW, kC},
    {"invoices.void", kW, kC},
    {"quotes.accept", kW, kC},
    {"quotes.decline", kW, kC},
    {"quotes.defaults", kW, kC},
    {"quotes.get", kW, kC},
    {"quotes.list", kW, kC},
    {"quotes.save", kW, kC},
    {"reports.balanceSheet", kW, kC},
    {"reports.cashSummary", kW, kC},
    {"reports.detail", kW, kC},
    {"reports.pnl", kW, kC},
    {"reports.pnlByMonth", kW, kC},
    {"reports.trialBalance", kW, kC},
    {"check.run", kW, kC},
    {"diagnostics", kW, kC},
    {"close.close", kW, kC},
    {"close.reopen", kW, kC},
    {"close.status", kW, kC},
    {"settings.get", kW, kC},
    {"settings.set", kW, kC},
    {"stripe.disconnect", kW, kC},
    {"sync.disconnect", kW, kC},
    {"export.csv", kW, kC},
    {"export.years", kW, kC},
};

consteval size_t count_of(Lock lock, Level level) {
  size_t n = 0;
  for (const CommandInfo& c : kCommands) n += c.lock == lock && c.level == level;
  return n;
}
// 54 per-company names: export.years tells the page which years hold books.
static_assert(std::size(kCommands) == 80);
static_assert(count_of(kO, kT) == 11 && count_of(kW, kT) == 15 && count_of(kW, kC) == 54);

consteval const CommandInfo& info_of(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return c;
  }
  throw "not a command name";  // a compile error: the name is in no table
}

// Table entries: the lock rule and level come from kCommands, so a handler
// for a name that is not a command, or at the wrong level, does not compile.
consteval Command top(std::string_view name, TopFn fn) {
  const CommandInfo& c = info_of(name);
  if (c.level != kT) throw "not a top-level command";
  return Command{name, c.lock, fn, nullptr};
}

consteval Command company(std::string_view name, CompanyFn fn) {
  const CommandInfo& c = info_of(name);
  if (c.level != kC) throw "not a per-company command";
  return Command{name, c.lock, nullptr, fn};
}

// The commands built so far; a new command is one more line here.
constexpr Command kBuiltin[] = {
    top("assistant.ask", assistant_ask),
    top("assistant.clearKey", assistant_clear_key),
    top("assistant.setKey", assistant_set_key),
    top("assistant.status", assistant_status),
    top("backup.auto", backup_auto),
    top("backup.find", backup_find),
    top("backup.off", backup_off),
    top("backup.recoveryKey", backup_recovery_key),
    top("backup.restore", backup_restore),
    top("backup.run", backup_run),
    top("backup.setup", backup_setup),
    top("backup.status", backup_status),
    top("companies.create", companies_create),
    top("companies.delete", companies_delete),
    top("companies.industries", companies_industries),
    top("companies.list", companies_list),
    top("companies.rename", companies_rename),
    top("dashboard", dashboard),
    top("snapshot", snapshot),
    top("export.all", export_all),
    top("export.package", export_package),
    top("stripe.connect", stripe_connect),
    top("stripe.sync", stripe_sync),
    top("invoices.paylink", invoices_paylink),
    top("sync.connect", sync_connect),
    top("sync.run", sync_run),
    company("check.run", check_run),
    company("close.close", close_close),
    company("close.reopen", close_reopen),
    company("close.status", close_status),
    company("diagnostics", diagnostics),
    company("export.csv", export_csv),
    company("export.years", export_years),
    company("settings.get", settings_get),
    company("settings.set", settings_set),
    company("stripe.disconnect", stripe_disconnect),
    company("sync.disconnect", sync_disconnect),
    company("customers.list", customers_list),
    company("invoices.candidates", invoices_candidates),
    company("invoices.get", invoices_get),
    company("invoices.list", invoices_list),
    company("invoices.match", invoices_match),
    company("invoices.save", invoices_save),
    company("invoices.unmatch", invoices_unmatch),
    company("invoices.void", invoices_void),
    company("quotes.accept", quotes_accept),
    company("quotes.decline", quotes_decline),
    company("quotes.defaults", quotes_defaults),
    company("quotes.get", quotes_get),
    company("quotes.list", quotes_list),
    company("quotes.save", quotes_save),
    company("txns.add", txns_add),
    company("txns.categorize", txns_categorize),
    company("txns.confirm", txns_confirm),
    company("txns.counts", txns_counts),
    company("txns.exclude", txns_exclude),
    company("txns.list", txns_list),
    company("txns.note", txns_note),
    company("txns.restore", txns_restore),
    company("txns.unpair", txns_unpair),
    company("import.commit", import_commit),
    company("import.preview", import_preview),
    company("accounts.create", accounts_create),
    company("accounts.list", accounts_list),
    company("accounts.update", accounts_update),
    company("bank.archive", bank_archive),
    company("bank.create", bank_create),
    company("bank.list", bank_list),
    company("bank.opening", bank_opening),
    company("bank.opening.get", bank_opening_get),
    company("bank.update", bank_update),
    company("rules.create", rules_create),
    company("rules.delete", rules_delete),
    company("rules.list", rules_list),
    company("reports.balanceSheet", reports_balance_sheet),
    company("reports.cashSummary", reports_cash_summary),
    company("reports.detail", reports_detail),
    company("reports.pnl", reports_pnl),
    company("reports.pnlByMonth", reports_pnl_by_month),
    company("reports.trialBalance", reports_trial_balance),
};

}  // namespace

std::span<const CommandInfo> command_list() { return kCommands; }

const CommandInfo* command_info(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Router::Router(std::vector<Command> commands) : commands_(std::move(commands)) {
  std::sort(commands_.begin(), commands_.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
}

const Command* Router::find(std::string_view name) const {
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  return it != commands_.end() && it->name == name ? &*it : nullptr;
}

json Router::route(store::Store& st, std::string_view cmd, const json& args) const {
  const Command* c = find(cmd);
  if (c && c->top && c->lock == Lock::kOwn) return c->top(st, args);

  // Taken before any other name is matched. A holder that faulted released
  // it while unwinding, so the wait always ends.
  std::lock_guard<std::mutex> books(st.lock);
  if (c && c->top) return c->top(st, args);

  const std::string& id = s(args, "company");
  st.company(id);
  db::Conn& conn = tracked_books(st, id);
  // A name this router does not know still runs inside the company's
  // transaction and is refused there, so it answers after the same checks.
  return util::in_tx(conn, [&](db::Conn& tx) { return company_cmd(Ctx{st, id, tx, cmd, args}); });
}

json Router::company_cmd(const Ctx& ctx) const {
  const Command* c = find(ctx.cmd);
  if (!c || !c->company) throw util::Error("Unknown command: " + std::string(ctx.cmd));
  return c->company(ctx);
}

const Router& router() {
  static const Router r(std::vector<Command>(std::begin(kBuiltin), std::end(kBuiltin)));
  return r;
}

json route(store::Store& st, std::string_view cmd, const json& args) { return router().route(st, cmd, args); }

json company_cmd(store::Store& st, const std::string& company, db::Conn& conn, std::string_view cmd,
                 const json& args) {
  return router().company_cmd(Ctx{st, company, conn, cmd, args});
}

namespace {

// Whether a value nests arrays and objects deeper than util::kMaxJsonDepth.
// Walks with its own stack: copying or writing such a value recursively
// would overflow the thread's stack.
bool too_deep(const json& value) {
  std::vector<std::pair<const json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > util::kMaxJsonDepth) return true;
    for (const json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

Answer dispatch(const Router& r, store::Store& st, std::string_view cmd, const json& args) {
  if (too_deep(args)) return Answer{false, nullptr, std::string(kTooDeep)};
  try {
    return Answer{true, r.route(st, cmd, args), {}};
  } catch (const util::Error& e) {
    // A full disk, whatever SQLite called it; the disk it writes for a
    // command is the books' (a full backup folder is told by backup itself).
    if (db::disk_full(e)) return Answer{false, nullptr, store::kDiskFull};
    // Another process's write outlasted the busy timeout; the command's
    // transaction was rolled back.
    if (db::busy(e)) return Answer{false, nullptr, db::kBooksBusy};
    return Answer{false, nullptr, e.what()};
  } catch (...) {
    // Whatever the fault carried is dropped: the user learns only that
    // nothing was saved, which the transaction frame guarantees.
    return Answer{false, nullptr,
                  "Something went wrong with that request, and nothing was changed. Please try again."};
  }
}

void close_books(store::Store& st) noexcept {
  std::unique_lock<std::mutex> held(st.lock, std::try_to_lock);
  if (!held) return;
  try {
    st.close_books([](db::Conn& c) { reports::kept::save(c); });
  } catch (const std::exception&) {
  }
}

Answer dispatch(store::Store& st, std::string_view cmd, const json& args) {
  return dispatch(router(), st, cmd, args);
}

}  // namespace api
