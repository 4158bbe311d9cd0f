// Drives the built tlw-dev executable as a separate process, on the private
// temporary HOME and data folder of testenv (TLW_KEY_HEX set). Longer than
// most test files: its tests share one set of spawning and raw-HTTP helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "books/store.hpp"
#include "testenv.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The token the tests' servers take from TLW_DEV_TOKEN.
const std::string kToken = "test-token-0123456789abcdef";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

// A tlw-dev process (the built one unless `bin` names another) with its
// standard input and output piped to us, started in `cwd` when one is given.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const fs::path& cwd = {}, const fs::path& bin = TLW_DEV_BIN) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    args.insert(args.begin(), bin.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (from_) fclose(from_);
  }

  void send(const std::string& line) {
    fputs((line + "\n").c_str(), to_);
    fflush(to_);
  }
  // The next output line without its newline; "" at the end of the output.
  std::string line() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from_);
    std::string out = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    free(buf);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  json ask(const std::string& cmd, const json& args) {
    send(json{{"cmd", cmd}, {"args", args}}.dump());
    return json::parse(line());
  }
  pid_t pid() const { return pid_; }
  // Waits for it to end; answers the wait status.
  int wait_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Closes our end of its input and waits for it to exit.
  int finish() {
    fclose(to_);
    to_ = nullptr;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A connected socket to 127.0.0.1:port whose reads give up after `seconds`
// (0: never), or -1.
int connect_to(int port, int seconds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one raw HTTP request to 127.0.0.1:port; answers the whole response.
std::string http(int port, const std::string& request) {
  int fd = connect_to(port, 0);
  if (fd < 0) return "";
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Sends `request` and reads the answer's status line, waiting at most
// `seconds`; 0 when none came.
int status_within(int port, const std::string& request, int seconds) {
  int fd = connect_to(port, seconds);
  if (fd < 0) return 0;
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; out.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out.starts_with("HTTP/1.1 ") && out.size() > 12 ? std::stoi(out.substr(9, 3)) : 0;
}

// A POST with `headers` as its only extra headers: no token unless given.
std::string post_with(int port, const std::string& host, const std::string& path, const std::string& type,
                      const std::string& body, const std::string& headers) {
  return http(port, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                        "Connection: close\r\n\r\n" + body);
}

// A POST carrying the run's token.
std::string post(int port, const std::string& host, const std::string& path, const std::string& type,
                 const std::string& body, const std::string& extra_headers = "") {
  return post_with(port, host, path, type, body, kAuth + extra_headers);
}

std::string get(int port, const std::string& host, const std::string& path) {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

int status_of(const std::string& response) {
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

std::string body_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// What a file holds; "" when it can't be read.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a started `tlw-dev serve` says in its first line: the port it listens
// on, and the page to open (its file's path), which forwards to the address
// with the token.
struct Listening {
  int port = 0;  // 0 when the line is not that
  std::string line;
  fs::path page;
  std::string forwards_to;  // the address in the page's refresh
};

Listening listening(Child& server) {
  Listening l;
  l.line = server.line();
  const std::string head = "Listening on http://127.0.0.1:", open = "/; to use it, open file://";
  size_t mark = l.line.find(open);
  if (!l.line.starts_with(head) || mark == std::string::npos) return l;
  l.port = std::stoi(l.line.substr(head.size(), mark - head.size()));
  l.page = l.line.substr(mark + open.size());
  std::string html = read_all(l.page);
  const std::string refresh = "content=\"0;url=";
  size_t at = html.find(refresh);
  if (at != std::string::npos) {
    at += refresh.size();
    l.forwards_to = html.substr(at, html.find('"', at) - at);
  }
  return l;
}

// The port a started `tlw-dev serve` listens on, and in `token` the token
// its page forwards with; 0 when its first line is not that.
int listening_port(Child& server, std::string* token = nullptr) {
  Listening l = listening(server);
  const std::string mark = "/#token=";
  size_t at = l.forwards_to.find(mark);
  if (token && at != std::string::npos) *token = l.forwards_to.substr(at + mark.size());
  return l.port;
}

// Starts `tlw-dev serve` on a free port; answers the port it listens on, and
// in `token` the token its first line names. Without `own_token` the server
// takes kToken from TLW_DEV_TOKEN.
int start_server(std::unique_ptr<Child>& server, const fs::path& ui, std::string* token = nullptr,
                 bool own_token = false) {
  if (own_token) {
    unsetenv("TLW_DEV_TOKEN");
  } else {
    setenv("TLW_DEV_TOKEN", kToken.c_str(), 1);
  }
  server = std::make_unique<Child>(std::vector<std::string>{"serve", "--port", "0", "--ui", ui.string()});
  return listening_port(*server, token);
}

// `tlw-dev serve` with no interface to serve: the tests of its connections
// need none.
int start_bare_server(std::unique_ptr<Child>& server) {
  return start_server(server, testenv::home() / "no-such-ui");
}

TEST(TlwDev, RunAnswersOneLinePerRequest) {
  testenv::home();
  Child dev({"run"});
  json made = dev.ask("companies.create", {{"name", "Runner Co"}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  std::string id = made["ok"]["id"];
  EXPECT_EQ(dev.ask("companies.list", json::object())["ok"][0]["name"], "Runner Co");
  EXPECT_EQ(dev.ask("companies.rename", {{"company", id}, {"name", "Walker Co"}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(dev.ask("companies.delete", {{"company", id}, {"confirm_name", "Runner Co"}}),
            json::parse(R"({"error":"Type the company name exactly to confirm"})"));
  EXPECT_EQ(dev.ask("companies.delete", {{"company", id}, {"confirm_name", "Walker Co"}}),
            json::parse(R"({"ok":true})"));
  // A blank line is no request; a line that is no request answers an error
  // line of its own, and the answers keep their order.
  dev.send("");
  dev.send("not json");
  dev.send(R"({"cmd":"companies.list"})");
  dev.send(R"({"cmd":"companies.list","args":{}})");
  EXPECT_TRUE(json::parse(dev.line()).contains("error"));
  EXPECT_TRUE(json::parse(dev.line()).contains("error"));
  EXPECT_EQ(dev.line(), R"({"ok":[]})");
  EXPECT_EQ(dev.finish(), 0);
}

TEST(TlwDev, StoredTextThatIsNotUtf8IsAnsweredWithItsBadBytesReplaced) {
  testenv::home();
  Child dev({"run"});
  json made = dev.ask("companies.create", {{"name", "Bytes Co"}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  std::string id = made["ok"]["id"];
  {
    auto st = store::Store::open(store::data_dir());
    db::Conn c = st->conn(id);
    c.run("INSERT INTO accounts(code, name, type) VALUES ('9990', ?1, 'expense')",
          std::string("Sales \xC0\xAF"));
  }
  json listed = dev.ask("accounts.list", {{"company", id}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  bool seen = false;
  for (const json& account : listed["ok"]) seen = seen || account["name"] == "Sales \uFFFD\uFFFD";
  EXPECT_TRUE(seen) << listed.dump();
  EXPECT_EQ(dev.ask("companies.delete", {{"company", id}, {"confirm_name", "Bytes Co"}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(dev.finish(), 0);
}

TEST(TlwDev, DeeplyNestedRequestsAreRefusedAndTheProcessLives) {
  testenv::home();
  Child dev({"run"});
  json made = dev.ask("companies.create", {{"name", "Nested Co"}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  std::string id = made["ok"]["id"];
  ASSERT_EQ(dev.ask("assistant.setKey", {{"key", "sk-ant-" + std::string(40, 'x')}}), (json{{"ok", true}}));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  dev.send(R"({"cmd":"assistant.ask","args":{"company":")" + id + R"(","question":"hi","messages":)" + deep +
           "}}");
  json answer = json::parse(dev.line(), nullptr, false);
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_NE(answer.value("error", "").find("nested more than 256 deep"), std::string::npos);
  EXPECT_EQ(dev.ask("companies.list", json::object())["ok"].size(), 1u);
  EXPECT_EQ(dev.ask("companies.delete", {{"company", id}, {"confirm_name", "Nested Co"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(dev.finish(), 0);
}

TEST(TlwDev, ServeAnswersCommandsAndRefusesForeignRequests) {
  testenv::home();
  fs::path ui = testenv::fresh_dir("ui");
  std::ofstream(ui / "index.html") << "<!doctype html><title>t</title>";
  std::unique_ptr<Child> server;
  int port = start_server(server, ui);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);

  std::string made = post(port, own, "/api/companies.create", "application/json", R"({"name":"Served Co"})");
  EXPECT_EQ(status_of(made), 200) << made;
  EXPECT_EQ(json::parse(body_of(made))["ok"]["name"], "Served Co");
  EXPECT_EQ(made.find("Access-Control"), std::string::npos);
  // A browser's answers come back as they are: compressing them cost more than sending them.
  std::string listed = post(port, own, "/api/companies.list", "application/json", "{}",
                            "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(listed.find("Content-Encoding"), std::string::npos) << listed;
  EXPECT_EQ(json::parse(body_of(listed))["ok"][0]["name"], "Served Co");
  std::string refused = post(port, own, "/api/companies.rename", "application/json; charset=utf-8", "{}");
  EXPECT_EQ(json::parse(body_of(refused)), json::parse(R"({"error":"Missing 'company'"})"));

  std::string page = get(port, own, "/");
  EXPECT_EQ(status_of(page), 200);
  EXPECT_NE(page.find("<title>t</title>"), std::string::npos);

  // Refused requests run no command: the creates below must not happen.
  const std::string evil = R"({"name":"Evil Co"})";
  struct Case {
    std::string response;
    int status;
  } cases[] = {
      {post(port, "evil.example:" + std::to_string(port), "/api/companies.create", "application/json", evil),
       403},
      {post(port, "localhost:" + std::to_string(port), "/api/companies.create", "application/json", evil),
       403},
      {post(port, "127.0.0.1:1", "/api/companies.create", "application/json", evil), 403},
      {get(port, "evil.example", "/"), 403},
      {post(port, own, "/api/companies.create", "text/plain", evil), 415},
      {post(port, own, "/api/companies.create", "application/x-www-form-urlencoded", "name=Evil"), 415},
      {post(port, own, "/api/companies.create", "application/json", "{not json"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    EXPECT_EQ(status_of(c.response), c.status);
    EXPECT_EQ(c.response.find("\"ok\""), std::string::npos);
  }
  std::string list = post(port, own, "/api/companies.list", "application/json", "{}");
  EXPECT_EQ(json::parse(body_of(list))["ok"].size(), 1u);
}

TEST(TlwDev, ServeRefusesBeforeReadingABodyAndIdleConnectionsWaitNoRequest) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  // Bodies announced but never sent: a refusal must not wait to read them.
  struct Case {
    std::string host;
    const char* type;
    const char* length;
    int status;
  } cases[] = {
      {own, "text/plain", "50000000", 415},
      {own, "application/json", "10000000000", 413},
      {"evil.example", "application/json", "10000000000", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_within(port,
                            "POST /api/companies.list HTTP/1.1\r\nHost: " + c.host + "\r\n" + kAuth +
                                "Content-Type: " + c.type + "\r\nContent-Length: " + c.length + "\r\n\r\n{",
                            15),
              c.status);
  }
  // Connections that never send anything (more than a small pool of
  // threads), then a real request.
  std::vector<int> idle;
  for (int k = 0; k < 40; ++k) idle.push_back(connect_to(port, 1));
  EXPECT_EQ(status_within(port,
                          "POST /api/companies.list HTTP/1.1\r\nHost: " + own + "\r\n" + kAuth +
                              "Content-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}",
                          8),
            200);
  for (int fd : idle) close(fd);
}

// The owner's company list, as one request on a connection of its own.
std::string list_request(const std::string& own) {
  return "POST /api/companies.list HTTP/1.1\r\nHost: " + own + "\r\n" + kAuth +
         "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

// Whether the server ended the connection (its end, or a reset) by `until`.
bool ended_by(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

// A memory figure of a process from its status, in KB: "VmRSS:" what it
// holds now, "VmHWM:" the most it has held.
long memory_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

long rss_kb(pid_t pid) { return memory_kb(pid, "VmRSS:"); }

// Under AddressSanitizer, memory that churns through many large buffers
// stays in its quarantine and its allocator: the figures are not the server's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kServersMemoryMeasured = false;
#else
constexpr bool kServersMemoryMeasured = true;
#endif

// Connections that send their headers a byte at a time, more of them than the
// server has threads: the owner is answered beside them, and each is ended
// once its request has taken longer than a request may.
TEST(TlwDev, ServeAnswersBesideSlowClientsAndEndsThemAtTheirDeadline) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  std::vector<int> slow;
  for (int k = 0; k < 160; ++k) {
    int fd = connect_to(port, 0);
    ASSERT_GE(fd, 0);
    std::string start = "GET / HTTP/1.1\r\nHost: " + own + "\r\nX-Slow: ";
    (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
    // One at a time, as a queue of connections not yet taken may hold only so many.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      for (int fd : slow) (void)!send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int k = 0; k < 5 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(status_within(port, list_request(own), 10), 200);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t ended = 0;
  for (int fd : slow) ended += ended_by(fd, until) ? 1 : 0;
  done = true;
  dribble.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(ended, slow.size());
}

// Requests one after another on one connection: sent together, and the
// next after the answer; then one whose body was refused unread ends it.
TEST(TlwDev, ServeAnswersEachRequestOfAKeptConnection) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string kept = "POST /api/companies.list HTTP/1.1\r\nHost: " + own + "\r\n" + kAuth +
                           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  int fd = connect_to(port, 15);
  ASSERT_GE(fd, 0);
  // Reads until `count` whole answers, each with its Content-Length of body, have come.
  auto answers = [fd](size_t count) {
    std::string out;
    char buf[4096];
    auto whole = [&] {
      size_t at = 0;
      for (size_t k = 0; k < count; ++k) {
        size_t head = out.find("\r\n\r\n", at), length = out.find("Content-Length: ", at);
        if (head == std::string::npos || length == std::string::npos || length > head) return false;
        at = head + 4 + std::stoul(out.substr(length + 16));
        if (out.size() < at) return false;
      }
      return true;
    };
    for (ssize_t n; !whole() && (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  std::string two = kept + kept;
  ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::string first = answers(2);
  EXPECT_EQ(first.find("HTTP/1.1 200"), 0u) << first;
  EXPECT_NE(first.find("HTTP/1.1 200", 1), std::string::npos) << first;
  std::string refused = "POST /api/companies.list HTTP/1.1\r\nHost: " + own +
                        "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n" + kept;
  ASSERT_EQ(write(fd, refused.data(), refused.size()), static_cast<ssize_t>(refused.size()));
  std::string last = answers(1);
  EXPECT_EQ(last.find("HTTP/1.1 401"), 0u) << last;
  EXPECT_TRUE(ended_by(fd, std::chrono::steady_clock::now() + std::chrono::seconds(15)));
  close(fd);
}

// The request line and headers are bounded together, in lines and in bytes,
// before the token is looked at.
TEST(TlwDev, ServeRefusesRequestHeadsPastTheirBounds) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  auto lines = [](int n, size_t width) {
    std::string h;
    for (int k = 0; k < n; ++k) h += "X-Fill-" + std::to_string(k) + ": " + std::string(width, 'a') + "\r\n";
    return h;
  };
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"a browser's head with large cookies",
       kAuth + "Cookie: " + std::string(8000, 'c') + "\r\n" + lines(40, 200), 200},
      {"too many lines", lines(150, 10), 431},
      {"too many bytes", lines(10, 8000), 431},
      {"too many bytes, with the token", kAuth + lines(10, 8000), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_within(port,
                            "POST /api/companies.list HTTP/1.1\r\nHost: " + own + "\r\n" + c.headers +
                                "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}",
                            15),
              c.status);
  }
}

// Four connections streaming header lines without end, and without the
// token: the server's memory stays about what it was.
TEST(TlwDev, ServeKeepsItsMemoryUnderEndlessHeaders) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(status_within(port, list_request(own), 15), 200);
  const long before = rss_kb(server->pid());
  std::vector<int> fds(4, -1);
  std::vector<std::thread> senders;
  for (int& fd : fds) {
    fd = connect_to(port, 0);
    ASSERT_GE(fd, 0);
    senders.emplace_back([fd, own] {
      std::string start = "GET / HTTP/1.1\r\nHost: " + own + "\r\n";
      const std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
      if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
      for (size_t sent = 0; sent < (48u << 20); sent += line.size())
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    });
  }
  for (std::thread& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kb(server->pid());
  for (int fd : fds) close(fd);
  EXPECT_LT(after - before, 64 * 1024) << before << " KB before, " << after << " KB after";
}

// Whatever the path, a body is read only for a command, only with its length,
// and refusals come before any of it: bodies streamed without end to other
// paths leave the server's memory about what it was.
TEST(TlwDev, ServeReadsABodyOnlyForACommandAndOnlyWithItsLength) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string host = "Host: " + own + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a POST outside /api/ without a length", "POST /x HTTP/1.1\r\n" + host + "\r\n{}", 411},
      {"a POST outside /api/ in chunks",
       "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}", 411},
      {"a POST outside /api/ with a length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{}",
       413},
      {"a GET with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n{}", 413},
      {"another method on a command",
       "PUT /api/companies.list HTTP/1.1\r\n" + host + kAuth + json_type + "Content-Length: 2\r\n\r\n{}",
       413},
      {"a command without a length",
       "POST /api/companies.list HTTP/1.1\r\n" + host + kAuth + json_type + "\r\n{}", 411},
      {"a command in chunks",
       "POST /api/companies.list HTTP/1.1\r\n" + host + kAuth + json_type +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}",
       411},
      {"a length that is no number",
       "POST /api/companies.list HTTP/1.1\r\n" + host + kAuth + json_type + "Content-Length: 2x\r\n\r\n{}",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_within(port, c.request, 5), c.status);
  }

  const long before = memory_kb(server->pid(), "VmHWM:");
  const std::string heads[] = {
      "POST /x HTTP/1.1\r\n" + host + "\r\n",
      "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n8000000\r\n",
      "POST /x HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n",
  };
  std::vector<std::thread> senders;
  for (const std::string& head : heads) {
    for (int k = 0; k < 4; ++k) {
      senders.emplace_back([port, head] {
        int fd = connect_to(port, 0);
        if (fd < 0) return;
        const std::string block(1 << 20, 'a');
        if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) >= 0)
          for (int sent = 0; sent < 48; ++sent)
            if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
        close(fd);
      });
    }
  }
  for (std::thread& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = memory_kb(server->pid(), "VmHWM:");
  EXPECT_LT(after - before, 64 * 1024) << before << " KB at most before, " << after << " KB at most after";
  EXPECT_EQ(status_within(port, list_request(own), 5), 200);
}

// Connections that connect again as soon as the server ends theirs, each
// sending `opening` on connecting and `drip` every 200 ms; none reads.
class Crowd {
 public:
  Crowd(int port, size_t count, std::string opening, std::string drip)
      : port_(port), opening_(std::move(opening)), drip_(std::move(drip)), fds_(count, -1) {
    for (int& fd : fds_) fd = join();
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    done_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

 private:
  int join() {
    int fd = connect_to(port_, 0);
    if (fd >= 0) (void)!send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }
  void run() {
    while (!done_) {
      for (int& fd : fds_) {
        if (done_) return;
        if (fd >= 0 && (send(fd, drip_.data(), drip_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
                        errno == EAGAIN || errno == EWOULDBLOCK))
          continue;
        if (fd >= 0) close(fd);
        fd = join();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  int port_;
  std::string opening_, drip_;
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The owner's wait for each answer beside a crowd. Under the sanitizers the
// server accepts several times slower, the crowd's reconnects fill the listen
// queue and the owner's connect waits out dropped handshakes a second at a
// time: there the bound only says the owner is answered at all.
#ifdef __SANITIZE_ADDRESS__
constexpr int kOwnerWait = 10;
#else
constexpr int kOwnerWait = 3;
#endif

// How many of `count` company lists, asked one after another, were answered
// within kOwnerWait seconds each.
int owner_answered(int port, const std::string& own, int count) {
  int answered = 0;
  for (int k = 0; k < count; ++k) {
    answered += status_within(port, list_request(own), kOwnerWait) == 200 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return answered;
}

// Room in this process for `count` more connections, raising its own limit as far as allowed.
bool room_for(size_t count) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= count + 256;
}

// 3,000 connections sending long heads slowly and connecting again when
// ended, to a server started with a low limit of open files: the owner is
// answered promptly, whether the server may raise its limit (it holds them
// all) or not (it ends the oldest), and what their heads hold is bounded.
TEST(TlwDev, ServeAnswersItsOwnerBesideThousandsOfSlowConnections) {
  if (!room_for(3000)) GTEST_SKIP() << "this process may not open 3,000 connections";
  struct Case {
    const char* name;
    const char* limit;
  } cases[] = {
      {"a soft limit of 1,024 files", "ulimit -S -n 1024"},
      {"a hard limit of 1,024 files", "ulimit -n 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TLW_DEV_TOKEN", kToken.c_str(), 1);
    Child server({"-c", std::string(c.limit) + " && exec \"$0\" serve --port 0 --ui no-such-ui", TLW_DEV_BIN},
                 testenv::home(), "/bin/sh");
    int port = listening_port(server);
    ASSERT_GT(port, 0);
    std::string own = "127.0.0.1:" + std::to_string(port);
    const long before = rss_kb(server.pid());
    {
      Crowd crowd(port, 3000, "GET / HTTP/1.1\r\nHost: " + own + "\r\nX-Slow: " + std::string(60000, 'a'),
                  "a");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(owner_answered(port, own, 8), 8);
      const long peak = memory_kb(server.pid(), "VmHWM:");
      if (kServersMemoryMeasured) {
        EXPECT_LT(peak - before, 128 * 1024) << before << " KB before, " << peak << " KB at most";
      }
    }
  }
}

// Connections that ask for a large file again and again, all at once, and
// never read an answer: the owner is answered promptly beside them, and the
// answers they leave untaken are bounded.
TEST(TlwDev, ServeAnswersItsOwnerBesideClientsThatNeverRead) {
  testenv::home();
  fs::path ui = testenv::fresh_dir("ui");
  fs::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<!doctype html><title>t</title>";
  std::ofstream(ui / "assets" / "boot.js") << std::string(512 << 10, 'x');
  std::unique_ptr<Child> server;
  int port = start_server(server, ui);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(status_within(port, list_request(own), 5), 200);
  const long before = rss_kb(server->pid());
  const std::string ask = "GET /assets/boot.js HTTP/1.1\r\nHost: " + own + "\r\n\r\n";
  std::string asks;
  for (int k = 0; k < 8; ++k) asks += ask;
  {
    Crowd crowd(port, 1000, asks, ask);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(owner_answered(port, own, 8), 8);
    const long peak = memory_kb(server->pid(), "VmHWM:");
    if (kServersMemoryMeasured) {
      EXPECT_LT(peak - before, 320 * 1024) << before << " KB before, " << peak << " KB at most";
    }
  }
}

// Text of `size` bytes that differs from place to place, so that a wrong
// part of it shows.
std::string varied_text(size_t size) {
  std::string text;
  for (size_t k = 0; text.size() < size; ++k) text += "line " + std::to_string(k) + "\n";
  text.resize(size);
  return text;
}

// An interface of a page and the script /assets/boot.js.
fs::path ui_with_script(const std::string& script) {
  testenv::home();
  fs::path ui = testenv::fresh_dir("ui");
  fs::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<!doctype html><title>t</title>";
  std::ofstream(ui / "assets" / "boot.js") << script;
  return ui;
}

// The value of an answer's header `name`; "" when it has none.
std::string header_of(const std::string& response, const std::string& name) {
  std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// A Range header that would make an answer many times its file (the whole
// file 4,080 times, ranges that overlap, too many) is ignored: the file is
// answered once, whole, with the memory reading it takes. Modest ones are
// answered as asked.
TEST(TlwDev, ServeAnswersEachByteOfAFileOnceWhateverTheRangesAsk) {
  const std::string script = varied_text(64 << 10);
  std::unique_ptr<Child> server;
  int port = start_server(server, ui_with_script(script));
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  auto ask = [&](const std::string& method, const std::string& range) {
    return http(port, method + " /assets/boot.js HTTP/1.1\r\nHost: " + own + "\r\nRange: " + range +
                          "\r\nConnection: close\r\n\r\n");
  };
  ASSERT_EQ(status_of(get(port, own, "/assets/boot.js")), 200);
  const long before = memory_kb(server->pid(), "VmHWM:");
  std::string bomb = "bytes=-";
  for (int k = 1; k < 4080; ++k) bomb += ",-";
  std::string nine = "bytes=0-0";
  for (int k = 1; k < 9; ++k) nine += "," + std::to_string(2 * k) + "-" + std::to_string(2 * k);
  struct Case {
    const char* name;
    const char* method;
    std::string range;
  } ignored[] = {
      {"the whole file 4,080 times", "GET", bomb},
      {"the same, its head only", "HEAD", bomb},
      {"nine ranges", "GET", nine},
      {"ranges that overlap", "GET", "bytes=0-99,50-149"},
      {"a range open to the end and another", "GET", "bytes=100-,200-299"},
      {"a range counted from the end and another", "GET", "bytes=0-9,-10"},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    std::string answer = ask(c.method, c.range);
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(script.size()));
    EXPECT_EQ(header_of(answer, "Content-Range"), "");
    EXPECT_TRUE(body_of(answer) == (c.method == std::string("HEAD") ? "" : script));
  }
  const long after = memory_kb(server->pid(), "VmHWM:");
  if (kServersMemoryMeasured) {
    EXPECT_LT(after - before, 32 * 1024) << before << " KB at most before, " << after << " KB at most after";
  }

  std::string one = ask("GET", "bytes=10-19");
  EXPECT_EQ(status_of(one), 206) << one;
  EXPECT_EQ(header_of(one, "Content-Range"), "bytes 10-19/" + std::to_string(script.size()));
  EXPECT_EQ(body_of(one), script.substr(10, 10));
  std::string two = ask("GET", "bytes=0-9,20-29");
  EXPECT_EQ(status_of(two), 206) << two;
  EXPECT_TRUE(header_of(two, "Content-Type").starts_with("multipart/byteranges"));
  EXPECT_NE(body_of(two).find("\r\n\r\n" + script.substr(0, 10) + "\r\n"), std::string::npos);
  EXPECT_NE(body_of(two).find("\r\n\r\n" + script.substr(20, 10) + "\r\n"), std::string::npos);
}

// The HTTP library reads a path's type, a Range header and the command's
// route with regular expressions that recurse once for each character: one
// request of any of these shapes ended a server whose workers had the 2 MB
// stacks an unlimited stack limit gives them. A path holding a control
// character is refused (a NUL named one file and gave it the type written
// after it); a Range too long to be a few ranges is ignored; no command has
// so long a name. The server answers its owner after each.
TEST(TlwDev, ServeRefusesRequestsItsHttpLibraryWouldRecurseOver) {
  const std::string script = varied_text(4 << 10);
  std::unique_ptr<Child> server;
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &was), 0);
  // The server starts with it (where the hard limit allows no unlimited
  // one, 1 MB, which its workers then get).
  rlimit unlimited = was;
  unlimited.rlim_cur = was.rlim_max == RLIM_INFINITY ? RLIM_INFINITY : std::min<rlim_t>(was.rlim_max, 1 << 20);
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &unlimited), 0);
  int port = start_server(server, ui_with_script(script));
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &was), 0);
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string line;  // the request line without its end
    std::string headers;
    int status;
  } cases[] = {
      // The library reads header lines of up to 8 KiB.
      {"a Range of 8,100 zeros", "HEAD /assets/boot.js", "Range: bytes=0-" + std::string(8100, '0'), 200},
      {"a Range padded with 8,100 spaces", "GET /assets/boot.js",
       "Range: bytes=0-1," + std::string(8100, ' ') + "5-9", 200},
      {"a NUL and 8,000 letters in the path", "GET /assets/boot.js%00." + std::string(8000, 'a'), "", 400},
      {"a script named a page after a NUL", "GET /assets/boot.js%00.html", "", 400},
      {"a NUL written as a character code", "GET /assets/boot.js%u0000.html", "", 400},
      {"a line break in the path", "GET /assets/boot.js%0d%0aX:%20y", "", 400},
      {"a tab as sent", "GET /assets/boot.js\t.html", "", 400},
      {"a NUL in the query", "GET /assets/boot.js?x=%00", "", 200},
      // The command's route is one too, run once the token is seen.
      {"a command's name of 8,000 letters", "POST /api/" + std::string(8000, 'a'),
       kAuth + "Content-Type: application/json\r\nContent-Length: 0", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = http(port, c.line + " HTTP/1.1\r\nHost: " + own + "\r\n" +
                                        (c.headers.empty() ? "" : c.headers + "\r\n") + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(script.size()));
      EXPECT_EQ(header_of(answer, "Content-Type"), "text/javascript");
    }
    std::string listed = post(port, own, "/api/companies.list", "application/json", "{}");
    ASSERT_EQ(status_of(listed), 200) << listed;
  }
  // Headers the server reads after the Range it took out stay as they came.
  std::string two = http(port, "GET /assets/boot.js HTTP/1.1\r\nRange: bytes=5-9\r\nHost: " + own +
                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(two), 206) << two;
  EXPECT_EQ(body_of(two), script.substr(5, 5));

  // At the usual stack limit each worker that ran one kept megabytes of its
  // stack touched for the life of the process: 128 at once took the server
  // past half a gigabyte.
  server.reset();
  port = start_server(server, ui_with_script(script));
  ASSERT_GT(port, 0);
  own = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(status_of(get(port, own, "/assets/boot.js")), 200);
  const long before = rss_kb(server->pid());
  for (const Case& c : {cases[0], cases[2]}) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    const std::string ask = c.line + " HTTP/1.1\r\nHost: " + own + "\r\n" +
                            (c.headers.empty() ? "" : c.headers + "\r\n") + "Connection: close\r\n\r\n";
    for (int k = 0; k < 256; ++k) {
      fds.push_back(connect_to(port, 30));
      ASSERT_GE(fds.back(), 0);
      ASSERT_EQ(write(fds.back(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    }
    for (int fd : fds) {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  }
  const long after = rss_kb(server->pid());
  if (kServersMemoryMeasured) {
    EXPECT_LT(after - before, 64 * 1024) << before << " KB before, " << after << " KB after";
  }
}

// Files go out as they are, whatever encodings the client accepts: the HTTP
// library would compress each afresh at brotli's slowest setting, a second
// of the processor for the interface's bundle.
TEST(TlwDev, ServeSendsFilesAsTheyAreToClientsThatAcceptCompression) {
  const std::string script = varied_text(256 << 10);
  std::unique_ptr<Child> server;
  int port = start_server(server, ui_with_script(script));
  ASSERT_GT(port, 0);
  std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {{"/", "<!doctype html><title>t</title>"}, {"/assets/boot.js", script}};
  for (const Case& c : cases) {
    for (const char* accepts : {"br", "gzip, deflate, br, zstd", "gzip"}) {
      SCOPED_TRACE(std::string(c.path) + " accepting " + accepts);
      std::string answer =
          http(port, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: " + own +
                         "\r\nAccept-Encoding: " + accepts + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_of(answer), 200);
      EXPECT_EQ(header_of(answer, "Content-Encoding"), "");
      EXPECT_TRUE(body_of(answer) == c.body);
    }
  }
}

// Without --ui the server finds the interface the build wrote: ui-dist in
// the folder above its own.
TEST(TlwDev, ServeFindsTheBuiltInterfaceByDefault) {
  testenv::home();
  fs::path build = testenv::fresh_dir("build");
  fs::create_directories(build / "tools");
  fs::create_directories(build / "ui-dist");
  fs::copy_file(TLW_DEV_BIN, build / "tools" / "tlw-dev");
  fs::permissions(build / "tools" / "tlw-dev", fs::perms::owner_all);
  std::ofstream(build / "ui-dist" / "index.html") << "<!doctype html><title>built</title>";
  setenv("TLW_DEV_TOKEN", kToken.c_str(), 1);
  Child server({"serve", "--port", "0"}, {}, build / "tools" / "tlw-dev");
  int port = listening_port(server);
  ASSERT_GT(port, 0);
  std::string page = get(port, "127.0.0.1:" + std::to_string(port), "/");
  EXPECT_EQ(status_of(page), 200) << page;
  EXPECT_NE(page.find("<title>built</title>"), std::string::npos);
}

TEST(TlwDev, ServeWithoutBuiltInterfaceAnswers404) {
  std::unique_ptr<Child> server;
  int port = start_bare_server(server);
  ASSERT_GT(port, 0);
  EXPECT_EQ(status_of(get(port, "127.0.0.1:" + std::to_string(port), "/")), 404);
}

TEST(TlwDev, ServeRunsCommandsOnlyForTheRunsToken) {
  testenv::home();
  fs::path ui = testenv::fresh_dir("ui");
  std::ofstream(ui / "index.html") << "<!doctype html><title>t</title>";
  std::unique_ptr<Child> server;
  std::string token;
  int port = start_server(server, ui, &token);
  ASSERT_GT(port, 0);
  EXPECT_EQ(token, kToken);
  std::string own = "127.0.0.1:" + std::to_string(port);
  auto listed = [&] {
    return json::parse(body_of(post(port, own, "/api/companies.list", "application/json", "{}")))["ok"]
        .size();
  };
  const size_t before = listed();

  // Each must answer 401 and create nothing.
  const std::string evil = R"({"name":"Evil Co"})";
  struct Case {
    const char* name;
    std::string headers;
  } cases[] = {
      {"no token", ""},
      {"a wrong token", "Authorization: Bearer " + std::string(kToken.size(), 'x') + "\r\n"},
      {"the token cut short", "Authorization: Bearer " + kToken.substr(1) + "\r\n"},
      {"the token without its scheme", "Authorization: " + kToken + "\r\n"},
      {"another scheme", "Authorization: Basic " + kToken + "\r\n"},
      {"the scheme in lower case", "Authorization: bearer " + kToken + "\r\n"},
      {"a wrong token beside the right one", kAuth + "Authorization: Bearer nope\r\n"},
      {"the token in a cookie", "Cookie: token=" + kToken + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = post_with(port, own, "/api/companies.create", "application/json", evil, c.headers);
    EXPECT_EQ(status_of(answer), 401) << answer;
    EXPECT_EQ(answer.find("\"ok\""), std::string::npos);
  }
  // Asked in the address instead of the header.
  EXPECT_EQ(
      status_of(post_with(port, own, "/api/companies.create?token=" + kToken, "application/json", evil, "")),
      401);
  // Refused before a body announced as huge is read.
  EXPECT_EQ(status_within(port,
                          "POST /api/companies.create HTTP/1.1\r\nHost: " + own +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n{",
                          15),
            401);
  EXPECT_EQ(listed(), before);
  std::string made = post(port, own, "/api/companies.create", "application/json", R"({"name":"Token Co"})");
  EXPECT_EQ(status_of(made), 200) << made;
  EXPECT_EQ(listed(), before + 1);

  // The page needs no token, and no other site may frame it; nor its answers.
  std::string page = get(port, own, "/");
  EXPECT_EQ(status_of(page), 200);
  for (const std::string& answer : {page, made}) {
    EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos)
        << answer;
  }
}

TEST(TlwDev, ServeMakesATokenOfItsOwnWithoutTlwDevToken) {
  testenv::home();
  std::string first, second;
  std::unique_ptr<Child> a, b;
  int port = start_server(a, testenv::home() / "no-such-ui", &first, true);
  ASSERT_GT(start_server(b, testenv::home() / "no-such-ui", &second, true), 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
  std::string own = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(status_of(post(port, own, "/api/companies.list", "application/json", "{}")), 401);
  EXPECT_EQ(status_of(post_with(port, own, "/api/companies.list", "application/json", "{}",
                                "Authorization: Bearer " + first + "\r\n")),
            200);
}

// The line the server prints holds no token: opened the usual way (a click
// in the terminal, xdg-open), an address stands in the command line of every
// process it passes through, which every account can read. It names a page
// only this account can read, which forwards to the tokened address; in the
// runtime folder when that is private, else in a private folder of its own.
TEST(TlwDev, ServePrintsAPrivatePageInsteadOfItsToken) {
  testenv::home();
  const std::string runtime = getenv("XDG_RUNTIME_DIR");
  fs::path open_to_all = testenv::fresh_dir("runtime-open");
  fs::permissions(open_to_all, fs::perms(0777));
  struct Case {
    const char* name;
    const char* runtime;  // nullptr: unset
    bool in_it;           // the page is in that folder
  } cases[] = {
      {"a private runtime folder", runtime.c_str(), true},
      {"a runtime folder open to all", open_to_all.c_str(), false},
      {"no runtime folder", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime) {
      setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    unsetenv("TLW_DEV_TOKEN");
    Child server({"serve", "--port", "0", "--ui", (testenv::home() / "no-such-ui").string()});
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Listening l = listening(server);
    ASSERT_GT(l.port, 0) << l.line;
    const std::string base = "http://127.0.0.1:" + std::to_string(l.port) + "/#token=";
    ASSERT_TRUE(l.forwards_to.starts_with(base)) << l.forwards_to;
    const std::string token = l.forwards_to.substr(base.size());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(l.line.find(token), std::string::npos) << l.line;
    EXPECT_EQ(l.line.find("token"), std::string::npos) << l.line;
    EXPECT_EQ(l.page.parent_path() == fs::path(c.runtime ? c.runtime : ""), c.in_it) << l.page;
    for (const auto& [p, mode] : {std::pair{l.page, 0600u}, std::pair{l.page.parent_path(), 0700u}}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, ::geteuid()) << p;
      EXPECT_EQ(st.st_mode & 07777, mode) << p;
    }
    const std::string own = "127.0.0.1:" + std::to_string(l.port);
    EXPECT_EQ(status_of(post_with(l.port, own, "/api/companies.list", "application/json", "{}",
                                  "Authorization: Bearer " + token + "\r\n")),
              200);
    if (!c.in_it) fs::remove_all(l.page.parent_path());
  }
}

// The key's bytes, as text and as the raw 32 bytes.
std::vector<std::string> key_forms() {
  std::string raw;
  for (size_t k = 0; k < testenv::test_key().size(); k += 2)
    raw += static_cast<char>(std::stoi(testenv::test_key().substr(k, 2), nullptr, 16));
  return {testenv::test_key(), raw};
}

TEST(TlwDev, TheKeyLeavesTheEnvironmentItStartedWith) {
  testenv::home();
  Child dev({"run"});
  ASSERT_TRUE(dev.ask("companies.create", {{"name", "Env Co"}}).contains("ok"));
  // What another process of the user (or a child) reads: the start-up block.
  std::string environ_text = read_all("/proc/" + std::to_string(dev.pid()) + "/environ");
  ASSERT_NE(environ_text.find("HOME="), std::string::npos);
  EXPECT_EQ(environ_text.find(testenv::test_key()), std::string::npos);
  EXPECT_EQ(dev.finish(), 0);
}

TEST(TlwDev, ACrashWritesNoCoreFileWithTheKey) {
  testenv::home();
  fs::path dir = testenv::fresh_dir("cores");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
  rlimit any = old;
  any.rlim_cur = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &any), 0);
  // Under AddressSanitizer the signal would end in its report and exit 1,
  // not in the signal's own death.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_was = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asan_was.empty() ? std::string() : asan_was + ":").append("handle_segv=0").c_str(),
         1);
  int status = 0;
  {
    Child dev({"run"}, dir);
    setrlimit(RLIMIT_CORE, &old);
    if (asan)
      setenv("ASAN_OPTIONS", asan_was.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(dev.ask("companies.create", {{"name", "Crash Co"}}).contains("ok"));
    kill(dev.pid(), SIGSEGV);
    status = dev.wait_status();
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(WCOREDUMP(status));
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string core = read_all(e.path());
    for (const std::string& key : key_forms())
      EXPECT_EQ(core.find(key), std::string::npos) << e.path() << " holds the key";
  }
}

}  // namespace
