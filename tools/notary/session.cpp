// The session driver and the two adapters that connect the exchange to a provider: the tls
// route as the byte relay, and tag1/tag2 (with the OT sender) as the record B injector. With
// concurrent calls a second connection carries tag1 beside the request head's upload and the
// output wait beside the result.
#include "notary/session.hpp"

#include <simdjson.h>

#include <atomic>
#include <ctime>
#include <optional>

#include "notary/background_call.hpp"
#include "notary/delivery_seal.hpp"
#include "notary/exchange.hpp"
#include "notary/op_paths.hpp"
#include "notary/sidecar_client.hpp"
#include "notary/tag_sender.hpp"
#include "proto/records.hpp"
#include "provider_core/result/httpresp/response.hpp"
#include "util/json_text.hpp"

namespace qv::notary {
// The answer to the open call, read by way of the layout below. `run_steps` copies its header
// lists and host into both the exchange plan and the proof, so the two describe the same request.
struct OpenReply {
  std::string session_id;
  std::string host;
  proto::HeaderList headers_before;
  std::uint32_t secret_len = 0;
  std::uint32_t secret_len_h2 = 0;
  proto::HeaderList headers_after;
  std::string delivery_pubkey;
};
}  // namespace qv::notary

// A specialization has to stand in a namespace that encloses the primary template, so `qv::notary`
// is closed before it and reopened after it. It must also come before `read_record<OpenReply>` is
// used in `run_steps`.
template <>
struct qv::proto::RecordLayout<qv::notary::OpenReply> {
  using R = qv::notary::OpenReply;
  static constexpr std::string_view name = "OpenReply";
  // Pairs each member with its JSON key. A member added to `OpenReply` needs an entry here as
  // well, or the layout does not know it.
  static constexpr std::array fields = {
      field<&R::session_id>("session_id"),          field<&R::host>("host"),
      field<&R::headers_before>("headers_before"),  field<&R::secret_len>("secret_len"),
      field<&R::secret_len_h2>("secret_len_h2"),    field<&R::headers_after>("headers_after"),
      field<&R::delivery_pubkey>("delivery_pubkey")};
};

namespace qv::notary {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDescriptionTarget = "/.well-known/qv-provider.json";

std::string http_failure(const HttpReply& r) {
  return "HTTP " + std::to_string(r.status) + ": " + r.error_text();
}

// Turns each relay step of the exchange into one signed POST to the session's tls route. It holds
// a reference to the client, which the `Driver` owns and which outlives the relay.
class SidecarRelay : public ByteRelay {
 public:
  SidecarRelay(SidecarClient& client, std::string session_id)
      : client_(client), session_id_(std::move(session_id)) {}

  Result<RelayReply> exchange(std::span<const std::uint8_t> upload, int wait_ms) override {
    const std::string target =
        "/v2/sessions/" + session_id_ + "/tls?wait_ms=" + std::to_string(wait_ms);
    // The client waits 15 s longer than the long poll it asks for, so a poll that uses its full
    // wait still gets its answer: a `wait_ms` of 5000 gives a timeout of 20000 ms.
    auto r = client_.post_signed(target, upload, "application/octet-stream",
                                 milliseconds(wait_ms) + milliseconds(15000));
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(http_failure(*r));
    return RelayReply{std::move(r->body), r->eof};
  }

 private:
  SidecarClient& client_;
  std::string session_id_;
};

// The session's second connection, for the calls that go out beside the first connection's. A
// description GET sent once the open is answered sets it up (TCP, and TLS to a proxy), so that
// its first real call finds it open.
class SecondConnection {
 public:
  explicit SecondConnection(const SessionOptions& o)
      : client_(o.sidecar_url, *o.identity, o.source_address, o.sidecar_ca_file) {}
  // Returns at once and leaves the GET running in the background. The lambda captures `this`, so
  // the object must stay where it is; the target is moved in because the call outlives this
  // function's argument.
  void warm_up(std::string target) {
    warm_.emplace([this, target = std::move(target)] {
      return client_.get(target, kWarmUpTimeout).has_value();  // what it answers is not needed
    });
  }
  // The client, once the warm-up has ended.
  SidecarClient& client() {
    // Dropping the finished or running warm-up joins it, so the caller can block here for as long
    // as the GET lasts. Without that, two threads could use `client_` together. Later calls find
    // `warm_` empty and pass straight through.
    warm_.reset();
    return client_;
  }

 private:
  static constexpr milliseconds kWarmUpTimeout{5000};
  SidecarClient client_;
  // Declared after `client_` and so destroyed before it: the background GET has ended by the time
  // its client goes away.
  std::optional<BackgroundCall<bool>> warm_;
};

// Runs the tag protocol in two phases. `prepare` may start tag1 early, and `inject` finishes the
// work; `inject` also copes with no early start, so the result is the same with one connection or
// two.
class TagProtocolInjector : public RecordBInjector {
 public:
  TagProtocolInjector(SidecarClient& client, SecondConnection* side, std::string session_id)
      : client_(client), side_(side), session_id_(std::move(session_id)) {}

  // With a second connection, tag1 goes out on it at once, beside the tls call that uploads the
  // request head: tag1 needs only the keys. tag2 writes record B into the host stream and so
  // waits for that call's reply (inject).
  void prepare(const RecordBJob& job) override {
    if (!side_) return;
    sender_ = TagSender::start(job);
    // `prepare` cannot return an error. A failed start stays in `sender_`, and `inject` reports
    // it.
    if (!*sender_) return;
    // The captures are evaluated on the calling thread, so the wait for the warm-up inside
    // `client()` happens here and not in the background. The body is held by value, and the lambda
    // is mutable so that it can wipe its copy after the post.
    tag1_.emplace([this, &c = side_->client(), body = (*sender_)->tag1_body()]() mutable {
      auto r = post_tag1(c, body);
      wipe(body);
      return r;
    });
  }

  Status inject(const RecordBJob& job) override {
    // A sender made by `prepare` is kept, because its tag1 body has already gone out and the reply
    // must go back into that same sender to make tag2.
    if (!sender_) sender_ = TagSender::start(job);
    if (!*sender_) return std::unexpected(sender_->error());
    TagSender& sender = **sender_;
    // Either waits for the early tag1 or posts it now on the first connection. Both give the same
    // kind of result, so the checks below serve both cases.
    Result<HttpReply> r1 = tag1_ ? tag1_->take() : post_tag1_here(sender);
    tag1_.reset();
    if (!r1) return std::unexpected(r1.error().context("tag1"));
    if (r1->status != 200) return fail("tag1: " + http_failure(*r1));
    auto tag2 = sender.tag2_body(session_id_, r1->body);
    // Labelled tag1 and not tag2, since what failed is the handling of tag1's reply; nothing has
    // been posted to the tag2 route yet.
    if (!tag2) return std::unexpected(tag2.error().context("tag1"));
    auto r2 = client_.post_signed("/v2/sessions/" + session_id_ + "/tag2", tag2->bytes(),
                                  "application/octet-stream", milliseconds(30000));
    if (!r2) return std::unexpected(r2.error().context("tag2"));
    if (r2->status != 200) return fail("tag2: " + http_failure(*r2));
    return {};
  }

 private:
  Result<HttpReply> post_tag1(SidecarClient& c, const std::string& body) const {
    return c.post_signed("/v2/sessions/" + session_id_ + "/tag1", as_bytes(body),
                         "application/json", milliseconds(30000));
  }
  Result<HttpReply> post_tag1_here(const TagSender& sender) const {
    std::string body = sender.tag1_body();
    auto r = post_tag1(client_, body);
    wipe(body);
    return r;
  }

  SidecarClient& client_;
  SecondConnection* side_;  // null: every call on client_
  std::string session_id_;
  // Has three states: empty before any start, an error after a failed start, or a ready sender.
  // `inject` tests for them in that order.
  std::optional<Result<TagSender>> sender_;
  std::optional<BackgroundCall<Result<HttpReply>>> tag1_;  // last: joined first
};

struct Description {
  std::string api;
  std::string account_id;
  std::vector<std::string> ops;
};

// In simdjson `get` returns an error code, so a true condition means failure. The string views
// point into the parser's memory, and are therefore copied into `Description` before the parser
// goes out of scope.
Result<Description> read_description(const HttpReply& r) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(reinterpret_cast<const char*>(r.body.data()), r.body.size()).get(doc)) {
    return fail("the description document is not JSON");
  }
  Description d;
  std::string_view api, account;
  simdjson::dom::array ops;
  if (doc["api"].get(api) || doc["account_id"].get(account) || doc["ops"].get(ops)) {
    return fail("the description document lacks api, account_id or ops");
  }
  d.api = api;
  d.account_id = account;
  for (auto op : ops) {
    std::string_view name;
    // An entry that is not a string is skipped and does not fail the whole document.
    if (!op.get(name)) d.ops.emplace_back(name);
  }
  return d;
}

// Parses and rewrites the text without optional whitespace, so `{ "a": 1 }` becomes `{"a":1}`.
// `run_steps` uses this one result for both the path and the task.
Result<std::string> compact_json(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc)) return fail("params are not valid JSON");
  return simdjson::minify(doc);
}

// Both members empty means that the handler finished without error and its output was null.
struct OutputAnswer {
  std::optional<std::string> json;  // compact JSON, nullopt for null
  std::optional<std::string> error;
};

// Asks output with long polls until the handler's outcome is there, or the deadline has passed,
// or `stop` is set (both looked at between polls).
Result<OutputAnswer> collect_output(SidecarClient& client, const std::string& target,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::atomic<bool>* stop) {
  // Since the deadline is looked at between polls, the wait can overrun it: with a 60 s limit, a
  // poll begun at 59 s may hold until about 89 s, or longer if the client's own 45 s timeout has
  // to end it.
  for (;;) {
    auto out =
        client.post_signed(target + "?wait_ms=30000", {}, "application/json", milliseconds(45000));
    if (!out) return std::unexpected(out.error());
    if (out->status != 200) return fail(http_failure(*out));
    auto resp = proto::read_handle_resp(out->body_text());
    if (!resp) return fail("bad output reply: " + resp.error());
    // Waiting is recognized by this exact text; another error text counts as the handler's final
    // outcome. When the deadline or `stop` ends the loop, this timeout text itself is returned in
    // `error`, as an answer and not as a failed call.
    const bool waiting = resp->error && *resp->error == "timeout: the handler has not finished";
    if (waiting && std::chrono::steady_clock::now() < deadline && !(stop && stop->load())) continue;
    OutputAnswer h;
    if (resp->json) h.json = resp->json->text;
    h.error = resp->error;
    return h;
  }
}

// Holds the state of one session run. `run_steps` does the work in order and keeps `current_` and
// `opened_` up to date, from which `run` builds the error text and decides whether a session still
// has to be closed.
class Driver {
 public:
  // Dereferences `identity`, so the null check in `run_session` has to come first. The options are
  // kept by reference and must outlive the driver.
  explicit Driver(const SessionOptions& o)
      : o_(o), client_(o.sidecar_url, *o.identity, o.source_address, o.sidecar_ca_file) {
    if (o.concurrent_calls) side_.emplace(o);
  }

  std::expected<SessionReport, std::string> run() {
    auto st = run_steps();
    if (!st) {
      // A failure after the open still closes the session. The outcome of that close is ignored,
      // so the caller gets the error that stopped the run.
      if (opened_) close_quietly();
      return std::unexpected(current_ + ": " + st.error().chain_text());
    }
    return std::move(report_);
  }

 private:
  void step(std::string name, std::string detail) {
    SessionStep s{std::move(name), std::move(detail)};
    // The callback runs synchronously and sees the step before it is moved into the report.
    if (o_.on_step) o_.on_step(s);
    report_.steps.push_back(std::move(s));
  }
  std::string session_target(std::string_view action) const {
    return "/v2/sessions/" + report_.session_id + "/" + std::string(action);
  }
  void close_quietly() {
    (void)client_.post_signed(session_target("close"), {}, "application/json", milliseconds(5000));
  }

  Status run_steps() {
    current_ = "provider";
    auto desc_reply = client_.get(kDescriptionTarget, milliseconds(10000));
    if (!desc_reply) return std::unexpected(desc_reply.error());
    if (desc_reply->status != 200) return fail(http_failure(*desc_reply));
    auto desc = read_description(*desc_reply);
    if (!desc) return std::unexpected(desc.error());
    if (desc->api != "qv-relay/2")
      return fail("the provider speaks " + desc->api + ", not qv-relay/2");
    report_.api = desc->api;
    report_.account_id = desc->account_id;
    report_.ops = desc->ops;
    std::string ops_text;
    for (const auto& op : desc->ops) ops_text += (ops_text.empty() ? "" : ", ") + op;
    step("provider", desc->account_id + " serves " + (ops_text.empty() ? "no ops" : ops_text));

    current_ = "open";
    auto params = compact_json(o_.params_json);
    if (!params) return std::unexpected(params.error());
    // Done before the open, so a parameter error ends the run with no session to close. A path
    // computed for a built-in op takes precedence over `o_.path`, and "/" is the last resort.
    auto path = builtin_op_path(o_.op, *params);
    if (!path) return std::unexpected(path.error());
    report_.path = path->value_or(o_.path.value_or("/"));
    proto::Task task{o_.task_id, o_.op, proto::RawJson{*params},
                     o_.provider.empty() ? desc->account_id : o_.provider};
    const std::string open_body = "{\"task\":" + proto::write_task(task) + "}";
    auto open = client_.post_signed("/v2/sessions", as_bytes(open_body), "application/json",
                                    milliseconds(30000));
    if (!open) return std::unexpected(open.error());
    if (open->status != 200) return fail(http_failure(*open));
    auto reply = proto::read_record<OpenReply>(open->body_text());
    if (!reply) return fail("bad open reply: " + reply.error());
    report_.session_id = reply->session_id;
    report_.host = reply->host;
    // Set once the reply has been read, because the close target needs the session id. From here
    // on `run` closes the session on failure.
    opened_ = true;
    // The second connection is set up once the open has proven the first one, beside the TLS
    // handshake's relay calls: a server at its connection cap closes an unproven connection of
    // an address that holds two more of them than a newcomer, so this notary never holds two.
    if (side_) side_->warm_up(std::string(kDescriptionTarget));
    step("open", "session " + reply->session_id + " for " + reply->host + reply_summary(*reply));

    current_ = "exchange";
    SidecarRelay relay(client_, reply->session_id);
    TagProtocolInjector injector(client_, side_ ? &*side_ : nullptr, reply->session_id);
    ExchangePlan plan;
    plan.host = reply->host;
    plan.path = report_.path;
    plan.headers_before = reply->headers_before;
    plan.headers_after = reply->headers_after;
    plan.h2 = o_.h2;
    // In HTTP/2 record B is a whole CONTINUATION frame, so the 9-byte frame header is added: a
    // `secret_len_h2` of 100 gives 109 bytes. In HTTP/1.1 the secret block is the whole record.
    plan.record_b_len = o_.h2 ? 9 + std::size_t{reply->secret_len_h2} : reply->secret_len;
    plan.tls.ca_file = o_.ca_file;
    plan.tls.insecure = o_.insecure;
    plan.wait_ms = o_.wait_ms;
    plan.short_poll = std::chrono::milliseconds(o_.short_poll_ms);
    plan.timeout = o_.exchange_timeout;
    // These steps are reported as "tls", while an error from the exchange carries the prefix
    // "exchange" from `current_`.
    plan.on_step = [this](std::string_view text) { step("tls", std::string(text)); };
    auto ex = run_exchange(relay, injector, plan);
    if (!ex) return std::unexpected(ex.error());

    current_ = "proof";
    auto parsed = core::parse_delivered_response(as_text(ex->delivered));
    if (!parsed) return fail("the delivered response: " + parsed.error());
    proto::Proof proof;
    proof.v = 1;
    proof.task_id = task.task_id;
    proof.op = task.op;
    proof.provider = task.provider;
    proof.host = reply->host;
    proof.method = "GET";
    proof.path = report_.path;
    proof.headers_before = reply->headers_before;
    proof.secret_len = reply->secret_len;
    proof.headers_after = reply->headers_after;
    proof.tls_version = ex->tls.version;
    proof.cipher = ex->tls.cipher;
    proof.tls_profile = kTlsProfile;
    proof.alpn = ex->alpn;
    proof.cert_sha256 = ex->tls.cert_sha256;
    proof.time = ex->finished_unix;
    proof.status = parsed->status;
    // Two different hashes: this one covers the response bytes as delivered, framing included, and
    // the next covers the body that the provider's parser extracted.
    proof.response_sha256 = sha256_hex(ex->delivered);
    proof.body_sha256 = sha256_hex(parsed->body);
    // The default is the count of whole UTC days since 1970; integer division drops the rest of
    // the day, so 1700000000 / 86400 gives 19675.
    proof.epoch = o_.epoch.value_or(static_cast<std::uint64_t>(std::time(nullptr)) / 86400);
    // Must follow the last assignment to a proof field, since a later change would not be covered
    // by the signature. It also fills `pubkey`, so the proof is written out after it.
    sign_proof(*o_.identity, proof);
    report_.status = proof.status;
    report_.alpn = proof.alpn;
    report_.cipher = proof.cipher;
    report_.cert_sha256 = proof.cert_sha256;
    report_.delivered_size = ex->delivered.size();
    report_.response_sha256 = proof.response_sha256;
    report_.body_sha256 = proof.body_sha256;
    report_.proof_json = proto::write_proof(proof);
    step("proof", "status " + std::to_string(proof.status) + ", response " +
                      proof.response_sha256.substr(0, 16) + "..., body " +
                      std::to_string(parsed->body.size()) + " bytes, epoch " +
                      std::to_string(proof.epoch));

    current_ = "result";
    // The length is checked before decoding because 64 digits make exactly the 32 bytes that the
    // fixed-size span below requires; building that span over a shorter buffer would be undefined
    // behaviour.
    auto delivery_key =
        reply->delivery_pubkey.size() == 64 ? hex_decode(reply->delivery_pubkey) : std::nullopt;
    if (!delivery_key) return fail("delivery_pubkey is not 64 hex digits");
    const auto box = seal_delivery_box(std::span<const std::uint8_t, 32>(delivery_key->data(), 32),
                                       reply->session_id, ex->delivered);
    json::Writer w;
    w.begin_object().key("proof");
    proto::write_proof(w, proof);
    w.key("body_box")
        .begin_object()
        .key("epk")
        .string(box.epk)
        .key("nonce")
        .string(box.nonce)
        .key("ct")
        .string(box.ct)
        .end_object()
        .end_object();
    const std::string result_body = w.take();
    // With a second connection the output wait goes out beside the result: it is answered once
    // the handler's outcome is recorded, which follows the result.
    std::atomic<bool> stop_output{false};
    // Declared after `stop_output`, which its task reads through a pointer. On an early return it
    // is destroyed first, so the task is joined while the flag still exists.
    std::optional<BackgroundCall<Result<OutputAnswer>>> output;
    if (side_) {
      // The client and the deadline are fixed on this thread before the task starts. The output
      // timeout therefore also runs while the result is being posted; with one connection it
      // starts after the result is accepted.
      output.emplace([&c = side_->client(), target = session_target("output"),
                      deadline = std::chrono::steady_clock::now() + o_.output_timeout,
                      &stop_output] { return collect_output(c, target, deadline, &stop_output); });
    }
    auto result = client_.post_signed(session_target("result"), as_bytes(result_body),
                                      "application/json", milliseconds(60000));
    if (!result || result->status != 200) {
      if (output) {  // the close ends the output wait (404 "session closed"); then it is joined
        // The flag is set before the close, so a poll that comes back as still waiting is not
        // followed by another. Joining without the close could take a full long poll. Clearing
        // `opened_` keeps `run` from closing a second time.
        stop_output = true;
        close_quietly();
        opened_ = false;
        output.reset();
      }
      if (!result) return std::unexpected(result.error());
      return fail(http_failure(*result));
    }
    step("result", "accepted (" + std::to_string(result_body.size()) + " bytes posted)");

    current_ = "output";
    auto handler =
        output ? output->take()
               : collect_output(client_, session_target("output"),
                                std::chrono::steady_clock::now() + o_.output_timeout, nullptr);
    output.reset();
    if (!handler) return std::unexpected(handler.error());
    report_.output_json = handler->json;
    report_.output_error = handler->error;
    // A handler failure does not fail the session: it goes into `output_error`, and the run
    // continues to the close and returns a report.
    step("output", handler->error ? "handler failed: " + *handler->error
                                  : "handler output " + report_.output_json.value_or("null"));

    current_ = "close";
    auto closed =
        client_.post_signed(session_target("close"), {}, "application/json", milliseconds(10000));
    // Cleared before the reply is checked, so a failed close is reported but not tried again by
    // `run`.
    opened_ = false;
    if (!closed) return std::unexpected(closed.error());
    if (closed->status != 200) return fail(http_failure(*closed));
    step("close", "session closed");
    return {};
  }

  static std::string reply_summary(const OpenReply& r) {
    return ": " + std::to_string(r.headers_before.size()) + " header(s) before, " +
           std::to_string(r.headers_after.size()) + " after, secret block " +
           std::to_string(r.secret_len) + " bytes (h2 " + std::to_string(r.secret_len_h2) + ")";
  }

  const SessionOptions& o_;
  SidecarClient client_;
  // Built in place and not moved afterwards, as its background call holds its address. It outlives
  // the injector and the output task, which are locals of `run_steps` and use its client.
  std::optional<SecondConnection> side_;  // with concurrent_calls
  SessionReport report_;
  std::string current_;
  bool opened_ = false;
};

}  // namespace

// The missing identity is reported in the same "<step>: <message>" form as errors from the run,
// with "options" as the step.
std::expected<SessionReport, std::string> run_session(const SessionOptions& options) {
  if (!options.identity) return std::unexpected(std::string("options: no notary identity"));
  Driver driver(options);
  return driver.run();
}

}  // namespace qv::notary
