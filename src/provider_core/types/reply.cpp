// JSON error bodies and the common success replies of the public routes.
#include "provider_core/types/reply.hpp"

#include "util/json_text.hpp"

namespace qv::core {

Reply json_error(std::uint16_t status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return Reply{w.take(), std::string(kJsonType), status, false};
}

Reply json_reply(std::string json) {
  return Reply{std::move(json), std::string(kJsonType), 200, false};
}

Reply bytes_reply(std::string bytes, bool eof) {
  return Reply{std::move(bytes), std::string(kBytesType), 200, eof};
}

Reply ok_reply() {
  return json_reply("{\"ok\":true}");
}

}  // namespace qv::core
