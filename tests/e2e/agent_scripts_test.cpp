// The operator's scripts on this build: the quick start (the README's command for the main job)
// and the scale-out example with two instances behind HAProxy. Each runs in a private mount
// namespace so that tarvex logs to the console instead of the machine's log.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.hpp"

namespace {

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

e2e::Outcome RunScript(const std::string& script, std::vector<std::string> extra, int timeout) {
  std::vector<std::string> argv = {"/bin/sh",
                                   TARVEX_ISOLATE,
                                   "console",
                                   "/bin/bash",
                                   std::string(TARVEX_SOURCE_DIR) + "/scripts/" + script,
                                   "--build-dir",
                                   TARVEX_BUILD_DIR};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return e2e::Run({argv, {}, std::nullopt, timeout});
}

TEST(AgentScripts, QuickStartShowsTheChangesAndThenNone) {
  if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  auto o = RunScript("quickstart.sh", {}, 100);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The test driver's one domain, corrected in every field the seed got wrong.
  EXPECT_NE(o.out.find("      PATCH /api/virtualization/virtual-machines/1/ "
                       "{\"custom_fields\":{\"hv_node\":\""),
            std::string::npos)
      << o.out;
  EXPECT_NE(
      o.out.find(
          R"("vm_title":null,"vm_uuid":"6695eb01-f6a4-8304-79aa-97f2502e193f","vm_id":"1"}})"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(Count(o.out, "      PATCH "), 1u) << o.out;
  EXPECT_EQ(Count(o.out, "acknowledged by tarvex (exit status 0)"), 2u) << o.out;
  EXPECT_NE(o.out.find("NetBox already matches: tarvex looked up 1 VM(s) and sent no PATCH"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("it takes the place of a real NetBox"), std::string::npos);
  EXPECT_EQ(o.err, "");
  // Everything it started is gone, and so is its working directory.
  const auto work = o.out.substr(o.out.find("Development PKI in ") + 19);
  const auto dir = work.substr(0, work.find("/pki"));
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(AgentScripts, ScaleOutAcknowledgesAndAppliesEveryDocumentAcrossAReload) {
  if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  if (!std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << "haproxy is not installed";
  auto o = RunScript("scale-out.sh", {"--agents", "3", "--rounds", "5"}, 110);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("acknowledged: 15 of 15 documents"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("applied to NetBox: 15 of 15 acknowledged documents"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Reloading tarvex a with SIGHUP"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("both instances served"), std::string::npos) << o.out;
}

}  // namespace
