#include "base/http.hpp"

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
    // Elsewhere on https: a followed redirect would carry the request's
    // secrets there.
    fake.server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fake.base() + "/hello", 307);
    });
    fake.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, '[');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    fake.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    fake.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"data\":", 8);
        return false;  // the connection closes mid-answer
      });
    });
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

// Nothing but https leaves the client; an unknown authority and a closed
// port are no answer.
TEST_F(HttpTest, NoAnswerCases) {
  http::Client client(5s);
  struct Case {
    std::string url;
    const char* what;
  } cases[] = {
      {"http://127.0.0.1:9/plain", "not supported"},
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

// Answers that came but can't be taken: redirects are never followed, the
// body is never held past the limit, and a body cut short is not an answer.
TEST_F(HttpTest, UnexpectedAnswers) {
  const size_t limit = 1 << 20;
  http::Client client(20s, limit);
  struct Case {
    std::string path;
    const char* what;  // "" when it is an answer
  } cases[] = {
      {"/away", "the answer was a redirect (302)"},
      {"/elsewhere", "the answer was a redirect (307)"},
      {"/endless", "the answer is larger than 1 MB"},
      {"/sized?n=" + std::to_string(limit + 1), "the answer is larger than 1 MB"},
      {"/sized?n=" + std::to_string(limit), ""},
      {"/cut", "the answer broke off before its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      http::Response r = client.send({"GET", fake.base() + c.path, {}, std::nullopt, std::nullopt, "tok"});
      EXPECT_EQ(std::string(), c.what) << "answered " << r.status;
      EXPECT_EQ(r.body.size(), limit);
    } catch (const http::Unexpected& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  for (const auto& seen : fake.seen()) EXPECT_NE(seen.path, "/hello") << "a redirect was followed";
}

TEST(HttpExcerpt, QuotesAShortPieceOfWhatCame) {
  const std::string e_acute = "\u00e9";
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += e_acute;
  std::string accents_200, replaced;
  for (int i = 0; i < 200; ++i) accents_200 += e_acute, replaced += "\ufffd";
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"short", "No such price", "No such price"},
      {"exactly 200", std::string(200, 'a'), std::string(200, 'a')},
      {"long", std::string(20 << 20, 'a'), std::string(200, 'a') + "\u2026"},
      {"cut between characters, never inside one", accents, accents_200 + "\u2026"},
      {"ill-formed bytes", "bad \xff byte", "bad \ufffd byte"},
      {"a run of stray continuation bytes", std::string(20 << 20, '\x80'), replaced + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::excerpt(c.text), c.want);
  }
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
      {"https://127.0.0.1:1@otherhost", "https://api.example.com"},
      {"https://[::1]:8@otherhost/v", "https://api.example.com"},
      {"https://localhost:8\\@otherhost", "https://api.example.com"},
      {"https://127.0.0.1:99999", "https://api.example.com"},
      {"https://127.0.0.1:/", "https://api.example.com"},
      {"https://127.0.0.1/v?x=@otherhost", "https://api.example.com"},
      {"https://127.0.0.1#@otherhost", "https://api.example.com"},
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
