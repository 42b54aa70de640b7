// qv-example-handler: a provider's local handler service, kept small enough to read in one go.
//
//   POST /handle  {"session_id": "...", "task": {"task_id", "op", "params", "provider"}}
//                 headers X-QV-Control-URL, X-QV-Control-Token (from the sidecar)
//   -> POST {that control URL, one of the configured ones}/local/fetch
//          {"session_id", "headers_before", "secret", "headers_after"}
//   <- {"status", "headers", "body_b64", "raw_b64", "proof"} once the notary's result is verified
//   => answers {"json": {...output...}} or {"error": "..."}
//
// Plain HTTP/1.1 on a loopback socket, one thread per connection (a bounded number of them),
// Connection: close. The credential only ever goes to a control URL configured here, and only
// for a /handle call that carries the control token configured for that URL: a call naming any
// other control URL, or with another token, is refused.
//
// SIGTERM or SIGINT stops it (also as a container's PID 1, which gets no default action for
// them): no new connections, the open /handle calls finish, exit 0; calls still open after
// QV_EXAMPLE_STOP_TIMEOUT_SECS, or a second signal, make it exit 1 at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <simdjson.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/bytes.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;
constexpr std::size_t kMaxHead = 65536;

// One sidecar this handler serves: its control API (its --control-listen) and the control token
// it was given (its --control-token), which it sends with every /handle call.
struct Sidecar {
  std::string control_url;
  std::string control_token;  // never logged
};

struct Settings {
  std::string listen = "127.0.0.1:9000";
  // The sidecars served; their control APIs are the only places the credential is ever sent.
  std::vector<Sidecar> sidecars;
  // Each receive or send on a /handle connection may wait this long; a whole request this long.
  std::chrono::milliseconds io_timeout{10'000};
  // Connections served at once; more are closed at once without a reply.
  std::size_t max_connections = 32;
  // After SIGTERM or SIGINT, how long the open /handle calls may take to finish.
  std::chrono::seconds stop_timeout{30};
  std::string credential;  // never logged, never taken from a request
  std::string secret_header = "X-Api-Key";
  std::string secret_prefix;
  std::string accept_encoding = "gzip";
};

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The comma-separated items of `text`, each without surrounding blanks; empty items dropped.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    out.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return out;
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || n == 0) return std::nullopt;
  return n;
}

// The sidecars from QV_EXAMPLE_CONTROL_URL (comma-separated) and QV_EXAMPLE_CONTROL_TOKEN: one
// token shared by every URL, or one per URL in the same order. An error text when they do not
// fit together or a token is shorter than the sidecar accepts.
std::string load_sidecars(Settings& s) {
  const auto urls = split_list(env_or("QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:8788"));
  const auto tokens = split_list(env_or("QV_EXAMPLE_CONTROL_TOKEN", ""));
  if (urls.empty()) return "QV_EXAMPLE_CONTROL_URL names no control URL";
  if (tokens.empty())
    return "set QV_EXAMPLE_CONTROL_TOKEN to the sidecar's --control-token (QV_CONTROL_TOKEN)";
  if (tokens.size() != 1 && tokens.size() != urls.size())
    return "QV_EXAMPLE_CONTROL_TOKEN must hold one token, or one per control URL";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Sidecar sidecar{urls[i], tokens[tokens.size() == 1 ? 0 : i]};
    while (!sidecar.control_url.empty() && sidecar.control_url.back() == '/')
      sidecar.control_url.pop_back();
    if (sidecar.control_token.size() < 16) return "a control token has at least 16 characters";
    s.sidecars.push_back(std::move(sidecar));
  }
  return "";
}

std::expected<Settings, std::string> load_settings() {
  Settings s;
  s.listen = env_or("QV_EXAMPLE_LISTEN", s.listen);
  if (auto problem = load_sidecars(s); !problem.empty()) return std::unexpected(problem);
  if (auto ms = env_number("QV_EXAMPLE_IO_TIMEOUT_MS"))
    s.io_timeout = std::chrono::milliseconds(*ms);
  if (auto n = env_number("QV_EXAMPLE_MAX_CONNECTIONS")) s.max_connections = *n;
  if (auto secs = env_number("QV_EXAMPLE_STOP_TIMEOUT_SECS"))
    s.stop_timeout = std::chrono::seconds(std::min<std::uint64_t>(*secs, 86400));
  s.secret_header = env_or("QV_EXAMPLE_SECRET_HEADER", s.secret_header);
  s.secret_prefix = env_or("QV_EXAMPLE_SECRET_PREFIX", "");
  s.accept_encoding = env_or("QV_EXAMPLE_ACCEPT_ENCODING", s.accept_encoding);
  s.credential = env_or("QV_EXAMPLE_CREDENTIAL", "");
  if (const char* file = std::getenv("QV_EXAMPLE_CREDENTIAL_FILE")) {
    std::ifstream f(file);
    std::getline(f, s.credential);
  }
  if (s.credential.empty())
    return std::unexpected("set QV_EXAMPLE_CREDENTIAL or QV_EXAMPLE_CREDENTIAL_FILE");
  return s;
}

// ---- a minimal HTTP/1.1 request reader and reply writer ----

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Each receive waits at most the socket's receive timeout; the whole request at most `limit`,
// so a client that trickles bytes cannot hold the connection's thread for long either.
std::optional<HttpRequest> read_request(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::string buf;
  char chunk[8192];
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 || buf.size() > kMaxHead || expired()) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace(name, value);  // the first occurrence counts
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  if (length > kMaxRequest) return std::nullopt;
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 || expired()) return std::nullopt;
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  req.body.resize(length);
  return req;
}

void write_reply(int fd, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                                       : "Bad Request";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string error_reply(const std::string& message) {
  qv::json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return w.take();
}

// ---- the control API call ----

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct FetchReply {
  long status = 0;
  std::string body;
};

std::optional<FetchReply> post_fetch(const std::string& control_url, const std::string& token,
                                     const std::string& body, std::string& error) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  FetchReply reply;
  const std::string url = control_url + "/local/fetch";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-QV-Control-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 45L);  // the fetch waits up to 30 s for the notary
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The credential goes to the control API only: never through a proxy named in the
  // environment, never along a redirect, never over another protocol.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    return std::nullopt;
  }
  return reply;
}

// ---- the handler's own logic ----

// Reads a member into `out`; leaves it unchanged when absent or of another type.
template <class T>
void read_member(const simdjson::dom::element& object, const char* name, T& out) {
  T value{};
  if (!object[name].get(value)) out = value;
}

std::string sha256_hex(const qv::Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return qv::hex_encode(digest);
}

// The output the notary receives: what the provider is willing to state about the response.
std::string make_output(const simdjson::dom::element& task, const simdjson::dom::element& fetched) {
  std::string_view op, task_id, body_b64;
  std::uint64_t status = 0;
  read_member(task, "op", op);
  read_member(task, "task_id", task_id);
  read_member(fetched, "status", status);
  read_member(fetched, "body_b64", body_b64);
  const qv::Bytes body = qv::base64_decode(body_b64).value_or(qv::Bytes{});

  std::string content_type;
  simdjson::dom::array headers;
  if (!fetched["headers"].get(headers)) {
    for (auto pair : headers) {
      std::string_view name, value;
      if (pair.at(0).get(name) || pair.at(1).get(value)) continue;
      std::string lower(name);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type") {
        content_type = value;
        break;
      }
    }
  }

  qv::json::Writer w;
  w.begin_object();
  w.key("op").string(op).key("task_id").string(task_id);
  w.key("status").number(status);
  w.key("body_sha256").string(sha256_hex(body));
  w.key("body_bytes").number(body.size());
  w.key("content_type").string(content_type);
  w.key("json_keys").begin_array();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string data_id;
  if (!parser.parse(reinterpret_cast<const char*>(body.data()), body.size()).get(doc) &&
      doc.is_object()) {
    int shown = 0;
    for (auto field : doc.get_object()) {
      if (shown++ == 8) break;
      w.string(field.key);
    }
    std::string_view id;
    if (!doc.at_pointer("/data/id").get(id)) data_id = id;
  }
  w.end_array();
  w.key("data_id");
  if (data_id.empty()) {
    w.null();
  } else {
    w.string(data_id);
  }
  w.end_object();
  return w.take();
}

// One /handle call: ask the sidecar to fetch, then derive the output.
std::pair<int, std::string> handle(const Settings& settings, const HttpRequest& req) {
  auto control = req.headers.find("x-qv-control-url");
  auto token = req.headers.find("x-qv-control-token");
  if (control == req.headers.end() || token == req.headers.end()) {
    return {400, error_reply("missing X-QV-Control-URL or X-QV-Control-Token")};
  }
  // Any local process can call /handle. Were the fetch sent to the URL the caller names, the
  // caller would receive the credential: only a configured sidecar gets it.
  std::string_view named = control->second;
  while (!named.empty() && named.back() == '/') named.remove_suffix(1);
  const Sidecar* sidecar = nullptr;
  for (const auto& candidate : settings.sidecars)
    if (named == candidate.control_url) sidecar = &candidate;
  if (!sidecar) {
    return {403, error_reply("X-QV-Control-URL is not this handler's control URL")};
  }
  // A configured URL is not enough: while that sidecar restarts, any local process may bind its
  // control port and call /handle naming it. Only the sidecar holds the fixed control token.
  const std::string& given = token->second;
  const std::string& expected = sidecar->control_token;
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return {403, error_reply("X-QV-Control-Token is not the control token of that sidecar")};
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc, task;
  std::string_view session_id;
  if (parser.parse(req.body).get(doc) || doc["session_id"].get(session_id) ||
      doc["task"].get(task)) {
    return {400, error_reply("body is not {session_id, task}")};
  }

  // The request the provider wants made. Public headers go before and after the secret one.
  qv::json::Writer w;
  w.begin_object().key("session_id").string(session_id);
  w.key("headers_before").begin_array();
  w.begin_array().string("Accept").string("application/json").end_array();
  if (!settings.accept_encoding.empty()) {
    w.begin_array().string("Accept-Encoding").string(settings.accept_encoding).end_array();
  }
  w.end_array();
  w.key("secret").begin_array();
  w.begin_array()
      .string(settings.secret_header)
      .string(settings.secret_prefix + settings.credential)
      .end_array();
  w.end_array();
  w.key("headers_after").begin_array();
  w.begin_array().string("User-Agent").string("qv-example-handler/1").end_array();
  w.end_array();
  w.end_object();
  std::string fetch_body = w.take();

  std::string transport_error;
  auto reply = post_fetch(sidecar->control_url, expected, fetch_body, transport_error);
  qv::wipe(fetch_body);  // it held the credential
  if (!reply) return {200, error_reply("control API unreachable: " + transport_error)};
  simdjson::dom::parser reply_parser;
  simdjson::dom::element fetched;
  if (reply_parser.parse(reply->body).get(fetched)) {
    return {200,
            error_reply("fetch reply is not JSON (HTTP " + std::to_string(reply->status) + ")")};
  }
  if (reply->status != 200) {
    std::string_view message = "?";
    std::string_view kind = "?";
    read_member(fetched, "error", message);
    read_member(fetched, "kind", kind);
    return {200, error_reply("fetch failed (" + std::string(kind) + "): " + std::string(message))};
  }
  return {200, "{\"json\":" + make_output(task, fetched) + "}"};
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serve_connection(const Settings& settings, qv::net::Fd fd) {
  // Without timeouts a client that connects and stays silent (or never reads its reply) would
  // hold this thread, and one of the bounded connection slots, for ever.
  set_socket_timeouts(fd.get(), settings.io_timeout);
  auto req = read_request(fd.get(), settings.io_timeout);
  if (!req) return;
  if (req->method != "POST" || req->target != "/handle") {
    write_reply(fd.get(), 404, error_reply("only POST /handle is served"));
    return;
  }
  auto [status, body] = handle(settings, *req);
  write_reply(fd.get(), status, body);
}

// The connection threads: at most max_connections at once, each marking itself done (and
// waking the stop's wait) when its connection is closed. Finished ones are joined as new
// connections arrive and while the stop waits.
class Workers {
 public:
  std::size_t open() {
    reap();
    return list_.size();
  }
  // Starts a thread serving `conn`; false (the connection closed) when it cannot start.
  bool start(const Settings& settings, qv::net::Fd conn) {
    Worker w;
    try {
      w.thread = std::thread([&settings, done = w.done, fd = std::move(conn), this]() mutable {
        try {
          serve_connection(settings, std::move(fd));
        } catch (const std::exception& e) {
          std::cerr << "qv-example-handler: connection failed: " << e.what() << "\n";
        }
        // The connection's socket is closed by now, on every path.
        {
          std::lock_guard lock(mu_);
          done->store(true);
        }
        ended_.notify_all();
      });
    } catch (const std::exception& e) {
      std::cerr << "qv-example-handler: cannot start a connection thread: " << e.what() << "\n";
      return false;
    }
    list_.push_back(std::move(w));
    return true;
  }
  // Waits until every connection has ended or `deadline` passes; true when none is left.
  bool wait_all(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ended_.wait_until(lock, deadline, [&] {
      for (const auto& w : list_)
        if (!w.done->load()) return false;
      return true;
    });
    lock.unlock();
    return open() == 0;
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reap() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<Worker> list_;  // touched by the main thread only
};

const char* signal_name(std::uint32_t sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// Serves until SIGTERM or SIGINT arrives on `signals`; gives that signal.
std::uint32_t serve_until_signal(const Settings& settings, int listener, int signals,
                                 Workers& workers) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) continue;  // EINTR; the timeout only bounds each wait
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) return info.ssi_signo;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    qv::net::Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
      continue;
    }
    if (workers.open() >= settings.max_connections) continue;  // `conn` closes here
    workers.start(settings, std::move(conn));
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken from a signalfd by the main thread: blocked here, before any
  // thread exists, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  qv::net::Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) {
    std::cerr << "qv-example-handler: cannot watch for signals: " << qv::net::errno_text(errno)
              << "\n";
    return 1;
  }
  auto settings = load_settings();
  if (!settings) {
    std::cerr << "qv-example-handler: " << settings.error() << "\n";
    return 2;
  }
  auto addr = qv::net::SocketAddress::parse(settings->listen);
  if (!addr || !addr->is_loopback()) {
    std::cerr << "qv-example-handler: QV_EXAMPLE_LISTEN must be a loopback ADDR:PORT\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qv::net::Fd listener(::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!listener || ::bind(listener.get(), addr->raw(), addr->raw_len()) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::cerr << "qv-example-handler: cannot listen on " << settings->listen << ": "
              << qv::net::errno_text(errno) << "\n";
    return 1;
  }
  // The bound address (with the real port when QV_EXAMPLE_LISTEN asks for port 0), so a script
  // can start the handler on port 0 and read where it listens from this line.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  std::string shown = settings->listen;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    if (auto a =
            qv::net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len)) {
      shown = a->to_string();
    }
  }
  // One write, so that whoever reads the port off this line never sees half of it.
  std::string urls;
  for (const auto& sidecar : settings->sidecars)
    urls += (urls.empty() ? "" : ", ") + sidecar.control_url;
  const std::string started =
      "qv-example-handler: listening on " + shown + ", control API at " + urls + "\n";
  std::cerr << started << std::flush;

  // One thread per connection, at most max_connections at once: every connection costs a
  // thread, and any local process can open connections. One over the bound is closed at once.
  Workers workers;
  const std::uint32_t sig = serve_until_signal(*settings, listener.get(), signals.get(), workers);
  listener.reset();  // no new connections; those still in the backlog are refused
  std::cerr << "qv-example-handler: " << signal_name(sig) << " received, finishing "
            << workers.open() << " open connections (up to " << settings->stop_timeout.count()
            << " s)\n"
            << std::flush;
  // Until every call has finished, the time is up, or a second stop signal comes.
  const auto deadline = std::chrono::steady_clock::now() + settings->stop_timeout;
  bool finished = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100),
        std::max(deadline - now, std::chrono::steady_clock::duration::zero()));
    if ((finished = workers.wait_all(now + slice)) || now >= deadline) break;
    signalfd_siginfo info{};
    if (::read(signals.get(), &info, sizeof info) == sizeof info) {
      std::cerr << "qv-example-handler: " << signal_name(info.ssi_signo)
                << " received again, not waiting any longer\n";
      break;
    }
  }
  if (!finished) {
    std::cerr << "qv-example-handler: exiting with " << workers.open()
              << " connections still open\n"
              << std::flush;
    // Their threads may be waiting on the network for a while yet: leave without them.
    std::_Exit(1);
  }
  curl_global_cleanup();
  std::cerr << "qv-example-handler: stopped\n" << std::flush;
  return 0;
}
