// decode_memory_bench: what decoding a document holds beside the document itself, for the
// shapes agents send and for shapes made to cost the most per byte. For each it prints the
// document's size, the peak of the bytes allocated while it is decoded (every operator new of
// the process, counted), the decoder's own count (tarvex::DecodeBudget, what --inflight
// charges) and the ratios. The service reserves 2.4 times a document for its decoding up front;
// a document whose count passes that asks for more room and fails when there is none.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tarvex/vmlist_json.hpp"

namespace {

std::atomic<long long> live{0}, peak{0};

void Count(long long n) {
  const long long now = live.fetch_add(n) + n;
  long long p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}

}  // namespace

// Sized deletes keep the count exact without a header in front of each block.
void* operator new(std::size_t n) {
  Count(static_cast<long long>(n));
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::size_t n) noexcept {
  Count(-static_cast<long long>(n));
  std::free(p);
}
void operator delete(void* p) noexcept {
  // Unsized deletes come only from code that did not know the size; none on the measured path.
  std::free(p);
}

namespace {

const std::string kHead = R"({"version":"1","hv":{"name":"hv01","fqdn":"hv01.example.org",)"
                          R"("version":9002000,"type":"libvirt"},"vms":{)";

std::string Name(std::size_t i) {
  return "vm" + std::to_string(i);
}

std::string Uuid(std::size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "3f2b8c1e-5a4d-4e6f-9b7a-%012zx", i);
  return buf;
}

// `count` VMs made by `vm`, about `bytes` in all.
template <class F>
std::string Many(std::size_t bytes, F vm) {
  std::string doc = kHead;
  for (std::size_t i = 0; doc.size() < bytes; ++i) {
    if (i) doc += ',';
    doc += vm(i);
  }
  return doc + "}}";
}

struct Shape {
  const char* name;
  std::string doc;
};

std::vector<Shape> Shapes(std::size_t bytes) {
  const std::string xml = tarvex::Base64Encode(
      "<domain type='kvm'><name>guest</name><memory unit='KiB'>4194304"
      "</memory><vcpu>2</vcpu><os><type arch='x86_64'>hvm</type></os>" +
      std::string(1300, ' ') + "</domain>");
  std::vector<Shape> shapes;
  shapes.push_back({"libvirt VMs with domain XML (1.5 KB)", Many(bytes, [&](std::size_t i) {
                      return "\"" + Name(i) + R"(":{"name":")" + Name(i) +
                             R"(","title":"Guest","uuid":")" + Uuid(i) +
                             R"(","id":7,"desc":"A guest","dom_spec":")" + xml + "\"}";
                    })});
  shapes.push_back({"VMs with name, UUID and id only", Many(bytes, [&](std::size_t i) {
                      return "\"" + Name(i) + R"(":{"name":")" + Name(i) + R"(","uuid":")" +
                             Uuid(i) + R"(","id":7})";
                    })});
  shapes.push_back({"one VM, one long description", kHead + R"("web01":{"name":"web01","desc":")" +
                                                        std::string(bytes, 'x') + "\"}}}"});
  shapes.push_back(
      {"one VM, a description of escapes", kHead + R"("web01":{"name":"web01","desc":")" + [&] {
         std::string s;
         while (s.size() < bytes) s += "\\u00e9\\n";
         return s;
       }() + "\"}}}"});
  shapes.push_back(
      {"one VM, a description of invalid UTF-8",
       kHead + R"("web01":{"name":"web01","desc":")" + std::string(bytes, '\xff') + "\"}}}"});
  shapes.push_back({"lone surrogate escapes", kHead + R"("web01":{"name":"web01","desc":")" + [&] {
                      std::string s;
                      while (s.size() < bytes) s += "\\ud800";
                      return s;
                    }() + "\"}}}"});
  shapes.push_back({"empty VMs (\"vmN\":{})",
                    Many(bytes, [&](std::size_t i) { return "\"" + Name(i) + "\":{}"; })});
  shapes.push_back({"null VMs (\"N\":null)", Many(bytes, [&](std::size_t i) {
                      return "\"" + std::to_string(i) + "\":null";
                    })});
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::printf("decode_memory_bench: documents of about %zu MiB; bytes beside the document\n", mib);
  std::printf("%-40s %10s %12s %8s %12s %8s %8s\n", "shape", "MiB", "peak", "x doc", "counted",
              "x doc", "cnt/pk");
  double worstAgent = 0;
  for (auto& s : Shapes(mib << 20)) {
    tarvex::DecodeBudget budget;
    budget.granted = 0;
    budget.grow = [](std::size_t) { return true; };
    const long long before = live.load();
    peak.store(before);
    auto d = tarvex::DecodeVmList(s.doc, budget);
    const long long top = peak.load() - before;
    if (!d) {
      std::printf("%-40s failed: %s\n", s.name, d.error().message().c_str());
      continue;
    }
    const double size = static_cast<double>(s.doc.size());
    std::printf("%-40s %10.1f %12lld %8.2f %12zu %8.2f %8.2f\n", s.name, size / (1 << 20), top,
                top / size, budget.held, budget.held / size,
                static_cast<double>(budget.held) / static_cast<double>(std::max(top, 1LL)));
    if (std::string(s.name).starts_with("libvirt") || std::string(s.name).starts_with("one VM")) {
      worstAgent = std::max(worstAgent, top / size);
    }
    d = {};
  }
  std::printf("RESULT worst_agent_shape_x=%.2f\n", worstAgent);
  return 0;
}
