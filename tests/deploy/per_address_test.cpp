// The sidecar's per-address defences behind HAProxy: clients bound to different loopback source
// addresses reach the instance through the proxy, and the PROXY v2 header gives each its own
// address, so one address's flood is capped by that address's own limit.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <thread>

#include "deploy_stack.hpp"
#include "tls_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnectionsPerIp = 4;

// A complete request head whose body never comes: it holds an unauthenticated connection to
// the instance until the body arrives or the head deadline passes. It is for a session route
// of the instance's prefix: HAProxy forwards those as they come, while it buffers an open's
// whole body before it sends the open on.
const std::string kStalledOpen =
    "POST /v2/sessions/a1000000000000000000000000000000/tls HTTP/1.1\r\nHost: localhost\r\n"
    "Content-Type: application/json\r\nContent-Length: 64\r\n\r\n";
const std::string kRestOfBody(64, 'x');

DeployOptions one_instance() {
  DeployOptions o;
  o.prefixes = {"a1"};
  o.extra_sidecar_args = {"--max-connections-per-ip", std::to_string(kConnectionsPerIp)};
  return o;
}

// A status from the instance itself (the unsigned, malformed open is refused), not HAProxy's
// 502 for a connection the instance closed.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool answered_by_instance(int status) {
  return status == 400 || status == 401;
}

TEST(PerAddressBehindProxy, FloodIsCappedByItsOwnAddressAlone) {
  auto stack = DeployStack::start(one_instance());
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const auto port = (*stack)->proxy_port();
  const auto& ca = (*stack)->proxy_ca_file();

  std::vector<TlsClient> other;
  for (int i = 0; i < 2; ++i) {
    other.emplace_back("127.0.0.3", port, ca);
    ASSERT_TRUE(other.back().ok());
    ASSERT_TRUE(other.back().send(kStalledOpen));
  }
  constexpr int kFlood = 12;
  std::vector<TlsClient> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back("127.0.0.2", port, ca);
    ASSERT_TRUE(flood.back().ok());
    ASSERT_TRUE(flood.back().send(kStalledOpen));
  }
  // Every connection beyond the cap either evicted an older one of its address or, while
  // evicted ones were still winding down, was refused itself: wait until the instance has
  // dealt with all of them (bounded).
  auto& instance = *(*stack)->instances()[0].process;
  auto dealt_with = [&] {
    const std::string log = instance.stderr_text();
    return count_of(log, "too many unauthenticated connections from one address") +
           count_of(log, "too many open connections from one address");
  };
  for (int i = 0; i < 400 && dealt_with() < kFlood - kConnectionsPerIp; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(dealt_with(), kFlood - kConnectionsPerIp) << instance.stderr_text();

  // The other address lost nothing: both its requests reach the instance and are answered.
  for (auto& c : other) {
    ASSERT_TRUE(c.send(kRestOfBody));
    EXPECT_TRUE(answered_by_instance(c.read_status(10s)));
  }
  // The flooding address kept exactly its cap of connections; the instance closed the others
  // (HAProxy answers those 502).
  int kept = 0, closed = 0;
  for (auto& c : flood) {
    (void)c.send(kRestOfBody);
    int status = c.read_status(10s);
    if (answered_by_instance(status)) ++kept;
    if (status == 502) ++closed;
  }
  EXPECT_EQ(kept, kConnectionsPerIp);
  EXPECT_EQ(closed, kFlood - kConnectionsPerIp);
}

TEST(PerAddressBehindProxy, HonestSessionsCompleteDuringAFlood) {
  auto stack = DeployStack::start(one_instance());
  ASSERT_TRUE(stack) << stack.error().chain_text();
  const auto port = (*stack)->proxy_port();
  const std::string ca = (*stack)->proxy_ca_file();
  const int sidecar_pid = (*stack)->instances()[0].process->pid();

  std::atomic<bool> stop{false};
  std::atomic<int> flood_opened{0};
  // Bounded in count and time; keeps its 32 newest connections open on its side.
  std::thread flooder([&] {
    std::deque<TlsClient> open;
    const auto until = Clock::now() + 90s;
    while (!stop.load() && flood_opened.load() < 2000 && Clock::now() < until) {
      TlsClient c("127.0.0.2", port, ca);
      if (c.ok() && c.send(kStalledOpen)) flood_opened.fetch_add(1);
      open.push_back(std::move(c));
      if (open.size() > 32) open.pop_front();
    }
  });
  // Let the flood reach its cap before the honest sessions start.
  for (int i = 0; i < 1000 && flood_opened.load() < 3 * kConnectionsPerIp; ++i)
    std::this_thread::sleep_for(10ms);

  auto id = notary::NotaryIdentity::from_seed_text(deploy_seed());
  int attempted = 0, completed = 0, max_threads = 0, max_fds = 0;
  long max_rss = 0;
  for (int i = 0; i < 5; ++i) {
    ++attempted;
    auto report = notary::run_session((*stack)->session_options(*id, (*stack)->proxy_url(), false));
    if (report && report->status == 200 && report->output_json) ++completed;
    max_threads = std::max(max_threads, count_threads(sidecar_pid));
    max_fds = std::max(max_fds, count_fds(sidecar_pid));
    max_rss = std::max(max_rss, rss_kib(sidecar_pid));
  }
  stop.store(true);
  flooder.join();
  EXPECT_EQ(completed, attempted);
  std::cout << "[figures] flood from one address through HAProxy: honest sessions " << completed
            << "/" << attempted << " completed; flood connections opened " << flood_opened.load()
            << "; sidecar peak threads " << max_threads << ", descriptors " << max_fds << ", RSS "
            << max_rss << " KiB\n";
}

}  // namespace
}  // namespace qv::test
