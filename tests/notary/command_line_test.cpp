// qv-notary's command line: a usage error exits 2, as its help says (not the parser's own code
// for the kind of error), and --help and --version print and exit 0. Nothing is contacted.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

TEST(NotaryCommandLine, UsageErrorsExitTwoHelpAndVersionExitZero) {
  const std::string exe = std::string(QV_BINARY_DIR) + "/qv-notary";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // a text standard output must contain
  } cases[] = {
      {"unknown option", {"--no-such-option"}, 2, ""},
      {"option without its value", {"--wait-ms"}, 2, ""},
      {"value out of range", {"--short-poll-ms", "60001"}, 2, ""},
      {"value of the wrong kind", {"--epoch", "soon"}, 2, ""},
      {"help", {"--help"}, 0, "Exit status: 0 done, 1 a step failed"},
      {"version", {"--version"}, 0, "qv-notary 0.1.0\n"},
      {"version, short", {"-V"}, 0, "qv-notary 0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r =
        qv::test::run_process(argv, {{"QV_NOTARY_KEY", std::nullopt}}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

}  // namespace
