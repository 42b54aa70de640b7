// The sidecar under test of the flow and fault tests, and the notary steps that drive it.
#include "support/sidecar_harness.hpp"

#include <simdjson.h>

#include <algorithm>

#include "notary/delivery_seal.hpp"
#include "proto/records.hpp"
#include "provider_core/result/verified_result.hpp"
#include "support/notary_signer.hpp"
#include "support/result_json.hpp"
#include "util/bytes.hpp"

namespace qv::test {
namespace {

bool read_header_list(simdjson::dom::element e, proto::HeaderList& out) {
  simdjson::dom::array list;
  if (e.get_array().get(list) != simdjson::SUCCESS) return false;
  for (auto pair : list) {
    simdjson::dom::array nv;
    std::string_view name, value;
    if (pair.get_array().get(nv) != simdjson::SUCCESS || nv.size() != 2) return false;
    if (nv.at(0).get_string().get(name) != simdjson::SUCCESS) return false;
    if (nv.at(1).get_string().get(value) != simdjson::SUCCESS) return false;
    // Copied because both views point into the parser's own storage, which ends with
    // read_open_reply.
    out.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

}  // namespace

std::optional<Opened> read_open_reply(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return std::nullopt;
  Opened o;
  std::string_view id, host, pubkey;
  std::uint64_t secret_len = 0;
  // Each get yields an error code that is non-zero on failure, so the chain stops at the first
  // field that is absent or of another type.
  if (root["session_id"].get_string().get(id) || root["host"].get_string().get(host) ||
      root["secret_len"].get_uint64().get(secret_len) ||
      root["delivery_pubkey"].get_string().get(pubkey)) {
    return std::nullopt;
  }
  if (!read_header_list(root["headers_before"], o.headers_before) ||
      !read_header_list(root["headers_after"], o.headers_after)) {
    return std::nullopt;
  }
  o.id = id;
  o.host = host;
  o.secret_len = static_cast<std::uint32_t>(secret_len);
  o.delivery_pubkey = pubkey;
  return o;
}

// Members are built in declaration order: options, notary, servers. The settings read the first
// two, so `servers` must stay last in the class. `opts` has been moved from by then, which is why
// they read the member `options`.
SidecarHarnessBase::SidecarHarnessBase(HandlerScript script, SidecarOptions opts,
                                       const std::string& upstream_address)
    : options(std::move(opts)),
      notary(std::move(*notary::NotaryIdentity::from_seed_text(kNotarySeed))),
      servers(std::move(script),
              InProcessSidecarSettings{
                  .account = kAccount,
                  .op = kOp,
                  .host = kHost,
                  .control_token = kToken,
                  .notary_key = notary.public_key(),
                  .dial_address = options.dial_address.value_or(upstream_address),
                  .handler_url = options.handler_url,
                  .handler_path = options.handler_path,
                  .fetch_wait = options.fetch_wait,
                  .result_wait = options.result_wait,
                  .idle_limit = options.idle_limit,
                  .connect_timeout = options.connect_timeout,
                  .handler_timeout = options.handler_timeout,
                  .max_sessions = options.max_sessions,
              }) {}

HttpReply SidecarHarnessBase::post_signed(const std::string& target, const std::string& body,
                                          std::chrono::milliseconds timeout) {
  return signed_post(notary, public_url(), target, body, timeout);
}

HttpReply SidecarHarnessBase::open(const std::string& task_id, const std::string& params,
                                   std::chrono::milliseconds timeout) {
  // `params` is spliced in as raw JSON and must be a complete value; `task_id` goes between quotes
  // unescaped. The defaults give
  // {"task":{"task_id":"task-1","op":"test.op","params":{},"provider":"provider.near"}}.
  std::string body = R"({"task":{"task_id":")" + task_id + R"(","op":")" + kOp + R"(","params":)" +
                     params + R"(,"provider":")" + kAccount + R"("}})";
  return post_signed("/v2/sessions", body, timeout);
}

HttpReply SidecarHarnessBase::call(const std::string& id, const std::string& route,
                                   const std::string& body, const std::string& query,
                                   std::chrono::milliseconds timeout) {
  // With id "abc", route "tag1" and query "a=1" this is "/v2/sessions/abc/tag1?a=1"; an empty
  // query adds no question mark.
  std::string target = "/v2/sessions/" + id + "/" + route + (query.empty() ? "" : "?" + query);
  return post_signed(target, body, timeout);
}

HttpReply SidecarHarnessBase::control(const std::string& target, const std::string& body,
                                      std::optional<std::string> token, const char* method) {
  Headers headers{{"Content-Type", "application/json"}};
  // nullopt leaves the header out altogether, while an empty string still sends it with an empty
  // value.
  if (token) headers.emplace_back("X-QV-Control-Token", *token);
  return http_call(control_url() + target, body, headers, 40s, method);
}

HttpReply SidecarHarnessBase::tag1(const Opened& s) {
  std::array<std::uint8_t, 16> key{};
  random_fill(key);
  notary::RecordBJob job;
  job.seq = 1;
  job.key = key;
  random_fill(job.nonce);
  // One more than the session's secret length: 32 gives 33. The addition is done in size_t, so the
  // largest 32-bit length doesn't wrap to 0.
  job.inner_len = std::size_t{s.secret_len} + 1;
  job.proto = "h1";
  auto sender = notary::TagSender::start(job);
  // Status 0 marks a failure before any request was sent; a real HTTP status is never 0.
  if (!sender) return HttpReply{0, {}, {}, sender.error().chain_text()};
  // Stored before the call because tag2 must continue with this same sender. Another tag1 replaces
  // it.
  tag_sender_ = std::make_unique<notary::TagSender>(std::move(*sender));
  std::string body = tag_sender_->tag1_body();
  HttpReply r = call(s.id, "tag1", body);
  wipe(body);
  // tag2 computes its body from this reply, so only the body of an accepted tag1 is kept.
  if (r.status == 200) tag1_reply_ = r.body;
  return r;
}

HttpReply SidecarHarnessBase::tag2(const Opened& s) {
  if (!tag_sender_) return HttpReply{0, {}, {}, "tag2 before tag1"};
  auto body = tag_sender_->tag2_body(s.id, as_bytes(tag1_reply_));
  if (!body) return HttpReply{0, {}, {}, body.error().chain_text()};
  std::string text(as_text(body->bytes()));
  HttpReply r = call(s.id, "tag2", text);
  wipe(text);
  return r;
}

// Builds the proof from the session's open reply and from `response`, which must be a full
// HTTP/1.1 message with its blank line. Passing another `task_id` than the session's gives a
// validly signed proof for the wrong task.
HttpReply SidecarHarnessBase::result(const Opened& s, const std::string& task_id,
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
  p.tls_profile = "test-harness";
  p.alpn = "http/1.1";
  p.cert_sha256 = std::string(64, 'c');
  p.time = unix_now();
  // Derived from p.time rather than a second clock reading, so the two agree even when the day
  // changes during the call.
  p.epoch = p.time / core::kSecsPerDay;
  // Status and digests from the response's own parse.
  const auto head_end = response.find("\r\n\r\n");
  // "HTTP/1.1 " is nine characters, so the three from index 9 are the status: "HTTP/1.1 200 OK"
  // gives 200. std::stoi throws if they are not a number.
  p.status = static_cast<std::uint16_t>(std::stoi(response.substr(9, 3)));
  p.response_sha256 = notary::sha256_hex(as_bytes(response));
  // The body starts after the four bytes of the blank line: in "HTTP/1.1 200 OK\r\n\r\nhi"
  // head_end is 15 and the body begins at 19.
  p.body_sha256 = notary::sha256_hex(as_bytes(std::string_view(response).substr(head_end + 4)));
  // Signing comes last, once every field is filled in; a field changed afterwards would no longer
  // match what was signed.
  notary::sign_proof(notary, p);
  auto pub = hex_decode(s.delivery_pubkey);
  std::array<std::uint8_t, 32> pubkey{};
  // Reads exactly 32 bytes, so the delivery key must be valid hex of at least 64 digits.
  std::copy_n(pub->begin(), 32, pubkey.begin());
  auto box = notary::seal_delivery_box(pubkey, s.id, as_bytes(response));
  return call(s.id, "result", result_json(p, box));
}

void SidecarHarnessBase::hand_result(const core::SessionPtr& s,
                                     std::optional<std::string> rejection) {
  {
    // The fetch state and the result change under one lock, so a waiter that sees ResultDone also
    // finds the result.
    std::lock_guard lock(s->state.mu);
    s->state.data.fetch = core::FetchState::ResultDone;
    if (rejection) {
      s->state.data.result = std::unexpected(*rejection);
    } else {
      core::VerifiedResult result;
      result.status = 200;
      result.headers = {{"content-type", "text/plain"}};
      result.body = {'o', 'k'};
      result.raw = {'r', 'a', 'w'};
      result.proof.task_id = s->task.task_id;
      s->state.data.result = std::make_shared<const core::VerifiedResult>(std::move(result));
    }
  }
  // Notified after the lock is released, so a woken thread need not block on a mutex still held
  // here.
  s->state.cv.notify_all();
}

// Takes the three locks one after another, never nested, so no lock order is imposed on the
// session's threads. The view is therefore not one snapshot: reader_eof and host_socket may be
// newer than the state fields.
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
    // False without a fetch record; otherwise either block still holding bytes is enough.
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

}  // namespace qv::test
