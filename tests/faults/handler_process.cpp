// The killable handler process: the parent side, and the child's body, which runs from a static
// initializer so that the child never reaches the test runner.
#include "handler_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/fake_handler.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/waiting.hpp"

namespace qv::test {

using namespace std::chrono_literals;

namespace {

// Lets a test binary re-run itself as a separate handler process that the parent can kill. The
// parent side starts its own executable with the mode variable set, and a static initializer in
// the child sees it and serves until killed. The two sides share only the child's stderr: the
// child reports its port and progress there as fixed lines, and the parent waits for those texts,
// so both must keep the same wording.
constexpr const char* kModeVariable = "QV_FAULT_HANDLER_MODE";

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

std::string session_id_in(std::string_view body) {
  constexpr std::string_view key = "\"session_id\":\"";
  auto at = body.find(key);
  // Takes the 32 characters after the key, or fewer if the body ends sooner; without the exact key
  // the id is empty.
  return at == std::string_view::npos ? std::string()
                                      : std::string(body.substr(at + key.size(), 32));
}

[[noreturn]] void serve_as_handler(const std::string& mode) {
  test::FakeHandler handler([mode](const test::FakeRequest& req) {
    const std::string id = session_id_in(req.body);
    if (mode == "fetch") {
      // The fetch request is on its way before the line is written.
      std::thread fetch([id, url = req.header("X-QV-Control-URL").value_or(""),
                         token = req.header("X-QV-Control-Token").value_or("")] {
        HttpReply r =
            http_call(url + "/local/fetch", fetch_body(id),
                      {{"Content-Type", "application/json"}, {"X-QV-Control-Token", token}}, 120s);
        say("fetch answered " + std::to_string(r.status));
      });
      // The thread holds copies of the id, URL and token, so it can run on without the request.
      fetch.detach();
    }
    say("handle received " + id);
    if (mode == "half") {
      // The head and half the body go out once this returns; say so a little later.
      std::thread([] {
        std::this_thread::sleep_for(200ms);
        say("reply half sent");
      }).detach();
      test::FakeReply half;
      half.body = R"({"json":{"note":")" + std::string(4000, 'x') + R"("}})";
      half.body_stall = 1h;
      return half;
    }
    for (;;) std::this_thread::sleep_for(1h);  // until killed
    return test::FakeReply{};
  });
  say("handler listening on " + std::to_string(handler.port()));
  // pause() returns after a caught signal, hence the loop; never leaving this function keeps
  // `handler` alive.
  for (;;) ::pause();
}

// Without the variable this is just false and start-up goes on. Initialization order across files
// is unspecified, so code run from here must not count on other files' globals.
[[maybe_unused]] const bool kIsHandlerProcess = [] {
  if (const char* mode = std::getenv(kModeVariable)) serve_as_handler(mode);
  return false;
}();

std::string own_executable() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating null, so the length comes from its result.
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::unique_ptr<HandlerProcess> HandlerProcess::start(Mode mode) {
  auto p = std::make_unique<HandlerProcess>();
  p->child_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{own_executable()},
      test::EnvChanges{{kModeVariable, mode == Mode::Fetch       ? "fetch"
                                       : mode == Mode::HalfReply ? "half"
                                                                 : "hang"}});
  p->mode_ = mode;
  const std::string prefix = "handler listening on ";
  if (!p->child_->wait_for_stderr(prefix, 20s)) return nullptr;
  std::string log;
  std::size_t at = std::string::npos;
  // The prefix may arrive before the whole port: reading "40" of "40123" would give a wrong URL,
  // so wait for the newline.
  const bool complete = static_cast<bool>(wait_until(
      [&] {
        log = p->child_->stderr_text();
        at = log.find(prefix);
        return at != std::string::npos && log.find('\n', at) != std::string::npos;
      },
      5s));
  if (!complete) return nullptr;
  p->url_ = "http://127.0.0.1:" + std::to_string(std::atoi(log.c_str() + at + prefix.size()));
  return p;
}

bool HandlerProcess::wait_handle_received(std::chrono::milliseconds timeout) {
  // In half mode "handle received " comes before the reply is sent, so wait for the later line.
  return child_->wait_for_stderr(mode_ == Mode::HalfReply ? "reply half sent" : "handle received ",
                                 timeout);
}

void HandlerProcess::kill() {
  child_->signal(SIGKILL);
  (void)child_->wait_exit();
}

}  // namespace qv::test
