// The document every benchmark agent sends, and the stand-in entries that already match it, so
// that reconciling it costs one search per VM and no change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace benchload {

struct BenchVm {
  std::string name;
  std::string title;
  std::string uuid;
  std::uint64_t id;
};

// The default three VMs of a small libvirt host, then as many more as asked for.
inline std::vector<BenchVm> Vms(std::size_t count) {
  std::vector<BenchVm> vms = {
      {"bench-web01", "Benchmark web server 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a01", 101},
      {"bench-db01", "Benchmark database 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a02", 102},
      {"bench-cache01", "Benchmark cache 1", "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a03", 103},
  };
  vms.resize(std::min(count, vms.size()));
  for (std::size_t i = vms.size(); i < count; ++i) {
    char name[32], uuid[48];
    std::snprintf(name, sizeof name, "bench-vm%04zu", i);
    std::snprintf(uuid, sizeof uuid, "3f2b8c1e-5a4d-4e6f-9b7a-%012zx", i + 1);
    vms.push_back({name, std::string("Benchmark guest ") + name, uuid, 100 + i + 1});
  }
  return vms;
}

// About 1 KB with the default three VMs, each with a description, as a libvirt host reports.
inline std::string Document(const std::string& hvName, std::size_t vmCount = 3) {
  std::string doc = R"({"version":"1","hv":{"name":")" + hvName + R"(","fqdn":")" + hvName +
                    R"(.bench.example.org","version":9002000,"type":"libvirt"},"vms":{)";
  bool first = true;
  for (const auto& vm : Vms(vmCount)) {
    if (!first) doc += ",";
    first = false;
    doc += R"(")" + vm.name + R"(":{"name":")" + vm.name + R"(","title":")" + vm.title +
           R"(","uuid":")" + vm.uuid + R"(","id":)" + std::to_string(vm.id) +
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
inline std::string Seed(const std::string& hvName, std::size_t vmCount = 3) {
  std::string seed = "[";
  bool first = true;
  for (const auto& vm : Vms(vmCount)) {
    if (!first) seed += ",";
    first = false;
    seed += R"({"name":")" + vm.name + R"(","custom_fields":{"hv_node":")" + hvName +
            R"(","vm_title":")" + vm.title + R"(","vm_uuid":")" + vm.uuid + R"(","vm_id":")" +
            std::to_string(vm.id) + R"("}})";
  }
  return seed + "]\n";
}

}  // namespace benchload
