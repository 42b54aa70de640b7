// JSON log lines: one object per line with ts, level, target and msg, whatever bytes the
// message carries; the level filter applies as in the text layout, which stays as it was.
// Fields of their own (session, peer) and outside values encoded once; the fatal line.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <map>
#include <sstream>
#include <vector>

#include "sidecar/fatal.hpp"
#include "util/log.hpp"

namespace {

using qv::log::Format;

// Captures in the given format; restores the text layout and the default filter afterwards.
class Capture {
 public:
  Capture(Format format, std::string_view filter) {
    qv::log::set_format(format);
    qv::log::set_filter(filter);
    qv::log::start_capture();
  }
  ~Capture() {
    qv::log::stop_capture();
    qv::log::set_format(Format::Text);
    qv::log::set_filter("info");
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(qv::log::captured());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
};

struct Parsed {
  std::string ts, level, target, msg;
  std::map<std::string, std::string> others;  // string fields besides the four
  std::vector<std::string> causes;
  std::size_t fields = 0;
};

std::optional<Parsed> parse(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(line).get(object) != simdjson::SUCCESS) return std::nullopt;
  Parsed p;
  for (auto field : object) {
    ++p.fields;
    if (field.key == "causes") {
      simdjson::dom::array causes;
      if (field.value.get(causes) != simdjson::SUCCESS) return std::nullopt;
      for (auto cause : causes) {
        std::string_view text;
        if (cause.get(text) != simdjson::SUCCESS) return std::nullopt;
        p.causes.emplace_back(text);
      }
      continue;
    }
    std::string_view value;
    if (field.value.get(value) != simdjson::SUCCESS) return std::nullopt;
    if (field.key != "ts" && field.key != "level" && field.key != "target" && field.key != "msg")
      p.others[std::string(field.key)] = value;
    if (field.key == "ts") p.ts = value;
    if (field.key == "level") p.level = value;
    if (field.key == "target") p.target = value;
    if (field.key == "msg") p.msg = value;
  }
  return p;
}

TEST(JsonLog, HostileValuesStayInsideTheirField) {
  const std::pair<const char*, std::string> cases[] = {
      // name, value logged; then the message as it must read back
      {"quotes and a forged field", R"(x","level":"error","target":"forged)"},
      {"newline and a second object", "a\n{\"ts\":\"0\",\"level\":\"error\"}"},
      {"control characters", std::string("\x01\x07\x1b[31mred\r\t\x7f")},
      {"backslashes", R"(C:\path\"\\)"},
      {"NUL byte", std::string("before\0after", 12)},
      {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  Capture capture(Format::Json, "info");
  for (const auto& [name, value] : cases) {
    qv::log::get("qv_test::json").info("{}", value);
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    auto p = parse(lines[i]);
    ASSERT_TRUE(p) << lines[i];
    EXPECT_EQ(p->fields, 4u);
    EXPECT_EQ(p->level, "info");
    EXPECT_EQ(p->target, "qv_test::json");
    EXPECT_EQ(p->msg, cases[i].second);
    EXPECT_EQ(p->ts.size(), 24u) << p->ts;  // 2026-01-01T00:00:00.000Z
    EXPECT_TRUE(p->ts.ends_with("Z")) << p->ts;
  }
}

TEST(JsonLog, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Capture capture(Format::Json, "info");
  qv::log::get("qv_test::json")
      .warn("{}", std::string("a\xff"
                              "b\xc3(\xed\xa0\x80z"));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto p = parse(lines[0]);
  ASSERT_TRUE(p) << lines[0];
  EXPECT_EQ(p->level, "warn");
  EXPECT_EQ(p->msg,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(JsonLog, FilterWorksAsInTheTextLayout) {
  for (Format format : {Format::Text, Format::Json}) {
    Capture capture(format, "warn,qv_test::chatty=debug");
    qv::log::get("qv_test::quiet").info("dropped");
    qv::log::get("qv_test::quiet").error("kept error");
    qv::log::get("qv_test::chatty").debug("kept debug");
    qv::log::get("qv_test::chatty").trace("dropped");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("kept error"), std::string::npos);
    EXPECT_NE(lines[1].find("kept debug"), std::string::npos);
    if (format == Format::Json) {
      EXPECT_EQ(parse(lines[0])->level, "error");
      EXPECT_EQ(parse(lines[1])->level, "debug");
    } else {
      EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
      EXPECT_NE(lines[0].find("Z ERROR qv_test::quiet] kept error"), std::string::npos) << lines[0];
    }
  }
}

// An outside value with quotes, backslashes and control bytes: the text layout shows it escaped
// as before, the JSON layout's msg decodes back to exactly the bytes logged (once escaped by the
// text layer and then encoded by the JSON writer, a backslash came out doubled).
TEST(JsonLog, OutsideValuesAreEncodedOnceByTheJsonWriter) {
  const std::string value = std::string("json\"acc\\ount\n\x01\x1b[31m\t.near\x7f");
  const std::string escaped = "json\"acc\\\\ount\\n\\x01\\x1b[31m\\t.near\\x7f";
  {
    Capture capture(Format::Json, "info");
    qv::log::get("qv_test::json").info("account {}", qv::log::outside(value));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto p = parse(lines[0]);
    ASSERT_TRUE(p) << lines[0];
    EXPECT_EQ(p->msg, "account " + value);
  }
  {
    Capture capture(Format::Text, "info");
    qv::log::get("qv_test::json").info("account {}", qv::log::outside(value));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] account " + escaped)) << lines[0];
    EXPECT_EQ(qv::log::escape(value), escaped);
  }
}

// An outside value with C1 controls and bytes that are not UTF-8: the text layout shows each such
// byte as an escape (a raw U+009B would open a control sequence on a terminal), the JSON layout
// writes the line exactly as before: the C1 characters as they are (they are valid JSON text),
// each invalid byte as U+FFFD.
TEST(JsonLog, C1ControlsAndInvalidUtf8InAnOutsideValue) {
  const std::string value = "task\u0085id\u009b2J\xff\xc3(\u20ac";
  {
    Capture capture(Format::Text, "info");
    qv::log::get("qv_test::json").info("task {}", qv::log::outside(value));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] task task\\xc2\\x85id\\xc2\\x9b2J\\xff\\xc3(\u20ac"))
        << lines[0];
  }
  {
    Capture capture(Format::Json, "info");
    qv::log::get("qv_test::json").info("task {}", qv::log::outside(value));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "\"target\":\"qv_test::json\",\"msg\":\"task task\u0085id\u009b2J\ufffd\ufffd(\u20ac\"}"))
        << lines[0];
    auto p = parse(lines[0]);
    ASSERT_TRUE(p) << lines[0];
    EXPECT_EQ(p->msg, "task task\u0085id\u009b2J\ufffd\ufffd(\u20ac");
  }
}

// Scoped fields: a field of its own on the JSON lines logged inside the scope (the innermost
// value for a key; an empty one leaves the key out), none after it, and no change to the text
// layout.
TEST(JsonLog, ScopedFieldsAreFieldsOfTheirOwn) {
  using qv::log::FieldScope;
  auto& log = qv::log::get("qv_test::json");
  auto log_all = [&log] {
    log.info("before");
    {
      const FieldScope peer(qv::log::kPeerField, "127.0.0.1:5555");
      const FieldScope session(qv::log::kSessionField, "0123abcd");
      log.info("both");
      {
        const FieldScope inner(qv::log::kSessionField, "ffff\"9");
        const FieldScope empty(qv::log::kPeerField, "");
        log.info("inner");
      }
      log.info("both again");
    }
    log.info("after");
  };
  {
    Capture capture(Format::Json, "info");
    log_all();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    const std::map<std::string, std::string> expected[] = {
        {},
        {{"peer", "127.0.0.1:5555"}, {"session", "0123abcd"}},
        {{"session", "ffff\"9"}},
        {{"peer", "127.0.0.1:5555"}, {"session", "0123abcd"}},
        {},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto p = parse(lines[i]);
      ASSERT_TRUE(p) << lines[i];
      EXPECT_EQ(p->others, expected[i]) << lines[i];
      EXPECT_EQ(p->fields, 4 + expected[i].size()) << lines[i];
    }
  }
  {
    Capture capture(Format::Text, "info");
    log_all();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    const char* msgs[] = {"before", "both", "inner", "both again", "after"};
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].ends_with(" INFO  qv_test::json] " + std::string(msgs[i]))) << lines[i];
  }
}

// The fatal line: one JSON object with the message and its causes as they were, level error;
// the text form escapes them (control bytes and backslashes) as the log lines do.
TEST(FatalLine, JsonObjectCarriesMessageAndCausesAsTheyWere) {
  const qv::Error error = qv::Error("bad \"x\\y\"\n", {"cause\x01 one"}).context("start-up failed");
  const std::string line = qv::sidecar::format_fatal_json(error);
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto p = parse(line.substr(0, line.size() - 1));
  ASSERT_TRUE(p) << line;
  EXPECT_EQ(p->level, "error");
  EXPECT_EQ(p->target, "qv_sidecar");
  EXPECT_EQ(p->msg, "start-up failed");
  EXPECT_EQ(p->causes, (std::vector<std::string>{"bad \"x\\y\"\n", "cause\x01 one"}));
  EXPECT_EQ(qv::sidecar::format_fatal(error),
            "Error: start-up failed\n\nCaused by:\n"
            "    0: bad \"x\\\\y\"\\n\n"
            "    1: cause\\x01 one\n");
  auto plain = parse(qv::sidecar::format_fatal_json(qv::Error("no ops registered")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->msg, "no ops registered");
  EXPECT_EQ(plain->fields, 4u);  // no "causes" when there are none
}

}  // namespace
