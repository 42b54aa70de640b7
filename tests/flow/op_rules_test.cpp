// Parameter rules and paths of the built-in ops, and the served-op table.
#include <gtest/gtest.h>

#include "provider_core/ops/op_rules.hpp"
#include "provider_core/ops/op_table.hpp"
#include "provider_core/types/config_types.hpp"

namespace qv::core {
namespace {

// Checks op_path, which turns an op name and its JSON params into a request path or an error text,
// and then the table of served ops. The path result has three forms: refused with an error,
// accepted without a path, and accepted with one. The table tests cover lookup, sorted listing and
// the refusal of a repeated name, both through add and through build_op_table.
struct RuleCase {
  const char* op;
  const char* params;
  const char* expected_path;   // nullptr: no path
  const char* expected_error;  // nullptr: accepted
};

constexpr const char* kPostPathTail =
    "?tweet.fields=created_at,author_id,public_metrics,lang&expansions=author_id&user.fields="
    "username";

class OpPathTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(OpPathTest, FollowsTheRule) {
  const RuleCase& c = GetParam();
  auto got = op_path(c.op, c.params);
  // The error column is looked at first, because refused rows also have a null expected_path,
  // which would otherwise read as "accepted without a path".
  if (c.expected_error != nullptr) {
    ASSERT_FALSE(got.has_value()) << c.params;
    EXPECT_EQ(got.error(), c.expected_error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  if (c.expected_path == nullptr) {
    EXPECT_FALSE(got->has_value());
  } else {
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.expected_path);
  }
}

// This is 2^63 - 1, the largest id accepted; the table shows that the next number, ending in 808,
// is refused. Rows hold bare pointers into this string and the next one, so both must live as long
// as the tests run.
const std::string kMaxPath = std::string("/2/tweets/9223372036854775807") + kPostPathTail;
// The leading zeros stay in the path, so the id has to be copied as text and not printed back from
// a parsed number.
const std::string kZerosPath = std::string("/2/tweets/000123") + kPostPathTail;
// Both limits are needed: 9999999999999999999 has an allowed 19 digits but is too large, while
// 12345678901234567890 fails on its 20 digits alone.
constexpr const char* kPostIdError = "post_id must be 1..19 digits and at most i64::MAX";
constexpr const char* kUserError = "username must match [A-Za-z0-9_]{1,15}";

// A missing param and one of the wrong type share one error text. A single underscore is a valid
// username, and the 16 letters from a to p are one too many. In the search path, from:Jack_1
// -is:retweet appears with its colons as %3A and its space as %20. An op without a built-in rule
// accepts even null or an array and yields no path.
INSTANTIATE_TEST_SUITE_P(
    BuiltinOps, OpPathTest,
    ::testing::Values(
        RuleCase{"x.post.api.v1", R"({"post_id":"9223372036854775807"})", kMaxPath.c_str(),
                 nullptr},
        RuleCase{"x.post.api.v1", R"({"post_id":"000123"})", kZerosPath.c_str(), nullptr},
        RuleCase{"x.post.api.v1", R"({"post_id":"9999999999999999999"})", nullptr, kPostIdError},
        RuleCase{"x.post.api.v1", R"({"post_id":"9223372036854775808"})", nullptr, kPostIdError},
        RuleCase{"x.post.api.v1", R"({"post_id":"12345678901234567890"})", nullptr, kPostIdError},
        RuleCase{"x.post.api.v1", R"({"post_id":"+1"})", nullptr, kPostIdError},
        RuleCase{"x.post.api.v1", R"({"post_id":""})", nullptr, kPostIdError},
        RuleCase{"x.post.api.v1", R"({"post_id":12})", nullptr, "param post_id must be a string"},
        RuleCase{"x.post.api.v1", R"({})", nullptr, "param post_id must be a string"},
        RuleCase{"x.post.api.v1", R"(["1"])", nullptr, "params must be an object"},
        RuleCase{"x.user.timeline.html.v1", R"({"username":"_"})",
                 "/srv/timeline-profile/screen-name/_", nullptr},
        RuleCase{"x.user.timeline.html.v1", R"({"username":"abcdefghijklmnop"})", nullptr,
                 kUserError},
        RuleCase{"x.user.timeline.html.v1", R"({"username":"a-b"})", nullptr, kUserError},
        RuleCase{"x.user.posts.api.v1", R"({"username":"Jack_1"})",
                 "/2/tweets/search/recent?query=from%3AJack_1%20-is%3Aretweet&max_results=20&"
                 "tweet.fields=created_at,public_metrics,author_id&expansions=author_id&"
                 "user.fields=username",
                 nullptr},
        RuleCase{"x.user.posts.api.v1", R"("jack")", nullptr, "params must be an object"},
        RuleCase{"x.user.posts.api.v1", R"({"username":null})", nullptr,
                 "param username must be a string"},
        RuleCase{"custom.op", R"([1,2,3])", nullptr, nullptr},
        RuleCase{"custom.op", R"(null)", nullptr, nullptr}));

TEST(OpTable, RefusesRepeatedNamesAndListsNamesSorted) {
  OpTable table;
  ASSERT_TRUE(table.add({"zeta", "z.example", nullptr}));
  ASSERT_TRUE(table.add({"alpha", "a.example", nullptr}));
  auto again = table.add({"zeta", "other.example", nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "op zeta registered twice");
  EXPECT_EQ(table.names(), (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_NE(table.find("zeta"), nullptr);
  // Still the host from the first add, so the refused entry for zeta did not overwrite it.
  EXPECT_EQ(table.find("zeta")->host, "z.example");
  // Op names are compared with case, so Zeta is a different name from zeta.
  EXPECT_EQ(table.find("Zeta"), nullptr);
}

TEST(OpTable, BuiltFromTheConfiguredOpsInOrder) {
  auto built = build_op_table({{"a", "a.example"}, {"b", "b.example"}}, nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->names(), (std::vector<std::string>{"a", "b"}));
  // The hosts differ here, yet the build fails: the name alone decides what counts as a repeat.
  auto twice = build_op_table({{"a", "a.example"}, {"a", "b.example"}}, nullptr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "op a registered twice");
}

}  // namespace
}  // namespace qv::core
