// The three built-in ops' path templates and parameter rules.
#include "notary/op_paths.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>

namespace qv::notary {

// Turns a built-in op and its JSON parameters into the request path, accepting only values that
// can stand in a URL unescaped. An unknown op yields an empty optional before the parameters are
// even parsed, while a bad parameter of a known op is an error.
Result<std::optional<std::string>> builtin_op_path(std::string_view op,
                                                   std::string_view params_json) {
  const bool post = op == "x.post.api.v1";
  const bool timeline = op == "x.user.timeline.html.v1";
  const bool posts = op == "x.user.posts.api.v1";
  if (!post && !timeline && !posts) return std::optional<std::string>{};
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(params_json.data(), params_json.size()).get(doc) || !doc.is_object()) {
    return fail("params must be an object");
  }
  const char* member = post ? "post_id" : "username";
  std::string_view value;
  // A missing member and a non-string one both end here. The view points into the parser's memory,
  // so parser must outlive value.
  if (doc[member].get(value)) return fail(std::string("param ") + member + " must be a string");
  if (post) {
    const bool digits =
        !value.empty() && value.size() <= 19 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    // With equal lengths, text order is numeric order: 9223372036854775807 passes and
    // 9223372036854775808 fails. Shorter values always fit, and leading zeros are kept as given.
    if (!digits || (value.size() == 19 && value > "9223372036854775807")) {
      return fail("post_id must be 1..19 digits and at most i64::MAX");
    }
    return std::optional<std::string>{"/2/tweets/" + std::string(value) +
                                      "?tweet.fields=created_at,author_id,public_metrics,lang&"
                                      "expansions=author_id&user.fields=username"};
  }
  const bool ok =
      !value.empty() && value.size() <= 15 && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
  if (!ok) return fail("username must match [A-Za-z0-9_]{1,15}");
  if (timeline)
    return std::optional<std::string>{"/srv/timeline-profile/screen-name/" + std::string(value)};
  // The operators are already percent-encoded; the query decodes to "from:NAME -is:retweet".
  return std::optional<std::string>{
      "/2/tweets/search/recent?query=from%3A" + std::string(value) +
      "%20-is%3Aretweet&max_results=20&tweet.fields=created_at,public_metrics,author_id&expansions="
      "author_id&user.fields=username"};
}

}  // namespace qv::notary
