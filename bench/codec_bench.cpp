// codec_bench: decodes and canonically re-encodes a large inventory document (10,000 VMs with
// their libvirt domain XML, about 20 MB) and prints the speeds beside the raw parse speed of the
// JSON library underneath, measured in the same run on the same bytes.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/types.hpp"
#include "tarvex/vmlist_json.hpp"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Does nothing with what the parser reports: what is left is the library's own cost.
struct NullHandler {
  // basic_parser reads these limits from its handler. The largest size_t value means a size limit
  // cannot end the parse early, whatever --vms asks for.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Returning true tells the parser to go on. False would stop it in the middle of the document,
  // and the byte count test after the raw parse would end the run.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// A libvirt domain as `virsh dumpxml` prints it for a small server VM, about 1.5 KB.
std::string DomainXml(std::size_t i, const std::string& name, const std::string& uuid) {
  // The low three bytes of i become the last three of the MAC, so i = 9999 (0x270f) gives
  // 52:54:00:00:27:0f. The masks hold each part to two hex digits, and addresses stay distinct for
  // the first 2^24 VMs.
  char mac[32];
  std::snprintf(mac, sizeof mac, "52:54:00:%02zx:%02zx:%02zx", (i >> 16) & 0xff, (i >> 8) & 0xff,
                i & 0xff);
  // Sizes cycle with the index so that neighbouring domains differ: memory is 1, 2, 4 or 8 GiB in
  // KiB, and the vCPU count is 1, 2 or 4. For i = 5 that is 2097152 KiB and 4 vCPUs.
  const std::string mem = std::to_string(1048576u << (i % 4));
  const std::string cpus = std::to_string(1u << (i % 3));
  return "<domain type='kvm' id='" + std::to_string(i + 1) +
         "'>\n"
         "  <name>" +
         name +
         "</name>\n"
         "  <uuid>" +
         uuid +
         "</uuid>\n"
         "  <title>Server " +
         name +
         "</title>\n"
         "  <memory unit='KiB'>" +
         mem +
         "</memory>\n"
         "  <currentMemory unit='KiB'>" +
         mem +
         "</currentMemory>\n"
         "  <vcpu placement='static'>" +
         cpus +
         "</vcpu>\n"
         "  <os>\n"
         "    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n"
         "    <boot dev='hd'/>\n"
         "  </os>\n"
         "  <features><acpi/><apic/><vmport state='off'/></features>\n"
         "  <cpu mode='host-passthrough' check='none' migratable='on'/>\n"
         "  <clock offset='utc'><timer name='rtc' tickpolicy='catchup'/></clock>\n"
         "  <on_poweroff>destroy</on_poweroff>\n"
         "  <on_reboot>restart</on_reboot>\n"
         "  <on_crash>destroy</on_crash>\n"
         "  <devices>\n"
         "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
         "    <disk type='file' device='disk'>\n"
         "      <driver name='qemu' type='qcow2' discard='unmap'/>\n"
         "      <source file='/var/lib/libvirt/images/" +
         name +
         ".qcow2'/>\n"
         "      <target dev='vda' bus='virtio'/>\n"
         "      <address type='pci' domain='0x0000' bus='0x04' slot='0x00' function='0x0'/>\n"
         "    </disk>\n"
         "    <interface type='bridge'>\n"
         "      <mac address='" +
         mac +
         "'/>\n"
         "      <source bridge='br0'/>\n"
         "      <model type='virtio'/>\n"
         "      <address type='pci' domain='0x0000' bus='0x01' slot='0x00' function='0x0'/>\n"
         "    </interface>\n"
         "    <serial type='pty'><target type='isa-serial' port='0'/></serial>\n"
         "    <console type='pty'><target type='serial' port='0'/></console>\n"
         "    <channel type='unix'>\n"
         "      <target type='virtio' name='org.qemu.guest_agent.0'/>\n"
         "    </channel>\n"
         "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'/>\n"
         "    <memballoon model='virtio'/>\n"
         "    <rng model='virtio'><backend model='random'>/dev/urandom</backend></rng>\n"
         "  </devices>\n"
         "</domain>\n";
}

// Everything is derived from the index and nothing is random, so equal n gives equal content and
// runs can be compared. xmlBytes is reset here and returns the total domain XML size before any
// encoding.
tarvex::VmList MakeDocument(std::size_t n, std::size_t& xmlBytes) {
  tarvex::VmList list;
  list.Version = "1.4.2";
  list.HV.Name = "hv-bench";
  list.HV.FQDN = "hv-bench.dc1.example.org";
  list.HV.Version = 9000000;
  list.HV.Type = tarvex::HvTypeLibvirt;
  list.VMsNull = false;
  xmlBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    tarvex::VM vm;
    char name[32];
    std::snprintf(name, sizeof name, "srv-%05zu.dc1", i);
    vm.Name = name;
    vm.Title = "Server " + vm.Name;
    for (std::size_t b = 0; b < 16; ++b) {
      // Takes the low four bytes of the product in turn, repeats them every four positions, and
      // XORs in b * 37 so that the repeats differ. For i = 1 the product is 0x9e3779b1, so byte 0
      // is 0xb1 and byte 1 is 0x79 ^ 0x25 = 0x5c.
      vm.UUID.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> ((b % 4) * 8)) ^
                         static_cast<std::uint8_t>(b * 37);
    }
    // The same i + 1 that DomainXml writes into the domain's id attribute, so the field and the
    // XML agree.
    vm.RuntimeId = i + 1;
    // Only every third VM gets a description, so the document holds VMs both with and without one.
    // VM 18 is in team 1.
    if (i % 3 == 0) vm.Desc = "Application server, team " + std::to_string(i % 17);
    // Name and UUID must be set by now, because the XML repeats both.
    vm.DomSpec = DomainXml(i, vm.Name, vm.UUID.String());
    xmlBytes += vm.DomSpec->size();
    list.VMs.emplace(vm.Name, std::move(vm));
  }
  return list;
}

// The zeros are also the result of a measurement that was skipped.
struct Stats {
  double best = 0;    // MB/s
  double median = 0;  // MB/s
};

// Runs `once` `reps` times over `bytes` bytes and returns the best and median throughput.
Stats Measure(std::size_t bytes, int reps, const std::function<void()>& once) {
  // Zero repetitions is how --only skips a measurement. Going on would call back() on an empty
  // vector, which is undefined.
  if (reps == 0) return {};
  std::vector<double> rates;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    once();
    const double sec = std::chrono::duration<double>(Clock::now() - start).count();
    // Decimal megabytes: 20,000,000 bytes in 0.05 s give 400 MB/s.
    rates.push_back(static_cast<double>(bytes) / 1e6 / sec);
  }
  std::sort(rates.begin(), rates.end());
  // After the ascending sort the last rate is the best. Nine repetitions take index 4 as the
  // median; an even count takes the upper of the two middle rates, index 2 of 4.
  return {rates.back(), rates[rates.size() / 2]};
}

void Print(const char* label, const Stats& s) {
  std::printf("  %-46s best %8.1f MB/s   median %8.1f MB/s\n", label, s.best, s.median);
}

// std::exit flushes stdio but does not unwind the stack, so destructors of local objects do not
// run.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "codec_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t vms = 10000;
  int reps = 9;
  std::string only;  // one measurement alone, for profiling: raw, dom, dom-mono, decode, encode
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    // The end pointer must reach the end of the text, so 10k is refused rather than read as 10.
    // Zero is refused too, which leaves repsOf as the only source of a zero count.
    const auto parse = [&](auto& out) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      if (ec != std::errc{} || end != value.data() + value.size() || out <= 0) {
        Die("bad value for " + std::string(flag));
      }
    };
    if (flag == "--vms") {
      parse(vms);
    } else if (flag == "--reps") {
      parse(reps);
    } else if (flag == "--only") {
      only = value;
    } else {
      Die("usage: codec_bench [--vms N] [--reps N] [--only raw|dom|dom-mono|decode|encode]");
    }
  }

  std::size_t xmlBytes = 0;
  const tarvex::VmList list = MakeDocument(vms, xmlBytes);
  const std::string doc = tarvex::EncodeVmList(list);
  std::printf(
      "codec_bench: %zu VMs, document %.2f MB (domain XML %.0f bytes per VM, Base64 in the "
      "JSON), %d repetitions each; MB = 10^6 bytes of JSON text\n",
      vms, static_cast<double>(doc.size()) / 1e6, static_cast<double>(xmlBytes) / vms, reps);

  // The decoded document must round-trip to the same bytes, or the figures mean nothing.
  {
    // Two tests because the result has two layers: decoding can fail, or it can succeed and hold
    // nothing. Both must pass before the double dereference below.
    auto decoded = tarvex::DecodeVmList(doc);
    if (!decoded || !*decoded) Die("the document does not decode");
    if (tarvex::EncodeVmList(**decoded) != doc) Die("the document does not round-trip");
  }

  // With --only decode this gives the full count for decode and 0 for the others. An empty filter
  // runs them all.
  const auto repsOf = [&](const char* name) { return only.empty() || only == name ? reps : 0; };
  json::parse_options opts;
  opts.max_depth = 64;  // as the decoder parses
  // Each measurement adds something taken from its result, and the exit status depends on the sum,
  // so the optimiser cannot drop the work being timed.
  std::size_t sink = 0;

  const Stats nullParse = Measure(doc.size(), repsOf("raw"), [&] {
    json::basic_parser<NullHandler> p(opts);
    json::error_code ec;
    // The false argument says that no more input follows, so a document cut short is an error. The
    // parser stops after one complete value, so comparing the bytes used also catches trailing
    // text.
    const std::size_t used = p.write_some(false, doc.data(), doc.size(), ec);
    if (ec || used != doc.size()) Die("raw parse: " + ec.message());
    sink += used;
  });
  const Stats domParse = Measure(doc.size(), repsOf("dom"), [&] {
    // The value is destroyed before the lambda returns, so the time includes freeing the whole
    // tree. A parse error would throw.
    json::value v = json::parse(doc, {}, opts);
    sink += v.as_object().size();
  });
  const Stats domParseMono = Measure(doc.size(), repsOf("dom-mono"), [&] {
    // The value only points at this resource and does not own it, so the resource must be declared
    // first and destroyed last. Its memory is released in one go at the end.
    json::monotonic_resource mr;
    json::value v = json::parse(doc, &mr, opts);
    sink += v.as_object().size();
  });
  const Stats decode = Measure(doc.size(), repsOf("decode"), [&] {
    // As with the DOM runs, destroying the decoded list falls inside the measured time.
    auto d = tarvex::DecodeVmList(doc);
    if (!d || !*d) Die("decode failed");
    sink += (*d)->VMs.size();
  });
  // The output has been shown to equal doc byte for byte, so dividing doc.size() by the time is
  // right for encoding too.
  const Stats encode =
      Measure(doc.size(), repsOf("encode"), [&] { sink += tarvex::EncodeVmList(list).size(); });

  std::printf("JSON library underneath (same bytes, same run):\n");
  Print("raw parse, basic_parser + null handler", nullParse);
  Print("parse to DOM, json::parse (default memory)", domParse);
  Print("parse to DOM, json::parse (monotonic_resource)", domParseMono);
  std::printf("tarvex:\n");
  Print("DecodeVmList (JSON -> VmList)", decode);
  Print("EncodeVmList (VmList -> canonical JSON)", encode);
  // With --only at least one side of the ratio below was not measured and is 0, so the comparison
  // would mean nothing.
  if (!only.empty()) return 0;
  // For example, 300 MB/s decoded against 500 MB/s raw is 0.60, which meets the target. A miss
  // changes only the printed word, not the exit status.
  const double ratio = decode.best / nullParse.best;
  std::printf("decode / raw parse (best vs best): %.2f (target >= 0.50: %s)\n", ratio,
              ratio >= 0.5 ? "met" : "MISSED");
  return sink == 0 ? 1 : 0;
}
