// HandleResp reader and the handler reply decision table.
#include "sidecar/handle_reply.hpp"

#include <fmt/format.h>
#include <simdjson.h>

namespace qv::sidecar {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The "json" member: null counts as absent; anything else kept as compact text.
std::optional<std::string> json_value(element e) {
  if (e.is_null()) return std::nullopt;
  return simdjson::minify(e);
}

std::expected<std::optional<std::string>, std::string> error_value(element e) {
  if (e.is_null()) return std::optional<std::string>{};
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) {
    return std::unexpected(std::string("invalid type: field `error` must be a string or null"));
  }
  return std::optional<std::string>(std::string(text));
}

}  // namespace

std::expected<HandleResp, std::string> read_handle_resp(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS) {
    return std::unexpected(std::string(simdjson::error_message(err)));
  }
  HandleResp out;
  if (root.type() == element_type::ARRAY) {
    simdjson::dom::array items;
    if (root.get_array().get(items) != simdjson::SUCCESS)
      return std::unexpected(std::string("invalid type"));
    if (items.size() > 2) return std::unexpected(std::string("invalid length: at most 2 values"));
    std::size_t index = 0;
    for (element item : items) {
      if (index == 0) {
        out.json = json_value(item);
      } else {
        auto e = error_value(item);
        if (!e) return std::unexpected(e.error());
        out.error = std::move(*e);
      }
      ++index;
    }
    return out;
  }
  if (root.type() != element_type::OBJECT) {
    return std::unexpected(std::string("invalid type: expected an object or an array"));
  }
  bool seen_json = false;
  bool seen_error = false;
  simdjson::dom::object fields;
  if (root.get_object().get(fields) != simdjson::SUCCESS)
    return std::unexpected(std::string("invalid type"));
  for (auto field : fields) {
    if (field.key == "json") {
      if (seen_json) return std::unexpected(std::string("duplicate field `json`"));
      seen_json = true;
      out.json = json_value(field.value);
    } else if (field.key == "error") {
      if (seen_error) return std::unexpected(std::string("duplicate field `error`"));
      seen_error = true;
      auto e = error_value(field.value);
      if (!e) return std::unexpected(e.error());
      out.error = std::move(*e);
    }
  }
  return out;
}

std::expected<core::HandlerOutput, core::HandlerFailure> judge_handle_reply(long status,
                                                                            std::string_view body) {
  auto bad_reply = [status] {
    return std::unexpected(core::HandlerFailure{
        std::string("handler bad reply"), fmt::format("HTTP {} without a usable body", status)});
  };
  auto resp = read_handle_resp(body);
  if (!resp) return bad_reply();
  if (resp->error) return std::unexpected(core::HandlerFailure{std::nullopt, *resp->error});
  if (status != 200) return bad_reply();
  return std::move(resp->json);
}

}  // namespace qv::sidecar
