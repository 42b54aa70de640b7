// Shared helpers: error chains, codecs, log escaping and the log line layout.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "proto/proto_error.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace {

// context() returns a new error: its own text becomes the message, and the old message moves in
// front of the causes already there. chain_text() then joins them all with ": ", outermost first.
TEST(ErrorChain, ContextPutsOldMessageFirstAmongCauses) {
  qv::Error inner("bad URL x", {"relative URL without a base"});
  qv::Error outer = inner.context("--handler-url");
  EXPECT_EQ(outer.message(), "--handler-url");
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "bad URL x");
  EXPECT_EQ(outer.causes()[1], "relative URL without a base");
  EXPECT_EQ(outer.chain_text(), "--handler-url: bad URL x: relative URL without a base");
}

TEST(Codecs, HexAcceptsEitherCaseAndWritesLower) {
  auto b = qv::hex_decode("00aBfF");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (qv::Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(qv::hex_encode(*b), "00abff");
  // An odd number of digits leaves half a byte and is refused; "zz" has an even length, so it
  // fails on its digits alone.
  EXPECT_FALSE(qv::hex_decode("abc"));
  EXPECT_FALSE(qv::hex_decode("zz"));
}

TEST(Codecs, Base64IsStrictAndCanonical) {
  // The refused texts have padding cut short, absent or in excess, a line break, the URL alphabet,
  // or non-zero spare bits. In "Zg==" the 'g' is 32 (100000), and its low four bits, which belong
  // to no byte, are zero. The 'h' of "Zh==" is 33 (100001): it would give the same byte, so it is
  // refused to keep one text per value.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true},      {"Zg==", true},     {"Zm8=", true},  {"Zm9v", true},
               {"Zg=", false},  {"Zg", false},      {"Zh==", false}, {"Zm9v\n", false},
               {"Zm-v", false}, {"Zm9v====", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(qv::base64_decode(c.text).has_value(), c.ok) << c.text;
  }
  // The empty text decodes to no bytes (found by fuzzing: the decoder once handed libsodium a
  // null output buffer, undefined behaviour that UBSan reports).
  EXPECT_EQ(qv::base64_decode(""), qv::Bytes{});
  std::string text = "hello world";
  EXPECT_EQ(qv::base64_encode(qv::as_bytes(text)), "aGVsbG8gd29ybGQ=");
}

TEST(Codecs, ConstantTimeEquality) {
  // c differs from a in the last byte only and d is a prefix of a, so a late difference and a
  // length mismatch are both covered. The results are tested, not the timing.
  qv::Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(qv::equal_ct(a, b));
  EXPECT_FALSE(qv::equal_ct(a, c));
  EXPECT_FALSE(qv::equal_ct(a, d));
}

TEST(LogEscape, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(qv::log::escape("a\nb\r\x1b[31m\x7f"), "a\\nb\\r\\x1b[31m\\x7f");
  EXPECT_EQ(qv::log::escape("plain é"), "plain é");
}

// Bytes at and above 0x80: the C1 controls (U+0085 next line, U+009B the one-byte CSI) and every
// byte outside well-formed UTF-8 come out as one escape per byte; characters from U+00A0 up,
// of two, three and four bytes, stay as they are.
TEST(LogEscape, C1ControlsAndInvalidUtf8AreEscapedPerByte) {
  struct Case {
    std::string_view in, out;
  };
  // Escaping stops right after the bad bytes: in "\xc3(" the lead byte is escaped but '(' is kept.
  // U+0085 is the two bytes c2 85 in UTF-8, hence two escapes for one character.
  const Case cases[] = {
      {"a\u0085b", "a\\xc2\\x85b"},                                        // U+0085
      {"\u009b31m", "\\xc2\\x9b31m"},                                      // U+009B
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},                        // both ends of C1
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},                            // U+00A0, é: kept
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // €, emoji: kept
      {"\x9bJ", "\\x9bJ"},                                                 // lone continuation byte
      {"\xff\xfe", "\\xff\\xfe"},                                          // never in UTF-8
      {"\xc3", "\\xc3"},                             // cut-off sequence at the end
      {"\xc3(", "\\xc3("},                           // lead byte without its follower
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(qv::log::escape(c.in), c.out) << c.out;
}

TEST(LogLayout, LineHasTimeLevelTargetAndMessage) {
  qv::log::set_filter("info");
  qv::log::start_capture();
  qv::log::server().info("hello {}", 1);
  qv::log::server().debug("hidden");
  qv::log::keys().warn("careful");
  std::string out = qv::log::captured();
  qv::log::stop_capture();
  // Levels are padded to five characters, so INFO and WARN are followed by two spaces.
  // regex_search is used because the capture holds more than one line.
  std::regex line1(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  qv_provider_core::server\] hello 1\n)");
  std::regex line2(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  qv_provider_core::keys\] careful\n)");
  EXPECT_TRUE(std::regex_search(out, line1)) << out;
  EXPECT_TRUE(std::regex_search(out, line2)) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

// Each level's row in both layouts: the text name (with and without its colour) and the JSON
// name, with the stamps of both layouts (seconds, or milliseconds, UTC).
TEST(LogLayout, EveryLevelInBothLayouts) {
  struct Case {
    spdlog::level::level_enum level;
    std::string_view plain, coloured, json;
  };
  // The padding of the text names sits inside the colour codes. Critical shares its name and
  // colour with err in every layout.
  const Case cases[] = {
      {spdlog::level::trace, "TRACE", "\x1b[35mTRACE\x1b[0m", "trace"},
      {spdlog::level::debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m", "debug"},
      {spdlog::level::info, "INFO ", "\x1b[32mINFO \x1b[0m", "info"},
      {spdlog::level::warn, "WARN ", "\x1b[33mWARN \x1b[0m", "warn"},
      {spdlog::level::err, "ERROR", "\x1b[31mERROR\x1b[0m", "error"},
      {spdlog::level::critical, "ERROR", "\x1b[31mERROR\x1b[0m", "error"},
  };
  // A fixed time lets whole lines be compared: 1767225600042 ms after the epoch is
  // 2026-01-01T00:00:00.042Z, so the text stamp drops the 42 ms and the JSON stamp shows them.
  const auto time =
      std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600042);
  qv::log::set_filter("trace");
  for (const char* style : {"never", "always"}) {
    ASSERT_EQ(::setenv("QV_LOG_STYLE", style, 1), 0);
    // Each pass sets the variable first and then initialises again, so the lines below come out in
    // that pass's style. The filter follows, so that trace and debug get through whatever level
    // initialising leaves.
    qv::log::init_logging();
    qv::log::set_filter("trace");
    auto& logger = qv::log::get("qv_test::levels");
    for (const auto& c : cases) {
      qv::log::start_capture();
      logger.log(time, spdlog::source_loc{}, c.level, "m");
      const std::string line = qv::log::captured();
      qv::log::stop_capture();
      const bool colour = std::string_view(style) == "always";
      EXPECT_EQ(line, "[2026-01-01T00:00:00Z " + std::string(colour ? c.coloured : c.plain) +
                          " qv_test::levels] m\n")
          << c.json;
    }
  }
  // Leaves the uncoloured style and the info filter behind for tests that run later in this
  // process.
  ASSERT_EQ(::setenv("QV_LOG_STYLE", "never", 1), 0);
  qv::log::init_logging();
  qv::log::set_filter("info");
  for (const auto& c : cases) {
    EXPECT_EQ(qv::log::json_record(time, c.level, "t", "m"),
              "{\"ts\":\"2026-01-01T00:00:00.042Z\",\"level\":\"" + std::string(c.json) +
                  "\",\"target\":\"t\",\"msg\":\"m\"}\n");
  }
}

TEST(LogFilter, PerTargetLevels) {
  // The bare level applies to targets without an entry of their own, so keys() stays at warn and
  // its info line is dropped, while server() goes down to debug.
  qv::log::set_filter("warn,qv_provider_core::server=debug");
  qv::log::start_capture();
  qv::log::server().debug("server debug");
  qv::log::keys().info("keys info");
  std::string out = qv::log::captured();
  qv::log::stop_capture();
  qv::log::set_filter("info");
  EXPECT_NE(out.find("server debug"), std::string::npos);
  EXPECT_EQ(out.find("keys info"), std::string::npos);
}

// Lines bound for the journal start with their syslog priority; JSON lines and text lines
// elsewhere stay as they were.
TEST(LogJournal, TextLinesCarryTheirSyslogPriority) {
  qv::log::set_filter("trace");
  qv::log::set_journal_priorities(true);
  qv::log::start_capture();
  qv::log::server().trace("t");
  qv::log::server().debug("d");
  qv::log::server().info("i");
  qv::log::server().warn("w");
  qv::log::server().error("e");
  qv::log::server().critical("c");
  // Priorities are still on here, so the JSON format alone must keep the prefix away. The "plain"
  // line then shows the text format with priorities off.
  qv::log::set_format(qv::log::Format::Json);
  qv::log::server().warn("json");
  qv::log::set_format(qv::log::Format::Text);
  qv::log::set_journal_priorities(false);
  qv::log::server().warn("plain");
  std::string out = qv::log::captured();
  qv::log::stop_capture();
  qv::log::set_filter("info");
  // Group 1 is the priority digit and group 2 the message. The " +" before the target takes up the
  // padding after four-letter levels.
  std::regex prefixed(R"(^<(\d)>\[\S+ \S+ +qv_provider_core::server\] (\w+)$)");
  std::vector<std::pair<std::string, std::string>> seen;  // priority, message
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, prefixed)) {
      // m points into line, so both groups are copied out before the next getline() overwrites it.
      seen.emplace_back(m[1].str(), m[2].str());
    } else if (line.find("\"msg\":\"json\"") != std::string::npos) {
      EXPECT_EQ(line.front(), '{') << line;
    } else {
      EXPECT_EQ(line.rfind("[", 0), 0u) << line;  // the text layout without a prefix
    }
  }
  // Trace and debug share 7, error and critical share 3. Comparing the whole list also checks the
  // order, and that "plain" did not get a prefix.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"7", "t"}, {"7", "d"}, {"6", "i"}, {"4", "w"}, {"3", "e"}, {"3", "c"}};
  EXPECT_EQ(seen, expected) << out;
  EXPECT_NE(out.find("WARN  qv_provider_core::server] plain"), std::string::npos) << out;
}

// JOURNAL_STREAM counts only when it names the file standard error is open on.
TEST(LogJournal, JournalStreamMustNameStandardError) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  // Device and inode number with a colon between them, the form systemd gives JOURNAL_STREAM.
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* saved = std::getenv("JOURNAL_STREAM");
  // Copied because setenv() below may make the pointer from getenv() stale; after the loop, saved
  // serves only to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  // nullopt stands for an unset variable, which is not the same as an empty one. The other refused
  // values have a neighbouring inode, extra text after a matching pair, or no inode.
  const struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {std::nullopt, false},
      {own, true},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {own + "x", false},
      {std::to_string(st.st_dev) + ":", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(qv::log::stderr_is_journal(), c.journal) << c.value.value_or("(unset)");
  }
  if (saved) {
    ::setenv("JOURNAL_STREAM", restore.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

TEST(JsonText, EscapesAndOrdersMembers) {
  qv::json::Writer w;
  w.begin_object().key("error").string("a\"b\\c\n\x01").key("n").number(7).end_object();
  EXPECT_EQ(w.text(), R"({"error":"a\"b\\c\n\u0001","n":7})");
}

TEST(ProtoErrorDisplay, FixedPrefixes) {
  using qv::proto::ProtoError;
  EXPECT_EQ(ProtoError::bad_length("x").display(), "bad length: x");
  EXPECT_EQ(ProtoError::bad_encoding("x").display(), "bad encoding: x");
  EXPECT_EQ(ProtoError::invalid_point("x").display(), "invalid point: x");
  EXPECT_EQ(ProtoError::crypto_failure("x").display(), "crypto failure: x");
  EXPECT_EQ(ProtoError::auth_failure("x").display(), "auth failure: x");
  EXPECT_EQ(ProtoError::bad_header("x").display(), "bad header: x");
  EXPECT_EQ(ProtoError::bad_request("x").display(), "bad request: x");
}

TEST(Threads, OsNameIsTruncatedFullNameKept) {
  std::string seen_full;
  // Larger than a Linux thread name can be, so a cut comes from the system and not from this
  // buffer. Such names hold 16 bytes with the final zero, which leaves the 15 characters
  // "qv-handler-0123".
  char seen_os[32] = {};
  auto t = qv::spawn_named("qv-handler-0123456789abcdef", [&] {
    seen_full = qv::current_thread_name();
    pthread_getname_np(pthread_self(), seen_os, sizeof seen_os);
  });
  ASSERT_TRUE(t);
  // The join has to come before the checks: the thread writes to these locals by reference, and
  // only then are its writes finished and visible here.
  t->join();
  EXPECT_EQ(seen_full, "qv-handler-0123456789abcdef");
  EXPECT_STREQ(seen_os, "qv-handler-0123");
}

}  // namespace

#include "sidecar/fatal.hpp"

namespace {
TEST(ReportFatal, OneCauseIsIndentedSeveralAreNumbered) {
  using qv::sidecar::format_fatal;
  // Without causes the "Caused by" block is left out altogether; with several, the numbering
  // starts at 0.
  EXPECT_EQ(format_fatal(qv::Error("no ops registered")), "Error: no ops registered\n");
  EXPECT_EQ(format_fatal(qv::Error("--handler-url", {"bad URL x"})),
            "Error: --handler-url\n\nCaused by:\n    bad URL x\n");
  EXPECT_EQ(format_fatal(qv::Error("a", {"b", "c"})),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}
}  // namespace
