// Builds the provider description on every request from the configuration.
#include "provider_core/routes/provider_description.hpp"

#include <algorithm>

#include "util/json_text.hpp"

namespace qv::core {

Reply provider_description(std::string_view account_id, std::vector<std::string> op_names) {
  std::ranges::stable_sort(op_names);  // std::string compares bytes as unsigned char
  json::Writer w;
  w.begin_object().key("api").string("qv-relay/2").key("account_id").string(account_id);
  w.key("ops").begin_array();
  for (const auto& name : op_names) w.string(name);
  w.end_array().end_object();
  return json_reply(w.take());
}

}  // namespace qv::core
