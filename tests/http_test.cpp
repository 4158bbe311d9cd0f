#include "http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testenv.hpp"
#include "tls_fake.hpp"

namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    fake.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"hi\":1}", "application/json");
    });
    fake.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
    fake.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/plain");
    });
    fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    fake.start();
  }
  void TearDown() override { unsetenv("TLW_TEST_CA_FILE"); }

  testenv::TlsFake fake;
};

TEST_F(HttpTest, SendsAndAnswersWhateverStatusCame) {
  http::Client client(5s);
  http::Response r = client.send({"GET", fake.base() + "/hello", {}, std::nullopt, std::nullopt, "tok"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hi\":1}");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(
      client.send({"GET", fake.base() + "/missing", {}, std::nullopt, std::nullopt, std::nullopt}).status,
      404);

  http::Request post{"POST",
                     fake.base() + "/echo",
                     {{"Content-Type", "text/plain"}, {"X-Extra", "1"}},
                     "a=b&c",
                     std::pair<std::string, std::string>{"user", "p@ss"},
                     std::nullopt};
  r = client.send(post);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "a=b&c");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "Tallowmere/1.1");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok");
  EXPECT_EQ(seen[2].headers.find("Authorization")->second, "Basic dXNlcjpwQHNz");
  EXPECT_EQ(seen[2].headers.find("X-Extra")->second, "1");
}

// Nothing but https leaves the client, not even by a redirect; an
// unknown authority and a closed port are no answer.
TEST_F(HttpTest, NoAnswerCases) {
  http::Client client(5s);
  struct Case {
    std::string url;
    const char* what;
  } cases[] = {
      {"http://127.0.0.1:9/plain", "not supported"},
      {fake.base() + "/away", "not supported"},
      {"https://127.0.0.1:1/", "onnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      client.send({"GET", c.url, {}, std::nullopt, std::nullopt, std::nullopt});
      ADD_FAILURE() << "answered";
    } catch (const http::NoAnswer& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  unsetenv("TLW_TEST_CA_FILE");
  EXPECT_THROW(client.send({"GET", fake.base() + "/hello", {}, std::nullopt, std::nullopt, std::nullopt}),
               http::NoAnswer);
}

TEST(HttpBase, OnlyLoopbackHttpsStandsIn) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "https://api.example.com"},
      {"https://127.0.0.1:4443/", "https://127.0.0.1:4443"},
      {"https://localhost:8", "https://localhost:8"},
      {"https://[::1]:8/v", "https://[::1]:8/v"},
      {"http://127.0.0.1:4443", "https://api.example.com"},
      {"https://127.0.0.1.evil.example", "https://api.example.com"},
      {"https://localhost@evil.example", "https://api.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      setenv("TLW_TEST_HTTP_BASE", c.env, 1);
    else
      unsetenv("TLW_TEST_HTTP_BASE");
    EXPECT_EQ(http::base_url("https://api.example.com/", "TLW_TEST_HTTP_BASE"), c.want);
  }
  unsetenv("TLW_TEST_HTTP_BASE");
}

}  // namespace
