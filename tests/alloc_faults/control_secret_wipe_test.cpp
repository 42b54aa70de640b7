// Copies of the secret headers a handler sends in a fetch request are wiped before their memory
// is freed: every freed block is searched for the secret while the control API reads, parses
// and refuses fetch requests of several shapes (small, large, chunked, with escapes, with many
// short secret values, malformed), and none may hold it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "alloc_fault.hpp"
#include "sidecar/control_api.hpp"
#include "support/raw_connection.hpp"

namespace {

constexpr const char* kWipeTestToken = "control-token-for-secret-wipe-tests";
// Short enough to sit inside a string object (no heap block of its own).
constexpr const char* kSecret = "SK7f3a9c1e2b";

std::string head(const std::string& framing) {
  return "POST /local/fetch HTTP/1.1\r\nHost: c\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nX-QV-Control-Token: " +
         std::string(kWipeTestToken) + "\r\n" + framing + "\r\n";
}

std::string with_length(const std::string& body) {
  return head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string chunked(const std::string& body) {
  std::string out = head("Transfer-Encoding: chunked\r\n");
  for (std::size_t at = 0; at < body.size(); at += 3000) {
    const std::string part = body.substr(at, 3000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string fetch_body(const std::string& secret_list, std::size_t pad = 0) {
  return R"({"session_id":"00000000000000000000000000000000","headers_before":[["X-Pad",")" +
         std::string(pad, 'p') + R"("]],"secret":)" + secret_list + "}";
}

TEST(ControlSecretWipe, NoFreedBlockHoldsASecretHeader) {
  const std::string s = kSecret;
  const std::string one = R"([["X-Api-Key","Bearer )" + s + R"("]])";
  std::string many = "[";
  for (int i = 0; i < 40; ++i) many += std::string(i ? "," : "") + R"(["K",")" + s + R"("])";
  many += "]";
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // the reply's status line start
  } cases[] = {
      {"small body", with_length(fetch_body(one)), "HTTP/1.1 404 "},
      {"large body", with_length(fetch_body(one, 150'000)), "HTTP/1.1 404 "},
      {"chunked body", chunked(fetch_body(one, 150'000)), "HTTP/1.1 404 "},
      {"escaped value", with_length(fetch_body(R"([["X-Api-Key","\u0042earer )" + s + R"(\t"]])")),
       "HTTP/1.1 404 "},
      {"many short values", with_length(fetch_body(many, 2000)), "HTTP/1.1 404 "},
      {"malformed pair", with_length(fetch_body(R"([["X-Api-Key",")" + s + R"(","extra"]])")),
       "HTTP/1.1 400 "},
      {"wrongly typed list", with_length(fetch_body(R"([[")" + s + R"(",1]])", 3000)),
       "HTTP/1.1 400 "},
  };
  for (auto& c : cases) {
    qv::test::watch_freed_memory(s);
    {
      auto registry = std::make_shared<qv::sidecar::HandlerRegistry>();
      qv::sidecar::ControlApiSettings cs;
      cs.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
      cs.token = kWipeTestToken;
      auto api = qv::sidecar::ControlApi::bind(std::move(cs), registry);
      ASSERT_TRUE(api);
      ASSERT_TRUE((*api)->start());
      auto reply = qv::test::round_trip_to_close((*api)->local_address(), c.request);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->rfind(c.status, 0), 0u) << c.name << ": " << *reply;
      EXPECT_EQ(reply->find(s), std::string::npos) << c.name << ": " << *reply;
      // Once the request thread is done, stopping the API ends its connections and workers:
      // all of their memory is freed.
      for (int i = 0; i < 1000 && (*api)->in_flight() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its last release
      (*api)->stop();
      api->reset();
    }
    sodium_memzero(c.request.data(), c.request.size());
    EXPECT_EQ(qv::test::stop_watching_freed_memory(), 0u)
        << c.name << ": a freed block held the secret";
  }
}

}  // namespace
