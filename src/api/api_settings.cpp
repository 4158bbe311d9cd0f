// Close, books-check, settings and file commands.
#include "api/api_settings.hpp"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/folders.hpp"
#include "books/check.hpp"
#include "books/close.hpp"
#include "sales/invoices.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "books/store.hpp"

namespace api {

namespace {

// Whether `confirmed` is the JSON value true (the text "true" is not).
bool confirmed(const json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("confirmed");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string setting_or(db::Conn& c, std::string_view key, std::string_view fallback) {
  return schema::get_setting(c, key).value_or(std::string(fallback));
}

int64_t int_setting_or(db::Conn& c, std::string_view key, int64_t fallback) {
  return invoices::whole_number(setting_or(c, key, std::to_string(fallback))).value_or(fallback);
}

// The value under key when it is a JSON string.
const std::string* text_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> bool_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void set_basis(db::Conn& c, const json& args) {
  std::optional<std::string> basis_text = so(args, "basis");
  if (!basis_text) return;
  if (*basis_text != "cash" && *basis_text != "accrual") throw util::Error("Basis must be cash or accrual");
  schema::set_setting(c, "basis", *basis_text);
}

void set_books_start(db::Conn& c, const json& args) {
  // Stored canonical so month and year comparisons on it are plain text ones.
  if (std::optional<std::string> date = so(args, "books_start"))
    schema::set_setting(c, "books_start", util::canon_ymd(*date));
}

void set_free_text(db::Conn& c, const json& args, std::string_view key) {
  const std::string* text = text_arg(args, key);
  if (!text) return;
  if (char_count(*text) > 1000) throw util::Error("That's too long");
  schema::set_setting(c, key, trim_space(*text));
}

void set_terms_days(db::Conn& c, const json& args) {
  std::optional<int64_t> days = io(args, "invoice_terms_days");
  if (!days) return;
  if (*days < 0 || *days > 365) throw util::Error("Payment terms must be 0–365 days");
  schema::set_setting(c, "invoice_terms_days", std::to_string(*days));
}

void set_next_number(db::Conn& c, const json& args) {
  std::optional<int64_t> next = io(args, "invoice_next_number");
  if (!next) return;
  // Void invoices keep their numbers, so they count too.
  int64_t lowest = c.i64_or(1, "SELECT coalesce(max(number), 0) + 1 FROM invoices");
  if (*next < lowest || *next >= 100'000'000)
    throw util::Error("The next invoice number must be at least " + std::to_string(lowest));
  schema::set_setting(c, "invoice_next_number", std::to_string(*next));
}

void set_fiscal_month(db::Conn& c, const json& args) {
  std::optional<int64_t> month = io(args, "fiscal_year_start_month");
  if (!month) return;
  if (*month < 1 || *month > 12) throw util::Error("Month must be 1–12");
  schema::set_setting(c, "fiscal_year_start_month", std::to_string(*month));
}

// Decodes one UTF-8 character at text[pos] and sets len to its byte length;
// a malformed byte answers nothing, one byte long.
std::optional<char32_t> decode(std::string_view text, size_t pos, size_t& len) {
  auto b = static_cast<unsigned char>(text[pos]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  len = 1;
  if (n == 0 || pos + n > text.size()) return std::nullopt;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(text[pos + k]);
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cont & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  constexpr char32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLowest[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  len = n;
  return cp;
}

// Any letter or number of any script: Unicode Alphabetic (which also holds
// the vowel signs that Indic scripts write inside a word) or category N.
bool letter_or_digit(char32_t ch) {
  auto c = static_cast<UChar32>(ch);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

[[noreturn]] void fs_fail(int err) { throw util::Error(std::system_category().message(err)); }

// Writes all of `content` to fd; the errno of the failure, or 0.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Opens a new file exclusively under the first free candidate name; sets
// path to it and answers its descriptor.
int create_first_free(const std::filesystem::path& folder, const std::string& base, std::string& path) {
  for (uint64_t n = 1;; ++n) {
    std::string name = n == 1 ? base + ".csv" : base + " (" + std::to_string(n) + ").csv";
    path = (folder / name).string();
    // A report is the books' figures: the owner's alone, as the books are.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) {
      --n;
      continue;
    }
    // EEXIST also covers a dangling symbolic link: it is an entry, so skipped.
    if (errno != EEXIST) fs_fail(errno);
  }
}

}  // namespace

json close_status(const Ctx& ctx) { return j(close_::status(ctx.conn)); }

json close_close(const Ctx& ctx) {
  // Stored report sums that drifted are set aside with the close's own
  // commit; refusing would roll that back and refuse again next time.
  check::Report report = check::full(ctx.conn, false);
  if (!report.problems.empty()) {
    throw util::Error("Orvo found a problem in the books, so the month wasn't closed: " + report.problems[0] +
                      ".");
  }
  if (!report.warnings.empty() && !confirmed(ctx.args))
    return json{{"needs_confirm", true}, {"warnings", j(report.warnings)}};

  const std::string& month = s(ctx.args, "month");
  int64_t net = close_::close(ctx.conn, month);
  // close_::close stores the canonical month; the fingerprint goes on that row.
  check::store_closed_month_fingerprint(ctx.conn, close_::month_of(month));
  return json{{"net", net}, {"status", j(close_::status(ctx.conn))}};
}

json close_reopen(const Ctx& ctx) {
  close_::reopen(ctx.conn, s(ctx.args, "month"));
  return j(close_::status(ctx.conn));
}

json check_run(const Ctx& ctx) { return j(check::full(ctx.conn)); }

json diagnostics(const Ctx& ctx) {
  return json{{"unbalanced_entries", ledger::unbalanced_entries(ctx.conn)}};
}

json settings_get(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  json out = json::object();
  out["basis"] = setting_or(c, "basis", "cash");
  out["books_start"] = setting_or(c, "books_start", "");
  out["auto_confirm"] = setting_or(c, "auto_confirm", "1") != "0";
  out["fiscal_year_start_month"] = int_setting_or(c, "fiscal_year_start_month", 1);
  for (const char* key : {"business_name", "business_address", "business_email", "business_phone"})
    out[key] = setting_or(c, key, "");
  out["invoice_terms_days"] = int_setting_or(c, "invoice_terms_days", 30);
  out["invoice_note"] = setting_or(c, "invoice_note", "");
  out["invoice_next_number"] = invoices::next_number(c);
  out["bank_sync"] = ctx.store.secret_get("simplefin-" + ctx.company).has_value();
  out["stripe"] = ctx.store.secret_get("stripe-" + ctx.company).has_value();
  out["stripe_account"] = setting_or(c, "stripe_account", "");
  out["stripe_test_mode"] = setting_or(c, "stripe_test_mode", "0") == "1";
  out["data_dir"] = ctx.store.dir().string();
  return out;
}

json settings_set(const Ctx& ctx) {
  db::Conn& c = ctx.conn;
  const json& args = ctx.args;
  set_basis(c, args);
  set_books_start(c, args);
  if (std::optional<bool> on = bool_arg(args, "auto_confirm"))
    schema::set_setting(c, "auto_confirm", *on ? "1" : "0");
  for (const char* key :
       {"business_name", "business_address", "business_email", "business_phone", "invoice_note"})
    set_free_text(c, args, key);
  set_terms_days(c, args);
  set_next_number(c, args);
  set_fiscal_month(c, args);
  return true;
}

json stripe_disconnect(const Ctx& ctx) {
  ctx.store.secret_delete("stripe-" + ctx.company);
  schema::set_setting(ctx.conn, "stripe_account", "");
  return true;
}

json sync_disconnect(const Ctx& ctx) {
  ctx.store.secret_delete("simplefin-" + ctx.company);
  ctx.conn.run("UPDATE accounts SET external_id = NULL WHERE external_id LIKE 'simplefin:%'");
  return true;
}

json export_csv(const Ctx& ctx) {
  const std::string& filename = s(ctx.args, "filename");
  const std::string& content = s(ctx.args, "content");
  if (content.size() > 50'000'000) throw util::Error("That export is too large");
  return json{{"path", write_new_csv(dirs_downloads(), export_base_name(filename), content)}};
}

std::string export_base_name(std::string_view filename) {
  std::string out;
  size_t chars = 0;
  for (size_t pos = 0, len = 0; pos < filename.size() && chars < 100; pos += len, ++chars) {
    std::optional<char32_t> ch = decode(filename, pos, len);
    bool keep = ch && (*ch == ' ' || *ch == '-' || *ch == '_' || letter_or_digit(*ch));
    if (keep) {
      out.append(filename.substr(pos, len));
    } else {
      out += '-';
    }
  }
  return out;
}

std::string write_new_csv(const std::string& folder, std::string_view base, std::string_view content) {
  util::make_private_dirs(folder);
  // An empty name would make a hidden ".csv" that the user never finds.
  std::string stem = base.empty() ? std::string("export") : std::string(base);
  std::string path;
  int fd = create_first_free(folder, stem, path);
  int err = write_all(fd, content);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    fs_fail(err);
  }
  return path;
}

}  // namespace api
