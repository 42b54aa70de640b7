// The configuration templates against the program: deploy/env names the variable of every
// option `qv-sidecar --help` lists (so that a new option cannot be left out of it), and neither
// template sets a variable the program does not read.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace qv::test {
namespace {

// Read from the environment only (log filter and colour), not options.
const std::set<std::string> kEnvironmentOnly = {"QV_LOG", "QV_LOG_STYLE"};

std::set<std::string> help_variables() {
  auto help = run_process({sidecar_exe(), "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  std::set<std::string> names;
  static const std::regex env(R"(Env:(QV_[A-Z0-9_]+))");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), env), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

// Variables a template sets or shows commented out ("#QV_X=..." or "QV_X=...").
std::set<std::string> template_variables(const std::string& file) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::set<std::string> names;
  static const std::regex assignment(R"(^#?(QV_[A-Z0-9_]+)=)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, assignment)) names.insert(m[1].str());
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

TEST(EnvTemplate, ListsEveryOptionOfHelp) {
  const auto options = help_variables();
  ASSERT_GT(options.size(), 20u) << "the help text names too few variables";
  const auto listed = template_variables("deploy/env");
  std::set<std::string> missing, unknown;
  for (const auto& name : options)
    if (!listed.contains(name)) missing.insert(name);
  for (const auto& name : listed)
    if (!options.contains(name) && !kEnvironmentOnly.contains(name)) unknown.insert(name);
  EXPECT_TRUE(missing.empty()) << "deploy/env lacks: " << joined(missing);
  EXPECT_TRUE(unknown.empty()) << "deploy/env names what qv-sidecar does not read: "
                               << joined(unknown);
}

TEST(EnvTemplate, InstanceTemplateSetsWhatDiffersPerInstance) {
  const auto options = help_variables();
  const auto set = template_variables("deploy/instance.env");
  for (const char* name : {"QV_LISTEN", "QV_CONTROL_LISTEN", "QV_METRICS_LISTEN", "QV_HANDLER_URL",
                           "QV_SESSION_ID_PREFIX", "QV_CONTROL_TOKEN"})
    EXPECT_TRUE(set.contains(name)) << name;
  for (const auto& name : set) EXPECT_TRUE(options.contains(name)) << name;
}

}  // namespace
}  // namespace qv::test
