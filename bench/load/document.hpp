// The document every benchmark agent sends, and the stand-in entries that already match it, so
// that reconciling it costs one search per VM and no change.
#pragma once

#include <cstdint>
#include <string>

namespace benchload {

struct BenchVm {
  const char* name;
  const char* title;
  const char* uuid;
  std::uint64_t id;
};

inline constexpr BenchVm kVms[] = {
    {"bench-web01", "Benchmark web server 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a01", 101},
    {"bench-db01", "Benchmark database 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a02", 102},
    {"bench-cache01", "Benchmark cache 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a03", 103},
};

// About 1 KB: three VMs with a description each, as a small libvirt host reports them.
inline std::string Document(const std::string& hvName) {
  std::string doc = R"({"version":"1","hv":{"name":")" + hvName + R"(","fqdn":")" + hvName +
                    R"(.bench.example.org","version":9002000,"type":"libvirt"},"vms":{)";
  bool first = true;
  for (const auto& vm : kVms) {
    if (!first) doc += ",";
    first = false;
    doc += std::string(R"(")") + vm.name + R"(":{"name":")" + vm.name + R"(","title":")" +
           vm.title + R"(","uuid":")" + vm.uuid + R"(","id":)" + std::to_string(vm.id) +
           R"(,"desc":"Load benchmark guest )" + vm.name +
           R"(: 2 vCPU, 4 GiB memory, one 40 GiB virtio disk on the local pool, one virtio )"
           R"(network interface on the bridge of the service network, started at boot."})";
  }
  doc += "}}";
  return doc;
}

// The 4-byte big-endian length, then the document.
inline std::string Frame(const std::string& document) {
  const auto n = static_cast<std::uint32_t>(document.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + document;
}

// The stand-in's seed: the same VMs with the custom fields tarvex would write already set.
inline std::string Seed(const std::string& hvName) {
  std::string seed = "[";
  bool first = true;
  for (const auto& vm : kVms) {
    if (!first) seed += ",";
    first = false;
    seed += std::string(R"({"name":")") + vm.name + R"(","custom_fields":{"hv_node":")" + hvName +
            R"(","vm_title":")" + vm.title + R"(","vm_uuid":")" + vm.uuid + R"(","vm_id":")" +
            std::to_string(vm.id) + R"("}})";
  }
  return seed + "]\n";
}

}  // namespace benchload
