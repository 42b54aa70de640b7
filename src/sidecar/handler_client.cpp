// The /handle call.
#include "sidecar/handler_client.hpp"

#include "proto/records.hpp"
#include "sidecar/handle_reply.hpp"
#include "sidecar/handler_http.hpp"
#include "util/json_text.hpp"

namespace qv::sidecar {

std::string handler_base(std::string_view handler_url) {
  while (!handler_url.empty() && handler_url.back() == '/') handler_url.remove_suffix(1);
  return std::string(handler_url);
}

std::string handle_request_body(const core::Session& session) {
  proto::Task task{session.task.task_id, session.task.op, proto::RawJson{session.task.params_json},
                   session.task.provider};
  json::Writer w;
  // The task goes in raw because write_task already returns JSON; string() would turn it into a
  // quoted string.
  w.begin_object().key("session_id").string(session.id).key("task").raw(proto::write_task(task));
  w.end_object();
  return w.take();
}

HandlerClient::HandlerClient(HandlerClientSettings settings,
                             std::shared_ptr<HandlerRegistry> registry)
    : settings_(std::move(settings)), registry_(std::move(registry)) {
  settings_.handler_url = handler_base(settings_.handler_url);
}

std::expected<core::HandlerOutput, core::HandlerFailure> HandlerClient::run_handler(
    const core::SessionPtr& session) {
  // Registered before the request goes out, because the handler calls the control API while this
  // call is still waiting, and that looks the session up by its id. The entry must stay a named
  // local so that it lasts until the return.
  RegistryEntry entry(*registry_, session);

  PostRequest request;
  request.url = settings_.handler_url + "/handle";
  request.headers = {{"Content-Type", "application/json"},
                     {"X-QV-Control-URL", settings_.control_url},
                     {"X-QV-Control-Token", settings_.control_token}};
  request.body = handle_request_body(*session);
  request.timeout = settings_.timeout;
  request.body_limit = kHandlerReplyLimit;

  auto reply = http_post(request);
  if (!reply) {
    // NoReply is told apart from the other failure stages: it becomes "handler unreachable", while
    // a reply that began but could not be read counts as a bad reply.
    if (reply.error().stage == PostFailure::Stage::NoReply) {
      return std::unexpected(
          core::HandlerFailure{std::string("handler unreachable"), reply.error().text});
    }
    return std::unexpected(core::HandlerFailure{std::string("handler bad reply"),
                                                "reply unreadable: " + reply.error().text});
  }
  return judge_handle_reply(reply->status, reply->body);
}

}  // namespace qv::sidecar
