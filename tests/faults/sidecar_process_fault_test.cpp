// The qv-sidecar executable with a real handler process that is killed while its fetch waits:
// the notary learns the failure, closes, and the sidecar process returns to the threads and
// descriptors it had before the session; it then still serves and shuts down cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "handler_process.hpp"
#include "support/sidecar_harness.hpp"
#include "support/sidecar_process.hpp"

namespace qv::test {
namespace {

// Runs the sidecar executable between a killable handler process and a stub host, and checks that
// a handler's death leaves no thread or descriptor behind. The test counts both while the sidecar
// is idle, opens a session, kills the handler, closes the session and waits for the counts to
// return. The order matters: the baseline must precede the session, and the kill must come while
// the fetch is waiting. This helper matches by prefix because some thread names end in a part that
// varies.
bool has_thread_starting(const std::vector<std::string>& names, const std::string& prefix) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

TEST(SidecarProcessFaults, HandlerKilledWhileItsFetchWaitsLeavesTheProcessAsItWas) {
  auto handler = HandlerProcess::start(HandlerProcess::Mode::Fetch);
  ASSERT_TRUE(handler);
  HostStub host;
  auto notary = notary::NotaryIdentity::from_seed_text(kNotarySeed);
  ASSERT_TRUE(notary);
  // The handler and host must already be up, since their addresses go on the command line. The
  // sidecar listens on port 0, so its real address is known only once it serves.
  RunningSidecar running(
      {"--listen", "127.0.0.1:0", "--account-id", kAccount, "--op", std::string(kOp) + "=" + kHost,
       "--trusted-key", notary->public_key_hex(), "--dial",
       std::string(kHost) + "=" + host.address(), "--handler-url", handler->url(),
       "--control-listen", "127.0.0.1:0", "--control-token", kToken},
      {{"QV_LOG", "info"}, {"QV_LOG_STYLE", "never"}});
  ChildProcess& sidecar = running.child;
  ASSERT_TRUE(running.serving) << sidecar.stderr_text();
  ASSERT_FALSE(running.public_address.empty()) << sidecar.stderr_text();
  const std::string base_url = running.public_url();
  const pid_t pid = sidecar.pid();

  // Baseline once serving (a description request warms the public HTTP layer up).
  HttpReply warm = http_call(base_url + "/.well-known/qv-provider.json", "", {});
  ASSERT_NE(warm.status, 0) << base_url << " " << warm.error << sidecar.stderr_text();
  // Lets the warm-up request wind down; a baseline taken too high would hide a leak, as the later
  // check is only an upper bound.
  std::this_thread::sleep_for(200ms);
  const int base_threads = count_threads(sidecar.pid());
  const int base_fds = count_fds(sidecar.pid());

  const std::string open_body = R"({"task":{"task_id":"exe-kill","op":")" + std::string(kOp) +
                                R"(","params":{},"provider":")" + kAccount + R"("}})";
  HttpReply opened = signed_post(*notary, base_url, "/v2/sessions", open_body);
  ASSERT_EQ(opened.status, 200) << opened.body << sidecar.stderr_text();
  auto o = read_open_reply(opened.body);
  ASSERT_TRUE(o);
  ASSERT_TRUE(host.wait_connected());
  const std::string target = "/v2/sessions/" + o->id;
  // Threads name themselves once running.
  EXPECT_TRUE(wait_until([&] {
    const auto names = thread_names(pid);
    // Linux keeps at most 15 characters of a thread name: "qv-rx-" plus 8 of the id makes 14, so
    // the prefix fits whole.
    return has_thread_starting(names, "qv-handler-") &&
           has_thread_starting(names, "qv-rx-" + o->id.substr(0, 8)) &&
           has_thread_starting(names, "qv-control-req");
  }));
  // The busy counts are only printed at the end, not checked.
  const int busy_threads = count_threads(sidecar.pid());
  const int busy_fds = count_fds(sidecar.pid());

  handler->kill();
  HttpReply output = signed_post(*notary, base_url, target + "/output?wait_ms=10000", "");
  EXPECT_EQ(output.status, 200);
  // The call itself succeeds with 200; the handler's failure is carried in the body, with a null
  // result.
  EXPECT_EQ(output.body, R"({"json":null,"error":"handler unreachable"})");
  HttpReply closed = signed_post(*notary, base_url, target + "/close", "");
  EXPECT_EQ(closed.status, 200);
  EXPECT_TRUE(host.wait_peer_closed());

  // Back to the baseline: no handler, reader or control request thread, no descriptor.
  EXPECT_TRUE(wait_until(
      [&] {
        // Fewer than the baseline is fine, but both counts must be low enough in the same check.
        return count_threads(sidecar.pid()) <= base_threads && count_fds(sidecar.pid()) <= base_fds;
      },
      15s))
      << "threads " << count_threads(sidecar.pid()) << " (baseline " << base_threads << "), fds "
      << count_fds(sidecar.pid()) << " (baseline " << base_fds << ")";
  const auto after_names = thread_names(pid);
  // Counts alone could miss a leak: if one idle thread ended and one session thread stayed, the
  // total would be unchanged. The names rule that out.
  EXPECT_FALSE(has_thread_starting(after_names, "qv-handler-"));
  EXPECT_FALSE(has_thread_starting(after_names, "qv-rx-"));
  EXPECT_FALSE(has_thread_starting(after_names, "qv-control-req"));
  std::cout << "qv-sidecar threads " << base_threads << " -> " << busy_threads << " -> "
            << count_threads(sidecar.pid()) << ", fds " << base_fds << " -> " << busy_fds << " -> "
            << count_fds(sidecar.pid()) << "\n";

  const std::string log = sidecar.stderr_text();
  // The log line goes on with a detail after the last colon, which the reply to the notary leaves
  // out.
  EXPECT_NE(log.find("session " + o->id + ": handler error: handler unreachable: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("session " + o->id + " closed"), std::string::npos) << log;
  HttpReply gone = signed_post(*notary, base_url, target + "/output?wait_ms=0", "");
  // A 404 shows both that the session is gone and that the process still answers signed calls.
  EXPECT_EQ(gone.status, 404);

  sidecar.signal(SIGTERM);
  EXPECT_EQ(sidecar.wait_exit(15s), 0) << sidecar.stderr_text();
}

}  // namespace
}  // namespace qv::test
