// Harness for the fault tests.
#include "fault_harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>

#include "notary/delivery_seal.hpp"
#include "proto/records.hpp"
#include "provider_core/ops/op_table.hpp"
#include "provider_core/routes/route_wiring.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"

namespace qv::faults {
namespace {

// Compares ASCII text without regard to case. The size check comes first because std::equal walks
// b for as long as a lasts. The cast to unsigned char is needed because std::tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl's write callback, called once per chunk, so the body is appended. Returning anything
// other than the chunk size would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl passes one header line per call, including the status line and the closing blank line.
// "X-QV-EOF: 1\r\n" is stored as the pair ("X-QV-EOF", "1").
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  // The blank line has no colon and drops out here. The status line needs its own test, since its
  // reason text may contain a colon.
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::string(line.substr(0, colon)),
                                              std::string(value));
  }
  return size * n;
}

// Counts names that do not begin with a dot, which leaves out "." and "..". Returns -1 when the
// directory cannot be opened, so that differs from an empty one.
int count_entries(const char* dir_path) {
  int n = 0;
  DIR* dir = ::opendir(dir_path);
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Returns an empty string for a body that is not JSON or has no string session_id. The result is a
// copy because the view points into memory owned by the local parser.
std::string session_id_of(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view id;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return {};
  if (root["session_id"].get_string().get(id) != simdjson::SUCCESS) return {};
  return std::string(id);
}

// Expects an array of two-string arrays, such as [["Accept","application/json"]], and keeps order
// and duplicates. On a malformed entry it returns false with the earlier pairs still in out, so
// callers must discard out.
bool read_header_list(simdjson::dom::element e, proto::HeaderList& out) {
  simdjson::dom::array list;
  if (e.get_array().get(list) != simdjson::SUCCESS) return false;
  for (auto pair : list) {
    simdjson::dom::array nv;
    std::string_view name, value;
    if (pair.get_array().get(nv) != simdjson::SUCCESS || nv.size() != 2) return false;
    if (nv.at(0).get_string().get(name) != simdjson::SUCCESS) return false;
    if (nv.at(1).get_string().get(value) != simdjson::SUCCESS) return false;
    out.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

// Starts what a process starts only once (a sanitizer's helper thread, libcurl's global state)
// before any test takes its baseline.
class WarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    std::thread([] {}).join();
    // Done here, before a test starts its threads, rather than implicitly by the first
    // curl_easy_init on whichever thread gets there first.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kWarmUp =
    ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace

// ---- process resources ---------------------------------------------------------------------

Resources current_resources() {
  // /proc/self/task has one entry per thread and /proc/self/fd one per open descriptor. The
  // descriptor used to list the directory is counted too, but equally in the baseline and in later
  // readings, so comparisons hold.
  return Resources{static_cast<std::size_t>(count_entries("/proc/self/task")),
                   count_entries("/proc/self/fd")};
}

std::vector<std::string> thread_names(const std::string& pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may exit between the listing and this open. The read then fails and an empty name
    // is recorded.
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

::testing::AssertionResult settles_to(const Resources& base, std::chrono::milliseconds timeout) {
  if (wait_until(
          [&] {
            auto now = current_resources();
            // At or below the baseline is enough: a thread or descriptor that went away since then
            // is no failure.
            return now.threads <= base.threads && now.fds <= base.fds;
          },
          timeout)) {
    return ::testing::AssertionSuccess();
  }
  // Read again after the timeout for the message, so these numbers can differ slightly from the
  // last ones polled.
  auto now = current_resources();
  std::string names;
  for (const auto& n : thread_names()) names += n + " ";
  return ::testing::AssertionFailure()
         << "threads " << now.threads << " (baseline " << base.threads << "): " << names
         << "; descriptors " << now.fds << " (baseline " << base.fds << ")";
}

// ---- HTTP client ---------------------------------------------------------------------------

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Names match without regard to case, and the first match wins when a header is repeated.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Sends one blocking POST on a handle of its own, so calls from several threads share no
// connection. A transport failure is reported in error; an HTTP status such as 502 is still a
// completed transfer and lands in status.
HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // A header name with nothing after the colon removes that header. Without this libcurl may send
  // "Expect: 100-continue" for larger bodies and pause for the answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters in a process with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies for all hosts, so proxy variables in the environment cannot divert the
  // loopback calls.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so body must stay alive until the perform call returns. The
  // explicit size on the next line lets bodies contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  // The list may be freed only after the transfer, because the handle refers to it without
  // copying.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

// ---- upstream host stub --------------------------------------------------------------------

HostStub::HostStub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // The address was bound with port 0, so the kernel chose a free port; getsockname reads back
  // which one.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the listening descriptor at once.
  thread_ = std::thread([this] { run(); });
}

HostStub::~HostStub() {
  stopping_ = true;
  // Joined before the descriptors are closed, so run() cannot poll or read a closed one. The loop
  // notices stopping_ within about one 10 ms poll.
  thread_.join();
  ::close(listen_fd_);
  if (conn_fd_ >= 0) ::close(conn_fd_);
}

std::string HostStub::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void HostStub::run() {
  // One thread does everything with the descriptors, so a reset never races a read.
  while (!stopping_) {
    // The copy stays valid after the lock is released because only this thread replaces or closes
    // conn_fd_ while the loop runs.
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = conn_fd_;
    }
    // With no connection the loop only accepts. A reset requested now stays pending and hits the
    // next connection accepted.
    if (fd < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      {
        std::lock_guard lock(mu_);
        conn_fd_ = accepted;
        // Each connection starts with a fresh record, so the wait methods describe the current
        // peer and not an earlier one.
        received_.clear();
        peer_closed_ = false;
        was_reset_ = false;
      }
      cv_.notify_all();
      continue;
    }
    if (reset_requested_.exchange(false)) {
      std::lock_guard lock(mu_);
      // Linger switched on with a zero timeout makes close drop unsent data and send RST instead
      // of the normal FIN.
      linger l{1, 0};
      ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(conn_fd_);
      conn_fd_ = -1;
      was_reset_ = true;
      cv_.notify_all();
      // Keep serving: the next fetch may connect again.
      continue;
    }
    // After end of stream the socket polls readable constantly, so the loop sleeps instead of
    // spinning. The descriptor stays open, which means send() and reset() can still act on it.
    if (peer_closed_) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    // Zero is an orderly close by the peer and a negative value a receive error; both count as
    // closed.
    if (n <= 0) {
      peer_closed_ = true;
    } else {
      received_.append(buf, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
}

bool HostStub::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ >= 0; });
}

// n is the total since the connection was accepted, not the number of further bytes. On timeout it
// returns what has arrived, so callers must check the content or size.
std::string HostStub::wait_received(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

void HostStub::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (conn_fd_ >= 0 && !bytes.empty()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Only raises a flag; run() does the closing and then wakes this wait, which gives up after 5
// seconds without reporting it.
void HostStub::reset() {
  reset_requested_ = true;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 5s, [&] { return was_reset_; });
}

bool HostStub::wait_peer_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

// ---- the sidecar under test ----------------------------------------------------------------

std::optional<Opened> read_open_reply(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return std::nullopt;
  Opened o;
  std::string_view id, host, pubkey;
  std::uint64_t secret_len = 0;
  // Each get returns an error code that is zero on success, so the chain stops at the first
  // missing or mistyped field.
  if (root["session_id"].get_string().get(id) || root["host"].get_string().get(host) ||
      root["secret_len"].get_uint64().get(secret_len) ||
      root["delivery_pubkey"].get_string().get(pubkey)) {
    return std::nullopt;
  }
  if (!read_header_list(root["headers_before"], o.headers_before) ||
      !read_header_list(root["headers_after"], o.headers_after)) {
    return std::nullopt;
  }
  // The views point into the parser's memory, so they are copied into owned strings before it goes
  // out of scope.
  o.id = id;
  o.host = host;
  o.secret_len = static_cast<std::uint32_t>(secret_len);
  o.delivery_pubkey = pubkey;
  return o;
}

// Builds the parts in dependency order: the control API binds first because the handler client
// needs its URL, the client goes into the op table, and the relay starts with routes made from
// that table. Both servers listen on port 0, so parallel runs do not collide.
SidecarUnderTest::SidecarUnderTest(HandlerScript script, FaultOptions opts)
    : options(std::move(opts)),
      notary(std::move(*notary::NotaryIdentity::from_seed_text(kNotarySeed))) {
  registry = std::make_shared<sidecar::HandlerRegistry>();
  sidecar::ControlApiSettings control_settings;
  control_settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
  control_settings.token = kToken;
  control_settings.request_read_deadline = 2s;
  control_settings.socket_timeout = 5s;
  control_api = std::move(*sidecar::ControlApi::bind(std::move(control_settings), registry));

  // With an external handler URL the script is not used and handler stays null.
  if (!options.handler_url) {
    handler = std::make_unique<test::FakeHandler>(
        [script = std::move(script)](const test::FakeRequest& req) {
          return script(session_id_of(req.body), req);
        });
  }
  sidecar::HandlerClientSettings client_settings;
  // The argument of value_or is evaluated even when a URL is set, so the null check on handler is
  // needed.
  client_settings.handler_url = options.handler_url.value_or(handler ? handler->url() : "");
  client_settings.control_url = control_api->control_url();
  client_settings.control_token = kToken;
  client_settings.timeout = options.handler_timeout;
  auto client = std::make_shared<sidecar::HandlerClient>(client_settings, registry);

  auto ops = std::make_shared<core::OpTable>();
  (void)ops->add({kOp, kHost, client});

  core::RelayServerSettings settings;
  settings.account_id = kAccount;
  settings.op_names = {kOp};
  settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
  settings.fetch_wait = options.fetch_wait;
  settings.result_wait = options.result_wait;
  settings.session_idle_limit = options.idle_limit;
  settings.connect_timeout = options.connect_timeout;
  settings.http_socket_timeout = 5s;
  core::DialMap dial;
  // Maps the op's host name to a loopback address, so the stub, or the address in the options, is
  // dialled in its place.
  dial.emplace(kHost, options.dial_address.value_or(host.address()));
  settings.dial = std::make_shared<const core::DialMap>(std::move(dial));
  relay = std::move(*core::RelayServer::start(
      std::move(settings), core::NotaryKeySet::make_static({notary.public_key()}, false),
      core::make_route_actions(ops)));
  (void)control_api->start();
}

SidecarUnderTest::~SidecarUnderTest() {
  // Explicit resets fix the order: the relay, started on top of the others, goes first, then the
  // control API and the handler.
  relay.reset();
  control_api.reset();
  handler.reset();
}

std::string SidecarUnderTest::public_url() const {
  return "http://" + relay->local_address().to_string();
}

HttpReply signed_post(const notary::NotaryIdentity& id, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout) {
  // The signature is made over the target and body exactly as sent below. The target includes any
  // query string but not the base URL.
  auto s = notary::sign_request(id, target, as_bytes(body), unix_now());
  Headers headers{{"X-QV-Timestamp", s.timestamp},
                  {"X-QV-Key", s.key},
                  {"X-QV-Signature", s.signature},
                  {"Content-Type", "application/json"}};
  return http_call(base_url + target, body, headers, timeout);
}

HttpReply SidecarUnderTest::post_signed(const std::string& target, const std::string& body,
                                        std::chrono::milliseconds timeout) {
  return signed_post(notary, public_url(), target, body, timeout);
}

HttpReply SidecarUnderTest::open(const std::string& task_id, std::chrono::milliseconds timeout) {
  // task_id is pasted in without escaping, so it must not contain quotes or backslashes.
  std::string body = R"({"task":{"task_id":")" + task_id + R"(","op":")" + kOp +
                     R"(","params":{},"provider":")" + kAccount + R"("}})";
  return post_signed("/v2/sessions", body, timeout);
}

HttpReply SidecarUnderTest::call(const std::string& id, const std::string& route,
                                 const std::string& body, const std::string& query,
                                 std::chrono::milliseconds timeout) {
  // The query becomes part of the signed target: id "ab", route "tls" and query "wait_ms=0" give
  // "/v2/sessions/ab/tls?wait_ms=0".
  std::string target = "/v2/sessions/" + id + "/" + route + (query.empty() ? "" : "?" + query);
  return post_signed(target, body, timeout);
}

HttpReply SidecarUnderTest::tag1(const Opened& s) {
  std::array<std::uint8_t, 16> key{};
  random_fill(key);
  notary::RecordBJob job;
  job.seq = 1;
  job.key = key;
  random_fill(job.nonce);
  // One byte longer than the secret: a secret_len of 30 gives 31. The widening comes first, so the
  // addition is not done in 32 bits.
  job.inner_len = std::size_t{s.secret_len} + 1;
  job.proto = "h1";
  auto sender = notary::TagSender::start(job);
  // Status 0 marks a failure before anything was sent, with the reason in the error text.
  if (!sender) return HttpReply{0, {}, {}, sender.error().chain_text()};
  tag_sender_ = std::make_unique<notary::TagSender>(std::move(*sender));
  std::string body = tag_sender_->tag1_body();
  HttpReply r = call(s.id, "tag1", body);
  wipe(body);
  // Only a successful reply is kept, since tag2 feeds it to the sender as input.
  if (r.status == 200) tag1_reply_ = r.body;
  return r;
}

HttpReply SidecarUnderTest::tag2(const Opened& s) {
  if (!tag_sender_) return HttpReply{0, {}, {}, "tag2 before tag1"};
  auto body = tag_sender_->tag2_body(s.id, as_bytes(tag1_reply_));
  if (!body) return HttpReply{0, {}, {}, body.error().chain_text()};
  std::string text(as_text(body->bytes()));
  HttpReply r = call(s.id, "tag2", text);
  wipe(text);
  return r;
}

HttpReply SidecarUnderTest::result(const Opened& s, const std::string& task_id,
                                   const std::string& response) {
  proto::Proof p;
  p.v = 1;
  p.task_id = task_id;
  p.op = kOp;
  p.provider = kAccount;
  p.host = s.host;
  p.method = "GET";
  p.path = "/";
  p.headers_before = s.headers_before;
  p.secret_len = s.secret_len;
  p.headers_after = s.headers_after;
  p.tls_version = "TLSv1_3";
  p.cipher = "TLS_AES_128_GCM_SHA256";
  p.tls_profile = "fault-tests";
  p.alpn = "http/1.1";
  p.cert_sha256 = std::string(64, 'c');
  p.time = unix_now();
  p.epoch = p.time / core::kSecsPerDay;
  // Status and digests from the response's own parse.
  const auto head_end = response.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the three status digits start at index 9.
  p.status = static_cast<std::uint16_t>(std::stoi(response.substr(9, 3)));
  p.response_sha256 = notary::sha256_hex(as_bytes(response));
  // Skips the four bytes of the blank-line mark. For "HTTP/1.1 200 OK\r\n\r\nhi" head_end is 15
  // and the body starts at 19.
  p.body_sha256 = notary::sha256_hex(as_bytes(std::string_view(response).substr(head_end + 4)));
  // Signed after all the fields above are set; a later change to one would no longer match the
  // signature.
  notary::sign_proof(notary, p);
  auto pub = hex_decode(s.delivery_pubkey);
  std::array<std::uint8_t, 32> pubkey{};
  // The key text must decode to at least 32 bytes, that is 64 hex digits.
  std::copy_n(pub->begin(), 32, pubkey.begin());
  auto box = notary::seal_delivery_box(pubkey, s.id, as_bytes(response));
  json::Writer w;
  w.begin_object().key("proof");
  proto::write_proof(w, p);
  w.key("body_box").begin_object();
  w.key("epk").string(box.epk).key("nonce").string(box.nonce).key("ct").string(box.ct);
  w.end_object().end_object();
  return call(s.id, "result", w.take());
}

core::SessionPtr SidecarUnderTest::session(const std::string& id) const {
  return relay->state()->sessions.lookup(id);
}

std::string fetch_body(const std::string& session_id) {
  return R"({"session_id":")" + session_id +
         R"(","headers_before":[["Accept","application/json"]],"secret":[["Authorization","Bearer s3cr3t"]],"headers_after":[["X-After","1"]]})";
}

// The returned script runs inside the handler's request: it posts the fetch to the control URL and
// token taken from the request headers, blocks for the reply, then answers with the fetch status.
// A null fetch_reply is allowed when the test does not need the reply.
HandlerScript fetch_then_answer(std::shared_ptr<Shared<HttpReply>> fetch_reply) {
  return [fetch_reply](const std::string& id, const test::FakeRequest& req) {
    Headers headers{{"Content-Type", "application/json"},
                    {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}};
    // 40 s outlasts the default fetch wait of 10 s and result wait of 15 s together, so the
    // sidecar's own answer normally arrives before this client gives up.
    HttpReply got = http_call(req.header("X-QV-Control-URL").value_or("") + "/local/fetch",
                              fetch_body(id), headers, 40s);
    if (fetch_reply) fetch_reply->set(got);
    test::FakeReply reply;
    // A fetch answered with 410 produces {"json":{"fetch_status":410}}.
    reply.body = R"({"json":{"fetch_status":)" + std::to_string(got.status) + "}}";
    return reply;
  };
}

// Takes the three locks one after another, never nested, so it adds no lock order. The parts may
// therefore come from slightly different moments, and tests that wait for a change should poll it.
SessionView view(core::Session& s) {
  SessionView v;
  {
    std::lock_guard lock(s.state.mu);
    const auto& d = s.state.data;
    v.close_reason = d.close_reason;
    v.outcome = d.outcome.kind;
    v.failure = d.outcome.failure;
    v.output_json = d.outcome.output_json;
    v.tag = d.tag.phase;
    v.tag_data = d.tag.data != nullptr;
    // True while either the h1 or the h2 form still holds bytes; false when there is no fetch
    // record.
    v.secret_left = d.fetch_record &&
                    (!d.fetch_record->secret_h1.empty() || !d.fetch_record->secret_h2.empty());
  }
  {
    std::lock_guard lock(s.reader.mu);
    v.reader_eof = s.reader.eof;
  }
  {
    std::lock_guard lock(s.host_writer.mu);
    v.host_socket = static_cast<bool>(s.host_writer.socket);
  }
  return v;
}

}  // namespace qv::faults
