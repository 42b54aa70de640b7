// Parameter rules and request paths of the built-in ops.
#include "provider_core/ops/op_rules.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>

namespace qv::core {
namespace {

// Turns an op's JSON params into the upstream request path. op_path looks up the op's rule by
// name, reads the one string member that rule calls for, validates it and puts it into the path
// template. Validation has to come before formatting, because the text goes into the URL
// unescaped.
enum class Rule { PostId, Username };

struct OpRule {
  std::string_view name;
  Rule rule;
  std::string_view path_template;  // one "{}" for the parameter's text
};

// An op name without a row here has its params passed through unexamined. The templates are
// already percent-encoded, and their only braces are the placeholder, as fmt requires.
constexpr std::array<OpRule, 3> kRules{{
    {"x.post.api.v1", Rule::PostId,
     "/2/tweets/{}?tweet.fields=created_at,author_id,public_metrics,lang&expansions=author_id&"
     "user.fields=username"},
    {"x.user.timeline.html.v1", Rule::Username, "/srv/timeline-profile/screen-name/{}"},
    {"x.user.posts.api.v1", Rule::Username,
     "/2/tweets/search/recent?query=from%3A{}%20-is%3Aretweet&max_results=20&tweet.fields="
     "created_at,public_metrics,author_id&expansions=author_id&user.fields=username"},
}};

const OpRule* find_rule(std::string_view name) {
  for (const auto& r : kRules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// 1..19 ASCII digits whose value fits a signed 64-bit integer (leading zeros allowed).
bool valid_post_id(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // Up to 18 digits can't exceed the limit. With 19, "9223372036854775808" fails on its last
  // digit, while "0000000000000000001" passes.
  if (s.size() < 19) return true;
  // 19 digits: compare with i64::MAX digit by digit (same length, so text order is value order).
  return s <= std::string_view("9223372036854775807");
}

// Letters, digits and underscore need no URL escaping, so an accepted name can't add a path
// segment or query parameter.
bool valid_username(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool has_op_rule(std::string_view op_name) {
  return find_rule(op_name) != nullptr;
}

std::expected<std::optional<std::string>, std::string> op_path(std::string_view op_name,
                                                               std::string_view params_json) {
  const OpRule* rule = find_rule(op_name);
  // An empty optional is a success meaning "no prescribed path"; the params aren't even parsed in
  // that case.
  if (rule == nullptr) return std::optional<std::string>{};

  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, hence the padded copy. The parser must outlive
  // `value`, which points into its buffers.
  simdjson::padded_string padded(params_json);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return std::unexpected(std::string("params must be an object"));
  }
  const std::string_view member = rule->rule == Rule::PostId ? "post_id" : "username";
  std::string_view value;
  // A missing member and a non-string one give the same error: {"post_id": 20} fails, {"post_id":
  // "20"} yields a path starting "/2/tweets/20?".
  if (root.get_object().at_key(member).get_string().get(value) != simdjson::SUCCESS) {
    return std::unexpected(fmt::format("param {} must be a string", member));
  }
  if (rule->rule == Rule::PostId) {
    if (!valid_post_id(value)) {
      return std::unexpected(std::string("post_id must be 1..19 digits and at most i64::MAX"));
    }
  } else if (!valid_username(value)) {
    return std::unexpected(std::string("username must match [A-Za-z0-9_]{1,15}"));
  }
  return std::optional<std::string>(fmt::format(fmt::runtime(rule->path_template), value));
}

}  // namespace qv::core
