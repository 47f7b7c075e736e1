// The Debian package of this build: built with cpack, unpacked with dpkg-deb into a temporary
// root, its contents and dependencies checked, both programs run from there, and its postinst
// run twice against a private copy of /etc.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "process.hpp"
#include "support/pki.hpp"

namespace fs = std::filesystem;

namespace {

bool Have(const std::string& program) {
  return e2e::Run({{"/bin/sh", "-c", "command -v " + program}, {}, std::nullopt, 10}).status == 0;
}

TEST(AgentPackage, BuildsInstallsAndRuns) {
  if (!Have("cpack") || !Have("dpkg-deb") || !Have("dpkg-shlibdeps")) {
    GTEST_SKIP() << "needs cpack, dpkg-deb and dpkg-shlibdeps";
  }
  testpki::TempDir dir;
  auto built =
      e2e::Run({{"/bin/sh", "-c", "exec cpack -G DEB -B \"$0\" --config \"$1\"/CPackConfig.cmake",
                 dir.Path("out"), TARVEX_BUILD_DIR},
                {},
                std::nullopt,
                280});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::string deb;
  for (const auto& e : fs::directory_iterator(dir.path() / "out")) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << built.out;

  auto field = [&](const std::string& name) {
    auto o = e2e::Run({{"/usr/bin/dpkg-deb", "-f", deb, name}, {}, std::nullopt, 20});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  };
  EXPECT_EQ(field("Package"), "tarvex\n");
  const std::string depends = field("Depends");
  std::vector<std::string> deps = {"adduser", "libc6", "libssl3", "libvirt0", "libsystemd0"};
  // The service's allocator, which sanitizer builds leave out.
  if (std::string(TARVEX_SERVICE_ALLOCATOR) == "jemalloc") deps.push_back("libjemalloc2");
  for (const auto& dep : deps) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " missing from: " << depends;
  }

  const fs::path root = dir.path() / "root";
  auto x = e2e::Run({{"/usr/bin/dpkg-deb", "-x", deb, root.string()}, {}, std::nullopt, 30});
  ASSERT_EQ(x.status, 0) << x.err;
  std::vector<std::string> files = {
      "usr/bin/tarvex",
      "usr/bin/tarvex-agent",
      "lib/systemd/system/tarvex-agent.service",
      "lib/systemd/system/tarvex-agent.timer",
      "usr/share/doc/tarvex/README.md",
      "usr/share/doc/tarvex/examples/README.md",
      "usr/share/doc/tarvex/examples/tls.json",
      "usr/share/doc/tarvex/examples/tls.yaml",
      "usr/share/doc/tarvex/examples/tls.toml",
      "usr/share/doc/tarvex/examples/tls.xml",
      "usr/share/doc/tarvex/examples/tarvex-agent.default",
      "usr/share/doc/tarvex/examples/tarvex.default",
  };
  // Every unit of the source tree goes in, the service's own included.
  for (const auto& e : fs::directory_iterator(fs::path(TARVEX_SOURCE_DIR) / "packaging")) {
    const auto ext = e.path().extension();
    if (ext == ".service" || ext == ".timer") {
      files.push_back("lib/systemd/system/" + e.path().filename().string());
    }
  }
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(root / f)) << f;
  EXPECT_TRUE(fs::is_directory(root / "etc/tarvex"));

  // Both programs answer --version and --help from the unpacked tree. The service sets up its
  // logger even for --version, so it runs where it logs to the console.
  const std::regex version(R"(^v?\S+\n$)");
  for (const std::string program : {"tarvex", "tarvex-agent"}) {
    const std::string bin = (root / "usr/bin" / program).string();
    auto v =
        e2e::Run({{"/bin/sh", TARVEX_ISOLATE, "console", bin, "--version"}, {}, std::nullopt, 20});
    EXPECT_EQ(v.status, 0) << program << v.err;
    EXPECT_TRUE(std::regex_match(v.out, version)) << program << ": " << v.out;
    auto h = e2e::Run({{bin, "--help"}, {}, std::nullopt, 20});
    EXPECT_EQ(h.status, 0) << program;
    EXPECT_TRUE(h.out.starts_with("Usage:\n  " + program + " [OPTIONS]\n")) << h.out;
  }

  // postinst on a private copy of /etc: the system user appears once, a second run changes
  // nothing, and the configuration directory belongs to root:tarvex with mode 0750.
  if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for the postinst check";
  auto e = e2e::Run({{"/usr/bin/dpkg-deb", "-e", deb, dir.Path("control")}, {}, std::nullopt, 20});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string script = R"sh(
    mkdir -p "$1"
    cp -a /etc "$1/etc"
    mount --bind "$1/etc" /etc
    mkdir -p /etc/tarvex
    "$2" configure
    first=$(getent passwd tarvex)
    "$2" configure
    [ "$(getent passwd tarvex)" = "$first" ] || { echo "second run changed the user"; exit 1; }
    echo "$first"
    stat -c '%U:%G %a' /etc/tarvex
  )sh";
  auto p = e2e::Run({{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-ec",
                      script, "postinst-check", dir.Path("sandbox"), dir.Path("control/postinst")},
                     {},
                     std::nullopt,
                     60});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(p.out, m, std::regex(R"(^tarvex:x:(\d+):(\d+):[^:]*:/nonexistent:)")))
      << p.out;
  EXPECT_LT(std::stoi(m[1]), 1000) << "not a system user: " << p.out;
  EXPECT_NE(p.out.find("\nroot:tarvex 750\n"), std::string::npos) << p.out;
}

}  // namespace
