// The fake provider's request loop and routes.
#include "support/fake_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include "h2wire/fetch_prepare.hpp"
#include "proto/delivery_box.hpp"
#include "proto/ed25519.hpp"
#include "proto/proof_signed.hpp"
#include "proto/records.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "proto/tag/tag_combine.hpp"
#include "provider_core/httpresp/response.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"

namespace qv::test {

namespace {

// Plays the provider's side of a relay session over HTTP, checking what the notary sends. One
// thread runs serve, which takes connections in turn, parses requests and passes them to route.
// After its signature check, open connects upstream and creates the session, tls relays bytes,
// tag1 and then tag2 build and send the record holding the provider's secret, and result judges
// the final proof. These steps share the session fields in State, so tag2 depends on tag1 and the
// rest on open. Outcomes collect in record, which the test can read at any time.
struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  Bytes body;
};

// With eof set, serve adds an X-QV-EOF header, which tells the client that the upstream host has
// closed.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  Bytes body;
  bool eof = false;
};

Reply json_reply(int status, std::string body) {
  return {status, "application/json", Bytes(body.begin(), body.end()), false};
}
// Callers pass statuses of 400 and above, which also makes serve close the connection after the
// reply.
Reply error_reply(int status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return json_reply(status, w.take());
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::uint8_t d[32];
  crypto_hash_sha256(d, data.data(), data.size());
  return hex_encode(d);
}

bool send_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The session fields belong to the serving thread and have no lock. Only record is shared with the
// test's thread while serving, so access to it goes through mutex. Options and port are fixed
// before the thread starts.
struct FakeProvider::State {
  FakeProviderOptions options;
  net::Fd listener;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  FakeProviderRecord record;

  // The one session.
  std::string session_id;
  // Private X25519 key of the session. open publishes its public half, and result uses it to open
  // the body box.
  std::array<std::uint8_t, 32> delivery_secret{};
  std::optional<proto::FetchRecord> fetch;
  // Filled by tag1 and used up by tag2.
  std::optional<proto::tag::TagSecrets> tag_secrets;
  // Stays empty when the task has no post_id, and result then skips its path comparison.
  std::string path;
  net::Fd upstream;
  bool upstream_eof = false;

  // Takes one complete request off the front of buf and leaves later bytes for the next call, so
  // the caller has to keep the same buffer for the whole connection. Returns nullopt when the peer
  // closes, on an error or on stop.
  std::optional<Request> read_request(int fd, Bytes& buf) {
    for (;;) {
      const std::string_view text = as_text(buf);
      const auto end = text.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        Request r;
        std::size_t line_end = text.find("\r\n");
        const std::string_view first = text.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // line_end marks the line break before the next header. The last header's own break is the
        // start of the blank line, so the loop ends once line_end reaches end, and a request
        // without headers skips it.
        while (line_end < end) {
          const std::size_t next = text.find("\r\n", line_end + 2);
          const std::string_view line = text.substr(line_end + 2, next - line_end - 2);
          const auto colon = line.find(':');
          std::string name(line.substr(0, colon));
          // The cast matters because tolower is undefined for negative char values.
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          // emplace keeps the first value when a header is repeated.
          r.headers.emplace(name, std::string(value));
          line_end = next;
        }
        const std::size_t length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // With the head ending at 40 and a length of 10, 54 bytes are needed: 40, the 4 of the
        // blank line and the body. With fewer, the loop reads more and parses again from the
        // start.
        if (buf.size() >= end + 4 + length) {
          r.body.assign(buf.begin() + end + 4, buf.begin() + end + 4 + length);
          buf.erase(buf.begin(), buf.begin() + end + 4 + length);
          return r;
        }
      }
      pollfd p{fd, POLLIN, 0};
      // Waking every 100 ms lets an idle connection notice stop.
      if (::poll(&p, 1, 100) == 0) {
        if (stop) return std::nullopt;
        continue;
      }
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf.insert(buf.end(), chunk, chunk + n);
    }
  }

  // Accepts a request only if the configured key signed its target, body digest and timestamp, and
  // the timestamp is recent.
  bool signature_ok(const Request& r) {
    auto it_ts = r.headers.find("x-qv-timestamp");
    auto it_key = r.headers.find("x-qv-key");
    auto it_sig = r.headers.find("x-qv-signature");
    if (it_ts == r.headers.end() || it_key == r.headers.end() || it_sig == r.headers.end()) {
      return false;
    }
    auto key = hex_decode(it_key->second);
    auto sig = hex_decode(it_sig->second);
    // The sizes are checked before the fixed-size spans below are formed, since a span of the
    // wrong length would be undefined behaviour.
    if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
    if (!std::equal(key->begin(), key->end(), options.trusted_key.begin())) return false;
    const long long skew =
        std::llabs(std::stoll(it_ts->second) - static_cast<long long>(std::time(nullptr)));
    // The limit works in both directions: a timestamp 30 seconds off passes and one 31 seconds off
    // fails.
    if (skew > 30) return false;
    // Must match the signer's text byte for byte. The target includes its query, so wait_ms is
    // signed too. POST can be fixed because route has already refused other methods.
    const std::string message = "qv-relay/2\nPOST\n" + r.target + "\n" + sha256_hex(r.body) + "\n" +
                                std::to_string(std::stoull(it_ts->second));
    return proto::verify_strict(std::span<const std::uint8_t, 32>(key->data(), 32),
                                as_bytes(message),
                                std::span<const std::uint8_t, 64>(sig->data(), 64));
  }

  // Checks the task and prepares the headers before it connects, and sets the session id only
  // after the connection succeeds. Nothing can fail between setting the id and storing fetch, so a
  // non-empty id implies that fetch is present.
  Reply open(const Request& r) {
    auto req = proto::read_open_session_req(as_text(r.body));
    if (!req) return error_reply(400, "bad session request: " + req.error());
    if (req->task.op != options.op)
      return error_reply(404, "op " + req->task.op + " is not served by this provider");
    if (req->task.provider != options.account_id)
      return error_reply(400, "task is for a different provider");
    auto fetch_record =
        h2wire::prepare_fetch(options.headers_before, options.secret, options.headers_after);
    if (!fetch_record)
      return error_reply(502, "handler failed before fetch: " + fetch_record.error());
    // The connection goes to the loopback upstream port whatever options.host says. The host name
    // is only reported in the reply and compared with the proof.
    upstream.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options.upstream_port);
    if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return error_reply(502, "session closed before fetch: could not connect");
    }
    // Sixteen random bytes become a 32-character id.
    Bytes id(16);
    random_fill(id);
    session_id = hex_encode(id);
    random_fill(delivery_secret);
    std::array<std::uint8_t, 32> pub{};
    crypto_scalarmult_base(pub.data(), delivery_secret.data());
    std::string params = req->task.params.text;
    // The key text searched for is 11 characters long. In {"post_id":"20"} it is found at 1, so
    // the value starts at 12, ends before the quote at 14 and gives /2/tweets/20 plus the fixed
    // query.
    if (auto p = params.find("\"post_id\":\""); p != std::string::npos) {
      const auto start = p + 11;
      path = "/2/tweets/" + params.substr(start, params.find('"', start) - start) +
             "?tweet.fields=created_at,author_id,public_metrics,lang&expansions=author_id&"
             "user.fields=username";
    }
    json::Writer w;
    w.begin_object().key("session_id").string(session_id).key("host").string(options.host);
    w.key("headers_before");
    proto::write_header_list(w, fetch_record->headers_before);
    // The client learns only the length of the secret in its HTTP/1.1 and HTTP/2 forms, not its
    // content.
    w.key("secret_len").number(fetch_record->secret_h1.size());
    w.key("secret_len_h2").number(fetch_record->secret_h2.size());
    w.key("headers_after");
    proto::write_header_list(w, fetch_record->headers_after);
    w.key("delivery_pubkey").string(hex_encode(pub)).end_object();
    // Moved only now because the writer above still reads the header lists and lengths from it.
    fetch = std::move(*fetch_record);
    return json_reply(200, w.take());
  }

  // Sends the body upstream, then collects what the host returns within wait_ms. An empty body
  // makes it a pure read.
  Reply tls(const Request& r, int wait_ms) {
    if (!r.body.empty() && !send_all(upstream.get(), r.body))
      return error_reply(502, "write to host failed");
    Reply reply{200, "application/octet-stream", {}, false};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!upstream_eof) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{upstream.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t chunk[16384];
      const ssize_t n = ::recv(upstream.get(), chunk, sizeof chunk, 0);
      // A receive error is treated like an orderly close, and the flag stops later calls from
      // polling the socket again.
      if (n <= 0) {
        upstream_eof = true;
        break;
      }
      reply.body.insert(reply.body.end(), chunk, chunk + n);
      // After the first chunk the wait shrinks to 100 ms and restarts with each further chunk.
      // With wait_ms at 5000 and one chunk at 300 ms, the reply leaves at about 400 ms.
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);  // coalesce
    }
    // End of stream is reported only with an empty reply. If the last bytes arrive together with
    // the close, they go out first and the next call carries the mark.
    reply.eof = upstream_eof && reply.body.empty();
    return reply;
  }

  // First half of the tag exchange: builds the record that carries the secret for the chosen
  // protocol, runs the receiver step on the notary's message and keeps the resulting secrets for
  // tag2.
  Reply tag1(const Request& r) {
    auto req = proto::read_tag1_req(as_text(r.body));
    if (!req) return error_reply(400, "bad Tag1Req: " + req.error());
    // Dereferencing fetch relies on route, which turns requests away until open has made a
    // session.
    auto record_b = h2wire::record_b(*fetch, req->proto);
    if (!record_b) return error_reply(400, "tag1: " + record_b.error().display());
    auto out = proto::tag::ot_receiver(
        session_id, record_b->bytes(),
        req->proto == "h2" ? proto::tag::RecordProtocol::H2 : proto::tag::RecordProtocol::H1,
        req->keystream, req->ot_a);
    if (!out) return error_reply(400, "tag1: " + out.error().display());
    tag_secrets = std::move(out->secrets);
    return Reply{200, "application/octet-stream", std::move(out->reply), false};
  }

  Reply tag2(const Request& r) {
    if (!tag_secrets) return error_reply(409, "tag2 without tag1");
    auto record = proto::tag::tag_combine(std::move(*tag_secrets), r.body);
    // Moving from an optional leaves it engaged, so the reset is what makes the secrets
    // single-use. Even after a failed combine, a second tag2 gets 409 until tag1 runs again.
    tag_secrets.reset();
    if (!record) return error_reply(400, "tag2: " + record.error().display());
    // The finished record goes straight to the host, and the notary is told only that it was sent.
    if (!send_all(upstream.get(), record->bytes())) return error_reply(502, "write to host failed");
    return json_reply(200, "{\"ok\":true}");
  }

  Reply result(const Request& r) {
    auto req = proto::read_result_req(as_text(r.body));
    if (!req) return error_reply(400, "bad ResultReq: " + req.error());
    // Returns an empty string for an accepted proof, otherwise the first reason for refusal. The
    // order matters, as later checks use what earlier ones decoded: the box must open before its
    // digest is taken, and the response must parse before its status is compared.
    auto judge = [&]() -> std::string {
      const proto::Proof& p = req->proof;
      auto key = hex_decode(p.pubkey);
      auto sig = hex_decode(p.sig);
      if (!key || !sig || key->size() != 32 || sig->size() != 64) return "bad proof encoding";
      const std::string signed_form = proto::proof_signed_bytes(p);
      if (!proto::verify_strict(std::span<const std::uint8_t, 32>(key->data(), 32),
                                as_bytes(signed_form),
                                std::span<const std::uint8_t, 64>(sig->data(), 64))) {
        return "auth failure: bad proof signature";
      }
      auto plain = proto::open_delivery_box(delivery_secret, session_id, req->body_box);
      if (!plain) return "body_box: " + plain.error().display();
      // These fields must equal what this provider was configured with or handed out in open. The
      // secret length compared is the HTTP/1.1 one, whichever protocol the session used.
      if (p.v != 1 || p.op != options.op || p.provider != options.account_id ||
          p.host != options.host || p.method != "GET" || (!path.empty() && p.path != path) ||
          p.headers_before != fetch->headers_before || p.headers_after != fetch->headers_after ||
          p.secret_len != fetch->secret_h1.size() || p.tls_version != "TLSv1_3") {
        return "proof does not match the session";
      }
      // This digest covers the whole delivered response, while body_sha256 further down covers
      // just the decoded body.
      if (sha256_hex(*plain) != p.response_sha256)
        return "response_sha256 does not match the delivered response";
      auto parsed = core::parse_delivered_response(as_text(*plain));
      if (!parsed) return "response: " + parsed.error();
      if (p.alpn != (parsed->is_http2 ? "h2" : "http/1.1"))
        return "proof does not match the session: alpn";
      if (sha256_hex(parsed->body) != p.body_sha256)
        return "body_sha256 does not match the decoded body";
      if (parsed->status != p.status) return "proof status does not match the response status line";
      // Reached only when all the checks have passed, so a refused proof leaves the parsed fields
      // as they were. The lock ends with the lambda, which lets result take the same mutex
      // afterwards.
      std::lock_guard lock(mutex);
      record.parsed_status = parsed->status;
      record.parsed_body = std::string(as_text(parsed->body));
      record.parsed_http2 = parsed->is_http2;
      return {};
    };
    const std::string verdict = judge();
    // The upstream connection ends with the verdict, accepted or not. The session id stays, so
    // output can still be fetched.
    upstream.reset();
    std::lock_guard lock(mutex);
    record.result_accepted = verdict.empty();
    record.result_error = verdict;
    return verdict.empty() ? json_reply(200, "{\"ok\":true}") : error_reply(400, verdict);
  }

  Reply route(const Request& r) {
    {
      // Logged before any check, so refused requests are listed too. The inner scope frees the
      // mutex, because result and output lock it again and it is not recursive.
      std::lock_guard lock(mutex);
      record.requests.push_back(r.method + " " + r.target);
    }
    // Discovery needs no signature and is answered for any method, so it comes before both checks.
    if (r.target == "/.well-known/qv-provider.json") {
      json::Writer w;
      w.begin_object().key("api").string("qv-relay/2").key("account_id").string(options.account_id);
      w.key("ops").begin_array().string(options.op).end_array().end_object();
      return json_reply(200, w.take());
    }
    if (r.method != "POST") return error_reply(405, "POST only");
    if (!signature_ok(r)) return error_reply(401, "unauthorized: auth failure: bad signature");
    if (r.target == "/v2/sessions") return open(r);
    const std::string prefix = "/v2/sessions/" + session_id + "/";
    // Searching from position 0 alone makes rfind a prefix test. The empty check is needed because
    // the prefix would otherwise be "/v2/sessions//" before any session exists.
    if (session_id.empty() || r.target.rfind(prefix, 0) != 0)
      return error_reply(404, "unknown or expired session");
    std::string action = r.target.substr(prefix.size());
    int wait_ms = 5000;
    if (auto q = action.find('?'); q != std::string::npos) {
      // For "tls?wait_ms=50" the action becomes "tls" and the wait 50. Larger values are capped at
      // 30000 ms, and other queries leave the default of 5000.
      const std::string query = action.substr(q + 1);
      action.resize(q);
      if (query.rfind("wait_ms=", 0) == 0) wait_ms = std::min(30000, std::stoi(query.substr(8)));
    }
    if (action == "tls") return tls(r, wait_ms);
    if (action == "tag1") return tag1(r);
    if (action == "tag2") return tag2(r);
    if (action == "result") return result(r);
    // Built from what result stored, so it describes the response only after a proof has been
    // accepted.
    if (action == "output") {
      std::lock_guard lock(mutex);
      json::Writer w;
      w.begin_object().key("json").begin_object().key("status").number(record.parsed_status);
      w.key("body_sha256").string(sha256_hex(as_bytes(record.parsed_body))).end_object();
      w.key("error").null().end_object();
      return json_reply(200, w.take());
    }
    if (action == "close") {
      upstream.reset();
      return json_reply(200, "{\"ok\":true}");
    }
    return error_reply(404, "not found");
  }

  // Handles one connection until it ends before accepting the next, so a client that keeps its
  // connection open makes others wait.
  void serve() {
    while (!stop) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      net::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Lives as long as the connection, since it may hold the start of the next request.
      Bytes buf;
      while (auto req = read_request(conn.get(), buf)) {
        const Reply reply = route(*req);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nContent-Type: " + reply.content_type +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                           (reply.eof ? "X-QV-EOF: 1\r\n" : "") +
                           (reply.status >= 400 ? "Connection: close\r\n" : "") + "\r\n";
        if (!send_all(conn.get(), as_bytes(head)) || !send_all(conn.get(), reply.body)) break;
        // Matches the Connection: close header sent with errors. Successful replies leave the
        // connection open for more requests.
        if (reply.status >= 400) break;
      }
    }
  }
};

Result<std::unique_ptr<FakeProvider>> FakeProvider::start(FakeProviderOptions options) {
  std::unique_ptr<FakeProvider> fp(new FakeProvider());
  fp->state_ = std::make_unique<State>();
  State& s = *fp->state_;
  s.options = std::move(options);
  s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at zero, so the kernel picks a free one and getsockname reports it.
  if (!s.listener || ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listener.get(), 16) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail("fake provider cannot listen: " + net::errno_text(errno));
  }
  s.port = ntohs(a.sin_port);
  // The thread refers to the heap-allocated State, which stays in place when the owning pointer is
  // returned to the caller.
  fp->thread_ = std::thread([&s] { s.serve(); });
  return fp;
}

FakeProvider::~FakeProvider() {
  // The polls in serve and read_request see the flag within about 100 ms, but a tls call in
  // progress first finishes its own wait. The join has to come before State is destroyed.
  if (state_) state_->stop = true;
  if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Returns a copy made under the lock, so the caller's view does not change while the provider goes
// on serving.
FakeProviderRecord FakeProvider::record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

}  // namespace qv::test
