// Faults on the public API's own threads: an allocation that fails on the qv-accept thread or
// on a qv-reject thread ends only the request at hand (logged, its connection shut down, its
// slots released) and the server goes on serving. The failure is injected through this
// binary's operator new, armed for one allocation on a thread with a given name.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "provider_core/admission/request_loop.hpp"
#include "provider_core/server/relay_server.hpp"
#include "util/log.hpp"

namespace {

std::atomic<int> g_failures_left{0};
char g_fail_thread[16] = {};  // written only while disarmed

bool fail_this_allocation() {
  if (g_failures_left.load(std::memory_order_acquire) <= 0) return false;
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  if (std::strncmp(name, g_fail_thread, sizeof name) != 0) return false;
  return g_failures_left.fetch_sub(1) > 0;
}

void arm(const char* thread_name) {
  std::strncpy(g_fail_thread, thread_name, sizeof g_fail_thread - 1);
  g_failures_left.store(1, std::memory_order_release);
}

void* allocate(std::size_t size) {
  if (fail_this_allocation()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// "/slow" waits until the test opens the gate; anything else answers "fast".
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};
Gate g_gate;

qv::core::RouteResult gated_route(qv::core::RelayServerState&, qv::http::Request& request) {
  if (request.target() == "/slow") {
    std::unique_lock lock(g_gate.mu);
    ++g_gate.waiting;
    g_gate.cv.notify_all();
    g_gate.cv.wait_for(lock, 30s, [] { return g_gate.open; });
    --g_gate.waiting;
    return qv::core::bytes_reply("slow", false);
  }
  return qv::core::bytes_reply("fast", false);
}

// A loopback client: sends bytes, reads until the peer closes (bounded by a receive timeout).
class Client {
 public:
  explicit Client(const qv::net::SocketAddress& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, address.raw(), address.raw_len()) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes; nullopt on a timeout.
  std::optional<std::string> read_to_close() {
    std::string all;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return all;
      if (n < 0) return errno == ECONNRESET ? std::optional(all) : std::nullopt;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string get(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

class ThreadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = false;
    }
    qv::core::RelayServerSettings s;
    s.account_id = "provider.near";
    s.op_names = {"x.post.api.v1"};
    s.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
    s.max_open_requests_per_ip = 0;
    s.max_connections_per_ip = 0;
    s.max_sessions = 1;
    s.max_inflight_requests = 2;  // one non-session request at a time
    s.request_thread_idle = 200ms;
    auto started = qv::core::RelayServer::start(
        std::move(s), qv::core::NotaryKeySet::make_static({}, false), {}, &gated_route);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  void TearDown() override {
    g_failures_left = 0;
    open_gate();
    server.reset();
  }
  void open_gate() {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
  }
  bool wait_slow_held() {
    std::unique_lock lock(g_gate.mu);
    return g_gate.cv.wait_for(lock, 10s, [] { return g_gate.waiting >= 1; });
  }
  // The server still answers, admits and refuses as before.
  void expect_serving() {
    // The held route has returned and given its slot back.
    ASSERT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }));
    Client fast(server->local_address());
    ASSERT_TRUE(fast.send(get("/fast", true)));
    auto reply = fast.read_to_close();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << *reply;
    EXPECT_TRUE(wait_until([&] { return server->state()->inflight.load() == 0; }));
    EXPECT_EQ(server->state()->non_session.load(), 0u);
    EXPECT_EQ(server->state()->reject_threads.load(), 0u);
  }

  std::unique_ptr<qv::core::RelayServer> server;
};

// The 503 for a request pipelined behind a running one is written by a qv-reject thread; its
// allocation fails: logged once, the connection is shut down, the thread's count released.
TEST_F(ThreadFaultTest, FailureOnARejectThreadEndsOnlyThatRefusal) {
  qv::log::start_capture();
  Client stalled(server->local_address());
  ASSERT_TRUE(stalled.send(get("/slow")));
  ASSERT_TRUE(wait_slow_held());
  arm("qv-reject");
  ASSERT_TRUE(stalled.send(get("/fast")));
  auto seen = stalled.read_to_close();  // shut down: no 503 could be built
  EXPECT_TRUE(wait_until([] { return g_failures_left.load() <= 0; }));
  g_failures_left = 0;
  open_gate();
  EXPECT_TRUE(
      wait_until([] { return qv::log::captured().find("bad_alloc") != std::string::npos; }));
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->find(" 503 "), std::string::npos) << *seen;
  EXPECT_NE(log.find("std::bad_alloc"), std::string::npos) << log;
  expect_serving();
}

// An allocation failing on qv-accept while it handles a request drops that request (its
// connection shut down without a reply) and the loop goes on.
TEST_F(ThreadFaultTest, FailureOnTheAcceptThreadEndsOnlyThatRequest) {
  qv::log::start_capture();
  Client first(server->local_address());
  arm("qv-accept");
  ASSERT_TRUE(first.send(get("/fast", true)));
  auto seen = first.read_to_close();
  EXPECT_TRUE(wait_until([] { return g_failures_left.load() <= 0; }));
  g_failures_left = 0;
  // The connection closes while the fault unwinds; the line follows.
  EXPECT_TRUE(
      wait_until([] { return qv::log::captured().find("bad_alloc") != std::string::npos; }));
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  ASSERT_TRUE(seen);
  EXPECT_NE(log.find("std::bad_alloc"), std::string::npos) << log;
  expect_serving();
}

}  // namespace
