// The handler reply decision table and the HandleResp reader.
#include <gtest/gtest.h>

#include "sidecar/handle_reply.hpp"

namespace qv::sidecar {
namespace {

// Runs judge_handle_reply over a table of status and body pairs and compares the verdict with the
// one in the row. A row expects either success, with or without an output, or a failure with two
// texts, one from outcome_text() and one from display(). The failure columns of a success row are
// left empty and are not looked at.
struct ReplyCase {
  long status;
  const char* body;
  // Success: the output (nullptr for none). Failure: the outcome text and the log text.
  bool ok;
  const char* output;
  const char* outcome_text;
  const char* log_text;
};

class JudgeTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(JudgeTest, Decides) {
  const ReplyCase& c = GetParam();
  auto got = judge_handle_reply(c.status, c.body);
  // This has to stop the test on a mismatch, because the branches below read either the value or
  // the error, and reading the one that is not there is undefined.
  ASSERT_EQ(got.has_value(), c.ok) << c.body;
  if (c.ok) {
    // The result nests two answers: the outer one says whether the reply was a success, the inner
    // one whether it carried an output. An empty array is a success with no output.
    if (c.output == nullptr) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.output);
    }
  } else {
    // The two texts differ for a handler error: the body [1, "boom"] gives "handler error" as the
    // outcome while "boom" appears in the display text.
    EXPECT_EQ(got.error().outcome_text(), c.outcome_text);
    EXPECT_EQ(got.error().display(), c.log_text);
  }
}

// An error string beats both the status and an output beside it, while 201 with a plain json value
// is a bad reply. Outputs come back as compact JSON, so {"a": [1, 2]} is expected as {"a":[1,2]}.
INSTANTIATE_TEST_SUITE_P(
    Table, JudgeTest,
    ::testing::Values(
        ReplyCase{200, R"({"json":null})", true, nullptr, "", ""},
        ReplyCase{200, R"({})", true, nullptr, "", ""},
        ReplyCase{200, R"({"json": {"a": [1, 2]}, "other": 5})", true, R"({"a":[1,2]})", "", ""},
        ReplyCase{200, R"([{"a":1}])", true, R"({"a":1})", "", ""},
        ReplyCase{200, R"([])", true, nullptr, "", ""},
        ReplyCase{200, R"([1, "boom"])", false, nullptr, "handler error", "boom"},
        ReplyCase{500, R"({"error":"upstream said no"})", false, nullptr, "handler error",
                  "upstream said no"},
        ReplyCase{200, R"({"json":{"a":1},"error":"x"})", false, nullptr, "handler error", "x"},
        ReplyCase{404, "<html>nope</html>", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 404 without a usable body"},
        ReplyCase{201, R"({"json":1})", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 201 without a usable body"},
        ReplyCase{200, R"({"json":1} x)", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 200 without a usable body"},
        ReplyCase{200, R"({"error":5})", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 200 without a usable body"},
        ReplyCase{200, R"({"json":1,"json":2})", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 200 without a usable body"},
        ReplyCase{200, R"([1,null,3])", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 200 without a usable body"},
        ReplyCase{200, R"("just text")", false, nullptr, "handler bad reply",
                  "handler bad reply: HTTP 200 without a usable body"}));

}  // namespace
}  // namespace qv::sidecar
