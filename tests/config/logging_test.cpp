// Error printout of fatal errors and the log filter's target matching.
#include <gtest/gtest.h>

#include "sidecar/fatal.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace {

TEST(FatalPrintout, NoOneOrManyCauses) {
  EXPECT_EQ(qv::sidecar::format_fatal(qv::Error("no ops registered")),
            "Error: no ops registered\n");
  // context() puts the new text on top and moves the earlier message down to become the cause. A
  // single cause is printed without a number.
  EXPECT_EQ(qv::sidecar::format_fatal(qv::Error("bad URL x").context("--handler-url")),
            "Error: --handler-url\n\nCaused by:\n    bad URL x\n");
  qv::Error two("--handler-url", {"bad URL x", "Bad hostname"});
  EXPECT_EQ(qv::sidecar::format_fatal(two),
            "Error: --handler-url\n\nCaused by:\n    0: bad URL x\n    1: Bad hostname\n");
  std::vector<std::string> many(11, "c");
  // Eleven causes are numbered 0 to 10. The numbers are right-aligned in five columns, so 10 has
  // three spaces before it where 0 has four.
  EXPECT_NE(qv::sidecar::format_fatal(qv::Error("top", many)).find("   10: c\n"),
            std::string::npos);
}

TEST(LogFilter, TargetPrefixesAndMostSpecificDirective) {
  // The longest matching target decides: server falls under the debug directive, keys under its
  // own stricter error directive, and sidecar matches neither and gets the general warn level.
  qv::log::set_filter("warn,qv_provider_core=debug,qv_provider_core::keys=error");
  qv::log::start_capture();
  qv::log::server().debug("server debug");
  qv::log::keys().warn("keys warn");
  qv::log::sidecar().info("sidecar info");
  std::string out = qv::log::captured();
  qv::log::stop_capture();
  // The filter is shared by the whole process, so it is put back for the tests that follow.
  qv::log::set_filter("info");
  EXPECT_NE(out.find("server debug"), std::string::npos);
  EXPECT_EQ(out.find("keys warn"), std::string::npos);
  EXPECT_EQ(out.find("sidecar info"), std::string::npos);

  // A prefix must end at a "::" boundary.
  qv::log::set_filter("error,qv_side=trace");
  // qv_side is the beginning of the name qv_sidecar but not a whole segment of it, so trace does
  // not apply and the general error level drops the info line.
  qv::log::start_capture();
  qv::log::sidecar().info("not covered");
  out = qv::log::captured();
  qv::log::stop_capture();
  qv::log::set_filter("info");
  EXPECT_EQ(out.find("not covered"), std::string::npos);
}

TEST(LogFilter, UnreadableFilterWarnsAndStartUpGoesOn) {
  // "loud" is no log level. The bad directive must be quoted in a warning without changing the
  // exit status.
  auto r = qv::test::run_process({qv::test::sidecar_exe(), "--version"},
                                 {{"QV_LOG", "info,qv_sidecar=loud"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("qv_sidecar=loud"), std::string::npos) << r.err;
}

}  // namespace
