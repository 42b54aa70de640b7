// JSON log lines: one object per line with ts, level, target and msg, whatever bytes the
// message carries; the level filter applies as in the text layout, which stays as it was.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <sstream>
#include <vector>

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
  std::size_t fields = 0;
};

std::optional<Parsed> parse(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(line).get(object) != simdjson::SUCCESS) return std::nullopt;
  Parsed p;
  for (auto field : object) {
    ++p.fields;
    std::string_view value;
    if (field.value.get(value) != simdjson::SUCCESS) return std::nullopt;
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

}  // namespace
