// The fan-out of one document: the dump file, one task per VM, and their errors gathered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/tarvex/server.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_standin.hpp"
#include "support/run_coro.hpp"
#include "tarvex/vmlist_json.hpp"

namespace fs = std::filesystem;

namespace {

using logging::Level;
using netbox_standin::Fault;

class UpdateVms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, so it is cleared both before and after each of them. It is not created here:
    // the first test takes its absence as proof that nothing was written.
    dir_ = fs::temp_directory_path() / ("update_vms_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    log_ = std::make_shared<testsupport::MemoryLogger>();
    service::Args args;
    args.NbUri = nb_.BaseUrl();
    args.NbToken = std::string(netbox_standin::kDefaultToken);
    server_ = std::make_shared<service::Server>(args, log_);
    server_->setClient(*service::NewDcimClient(server_->args, runner_.executor()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Has to be called before Run, since dumping stays off while DumpDir is unset. The trailing
  // slash is kept as given in the error texts that the last test expects.
  void EnableDump() { server_->args.DumpDir = dir_.string() + "/dumps/"; }

  // The VMs are keyed by name, so a name given twice would yield one entry, and the counts
  // expected in the log lines would be off.
  std::shared_ptr<tarvex::VmList> Document(std::vector<std::string> names,
                                           std::string fqdn = "hv1.example.org") {
    auto list = std::make_shared<tarvex::VmList>();
    list->Version = "1";
    list->HV.Name = "hv1";
    list->HV.FQDN = std::move(fqdn);
    list->HV.Type = tarvex::HvTypeHV;
    list->VMsNull = false;
    for (const auto& n : names) {
      tarvex::VM vm;
      vm.Name = n;
      list->VMs[n] = vm;
    }
    return list;
  }

  // Drives the coroutine to its end on the calling test's runner, so log_ and nb_ can be inspected
  // as soon as this returns. An empty optional means success.
  std::optional<errors::Error> Run(std::shared_ptr<tarvex::VmList> list) {
    return runner_.Run(server_->updateVms(list));
  }

  // The mask drops the file type bits, so a private directory compares equal to 0700, yet setuid,
  // setgid and sticky bits would still show. The struct starts zeroed, so a failed stat gives 0,
  // which matches no mode expected here.
  static mode_t Mode(const fs::path& p) {
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    return sb.st_mode & 07777;
  }

  fs::path dir_;
  testsupport::CoroRunner runner_;
  netbox_standin::Server nb_;
  std::shared_ptr<testsupport::MemoryLogger> log_;
  std::shared_ptr<service::Server> server_;
};

TEST_F(UpdateVms, ReconcilesEveryVmAndLogsTheSummary) {
  for (auto n : {"a", "b", "c"}) nb_.AddVm({.name = n});
  auto err = Run(Document({"a", "b", "c"}));
  EXPECT_FALSE(err);
  for (const auto& vm : nb_.Vms()) EXPECT_EQ(vm.customFields.at("hv_node").as_string(), "hv1");
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVMs: Updating 3 VMs for hypervisor 'hv1' (FQDN: "
                        "'hv1.example.org')"));
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVMs: Finished updating 3 VMs for hypervisor 'hv1' "
                        "(FQDN: 'hv1.example.org') with 0 errors."));
  EXPECT_FALSE(fs::exists(dir_));  // no dump directory configured: nothing written
}

TEST_F(UpdateVms, GathersFailuresInFinishingOrder) {
  for (auto n : {"a", "b", "c"}) nb_.AddVm({.name = n});
  nb_.AddFault(Fault::Reset().OnlyFor("GET").Times(4));  // two searches fail, retries included
  auto doc = Document({"a", "b", "c"});
  // A fourth entry with no VM behind it. It must fail by itself, without stopping the tasks of the
  // other three.
  doc->VMs["x-null"] = std::nullopt;
  auto err = Run(doc);
  ASSERT_TRUE(err);
  auto lines = log_->Lines();
  std::vector<std::string> logged;
  for (const auto& l : lines) {
    const std::string prefix = "cmd.tarvex.Server.updateVMs: Received error updating VM '";
    if (l.level == Level::Err && l.text.starts_with(prefix)) {
      // The joined error carries bare messages without VM names, so everything up to and including
      // this marker is cut from the logged line before the two are compared.
      auto tail = l.text.find("' on hypervisor hv1: ");
      ASSERT_NE(tail, std::string::npos) << l.text;
      logged.push_back(l.text.substr(tail + std::string("' on hypervisor hv1: ").size()));
    }
  }
  // Every failure is logged by its task, and the joined error lists them in the same order.
  ASSERT_GE(logged.size(), 2u);
  // The newline goes between messages only: "m1" and "m2" give "m1\nm2", with none at either end.
  std::string joined;
  for (const auto& m : logged) joined += (joined.empty() ? "" : "\n") + m;
  EXPECT_EQ(err->message(), joined);
  EXPECT_TRUE(log_->Has(Level::Err, "Received error updating VM 'x-null' on hypervisor hv1: "));
  // The summary line is withheld once a task has failed. It would have counted 4 VMs, the null
  // entry included.
  EXPECT_FALSE(log_->Has(Level::Debug, "Finished updating 4 VMs"));
  // The VMs whose search went through were still reconciled.
  std::size_t patched = 0;
  // Adds 1 for each VM whose hv_node became a string. Every entry ends up either patched or logged
  // as failed, whichever tasks the resets hit: with a and b failing, 1 patched plus 3 logged (a,
  // b, x-null) makes 4.
  for (const auto& vm : nb_.Vms()) patched += vm.customFields.at("hv_node").is_string();
  EXPECT_EQ(patched + logged.size(), 4u);
}

TEST_F(UpdateVms, DumpsTheCanonicalDocument) {
  EnableDump();
  nb_.AddVm({.name = "a"});
  auto doc = Document({"a"});
  // The dump is named after the Unix time in whole seconds, so the clock is read on both sides of
  // the run and the stem must lie between the two readings, ends included.
  const auto before = std::time(nullptr);
  EXPECT_FALSE(Run(doc));
  const auto after = std::time(nullptr);
  const fs::path hvDir = dir_ / "dumps" / "hv1.example.org";
  EXPECT_EQ(Mode(dir_ / "dumps"), 0700u);
  EXPECT_EQ(Mode(hvDir), 0700u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(hvDir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto stamp = std::stol(files[0].stem().string());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(Mode(files[0]), 0600u);
  std::ifstream in(files[0]);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, tarvex::EncodeVmList(*doc));
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVMs: Dumping enabled; dumping VMs for hypervisor "
                        "'hv1.example.org' at '" +
                            hvDir.string() + "'."));
}

TEST_F(UpdateVms, SameSecondKeepsEveryDocumentUnderANameOfItsOwn) {
  EnableDump();
  const fs::path hvDir = dir_ / "dumps" / "hv1.example.org";
  std::vector<std::shared_ptr<tarvex::VmList>> docs;
  for (const char* v : {"first", "second", "third"}) {
    docs.push_back(Document({}));
    docs.back()->Version = v;
  }
  // Retry until the writes fall into one second (the first attempt almost always does).
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(dir_);
    auto t0 = std::time(nullptr);
    // A file already there under the second's name is kept as it is, too.
    fs::create_directories(hvDir);
    std::ofstream(hvDir / (std::to_string(t0) + ".json")) << "older";
    for (const auto& doc : docs) EXPECT_FALSE(Run(doc));
    if (std::time(nullptr) != t0) continue;
    std::map<std::string, std::string> files;  // no temporary file is left behind either
    for (const auto& e : fs::directory_iterator(hvDir)) {
      std::ifstream in(e.path());
      files[e.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string t = std::to_string(t0);
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {t + ".json", "older"},
                         {t + "-1.json", tarvex::EncodeVmList(*docs[0])},
                         {t + "-2.json", tarvex::EncodeVmList(*docs[1])},
                         {t + "-3.json", tarvex::EncodeVmList(*docs[2])},
                     }));
    EXPECT_EQ(Mode(hvDir / (t + "-2.json")), 0600u);
    // A document without VMs is still dumped, and no "Finished" line follows.
    EXPECT_FALSE(log_->Has(Level::Debug, "Finished updating"));
    return;
  }
  GTEST_SKIP() << "could not fit the dumps into one second";
}

// A certificate archives only into a directory of its own: its names, or the hypervisor name
// it was verified for, with or without a domain, letter case aside.
TEST_F(UpdateVms, DumpsOnlyUnderAnFqdnOfTheCertificate) {
  EnableDump();
  nb_.AddVm({.name = "a"});
  const std::vector<std::string> cert = {"hv1-mgmt.example.net", "hv1"};
  struct Case {
    std::string fqdn;
    bool own;
  } cases[] = {
      {"hv1.example.org", true},
      {"HV1.Example.ORG", true},
      {"hv1", true},
      {"Hv1", true},
      {"hv1-mgmt.example.net", true},  // a DNS name of the certificate
      {"HV1-MGMT.EXAMPLE.NET", true},
      {"hv2.example.org", false},  // another hypervisor's
      {"hv2", false},
      {"hv10.example.org", false},
      {"xhv1.example.org", false},
      {"hv1-mgmt.example.org", false},
      {"example.hv1", false},
      {".hv1", false},
      {"hv1\xE2\x80\x8B.example.org", false},  // a zero-width space after the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    fs::remove_all(dir_);
    log_->Clear();
    const auto before = nb_.Requests();
    auto err = runner_.Run(server_->updateVms(Document({"a"}, c.fqdn), cert));
    if (c.own) {
      EXPECT_FALSE(err) << log_->Dump();
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dumps" / c.fqdn), {}), 1);
      EXPECT_GT(nb_.Requests(), before);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(log_->Has(Level::Err,
                          "cmd.tarvex.Server.updateVMs: Received error creating dump "
                          "dir '" +
                              dir_.string() + "/dumps/" + c.fqdn +
                              "': the certificate of hypervisor \"hv1\" does not "
                              "speak for FQDN \"" +
                              c.fqdn + "\""))
        << log_->Dump();
    // Nothing written, no directory made, no VM reconciled.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dumps"), {}), 0);
    EXPECT_EQ(nb_.Requests(), before);
  }
  // Without the certificate's names (a document of no connection), its DNS names are not its own.
  EXPECT_TRUE(Run(Document({"a"}, "hv1-mgmt.example.net")));
}

// A host name that holds dots (the agent's default is the whole uname) with its domain after it.
TEST_F(UpdateVms, DumpsUnderTheDomainOfADottedHypervisorName) {
  EnableDump();
  nb_.AddVm({.name = "a"});
  for (const auto& [fqdn, own] : std::vector<std::pair<std::string, bool>>{
           {"hv1.dc1.example.org", true},
           {"HV1.Dc1.example.org", true},
           {"hv1.dc1", true},
           {"hv1.dc10.example.org", false},
           {"hv1.example.org", false},
           {"hv1", false},
       }) {
    SCOPED_TRACE(fqdn);
    fs::remove_all(dir_);
    auto doc = Document({"a"}, fqdn);
    doc->HV.Name = "hv1.dc1";
    auto err = runner_.Run(server_->updateVms(doc, {"hv1.dc1"}));
    EXPECT_EQ(!err, own) << log_->Dump();
    EXPECT_EQ(fs::exists(dir_ / "dumps" / fqdn), own);
  }
}

TEST_F(UpdateVms, RefusedFqdnsAndUnwritableDumpDirs) {
  EnableDump();
  nb_.AddVm({.name = "a"});
  // Control characters too, also after the hypervisor's own name: a directory name with a
  // line break or a terminal escape in it is no host name, and breaks whatever lists the archive.
  for (std::string fqdn :
       std::vector<std::string>{"..", ".", "", "a/b", "../../etc", std::string("x\0y", 3),
                                "hv1.\nx", "hv1.\x1b[2Jx", "hv1\t", "hv1.\x7f"}) {
    log_->Clear();
    auto err = Run(Document({"a"}, fqdn));
    ASSERT_TRUE(err) << fqdn;
    EXPECT_TRUE(log_->Has(Level::Err,
                          "cmd.tarvex.Server.updateVMs: Received error creating dump "
                          "dir '" +
                              dir_.string() + "/dumps/" + fqdn + "': "))
        << log_->Dump();
  }
  // Nothing was written outside the dump directory, and no VM was reconciled.
  EXPECT_EQ(nb_.Requests(), 0u);
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) entries += !e.is_directory();
  EXPECT_EQ(entries, 0u);

  // A regular file where the dump directory should be.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "dumps") << "x";
  log_->Clear();
  auto err = Run(Document({"a"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(log_->Has(Level::Err,
                        "cmd.tarvex.Server.updateVMs: Received error creating root "
                        "dump dir '" +
                            dir_.string() + "/dumps/': "))
      << log_->Dump();
  EXPECT_EQ(nb_.Requests(), 0u);
}

}  // namespace
