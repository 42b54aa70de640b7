// Parameter rules and request paths of the built-in ops. Ops configured as NAME=HOST outside the
// built-in names have neither: their params go to the handler unexamined.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

// The path the op prescribes for these params (none for ops without a rule), or the text that
// explains which rule the params break. `params_json` is the params value as JSON text.
std::expected<std::optional<std::string>, std::string> op_path(std::string_view op_name,
                                                               std::string_view params_json);

// True when the name has a parameter rule and a prescribed path.
bool has_op_rule(std::string_view op_name);

}  // namespace qv::core
