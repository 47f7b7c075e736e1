// fleet_bench: what a fleet costs NetBox in each lookup mode. A NetBox stand-in (a process of its
// own, forked first) holds the VMs of many hypervisors and answers every request after a fixed
// latency; the service runs in this process with its real TLS listener, and agents deliver one
// document per hypervisor over TLS, twice: a first round where some VMs need patches and a second
// where nothing changed. Prints, per round, NetBox's requests by kind, the bytes sent to it, the
// wall time from the first acknowledgement to the last VM finished and the peak RSS of this
// process (the service and the agents), and at the end a digest of NetBox's custom fields (and
// own fields), which must be the same for every mode.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/send.hpp"
#include "cmd/tarvex/server.hpp"
#include "support/netbox_standin.hpp"
#include "support/pki.hpp"
#include "tarvex/vmlist_json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Has to view a whole string literal: fputs gets kUsage.data() and relies on the terminating zero
// byte.
constexpr std::string_view kUsage =
    "usage: fleet_bench [--mode search|bulk|cache] [--patch single|bulk]\n"
    "                   [--orphans off|report|clear] [--hypervisors N] [--vms-per-hv N]\n"
    "                   [--latency-ms N] [--agents N] [--stale-percent N] [--documents N]\n"
    "                   [--vm-fields LIST] [--fields-unset]\n"
    "                   [--create]\n"
    "\n"
    "  --mode          search: the per-VM search; bulk: --lookup=bulk; cache: --lookup=bulk and\n"
    "                  --recheck=1h (default search)\n"
    "  --patch         the service's --patch (default single)\n"
    "  --orphans       the service's --orphans (default off); the cf_ column counts its checks\n"
    "  --hypervisors   hypervisors whose VMs NetBox holds (default 1000)\n"
    "  --documents     hypervisors that report, one document each per round (default: all);\n"
    "                  fewer keep the per-VM search mode's run short\n"
    "  --vms-per-hv    VMs per document (default 50); NetBox holds all of them\n"
    "  --latency-ms    the stand-in's delay before every reply (default 5)\n"
    "  --agents        agents delivering at once (default 16)\n"
    "  --stale-percent VMs whose fields are wrong before the first round (default 20)\n"
    "  --vm-fields     the service's --vm-fields (default none); every VM carries a domain XML,\n"
    "                  and the stale VMs lack NetBox's status, vcpus and memory too\n"
    "  --fields-unset  no VM holds its vcpus and memory yet (the first run with --vm-fields)\n"
    "  --create        NetBox holds none of the VMs, and a device with a cluster for every\n"
    "                  hypervisor: the service's --create makes them in the first round\n";

struct Settings {
  std::string mode = "search";
  std::string patch = "single";
  std::string orphans = "off";
  std::size_t hypervisors = 1000;
  std::size_t vmsPerHv = 50;
  unsigned latencyMs = 5;
  unsigned agents = 16;
  unsigned stalePercent = 20;
  std::size_t documents = 0;  // 0: every hypervisor
  std::string vmFields;
  bool fieldsUnset = false;
  bool create = false;
};

// Returns false on an unknown flag, a missing value or a value out of range, and main then prints
// the usage and exits with 2. `s` may be partly changed by then.
bool ParseArgs(int argc, char** argv, Settings& s) {
  // Accepts a value only if from_chars consumed all of it: "12x", an empty text, "-5" and a number
  // too large for the target type all fail.
  auto number = [](std::string_view text, auto& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--fields-unset") {
      s.fieldsUnset = true;
      continue;
    }
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    if (flag == "--create") {
      s.create = true;
      continue;
    }
    // The flags from here on take a value, so the ones without must be handled above; "--agents"
    // as the last argument fails here.
    if (i + 1 >= argc) return false;
    const std::string_view v = argv[++i];
    bool ok = true;
    if (flag == "--mode") {
      s.mode = v;
      ok = s.mode == "search" || s.mode == "bulk" || s.mode == "cache";
    } else if (flag == "--patch") {
      s.patch = v;
      ok = s.patch == "single" || s.patch == "bulk";
    } else if (flag == "--orphans") {
      s.orphans = v;
      ok = s.orphans == "off" || s.orphans == "report" || s.orphans == "clear";
    } else if (flag == "--hypervisors") {
      ok = number(v, s.hypervisors) && s.hypervisors > 0;
    } else if (flag == "--vms-per-hv") {
      ok = number(v, s.vmsPerHv) && s.vmsPerHv > 0;
    } else if (flag == "--latency-ms") {
      ok = number(v, s.latencyMs);
    } else if (flag == "--agents") {
      ok = number(v, s.agents) && s.agents > 0;
    } else if (flag == "--documents") {
      // Zero is allowed, as it stands for all hypervisors; main also caps a larger number at the
      // hypervisor count.
      ok = number(v, s.documents);
    } else if (flag == "--vm-fields") {
      s.vmFields = v;
    } else if (flag == "--stale-percent") {
      ok = number(v, s.stalePercent) && s.stalePercent <= 100;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Names of realistic shape; many share substrings (web1, web10, web100), which is what makes a
// substring search page through many VMs.
std::string VmName(std::size_t i) {
  static const char* const kPrefixes[] = {"web", "db", "app-prod-", "cache",      "k8s-node-",
                                          "mq",  "lb", "mail",      "ci-runner-", "vm"};
  // The remainder picks the prefix and the quotient the number, so no two indexes share a name: 0
  // is web1, 10 is web2 and 23 is cache3.
  return kPrefixes[i % 10] + std::to_string(i / 10 + 1);
}
// One name serves as the document's hypervisor, the client certificate's DNS name, the hv_node
// field and the device name, so these must all come from here.
std::string HvName(std::size_t h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "hv%04zu", h);
  return buf;
}
// Puts the index in the last 12 hex digits, so 255 ends in 0000000000ff. The text has to remain a
// valid UUID, because the callers dereference the result of Uuid::Parse without a check.
std::string UuidOf(std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "6ba7b810-9dad-11d1-80b4-%012zx", i);
  return buf;
}

// A document of one VM with this name, from the first hypervisor.
std::string OddDocument(const std::string& name) {
  // The name is also the key in the VM map, so an empty name yields a VM under an empty key. No
  // domain XML is set here.
  tarvex::VmList list;
  list.Version = "1";
  list.HV.Name = HvName(0);
  list.HV.FQDN = list.HV.Name + ".bench.example.org";
  list.HV.Type = tarvex::HvTypeLibvirt;
  list.VMsNull = false;
  tarvex::VM vm;
  vm.Name = name;
  vm.UUID = *tarvex::Uuid::Parse(UuidOf(0));
  list.VMs[name] = vm;
  return tarvex::EncodeVmList(list);
}

// A domain as libvirt writes it for a small server VM: what an agent sends as dom_spec.
std::string DomainXml(const std::string& name, const std::string& uuid) {
  // The current values, 2 vCPUs and 4194304 KiB (4096 MiB), are the ones StandIn gives its
  // up-to-date VMs. Change them in both places, or VMs meant to match would differ when
  // --vm-fields is on.
  return "<domain type='kvm' id='7'>\n  <name>" + name + "</name>\n  <uuid>" + uuid +
         "</uuid>\n"
         "  <memory unit='KiB'>8388608</memory>\n"
         "  <currentMemory unit='KiB'>4194304</currentMemory>\n"
         "  <vcpu placement='static' current='2'>4</vcpu>\n"
         "  <os>\n    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n"
         "    <boot dev='hd'/>\n  </os>\n"
         "  <features><acpi/><apic/></features>\n"
         "  <cpu mode='host-passthrough' check='none' migratable='on'/>\n"
         "  <clock offset='utc'/>\n"
         "  <devices>\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
         "    <disk type='file' device='disk'>\n      <driver name='qemu' type='qcow2'/>\n"
         "      <source file='/var/lib/libvirt/images/" +
         name +
         ".qcow2'/>\n      <target dev='vda' bus='virtio'/>\n    </disk>\n"
         "    <interface type='bridge'>\n      <mac address='52:54:00:12:34:56'/>\n"
         "      <source bridge='br0'/>\n      <model type='virtio'/>\n    </interface>\n"
         "    <console type='pty'/>\n    <graphics type='vnc' port='-1' autoport='yes'/>\n"
         "  </devices>\n</domain>\n";
}

// Hypervisor h reports the consecutive fleet indexes from h * vmsPerHv. With 50 VMs each, h = 2
// and k = 3 give index 103: cache11, "Guest 103", runtime id 104. StandIn derives its fields from
// the same index, and that makes an up-to-date VM need no patch.
std::string Document(const Settings& s, std::size_t h) {
  tarvex::VmList list;
  list.Version = "1";
  list.HV.Name = HvName(h);
  list.HV.FQDN = list.HV.Name + ".bench.example.org";
  list.HV.Type = tarvex::HvTypeLibvirt;
  list.VMsNull = false;
  for (std::size_t k = 0; k < s.vmsPerHv; ++k) {
    const std::size_t i = h * s.vmsPerHv + k;
    tarvex::VM vm;
    vm.Name = VmName(i);
    vm.Title = "Guest " + std::to_string(i);
    vm.UUID = *tarvex::Uuid::Parse(UuidOf(i));
    vm.RuntimeId = i + 1;
    vm.DomSpec = DomainXml(vm.Name, UuidOf(i));
    list.VMs[vm.Name] = vm;
  }
  return tarvex::EncodeVmList(list);
}

// The stand-in process: seeds NetBox, tells its port, then answers one-letter commands on a pipe
// (c: request counts, d: digest of every VM's custom fields, q: quit).
[[noreturn]] void StandIn(const Settings& s, int in, int out) {
  netbox_standin::Options o;
  o.threads = 4;
  o.keepLog = false;
  netbox_standin::Server nb(o);
  nb.SetLatency(std::chrono::milliseconds(s.latencyMs));
  // With --create the VM loop below has nothing to do; NetBox starts with one cluster and a device
  // in it for each hypervisor.
  const std::size_t total = s.create ? 0 : s.hypervisors * s.vmsPerHv;
  if (s.create) {
    const auto cluster = nb.AddCluster("bench");
    for (std::size_t h = 0; h < s.hypervisors; ++h) {
      nb.AddDevice({.id = 0, .name = HvName(h), .cluster = cluster});
    }
  }
  for (std::size_t i = 0; i < total; ++i) {
    netbox_standin::Vm vm;
    vm.name = VmName(i);
    // Most VMs already hold what their hypervisor reports; the rest need a patch.
    if ((i * 7919) % 100 >= s.stalePercent) {
      // 7919 leaves 19 modulo 100, which shares no factor with 100, so any 100 consecutive indexes
      // meet each remainder once. At 20 percent exactly 20 of them are stale, spread out: indexes
      // 0 and 1 (remainders 0 and 19) are, index 2 (38) is not.
      vm.customFields["hv_node"] = HvName(i / s.vmsPerHv);
      vm.customFields["vm_title"] = "Guest " + std::to_string(i);
      vm.customFields["vm_uuid"] = UuidOf(i);
      vm.customFields["vm_id"] = std::to_string(i + 1);
      if (!s.fieldsUnset) {
        // What DomainXml reports as current. With --fields-unset these stay empty even on VMs
        // whose custom fields are right.
        vm.vcpus = 2;
        vm.memory = 4096;
      }
    }
    nb.AddVm(vm);
  }
  // What tarvex sends NetBox: request lines and bodies.
  std::atomic<std::size_t> sentBytes{0};
  nb.OnRequest([&](const netbox_standin::LoggedRequest& r) {
    sentBytes.fetch_add(r.method.size() + r.target.size() + r.body.size(),
                        std::memory_order_relaxed);
  });
  auto reply = [&](const std::string& text) {
    // The newline ends the reply for fgets in StandInLink::Ask. A failed write means the parent is
    // gone, so the process just ends.
    std::string line = text + "\n";
    if (write(out, line.data(), line.size()) < 0) _exit(1);
  };
  // Sent without being asked, and only after seeding, so the parent's first read gives it the port
  // and also waits for the data.
  reply(std::to_string(nb.Port()));
  char c;
  while (read(in, &c, 1) == 1) {
    if (c == 'c') {
      const auto n = nb.Counts();
      // The positions are the protocol: `counts` in main reads ten numbers in this order and the
      // report uses them by index, 0 for name__ic searches up to 9 for other requests. A new
      // number belongs at the end, and the line must fit Ask's 128-byte buffer.
      reply(std::to_string(n.searchesContains) + " " + std::to_string(n.searchesExact) + " " +
            std::to_string(n.patches) + " " + std::to_string(n.bulkPatchedObjects) + " " +
            std::to_string(n.searchesCustomField) + " " + std::to_string(n.withoutConfigContext) +
            " " + std::to_string(sentBytes.load()) + " " + std::to_string(n.posts) + " " +
            std::to_string(n.createdObjects) + " " + std::to_string(n.other));
    } else if (c == 'd') {
      std::size_t h = 0;
      for (const auto& vm : nb.Vms()) {
        // Multiplying before the xor makes the digest depend on the order of the VMs as well as
        // their content. An unset vcpus or memory counts like 0. std::hash may differ between
        // standard libraries, so compare digests from the same build.
        h = h * 1000003 ^
            std::hash<std::string>{}(boost::json::serialize(vm.customFields) + vm.status +
                                     std::to_string(vm.vcpus.value_or(0)) +
                                     std::to_string(vm.memory.value_or(0)));
      }
      reply(std::to_string(h));
    } else {
      break;
    }
  }
  nb.Stop();
  // _exit skips the exit handlers and stdio buffers that the child inherited through fork.
  _exit(0);
}

class StandInLink {
 public:
  StandInLink(int to, int from) : to_(to), from_(fdopen(from, "r")) {}
  std::string Ask(char c) {
    if (c && write(to_, &c, 1) != 1) return {};
    char line[128] = {};
    if (!std::fgets(line, sizeof line, from_)) return {};
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  int to_;
  FILE* from_;
};

// Counts the documents the service has finished with.
class CountingLogger : public logging::Logger {
 public:
  errors::Status Setup() override { return {}; }
  errors::Status Shutdown() override { return {}; }
  std::string GetPrefix() const override { return ""; }
  errors::Status SetPrefix(const std::string&) override { return {}; }
  // Says yes so that callers that ask first still hand over their debug messages, since Write has
  // to see all the lines it looks for.
  bool DebugEnabled() const override { return true; }
  std::string TypeName() const override { return "*bench.CountingLogger"; }
  // Atomic because the service's threads count while main polls.
  std::atomic<std::size_t> finished{0}, failedVms{0};

 protected:
  // Recognises a finished document by the start of the service's log text, through either of two
  // messages. If that wording changes, `finished` stops rising and main waits until its time
  // limit, so the prefixes must follow the service's messages.
  void Write(logging::Level level, std::string_view m) override {
    if (m.starts_with("cmd.tarvex.Server.handler: Finished handling connection") ||
        m.starts_with("cmd.tarvex.Server.handler: Received error when updating VMs")) {
      finished.fetch_add(1);
    }
    if (level == logging::Level::Err && m.starts_with("cmd.tarvex.Server.updateVMs: Received")) {
      failedVms.fetch_add(1);
    }
  }
};

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // agent::Send requires this of its caller. Set before the fork, it also holds in the child,
  // where a write to a closed pipe then returns an error.
  signal(SIGPIPE, SIG_IGN);

  // The stand-in first, before this process has any thread.
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  // fork copies only the calling thread; a lock held by another thread at that moment would stay
  // locked in the child for good.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // Each side closes the ends it does not use. If the child kept its copy of down[1], its read
    // would never see end of file; the same goes for up[1] in the parent.
    close(down[1]);
    close(up[0]);
    StandIn(s, down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  StandInLink nb(down[1], up[0]);
  const std::string port = nb.Ask(0);
  if (port.empty()) {
    std::fprintf(stderr, "fleet_bench: the stand-in did not start\n");
    return 1;
  }

  // Certificates: one client certificate speaks for every hypervisor through its DNS names.
  const fs::path dir = fs::temp_directory_path() / ("fleet_bench." + std::to_string(getpid()));
  // The process id in the name keeps the files of simultaneous runs apart.
  fs::create_directories(dir);
  using testpki::CertProfile;
  const auto root = testpki::Issue(CertProfile::Root("Bench Root CA"));
  const auto server = testpki::Issue(CertProfile::ServerLeaf("localhost", {"localhost"}), &root);
  std::vector<std::string> names;
  for (std::size_t h = 0; h < s.hypervisors; ++h) names.push_back(HvName(h));
  const auto client = testpki::Issue(CertProfile::ClientLeaf("fleet", names), &root);
  auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  // One root signs both leaves, so this file serves the agents for checking the server and the
  // service for checking client certificates.
  const std::string ca = write("ca.pem", root.Pem());
  write("server.pem", server.Pem());
  write("server.key", server.key().Pkcs8Pem());
  const std::string cert = write("client.pem", client.Pem());
  const std::string key = write("client.key", client.key().Pkcs8Pem());
  const std::string tls =
      write("tls.json", R"({"certs":[{"cert":")" + (dir / "server.pem").string() + R"(","key":")" +
                            (dir / "server.key").string() + R"("}],"client_ca_certs":[")" + ca +
                            R"("],"auth_policy":"RequireAndVerifyClientCert"})");

  // The service, in this process, on a port of its own.
  service::Args args;
  args.CommonArgs.TlsConfig = tls;
  // Gives 20000 to 29999, always a valid port: process id 123456 listens on 23456. Simultaneous
  // runs get different ports unless their ids agree in the last four digits.
  const unsigned listenPort = 20000 + static_cast<unsigned>(getpid() % 10000);
  args.ListenAddr = "tcp://127.0.0.1:" + std::to_string(listenPort);
  args.NbUri = "http://127.0.0.1:" + port + "/api/";
  args.NbToken = std::string(netbox_standin::kDefaultToken);
  // "cache" is no lookup mode of the service but bulk lookup with a recheck time of 1h; the other
  // two modes pass 0.
  args.Lookup = s.mode == "search" ? "search" : "bulk";
  args.Recheck = s.mode == "cache" ? "1h" : "0";
  args.Patch = s.patch;
  args.Orphans = s.orphans;
  args.NbConns = "16";
  args.VmFields = s.vmFields;
  args.Create = s.create;
  auto log = std::make_shared<CountingLogger>();
  auto made = service::NewServer(args, log);
  if (!made) {
    std::fprintf(stderr, "fleet_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  auto svc = *made;
  // Start gets a thread of its own because main goes on to play the agents; the thread is joined
  // after the SIGTERM at the end.
  std::thread serving([&] { svc->Start(); });

  std::vector<std::string> documents;
  const std::size_t reporting =
      s.documents == 0 ? s.hypervisors : std::min(s.documents, s.hypervisors);
  // Encoded before the rounds, so that this work stays out of the measured time. The documents
  // remain in memory and are part of the peak RSS.
  for (std::size_t h = 0; h < reporting; ++h) documents.push_back(Document(s, h));
  agent::SendOptions send;
  send.address = {"tcp", "127.0.0.1", static_cast<std::uint16_t>(listenPort)};
  send.serverName = "localhost";
  auto tlsContext = agent::NewTlsContext({cert, key, {ca}, "localhost", ""});
  if (!tlsContext) {
    std::fprintf(stderr, "fleet_bench: %s\n", tlsContext.error().message().c_str());
    return 1;
  }
  // Wait for the listener.
  for (int i = 0; i < 200 && !agent::Send(send, *tlsContext, "null"); ++i) {
    // At most 200 tries with 20 ms between them, about 4 seconds of waiting plus the attempts
    // themselves. The first acknowledged document ends the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::printf(
      "mode %-6s patch %-6s orphans %-6s vm-fields %s; NetBox holds %zu VMs; %zu documents of %zu "
      "VMs a round; latency %u ms, %u agents\n",
      s.mode.c_str(), s.patch.c_str(), s.orphans.c_str(),
      s.vmFields.empty() ? "(none)" : s.vmFields.c_str(), s.hypervisors * s.vmsPerHv,
      documents.size(), s.vmsPerHv, s.latencyMs, s.agents);
  // "no ctx": the GETs of the VM list that left the config context out (every one but name__ic).
  // "KiB sent": request lines and bodies tarvex sent NetBox; the last two columns, per report.
  std::printf("%-6s %10s %10s %8s %10s %8s %8s %10s %10s %10s %12s %12s %12s\n", "round",
              "name__ic", "name=", "PATCH", "VMs listed", "cf_", "no ctx", "KiB sent", "seconds",
              "failed", "peak RSS MiB", "req/report", "bytes/report");
  auto counts = [&] {
    std::size_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, i = 0, j = 0;
    std::sscanf(nb.Ask('c').c_str(), "%zu %zu %zu %zu %zu %zu %zu %zu %zu %zu", &a, &b, &c, &d, &e,
                &f, &g, &h, &i, &j);
    return std::array<std::size_t, 10>{a, b, c, d, e, f, g, h, i, j};
  };
  for (int round = 1; round <= 2; ++round) {
    const auto before = counts();
    const std::size_t doneBefore = log->finished.load();
    const std::size_t failedBefore = log->failedVms.load();
    std::atomic<std::size_t> next{0}, sendErrors{0};
    std::once_flag firstAck;
    Clock::time_point start{};
    std::vector<std::thread> agents;
    for (unsigned a = 0; a < s.agents; ++a) {
      agents.emplace_back([&] {
        // fetch_add hands each index to exactly one agent, so no document is sent twice in a
        // round, and a faster agent simply takes more.
        for (std::size_t h; (h = next.fetch_add(1)) < documents.size();) {
          if (!agent::Send(send, *tlsContext, documents[h])) {
            // A failed document is not sent again; it lowers the number main waits for and shows
            // up in the failed column.
            sendErrors.fetch_add(1);
            continue;
          }
          // The clock starts once, at whichever agent is acknowledged first. Main reads `start`
          // only after joining the agents, so it needs no lock.
          std::call_once(firstAck, [&] { start = Clock::now(); });
        }
      });
    }
    for (auto& t : agents) t.join();
    // An acknowledgement does not mean the VMs are updated, so the round goes on until the service
    // has logged the end of each delivered document: with 1000 documents and 3 failed sends, 997
    // more than before.
    const std::size_t want = doneBefore + documents.size() - sendErrors.load();
    const auto limit = Clock::now() + std::chrono::minutes(30);
    while (log->finished.load() < want && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = counts();
    // Adds the three kinds of search and the PATCH requests. Index 3 is left out because it counts
    // VMs listed inside bulk patches, not requests; the POSTs and device GETs are printed on the
    // create line.
    const std::size_t requests =
        after[0] + after[1] + after[2] + after[4] - before[0] - before[1] - before[2] - before[4];
    const std::size_t bytes = after[6] - before[6];
    const double reports = static_cast<double>(documents.size());
    // "failed" adds VMs the service could not update and documents that were not delivered. The
    // per-report columns divide by all documents of the round, delivered or not.
    std::printf("%-6d %10zu %10zu %8zu %10zu %8zu %8zu %10.1f %10.2f %10zu %12.1f %12.2f %12.0f\n",
                round, after[0] - before[0], after[1] - before[1], after[2] - before[2],
                after[3] - before[3], after[4] - before[4], after[5] - before[5], bytes / 1024.0,
                seconds, log->failedVms.load() - failedBefore + sendErrors.load(),
                PeakRssKiB() / 1024.0, requests / reports, bytes / reports);
    if (s.create) {
      // The other GETs are the device lookups, one per hypervisor that creates.
      std::printf("       create: POST %zu, VMs created %zu, device GETs %zu\n",
                  after[7] - before[7], after[8] - before[8], after[9] - before[9]);
    }
    // Shows a round as soon as it ends, even when stdout is a file or pipe and would be buffered.
    std::fflush(stdout);
  }
  // Names that could cost NetBox many requests each: an empty one (NetBox would list every VM)
  // and a short one that thousands of names contain ("1": web1, db12, ...), absent from NetBox.
  for (const char* name : {"", "1"}) {
    const auto before = counts();
    const std::size_t doneBefore = log->finished.load();
    if (agent::Send(send, *tlsContext, OddDocument(name))) {
      const auto limit = Clock::now() + std::chrono::minutes(5);
      // Waits for one more finished document than before, for at most five minutes. After a failed
      // send there is nothing to wait for, and the line below is printed straight away.
      while (log->finished.load() <= doneBefore && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    const auto after = counts();
    std::printf(
        "one VM named %-4s costs %zu requests (name__ic %zu, name= %zu, PATCH %zu, cf_ %zu; "
        "%zu without the config context)\n",
        ('"' + std::string(name) + '"').c_str(),
        after[0] + after[1] + after[2] - before[0] - before[1] - before[2], after[0] - before[0],
        after[1] - before[1], after[2] - before[2], after[4] - before[4], after[5] - before[5]);
  }
  // Taken after the two odd documents, so it covers anything they changed as well.
  std::printf("NetBox digest %s\n", nb.Ask('d').c_str());

  kill(getpid(), SIGTERM);  // the service stops as on any SIGTERM
  serving.join();
  nb.Ask('q');
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove_all(dir);
  return 0;
}
