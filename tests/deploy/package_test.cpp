// The Debian package made by CPack from this build tree: its files, manual pages, conffile,
// maintainer scripts and runtime dependencies (dpkg-deb), lintian's verdict, and the units as
// systemd-analyze reads them. tests/systemd runs the package under a real systemd.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/nginx_fixture.hpp"
#include "support/process.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lintian errors and warnings we accept, each for its reason: none.
const std::vector<std::string> kAcceptedTags = {};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-package-XXXXXX";  // each test's scratch folder
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Under CTest the package is built once for every test that needs it (package.build).
    if (const char* built = std::getenv("QV_TEST_PACKAGE_DIR"); built != nullptr && *built) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(built, ec))
        if (entry.path().extension() == ".deb") deb_ = entry.path().string();
      ASSERT_FALSE(deb_.empty()) << "no .deb in " << built;
      return;
    }
    const std::string cpack = find_program("cpack");
    ASSERT_FALSE(cpack.empty()) << "cpack is not installed";
    auto made = run_process({cpack, "-G", "DEB", "-B", dir_, "--config",
                             std::string(QV_BINARY_DIR) + "/CPackConfig.cmake"},
                            {}, 600s);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
    ASSERT_FALSE(deb_.empty()) << made.out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  static std::string dir_;
  static std::string deb_;
};
std::string PackageTest::dir_;
std::string PackageTest::deb_;

// Whether this build tree took Debian's hardening flags: QV_HARDENING on, dpkg-buildflags
// found, and neither a sanitizer nor a fuzz build (see cmake/hardening.cmake).
bool hardened_build() {
  std::ifstream in(std::string(QV_BINARY_DIR) + "/CMakeCache.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string cache = text.str();
  return cache.contains("\nQV_HARDENING:BOOL=ON\n") && cache.contains("\nQV_SANITIZE:STRING=\n") &&
         cache.contains("\nQV_BUILD_FUZZ:BOOL=OFF\n") &&
         !cache.contains("\nQV_DPKG_BUILDFLAGS:FILEPATH=QV_DPKG_BUILDFLAGS-NOTFOUND\n");
}

TEST_F(PackageTest, HoldsTheProgramsUnitsConfigurationAndDocs) {
  ASSERT_FALSE(deb_.empty());
  auto contents = run_process({"dpkg-deb", "--contents", deb_});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  for (const char* path :
       {"./usr/bin/qv-sidecar", "./usr/bin/qv-notary", "./lib/systemd/system/qv-sidecar.service",
        "./lib/systemd/system/qv-sidecar@.service", "./etc/qv-sidecar/env",
        "./usr/share/doc/qv-sidecar/README.md", "./usr/share/doc/qv-sidecar/copyright",
        "./usr/share/doc/qv-sidecar/changelog.gz",
        "./usr/share/doc/qv-sidecar/examples/haproxy.cfg",
        "./usr/share/doc/qv-sidecar/examples/qv-sidecar-instances.map",
        "./usr/share/doc/qv-sidecar/examples/instance.env",
        "./usr/share/doc/qv-sidecar/examples/haproxy-hosts.cfg",
        "./usr/share/doc/qv-sidecar/examples/keepalived/keepalived.conf",
        "./usr/share/doc/qv-sidecar/examples/keepalived/check-haproxy",
        "./usr/share/doc/qv-sidecar/examples/prometheus/prometheus.yml",
        "./usr/share/doc/qv-sidecar/examples/prometheus/alerts.yml",
        "./usr/share/doc/qv-sidecar/examples/prometheus/alerts_test.yml",
        "./usr/share/doc/qv-sidecar/examples/prometheus/README.md",
        "./usr/share/man/man1/qv-sidecar.1.gz", "./usr/share/man/man1/qv-notary.1.gz"})
    EXPECT_TRUE(contents.out.contains(std::string(path) + "\n")) << path << "\n" << contents.out;

  auto depends = run_process({"dpkg-deb", "--field", deb_, "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << depends.err;
  for (const char* lib : {"libsodium23", "libcurl4", "libssl3", "libnghttp2-14", "libfmt9",
                          "libspdlog1.10", "libsimdjson14", "libc6", "libstdc++6"})
    EXPECT_TRUE(depends.out.contains(lib)) << lib << " missing from: " << depends.out;

  auto conffiles = run_process({"dpkg-deb", "--ctrl-tarfile", deb_});
  ASSERT_EQ(conffiles.exit_code, 0);
  auto extracted =
      run_process({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xO ./conffiles", deb_});
  EXPECT_EQ(extracted.out, "/etc/qv-sidecar/env\n") << extracted.err;
}

// The manual pages are made from --help: every option is in them.
TEST_F(PackageTest, ManualPagesDescribeEveryOption) {
  ASSERT_FALSE(deb_.empty());
  const std::string root = dir_ + "/man-root";
  ASSERT_EQ(run_process({"dpkg-deb", "--extract", deb_, root}).exit_code, 0);
  auto page =
      run_process({"sh", "-c", "gzip -dc \"$0\"", root + "/usr/share/man/man1/qv-sidecar.1.gz"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_TRUE(page.out.contains(".TH QV-SIDECAR \"1\"")) << page.out.substr(0, 400);
  for (const char* option : {"\\-\\-account\\-id", "\\-\\-control\\-token",
                             "\\-\\-metrics\\-listen", "\\-\\-session\\-id\\-prefix"})
    EXPECT_TRUE(page.out.contains(option)) << option;
}

// postinst, prerm and postrm, executable, reloading systemd and acting on the units only where
// systemd runs; the units are started and stopped through deb-systemd-invoke.
TEST_F(PackageTest, MaintainerScriptsReloadSystemdAndActOnRunningUnits) {
  ASSERT_FALSE(deb_.empty());
  const std::string control = dir_ + "/control";
  ASSERT_EQ(run_process({"dpkg-deb", "--control", deb_, control}).exit_code, 0);
  for (const auto& [script, action] :
       {std::pair{"postinst", "deb-systemd-invoke restart"},
        std::pair{"prerm", "deb-systemd-invoke stop"}, std::pair{"postrm", "daemon-reload"}}) {
    SCOPED_TRACE(script);
    const std::string path = control + "/" + script;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().contains("[ -d /run/systemd/system ]"));
    EXPECT_TRUE(text.str().contains(action));
    // Run where systemd is not PID 1 (as here): nothing to do, and no failure.
    for (const char* arg : {"configure", "remove", "purge", "upgrade"}) {
      if (std::string(script) == "postrm" && std::string(arg) == "purge") continue;  // deletes
      auto run = run_process({"sh", "-c",
                              "[ -d /run/systemd/system ] && exit 0; exec sh \"$0\" \"$1\" 0.0.1",
                              path, arg});
      EXPECT_EQ(run.exit_code, 0) << arg << ": " << run.out << run.err;
    }
  }
}

TEST_F(PackageTest, LintianFindsNothingUnexplained) {
  ASSERT_FALSE(deb_.empty());
  if (find_program("lintian").empty()) GTEST_SKIP() << "lintian is not installed";
  auto lint = run_process({"lintian", "-I", "--tag-display-limit", "0", deb_}, {}, 300s);
  std::string unexplained;
  std::istringstream lines(lint.out + lint.err);
  for (std::string line; std::getline(lines, line);) {
    if (!(line.starts_with("E:") || line.starts_with("W:"))) continue;
    bool accepted = false;
    for (const auto& tag : kAcceptedTags) accepted = accepted || line.contains(" " + tag);
    if (!accepted) unexplained += line + "\n";
  }
  EXPECT_EQ(unexplained, "") << lint.out << lint.err;
  // A build with Debian's hardening flags (cmake/hardening.cmake) leaves no hardening tag, not
  // even an informational one (no fortified functions, no bind-now, no PIE, ...).
  if (hardened_build()) {
    EXPECT_FALSE((lint.out + lint.err).contains(" hardening-")) << lint.out;
  }
}

TEST_F(PackageTest, UnitsPassSystemdAnalyzeVerify) {
  ASSERT_FALSE(deb_.empty());
  if (find_program("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is missing";
  const std::string root = dir_ + "/root";
  auto unpacked = run_process({"dpkg-deb", "--extract", deb_, root});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  // The units as shipped, with ExecStart pointed at the unpacked program (verify checks that
  // it is executable); the instance unit is checked as one of its instances.
  const std::string units = dir_ + "/units";
  fs::create_directories(units);
  for (const auto& [shipped, checked] :
       {std::pair{"qv-sidecar.service", "qv-sidecar.service"},
        std::pair{"qv-sidecar@.service", "qv-sidecar@1.service"}}) {
    SCOPED_TRACE(checked);
    std::ifstream in(root + "/lib/systemd/system/" + shipped);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    const std::string exe = "/usr/bin/qv-sidecar";
    auto at = unit.find("ExecStart=" + exe);
    ASSERT_NE(at, std::string::npos) << unit;
    unit.replace(at + 10, exe.size(), root + exe);
    std::ofstream(units + "/" + checked) << unit;
    // --man=no: the manual page the units name is in the package, not installed here.
    auto verify = run_process({"systemd-analyze", "verify", "--man=no", units + "/" + checked});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "") << verify.err;
  }
}

}  // namespace
}  // namespace qv::test
