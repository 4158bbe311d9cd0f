// Development server and command runner: drives the real command layer
// outside the window, with the application's own data folder and key rules.
//
//   tlw-dev run                       one {"cmd","args"} per line on stdin,
//                                     one {"ok"} / {"error"} line per request
//   tlw-dev serve [--port N] [--ui DIR]
//                                     the built interface (by default the
//                                     build's ui-dist) and POST /api/<cmd>
//                                     on 127.0.0.1 (port 0: any free port);
//                                     each /api/ request must carry the run's
//                                     token (TLW_DEV_TOKEN, else made at start)
//                                     as "Authorization: Bearer <token>"; it
//                                     prints a private page's file:// address
//                                     that forwards to the tokened one
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "books/files.hpp"
#include "books/store.hpp"
#include "devserve/front.hpp"
#include "lib/guard.hpp"
#include "lib/state.hpp"

namespace {

using nlohmann::json;

constexpr int kDefaultPort = 1421;
// Far above any real request (a statement file is at most 30 MB of text).
constexpr size_t kMaxBody = 100u << 20;
// "/api/" and a command's name, the longest some twenty letters.
constexpr size_t kLongestCommandPath = 5 + 64;
// Threads answering requests whose heads have come whole; waiting
// connections hold none.
constexpr size_t kThreads = 128;
// Browsers send a few kilobytes of headers in some twenty lines. Other
// clients' heads and untaken answers may hold as much as five hundred heads at
// their bound, or some 75 copies of the interface's bundle.
constexpr devserve::Limits kLimits{std::chrono::seconds(2), std::chrono::seconds(5), 64 << 10, 100, 32 << 20};

// One command through the same road as the window's `api` command: the
// shared store (opened on first use, retried after a failure), then dispatch.
json answer(std::string_view cmd, const json& args) {
  api::Answer a;
  try {
    std::shared_ptr<store::Store> st = lib::shared_store();
    a = api::dispatch(*st, cmd, args);
  } catch (const std::exception& e) {
    a = api::Answer{false, nullptr, e.what()};
  }
  return a.ok ? json{{"ok", std::move(a.value)}} : json{{"error", a.error}};
}

// The reply's text, as the window writes it: text that is not UTF-8 has its
// bad bytes replaced.
std::string reply_text(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* const kBadRequest = "Each request must be a JSON object with a text \"cmd\" and \"args\"";

json run_line(const std::string& line) {
  util::JsonFault fault = util::JsonFault::none;
  json req = util::parse_json(line, &fault);
  if (fault == util::JsonFault::too_deep) return json{{"error", api::kTooDeep}};
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string() || !req.contains("args")) {
    return json{{"error", kBadRequest}};
  }
  return answer(req["cmd"].get<std::string>(), req["args"]);
}

int run(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    out << reply_text(run_line(line)) << '\n' << std::flush;
  }
  // The input ended: the companies are closed as the window closes them.
  if (std::shared_ptr<store::Store> st = lib::opened_store()) api::close_books(*st);
  return 0;
}

// The media type of a Content-Type header, without parameters, lower case.
std::string media_type(std::string value) {
  value = value.substr(0, value.find(';'));
  size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t");
  value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// The announced body length; none for text that is no number.
std::optional<uint64_t> content_length(const httplib::Request& req) {
  std::string text = req.get_header_value("Content-Length");
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

struct Refusal {
  int status;
  const char* why;
};

// Why a request's body may not be read, if it may not. The HTTP library reads
// the body of any POST, PUT, PATCH or DELETE, and one without a length or in
// chunks to its end however long: only a command's body is read, and only
// with its length, within kMaxBody.
std::optional<Refusal> body_refusal(const httplib::Request& req) {
  const bool command = req.method == "POST" && req.path.starts_with("/api/");
  const bool read_anyway = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                           req.method == "DELETE" || req.method == "PRI";
  if (req.has_header("Transfer-Encoding") || (read_anyway && !req.has_header("Content-Length"))) {
    return Refusal{411, "A request's body must come with its length (Content-Length)"};
  }
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::optional<uint64_t> length = content_length(req);
  if (!length) return Refusal{400, "The request's Content-Length is not a number"};
  if (*length > 0 && !command) return Refusal{413, "Only commands under /api/ take a request body"};
  if (*length > kMaxBody) return Refusal{413, "The request is too large"};
  return std::nullopt;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain");
}

// The answers' type names their character set: the HTTP library compresses
// plain "application/json" for a browser that accepts brotli at its highest
// quality, a second for a 400 KB transaction list, and a loopback answer
// gains nothing from it.
constexpr const char* kJsonType = "application/json; charset=utf-8";

void api_request(const httplib::Request& req, httplib::Response& res) {
  util::JsonFault fault = util::JsonFault::none;
  json args = util::parse_json(req.body, &fault);
  if (fault == util::JsonFault::too_deep) {
    return res.set_content(reply_text(json{{"error", api::kTooDeep}}), kJsonType);
  }
  if (args.is_discarded()) return refuse(res, 400, "The request body is not JSON");
  res.set_content(reply_text(answer(req.matches[1].str(), args)), kJsonType);
}

// Equal texts, compared in a time that doesn't tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t k = 0; k < a.size(); ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
  return diff == 0;
}

// The run's token: TLW_DEV_TOKEN when set (tests, scripts), else 32 random bytes.
std::string run_token() {
  const char* given = std::getenv("TLW_DEV_TOKEN");
  return given && *given ? std::string(given) : store::random_hex32();
}

// A folder only this account may enter: $XDG_RUNTIME_DIR when it is one,
// else a 0700 folder made for this run.
std::filesystem::path private_runtime_dir() {
  const char* given = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (given && std::filesystem::path(given).is_absolute() && ::stat(given, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    return given;
  std::string made = (std::filesystem::temp_directory_path() / "tlw-dev-XXXXXX").string();
  if (!::mkdtemp(made.data())) throw util::Error("Could not make a private folder for the page to open");
  return made;
}

// `text` with its bytes other than letters, digits, "-._~" and those of
// `also` escaped as %XX: fit for an address, and for an HTML attribute.
std::string escaped(std::string_view text, std::string_view also) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
        also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Writes the 0600 page that forwards to the tokened address; answers its
// file:// address. A browser opened on it (a click in the terminal,
// xdg-open) has only the file's name on its command line, which every
// account can read in /proc; the token stays in the file, which only this
// account can read.
std::string write_opening_page(int port, const std::string& base, const std::string& token) {
  const std::string to = base + "#token=" + escaped(token, "");
  const std::filesystem::path page = private_runtime_dir() / ("tlw-dev-" + std::to_string(port) + ".html");
  store::write_atomic(page, "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                            "<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\">\n<title>Tallowmere</title>\n"
                            "<a href=\"" + to + "\">Open Tallowmere</a>\n");
  return "file://" + escaped(page.string(), "/");
}

int serve(int port, const std::filesystem::path& ui) {
  // Every account on the machine can reach 127.0.0.1: a command runs only
  // for whoever was shown the token.
  const std::string bearer = "Bearer " + run_token();
  devserve::Server srv(kLimits, kThreads);
  if (port == 0) {
    port = srv.bind_to_any_port("127.0.0.1");
  } else if (!srv.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "tlw-dev: cannot listen on 127.0.0.1\n";
    return 1;
  }
  srv.widen_backlog();
  // Only this address may be named: a page that reached us through another
  // host name (DNS rebinding) is refused before any file or command.
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  // Runs before any body is read: a refused request costs no memory.
  srv.set_pre_routing_handler([own_host, bearer](const httplib::Request& req, httplib::Response& res) {
    auto refused = [&](int status, const char* why) {
      refuse(res, status, why);
      // The body that was not read must not be taken for a next request.
      res.set_header("Connection", "close");
      devserve::close_after_answer();
      return httplib::Server::HandlerResponse::Handled;
    };
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != own_host) {
      return refused(403, "Unknown Host");
    }
    const bool token = req.get_header_value_count("Authorization") == 1 &&
                       same_secret(req.get_header_value("Authorization"), bearer);
    if (token) devserve::trust_connection();
    if (req.path.starts_with("/api/") && !token) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refused(401, "This request needs the token of the page tlw-dev printed when it started");
    }
    // The command's route is a regular expression that recurses once for
    // each character of the name: no command's name comes near this bound.
    if (req.path.starts_with("/api/") && req.path.size() > kLongestCommandPath) {
      return refused(404, "There is no such command");
    }
    if (req.method == "POST" && req.path.starts_with("/api/") &&
        media_type(req.get_header_value("Content-Type")) != "application/json") {
      return refused(415, "Requests must be application/json");
    }
    if (std::optional<Refusal> r = body_refusal(req)) return refused(r->status, r->why);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // No other site may frame the page (clickjacking).
  srv.set_default_headers(
      {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
  srv.set_payload_max_length(kMaxBody);
  srv.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kLimits.idle).count());
  srv.Post(R"(/api/([^/]+))", api_request);
  std::error_code ec;
  if (std::filesystem::is_directory(ui, ec)) {
    srv.set_mount_point("/", ui.string());
  } else {
    std::cerr << "tlw-dev: no built interface in " << ui.string() << "; only /api/ is served\n";
  }

  const std::string base = "http://" + own_host + "/";
  std::string page;
  try {
    page = write_opening_page(port, base, bearer.substr(7));
  } catch (const std::exception& e) {
    std::cerr << "tlw-dev: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Listening on " << base << "; to use it, open " << page << std::endl;
  return srv.listen_after_bind() ? 0 : 1;
}

// The interface the build writes: ui-dist in the build folder, the parent of
// this executable's folder.
std::filesystem::path built_ui() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "ui-dist";
}

int usage() {
  std::cerr << "usage: tlw-dev run\n       tlw-dev serve [--port N] [--ui DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lib::guard_process();
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "run" && argc == 2) return run(std::cin, std::cout);
  if (mode != "serve") return usage();

  int port = kDefaultPort;
  std::filesystem::path ui = built_ui();
  for (int k = 2; k < argc; ++k) {
    std::string opt = argv[k];
    if (k + 1 >= argc) return usage();
    if (opt == "--port") {
      const char* text = argv[++k];
      char* end = nullptr;
      long n = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || n < 0 || n > 65535) return usage();
      port = static_cast<int>(n);
    } else if (opt == "--ui") {
      ui = argv[++k];
    } else {
      return usage();
    }
  }
  return serve(port, ui);
}
