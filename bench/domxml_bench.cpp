// domxml_bench: what reading a VM's vCPUs and memory from its domain XML costs. First a domain
// as libvirt writes it for a small server VM (per decode), then shapes an agent could send
// instead, at growing sizes up to 64 MiB: time per byte and the parser's peak memory per byte
// should stay flat as the size grows (no super-linear step).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "domxml/resources.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The parser's own allocations, counted through pugixml's allocation hooks: the DOM is what
// grows with the input.
std::size_t liveBytes = 0;
// High-water mark of liveBytes, which main resets together with it before each measured run.
// Neither counter is atomic, so decoding has to stay on one thread.
std::size_t peakBytes = 0;

// Puts the block's size in a header in front of it, because pugixml's deallocation hook gets only
// a pointer. The header takes a whole max_align_t so that the returned address keeps malloc's
// alignment: where that is 32 bytes, a request for 100 allocates 132 and counts 100.
void* CountingAllocate(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  // pugixml expects null, not an exception, from a failed allocation; the counters stay as they
  // were.
  if (!block) return nullptr;
  *block = size;
  liveBytes += size;
  peakBytes = std::max(peakBytes, liveBytes);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

// Steps back over the header to the address malloc gave. Only blocks from CountingAllocate may
// come here, as any other pointer has no size in front of it.
void CountingDeallocate(void* ptr) {
  if (!ptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
  liveBytes -= *block;
  std::free(block);
}

// Memory and vCPUs each carry two values: 8388608 KiB (8192 MiB) with a current 4194304 KiB (4096
// MiB), and 8 vCPUs with 4 current.
constexpr const char* kServerDomain = R"(<domain type='kvm' id='7'>
  <name>web-01</name>
  <uuid>3f2a6c1e-0b9d-4e3f-9a51-2c7d8e4f1a90</uuid>
  <title>Web front end</title>
  <memory unit='KiB'>8388608</memory>
  <currentMemory unit='KiB'>4194304</currentMemory>
  <vcpu placement='static' current='4'>8</vcpu>
  <os>
    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>
    <boot dev='hd'/>
  </os>
  <features><acpi/><apic/></features>
  <cpu mode='host-passthrough' check='none' migratable='on'/>
  <clock offset='utc'/>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='/var/lib/libvirt/images/web-01.qcow2'/>
      <target dev='vda' bus='virtio'/>
      <address type='pci' domain='0x0000' bus='0x04' slot='0x00' function='0x0'/>
    </disk>
    <interface type='bridge'>
      <mac address='52:54:00:12:34:56'/>
      <source bridge='br0'/>
      <model type='virtio'/>
      <address type='pci' domain='0x0000' bus='0x01' slot='0x00' function='0x0'/>
    </interface>
    <console type='pty'><target type='serial' port='0'/></console>
    <memballoon model='virtio'/>
  </devices>
</domain>
)";

// A document of about `size` bytes made of `unit` repeated between `head` and `tail`.
std::string Repeat(const std::string& head, const std::string& unit, const std::string& tail,
                   std::size_t size) {
  std::string out = head;
  // The head counts towards `size`, the tail comes on top, and the last unit may overshoot. For
  // size 10, "<domain>" (8 bytes) takes one "<a/>" to reach 12, and the tail makes it 21. An empty
  // unit would never end the loop.
  out.reserve(size + head.size() + tail.size());
  while (out.size() < size) out += unit;
  return out + tail;
}

// A shape is a recipe rather than a document, so main builds each size when its turn comes and
// holds one large input at a time.
struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

}  // namespace

int main() {
  // Has to precede pugixml's first allocation: a block made by the default allocator would reach
  // CountingDeallocate without its header.
  pugi::set_memory_management_functions(CountingAllocate, CountingDeallocate);

  const std::string server = kServerDomain;
  constexpr int kDecodes = 100000;
  auto start = Clock::now();
  std::size_t read = 0;
  for (int i = 0; i < kDecodes; ++i) {
    auto decoded = domxml::DecodeResources(server);
    // Adds 1 only when the decode succeeded and gave both values, so the total equals kDecodes
    // only if no pass failed.
    read += decoded && decoded->Vcpus && decoded->MemoryMiB;
  }
  const double perDecode =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kDecodes;
  if (read != kDecodes) {
    std::fprintf(stderr, "the server domain did not decode\n");
    return 1;
  }
  // Bytes per microsecond are megabytes per second: 1500 bytes in 10 us print as 150 MB/s.
  std::printf("server domain (%zu bytes): %.2f us per decode, %.0f MB/s\n", server.size(),
              perDecode, server.size() / perDecode);

  const Shape shapes[] = {
      {"libvirt devices",
       [](std::size_t n) {
         // The memory element follows the devices, so both values are known only after the whole
         // repeated part.
         return Repeat("<domain><vcpu>2</vcpu><devices>",
                       "<disk type='file'><source file='/var/lib/x.qcow2'/></disk>",
                       "</devices><memory>1048576</memory></domain>", n);
       }},
      {"empty elements", [](std::size_t n) { return Repeat("<domain>", "<a/>", "</domain>", n); }},
      {"deep nesting",
       [](std::size_t n) {
         std::string xml = "<domain>";
         // One level costs 3 + 4 bytes, so 1 MiB gives 149796 levels. The tags need two loops,
         // since all the opening ones must come before the first closing one.
         const std::size_t depth = n / 7;  // "<a>" and "</a>"
         for (std::size_t i = 0; i < depth; ++i) xml += "<a>";
         for (std::size_t i = 0; i < depth; ++i) xml += "</a>";
         return xml + "</domain>";
       }},
      {"attributes",
       [](std::size_t n) { return Repeat("<domain><vcpu", " a='1'", ">2</vcpu></domain>", n); }},
      {"long value",
       [](std::size_t n) { return Repeat("<domain><vcpu>", "9", "</vcpu></domain>", n); }},
      {"entity references",
       [](std::size_t n) {
         // Each 3-byte reference names a 10-byte entity, so full expansion would more than triple
         // the text.
         return Repeat("<!DOCTYPE domain [<!ENTITY a 'aaaaaaaaaa'>]><domain><vcpu>", "&a;",
                       "</vcpu></domain>", n);
       }},
      {"doctype",
       [](std::size_t n) { return Repeat("<!DOCTYPE domain [", "<!x >", "]><domain/>", n); }},
  };

  std::printf("\n%-18s %8s %10s %8s %12s %10s\n", "shape", "MiB", "ms", "ns/byte", "peak MiB",
              "peak/byte");
  for (const Shape& shape : shapes) {
    for (std::size_t mib : {1, 4, 16, 64}) {
      // Built outside the timed part, and by std::string, so its memory does not enter the hook
      // counters.
      const std::string xml = shape.make(mib << 20);
      double best = 1e300;
      std::size_t peak = 0;
      // Five runs for 1 and 4 MiB, two for the slower sizes. The fastest time is kept as the least
      // disturbed one, but the largest peak.
      for (int run = 0; run < (mib <= 4 ? 5 : 2); ++run) {
        liveBytes = peakBytes = 0;
        auto begin = Clock::now();
        // Beyond the service's bound on purpose: the parser's growth is what is measured.
        auto decoded = domxml::DecodeResources(xml, std::numeric_limits<std::size_t>::max());
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        peak = std::max(peak, peakBytes);
        // A rejected shape is still timed and measured; its error is printed once, from the first
        // run at the smallest size.
        if (!decoded && run == 0 && mib == 1) {
          std::printf("  (%s: %s)\n", shape.name, decoded.error().message().c_str());
        }
      }
      std::printf("%-18s %8.1f %10.2f %8.2f %12.1f %10.2f\n", shape.name, xml.size() / 1048576.0,
                  best, best * 1e6 / xml.size(), peak / 1048576.0,
                  static_cast<double>(peak) / xml.size());
    }
  }
  return 0;
}
