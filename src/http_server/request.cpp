// Request operations: accessors, body reading with the 100-continue reply, the deadline reader,
// authentication mark, body interrupt, shutdown and the single in-order reply.
#include <fmt/format.h>

#include <utility>

#include "http_server/request_core.hpp"
#include "http_server/response_writer.hpp"
#include "util/text.hpp"

namespace qv::http {

// Copies what the response writer needs out of the request head. When several TE headers are
// present the last one wins, because each match overwrites ctx.te.
ReplyContext RequestCore::reply_context() const {
  ReplyContext ctx;
  ctx.major = head.major;
  ctx.minor = head.minor;
  ctx.head_method = head.method == "HEAD";
  ctx.keep_alive = keep_alive;
  for (const auto& [name, value] : head.headers)
    if (text::equals_ignore_ascii_case(name, "TE")) ctx.te = value;
  return ctx;
}

// Runs once per accepted request, since it clears `proven`. The end time is stored before the busy
// flag drops: in the other order, ConnectionRecord::proven could see an idle connection with an
// old time and count it as lapsed.
void RequestCore::end_proven() {
  if (!proven || !record) return;
  proven = false;
  record->proven_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
  record->proven_busy.store(false);
}

// Completeness must be asked before the reset destroys the reader. A request without a body counts
// as complete.
bool RequestCore::release_body() {
  bool complete = !body || body->complete();
  body.reset();
  return complete;
}

void RequestCore::end_connection() {
  if (conn)
    conn->close();
  else if (socket_handle)
    socket_handle->shutdown_both();
}

std::expected<void, IoError> RequestCore::write_reply(Response& response,
                                                      Socket::Deadline deadline) {
  if (replied) return std::unexpected(IoError{"the reply was already written"});
  // Set before any step that can fail, so a failed reply is never tried again, neither by a second
  // call nor by the destructor.
  replied = true;
  bool body_complete = release_body();
  if (!conn) return std::unexpected(IoError{"no connection"});
  // The wait and the write share one deadline, so time spent behind earlier replies shortens the
  // time left for writing.
  if (!conn->wait_turn(seq, deadline)) {
    // Closed meanwhile, or the earlier replies took the whole time: the connection ends.
    conn->close();
    end_proven();
    conn->finish_turn(seq, true);
    return std::unexpected(IoError{"connection closed"});
  }
  ReplyContext ctx = reply_context();
  // A body left unread makes the rest of the stream unusable: the connection ends after this.
  if (!body_complete) ctx.keep_alive = false;
  auto written = write_response(conn->socket(), ctx, response, deadline);
  // On success the writer's result says whether the connection must close; a failed write always
  // closes it.
  bool close = written ? *written : true;
  if (!written)
    conn->close();  // a reply cut short leaves nothing usable on the connection
  else if (close)
    conn->socket().shutdown_write();
  end_proven();
  // Comes last, after the reply bytes and the proven time are settled, because it lets the next
  // request in sequence go ahead.
  conn->finish_turn(seq, close);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Gives up the turn even when nobody replied; otherwise later requests on the connection would
// wait behind this sequence number until their deadlines.
RequestCore::~RequestCore() {
  if (!conn) return;
  if (!replied) {
    release_body();
    if (socket_handle) {
      end_connection();
      end_proven();
      conn->finish_turn(seq, true);
    } else {
      Response empty{500, {}, std::string()};
      (void)write_reply(empty, std::chrono::steady_clock::now() + receive_timeout_cap);
    }
  }
  conn->request_released();
}

Request::Request(std::unique_ptr<RequestCore> core) : core_(std::move(core)) {}
Request::Request(Request&&) noexcept = default;
// Assigning over an unanswered request destroys its old core, which runs the no-reply path of
// ~RequestCore.
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

namespace {
// The accessors return references, so a moved-from request needs objects with static lifetime to
// refer to.
const std::string kEmpty;
const std::vector<Header> kNoHeaders;
const std::optional<net::SocketAddress> kNoAddress;
}  // namespace

const std::string& Request::method() const {
  return core_ ? core_->head.method : kEmpty;
}
const std::string& Request::target() const {
  return core_ ? core_->head.target : kEmpty;
}
int Request::version_major() const {
  return core_ ? core_->head.major : 1;
}
int Request::version_minor() const {
  return core_ ? core_->head.minor : 1;
}
const std::vector<Header>& Request::headers() const {
  return core_ ? core_->head.headers : kNoHeaders;
}

// The view points into the stored head, so it must not outlive this request.
std::optional<std::string_view> Request::header(std::string_view name) const {
  if (!core_) return std::nullopt;
  for (const auto& [n, v] : core_->head.headers)
    if (text::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

const std::optional<net::SocketAddress>& Request::remote_address() const {
  return core_ ? core_->remote : kNoAddress;
}

std::optional<std::uint64_t> Request::body_length() const {
  return core_ ? core_->content_length : std::nullopt;
}

bool Request::continue_pending() const {
  return core_ && core_->continue_pending;
}

// Once a reply was started the body is gone, and reading gives an error rather than 0, which would
// look like a normal end.
std::expected<std::size_t, IoError> Request::read_body(std::span<std::uint8_t> buf) {
  if (!core_ || !core_->body) return std::unexpected(IoError{"the body is no longer available"});
  if (core_->continue_pending) {
    auto sent = send_continue();
    if (!sent) return std::unexpected(sent.error());
  }
  return core_->body->read(buf);
}

std::expected<void, IoError> Request::send_continue() {
  if (!core_ || !core_->continue_pending) return {};
  if (core_->replied || !core_->conn)
    return std::unexpected(IoError{"the reply was already written"});
  // Cleared before the wait and the send, so the interim reply is attempted at most once.
  core_->continue_pending = false;
  // The interim reply belongs to this request's turn on the connection.
  const auto deadline = std::chrono::steady_clock::now() + core_->receive_timeout_cap;
  // Without the turn, the interim line could land in the middle of an earlier request's reply. The
  // turn is kept for the final reply.
  if (!core_->conn->wait_turn(core_->seq, deadline))
    return std::unexpected(IoError{"connection closed"});
  auto line = fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", core_->head.major, core_->head.minor);
  return core_->conn->socket().send_all(line, deadline);
}

// A second call wraps the already wrapped reader instead of replacing its deadline.
void Request::set_body_deadline(std::chrono::steady_clock::time_point deadline) {
  if (!core_ || !core_->body) return;
  core_->body = deadline_body(std::move(core_->body), deadline, core_->receive_timeout_cap);
}

void Request::mark_authenticated() {
  if (!core_) return;
  if (core_->record && !core_->proven) {
    core_->proven = true;
    // Busy is set before `authenticated`, so another thread never sees a marked connection that is
    // not busy and still has a zero end time.
    core_->record->proven_busy.store(true);
    core_->record->authenticated.exchange(true);
  }
  // The exchange empties the hook before running it, so marking again does not repeat it. It runs
  // even without a connection record.
  if (auto hook = std::exchange(core_->on_authenticated, nullptr)) hook();
}

void Request::on_authenticated(std::function<void()> hook) {
  if (core_) core_->on_authenticated = std::move(hook);
}

// Shares ownership of the socket, so the handle stays usable after the request is gone.
BodyInterrupt Request::body_interrupt() const {
  return BodyInterrupt(core_ ? core_->socket_handle : nullptr);
}

void BodyInterrupt::operator()() const {
  if (socket_) socket_->shutdown_read();
}

void Request::shutdown_connection() {
  if (core_) core_->end_connection();
}

std::expected<void, IoError> Request::respond(Response response) {
  if (!core_) return std::unexpected(IoError{"no request"});
  // The deadline is fixed here: with a 30 s cap, a reply that waits 20 s for its turn has 10 s
  // left to be written.
  return core_->write_reply(response,
                            std::chrono::steady_clock::now() + core_->receive_timeout_cap);
}

std::expected<void, IoError> Request::respond(Response response,
                                              std::chrono::steady_clock::time_point deadline) {
  if (!core_) return std::unexpected(IoError{"no request"});
  return core_->write_reply(response, deadline);
}

// True means the response was used up, not that it reached the client: the write's result is
// dropped. The turn is checked first because the deadline passed on is already now, which leaves
// no time to wait.
bool Request::respond_now(Response& response) {
  if (!core_ || core_->replied || !core_->conn || !core_->conn->is_turn(core_->seq)) return false;
  (void)core_->write_reply(response, std::chrono::steady_clock::now());
  return true;
}

}  // namespace qv::http
