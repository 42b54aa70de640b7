// The fetch request carries secret header values: when it is malformed, the reader's message
// names the kind of value it found but never shows the value itself.
#include <gtest/gtest.h>

#include <string>

#include "proto/records.hpp"

namespace qv::proto {
namespace {

// Gives read_local_fetch_req malformed requests that hold recognisable values and searches each
// error for them. The message must still say what kind of value was found and where. A second test
// shows that readers of other records do quote the value, so the silence belongs to the fetch
// request alone among the readers tried here.
constexpr const char* kSecret = "sk-123-do-not-echo";

TEST(RecordReaderSecrets, FetchRequestMessagesNeverShowSecretValues) {
  const std::string s = kSecret;
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // the start of the expected message
  };
  // The rows put a value where another type is expected: in place of the list, of a pair or of one
  // string, in object form, in array form and at the root.
  const Case cases[] = {
      {"secret as a plain string", R"({"session_id":"x","secret":[")" + s + R"("]})",
       "invalid type: string, expected a tuple of size 2"},
      {"secret list as a string", R"({"session_id":"x","secret":")" + s + R"("})",
       "invalid type: string, expected a sequence"},
      {"value as a number", R"({"session_id":"x","secret":[["X-Api-Key",123456789]]})",
       "invalid type: integer, expected a string"},
      {"value as a fraction", R"({"session_id":"x","secret":[["X-Api-Key",1.5e3]]})",
       "invalid type: floating point, expected a string"},
      {"name as a string, value in an array",
       R"({"session_id":"x","secret":[[")" + s + R"(",[")" + s + R"("]]]})",
       "invalid type: sequence, expected a string"},
      {"array form", R"(["x",[")" + s + R"("]])", "invalid type: string, expected a tuple"},
      {"escaped value", R"({"session_id":"x","secret":[")" + s + R"(\n"]})",
       "invalid type: string, expected a tuple of size 2"},
      {"scalar root", "\"" + s + "\"", "invalid type: string, expected struct LocalFetchReq"},
  };
  for (const auto& c : cases) {
    auto r = read_local_fetch_req(c.json);
    ASSERT_FALSE(r) << c.name;
    // Searching for the start of the secret also catches a message that shows it cut short. The
    // next two searches do the same job for the number rows.
    EXPECT_EQ(r.error().find("sk-123"), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().find("123456789"), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().find("1.5e3"), std::string::npos) << c.name << ": " << r.error();
    // Calling rfind with position 0 tests for a prefix. The column depends on each document's
    // length, so the position is only checked for being there.
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << c.name;
  }
}

TEST(RecordReaderSecrets, OtherRecordsStillQuoteWhatTheyFound) {
  // The same kind of mistake in these records names the value in backquotes, which helps when the
  // data is not secret.
  EXPECT_EQ(read_handle_resp(R"({"error":5})").error(),
            "invalid type: integer `5`, expected a string at line 1 column 10");
  auto task = read_task(R"({"task_id":"t","op":7,"params":{},"provider":"p"})");
  ASSERT_FALSE(task);
  EXPECT_NE(task.error().find("`7`"), std::string::npos) << task.error();
}

}  // namespace
}  // namespace qv::proto
