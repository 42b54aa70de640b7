// The qv-sidecar executable started for real: start-up refusals in their order, the listening
// lines with bound ports and sorted ops, the threads it runs, the control URL the handler gets,
// the description document, and the orderly shutdown on SIGTERM (and a second SIGTERM).
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fake_handler.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/loopback_listener.hpp"
#include "support/notary_signer.hpp"
#include "support/process_resources.hpp"
#include "support/raw_connection.hpp"
#include "support/sample_keys.hpp"
#include "support/sidecar_process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
// Starts the sidecar executable as a child process and judges it by its exit status, its stderr
// and its HTTP answers. A test changes the defaults in Options through opts, and arguments turns
// the result into flags. From there command serves runs that must end by themselves, while
// start_sidecar gives a process that stays up. Tests of a running sidecar check serving before
// they read its log, addresses or threads, and finish with SIGTERM and a check of the exit status.
// The RPC and handler servers are declared before the sidecar that calls them, so they outlive it.
constexpr const char* kAccount = "provider.near";
constexpr const char* kToken = "control-token-for-startup-tests";
constexpr const char* kListening = "qv-relay/2 sidecar for provider.near listening on ";

struct Options {
  // Port 0 in the two listen addresses below lets the kernel choose free ports, so a test has to
  // take the real ones from the running sidecar.
  std::string handler_url = "http://127.0.0.1:9/";
  std::string listen = "127.0.0.1:0";
  std::string control_listen = "127.0.0.1:0";
  // Each string becomes one --op flag, and one string may itself hold several comma-separated ops.
  std::vector<std::string> ops = {"test.op=upstream.example"};
  std::vector<std::string> keys;   // static keys (a fixed one when empty and no RPC)
  std::optional<std::string> rpc;  // NEAR mode with this URL
  std::vector<std::string> extra;
};

// Starts from the defaults on every call, so a change made for one case cannot leak into the next.
Options opts(const std::function<void(Options&)>& change) {
  Options o;
  change(o);
  return o;
}

// The command line after the executable's path.
std::vector<std::string> arguments(const Options& o) {
  std::vector<std::string> a{"--account-id",    kAccount, "--handler-url",    o.handler_url,
                             "--listen",        o.listen, "--control-listen", o.control_listen,
                             "--control-token", kToken};
  for (const auto& op : o.ops) a.insert(a.end(), {"--op", op});
  // A set rpc suppresses the fixed fallback key, so a NEAR-mode sidecar has no static key unless
  // the test lists one in keys.
  if (o.rpc) {
    a.insert(a.end(), {"--near-rpc-url", *o.rpc, "--contract", "providers.near"});
  } else if (o.keys.empty()) {
    a.insert(a.end(), {"--trusted-key", qv::test::kSampleTrustedKey});
  }
  for (const auto& k : o.keys) a.insert(a.end(), {"--trusted-key", k});
  a.insert(a.end(), o.extra.begin(), o.extra.end());
  return a;
}

// Takes a single snapshot of the thread names, so absence means something only once start-up is
// over; the caller asserts serving first.
bool lacks_thread(pid_t pid, const std::string& name) {
  auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), name) == names.end();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// run_process needs the executable as the first element, whereas RunningSidecar is given the
// arguments alone.
std::vector<std::string> command(const Options& o) {
  std::vector<std::string> a{sidecar_exe()};
  auto args = arguments(o);
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// A running sidecar, stopped with SIGTERM by the test or killed by the child's destructor.
RunningSidecar start_sidecar(const Options& o) {
  return RunningSidecar(arguments(o), clean_sidecar_env());
}

TEST(SidecarStartup, RefusalsComeInStartUpOrderAndLeaveNothingRunning) {
  // Holds its port for the whole test, so each case that reuses the address collides with it.
  LoopbackListener busy;
  test::FakeHttpServer rpc;
  test::CannedReply down;
  // The RPC answers with an error, yet the request still counts. The last case therefore also
  // shows that a failed key load does not end start-up: the error reported is the public bind.
  down.status = 500;
  down.body = "down";
  rpc.set_default_reply(down);
  struct Case {
    const char* what;
    Options options;
    std::string error;
    bool rpc_called;  // the key source ran before the failure
  } cases[] = {
      {"control address in use", opts([&](Options& o) {
         o.control_listen = busy.address();
         o.rpc = rpc.url();
       }),
       "Error: control bind failed: ", false},
      {"control address in use comes before missing ops", opts([&](Options& o) {
         // Two faults at once: only the control bind error may appear, which proves that this bind
         // comes before the check for ops.
         o.control_listen = busy.address();
         o.ops = {};
       }),
       "Error: control bind failed: ", false},
      {"no ops", opts([&](Options& o) {
         // With an RPC configured but never called, this case places the ops check ahead of the
         // key source.
         o.ops = {};
         o.rpc = rpc.url();
       }),
       "Error: no ops registered\n", false},
      {"public address in use", opts([&](Options& o) { o.listen = busy.address(); }),
       "Error: bind failed: ", false},
      {"public address in use with the key poller running", opts([&](Options& o) {
         o.listen = busy.address();
         o.rpc = rpc.url();
       }),
       "Error: bind failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one RPC server, so only the growth of its counter during this run tells
    // whether this process called it.
    const auto before = rpc.request_count();
    auto r = run_process(command(c.options), clean_sidecar_env(), 15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // First and last position agree only when there is a single "Error: "; the check above has
    // already ruled out that there is none.
    EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << r.err;
    EXPECT_EQ(r.err.find("listening on 127"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kControlLine), std::string::npos) << r.err;
    EXPECT_EQ(rpc.request_count() > before, c.rpc_called);
  }
}

TEST(SidecarStartup, ListeningLinesShowBoundPortsSortedOpsAndTheServerThreads) {
  RunningSidecar s = start_sidecar(opts([](Options& o) {
    o.handler_url = "http://127.0.0.1:9//";
    // One flag with two ops plus one flag with a single op, given out of order; the log and the
    // description document must both list alpha, x.post.api.v1, zeta.
    o.ops = {"zeta=z.example,alpha=a.example", "x.post.api.v1"};
  }));
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  const std::string log = s.child.stderr_text();
  EXPECT_NE(log.find(std::string("INFO  qv_provider_core::server] ") + kListening +
                     s.public_address + ", ops: [\"alpha\", \"x.post.api.v1\", \"zeta\"]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  qv_sidecar] control API on " + s.control_address +
                     " (loopback only), handler at http://127.0.0.1:9//\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(s.public_address.starts_with("127.0.0.1:"));
  EXPECT_TRUE(s.control_address.starts_with("127.0.0.1:"));
  EXPECT_NE(port_of(s.public_address), 0);
  EXPECT_NE(port_of(s.control_address), 0);
  EXPECT_LT(log.find(kListening), log.find(kControlLine));

  for (const char* name : {"qv-accept", "qv-reaper", "qv-control"})
    EXPECT_TRUE(has_thread(name, s.child.pid())) << name;
  // These options set no rpc, so the sidecar runs on a static key and has nothing to poll.
  EXPECT_TRUE(lacks_thread(s.child.pid(), "qv-key-poller"));

  // The description document, served by the running process.
  auto doc = http_call(s.public_url("/.well-known/qv-provider.json"), "", {}, 15s, "GET");
  EXPECT_EQ(doc.status, 200);
  // The whole body is compared as text, so member order and spacing count as well as the values.
  EXPECT_EQ(
      doc.body,
      R"({"api":"qv-relay/2","account_id":"provider.near","ops":["alpha","x.post.api.v1","zeta"]})");

  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(10s), 0);
}

// A NEAR RPC endpoint that drops every connection: the key source's first load fails.
void drop_every_connection(test::FakeHttpServer& rpc) {
  test::CannedReply drop;
  drop.drop_connection = true;
  rpc.set_default_reply(drop);
}

// Started in NEAR mode against `rpc`, with more options.
RunningSidecar start_with_rpc(const test::FakeHttpServer& rpc, std::vector<std::string> extra) {
  return start_sidecar(opts([&](Options& o) {
    o.rpc = rpc.url();
    o.extra = std::move(extra);
  }));
}

TEST(SidecarStartup, UnreachableRpcStillStartsWithOneFailedLoadWarningAndThePollerKeepsTrying) {
  test::FakeHttpServer rpc;
  drop_every_connection(rpc);
  // A one-second poll interval lets a further attempt fall well inside the eight-second wait
  // below.
  RunningSidecar s = start_with_rpc(rpc, {"--key-poll-secs", "1"});
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  const std::string log = s.child.stderr_text();
  // The log is cut at the control line because the poller goes on failing every second, and its
  // later warnings would upset the exact counts.
  const std::string until_serving = log.substr(0, log.find(kControlLine));
  // The failed start-up load is reported once (after the per-endpoint failure line), and
  // nothing else warns.
  EXPECT_EQ(count(until_serving, "WARN "), 2) << log;
  EXPECT_EQ(count(until_serving,
                  "WARN  qv_provider_core::keys] get_notary_keys via " + rpc.url() + " failed: "),
            1)
      << log;
  EXPECT_EQ(count(until_serving,
                  "WARN  qv_provider_core::keys] initial get_notary_keys on "
                  "providers.near failed: "),
            1)
      << log;
  EXPECT_NE(log.find(kListening), std::string::npos);
  EXPECT_TRUE(has_thread("qv-key-poller", s.child.pid()));
  for (const char* name : {"qv-accept", "qv-reaper", "qv-control"})
    EXPECT_TRUE(has_thread(name, s.child.pid())) << name;

  // The baseline is read once the sidecar is serving, so any growth after it comes from a later
  // attempt and not from the start-up load.
  const auto first = rpc.request_count();
  EXPECT_GE(first, 1u);
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (rpc.request_count() <= first && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(rpc.request_count(), first) << "the poller made no further attempt";

  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(10s), 0);
}

// The limits are adjusted (with their warnings) before the key source starts, and once.
TEST(SidecarStartup, LimitWarningsComeOnceAndBeforeTheKeySourceStarts) {
  test::FakeHttpServer rpc;
  drop_every_connection(rpc);
  // The values make the second warning depend on the first adjustment. 64 in-flight requests do
  // not exceed 64 sessions, so that limit is raised to 80; 80 connections then no longer exceed
  // it. Against the unadjusted 64 the connection limit would have passed without a warning.
  RunningSidecar s = start_with_rpc(
      rpc, {"--max-sessions", "64", "--max-inflight", "64", "--max-connections", "80"});
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  const std::string log = s.child.stderr_text();
  const std::string inflight = "max_inflight_requests (64) must exceed max_sessions (64)";
  const std::string connections = "max_connections (80) must exceed max_inflight_requests (80)";
  // The dropped first load leaves this line in the log, which marks the moment the key source ran.
  const auto key_source = log.find("get_notary_keys via " + rpc.url() + " failed: ");
  ASSERT_NE(key_source, std::string::npos) << log;
  EXPECT_EQ(count(log, inflight), 1) << log;
  EXPECT_EQ(count(log, connections), 1) << log;
  EXPECT_LT(log.find(inflight), log.find(connections)) << log;
  EXPECT_LT(log.find(connections), key_source) << log;
  EXPECT_LT(key_source, log.find(kListening)) << log;

  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(10s), 0);
}

// What the scripted handler saw and got back.
struct HandlerLog {
  // Guards both optionals, which the handler's thread writes and the test's thread reads; cv
  // announces fetch_reply only.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> control_url;
  // Stays empty for as long as the fetch call has not returned.
  std::optional<HttpReply> fetch_reply;
};

// The handler's fetch is held open by the sidecar while the session waits for its result. SIGTERM
// must then close the session, answer that fetch and still end in exit status 0.
TEST(SidecarShutdown, SigtermClosesOpenSessionsAnswersTheWaitingFetchAndExitsZero) {
  LoopbackListener upstream;
  auto seen = std::make_shared<HandlerLog>();
  test::FakeHandler handler([seen](const test::FakeRequest& req) {
    const std::string url = req.header("X-QV-Control-URL").value_or("");
    {
      // The URL is stored before the blocking fetch, so the test can check it while the fetch is
      // still waiting.
      std::lock_guard lock(seen->mu);
      seen->control_url = url;
    }
    const std::string id = session_id_of(req.body);
    // Blocks this handler thread until the sidecar answers. The 40 s limit is longer than the 15 s
    // allowed for the exit, so a client timeout cannot be mistaken for the shutdown's answer.
    HttpReply got = http_call(
        url + "/local/fetch",
        R"({"session_id":")" + id +
            R"(","headers_before":[["Accept","application/json"]],"secret":[["Authorization","Bearer s3cr3t"]],"headers_after":[]})",
        {{"Content-Type", "application/json"},
         {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}},
        40s);
    {
      // Locked only after the call has returned; holding the mutex during the fetch would block
      // the test's own checks.
      std::lock_guard lock(seen->mu);
      seen->fetch_reply = got;
    }
    seen->cv.notify_all();
    test::FakeReply reply;
    reply.body = R"({"json":{}})";
    return reply;
  });
  test::NotarySigner notary;
  RunningSidecar s = start_sidecar(opts([&](Options& o) {
    o.handler_url = handler.url() + "/";
    // A non-empty list replaces the fixed key, so the sidecar trusts the key that signs the
    // request below.
    o.keys = {notary.public_key_hex()};
    // Sends connections for upstream.example, the host of the default op, to the local listener.
    o.extra = {"--dial", "upstream.example=" + upstream.address()};
  }));
  ASSERT_TRUE(s.serving) << s.child.stderr_text();

  const std::string body =
      R"({"task":{"task_id":"t-1","op":"test.op","params":{},"provider":"provider.near"}})";
  auto opened = signed_post(notary, s.public_url(), "/v2/sessions", body, 15s);
  ASSERT_EQ(opened.status, 200) << opened.body << "\n" << s.child.stderr_text();
  ASSERT_EQ(session_id_of(opened.body).size(), 32u) << opened.body;
  {
    std::lock_guard lock(seen->mu);
    // The control URL carries the port actually bound for "127.0.0.1:0".
    EXPECT_EQ(seen->control_url, "http://" + s.control_address);
    EXPECT_FALSE(seen->fetch_reply) << "the fetch must still be waiting for the result";
  }

  s.child.signal(SIGTERM);
  EXPECT_EQ(s.child.wait_exit(15s), 0) << s.child.stderr_text();
  {
    // The process may be gone before the handler's thread has stored the reply, so its exit alone
    // is not enough. The predicate also covers a notification sent before this wait began.
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->fetch_reply.has_value(); }));
    EXPECT_EQ(seen->fetch_reply->status, 410);
    EXPECT_NE(seen->fetch_reply->body.find("session closed: server shutting down"),
              std::string::npos)
        << seen->fetch_reply->body;
  }
  const std::string log = s.child.stderr_text();
  EXPECT_NE(log.find("SIGTERM received, shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown complete"), std::string::npos) << log;
}

TEST(SidecarShutdown, SecondSignalEndsTheProcessAtOnce) {
  RunningSidecar s = start_sidecar(Options{});
  ASSERT_TRUE(s.serving) << s.child.stderr_text();
  // A control request whose chunked body never completes keeps the shutdown waiting for it.
  RawConnection slow(*net::SocketAddress::parse(s.control_address));
  // The body holds one chunk of one byte, "{", and no zero-length chunk to end it, so the request
  // stays unfinished while the socket is open.
  ASSERT_TRUE(slow.send(std::string("POST /local/fetch HTTP/1.1\r\nHost: x\r\n") +
                        "X-QV-Control-Token: " + kToken +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                        "\r\n1\r\n{\r\n"));
  // Makes sure the request has its own thread before the signal; otherwise the shutdown could
  // finish with nothing to wait for.
  ASSERT_TRUE(has_thread("qv-control-req", s.child.pid()));

  s.child.signal(SIGTERM);
  // The second signal may go out only after the first was handled, because two pending SIGTERMs
  // merge into one.
  ASSERT_TRUE(s.child.wait_for_stderr("SIGTERM received, shutting down", 5s));
  // Leaves time for the shutdown to reach its wait on the open request.
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  s.child.signal(SIGTERM);
  auto status = s.child.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  // wait_exit reports -1 for a process ended by a signal, while an orderly shutdown gives 0.
  EXPECT_EQ(*status, -1) << "ended by the signal, not by the orderly shutdown";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_EQ(s.child.stderr_text().find("shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
