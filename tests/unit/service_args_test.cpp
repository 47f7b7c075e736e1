#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/tarvex/args.hpp"
#include "paths/paths.hpp"

namespace {

using service::Args;

TEST(ServiceArgs, CanonicalNbUri) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://netbox.example.com", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/api", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/api///", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/API", "https://netbox.example.com/API/api/"},
      {"https://h/netbox/api/", "https://h/netbox/api/"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::CanonicalNbUri(c.in), c.want) << c.in;
}

TEST(ServiceArgs, CanonicalDumpDir) {
  std::string home = paths::Clean(getpwuid(getuid())->pw_dir);
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~/dumps", home + "/dumps/"},
      {"/", "/"},
      {"./a/../b", cwd + "/b/"},
      {"/var//lib/tarvex/", "/var/lib/tarvex/"},
  };
  for (const auto& c : cases) {
    std::string dir = c.in;
    ASSERT_TRUE(service::CanonicalDumpDir(dir)) << c.in;
    EXPECT_EQ(dir, c.want);
  }
  std::string empty;
  auto st = service::CanonicalDumpDir(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty path");
}

TEST(ServiceArgs, DumpShowsEveryFieldAndMasksTheToken) {
  Args a;
  a.CommonArgs.DoDebug = true;
  a.CommonArgs.TlsConfig = "/etc/tarvex/tls.yaml";
  a.ListenAddr = "tcp://:44333";
  a.NbUri = "https://nb/api/";
  a.NbToken = "s3cret-token";
  std::string dump = strfmt::Sprintf("%#v", a);
  EXPECT_EQ(dump,
            "main.Args{\n"
            "  CommonArgs: tarvex.CommonArgs{\n"
            "    Version: false,\n"
            "    DetailVersion: false,\n"
            "    DoDebug: true,\n"
            "    TlsConfig: \"/etc/tarvex/tls.yaml\",\n"
            "  },\n"
            "  DumpDir: nil,\n"
            "  ListenAddr: \"tcp://:44333\",\n"
            "  NbUri: \"https://nb/api/\",\n"
            "  NbToken: \"********\",\n"
            "}");
  a.DumpDir = "/d/";
  a.NbToken.clear();
  dump = strfmt::Sprintf("%#v", a);
  EXPECT_NE(dump.find("DumpDir: \"/d/\""), std::string::npos);
  EXPECT_NE(dump.find("NbToken: \"\""), std::string::npos);
}

TEST(ServiceArgs, HelpTextOfTheService) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  std::string help = p.Help(200);
  for (const char* line : {
           "  -v, --version      Print the version and exit.\n",
           "  -V, --detail       Print detailed version info and exit.\n",
           "  -d, --debug        If specified, enable debug output. This will probably not be "
           "useful to you. [$TARVEX_DEBUG]\n",
           "      --dump-dir=    If specified, use this parent directory path to dump VM "
           "updates. Files are written in the form of <dump-dir>/<hypervisor>/<UNIX epoch>.json "
           "[$TARVEX_DUMPDIR]\n",
           "  -t, --token=       Specify the DCIM/NetBox token to use. [$QD_NBTOKEN]\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n---\n" << help;
  }
}

}  // namespace
