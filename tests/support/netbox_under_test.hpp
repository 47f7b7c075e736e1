// The NetBox a shared case runs against: the in-process stand-in, or a real NetBox (the one
// scripts/test.sh brings up from ../shared/netbox, or an operator's at NB_URL with NB_TOKEN).
// Both give tarvex a base URL and a token, seed and read back VMs, and show what tarvex sent.
// The real one shows it through a recording proxy on loopback between tarvex and NetBox, which
// forwards every request unchanged and rewrites NetBox's absolute links to the proxy's origin.
// Every object a case makes carries the case's own prefix and is removed when the case ends.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/netbox_standin.hpp"

namespace testsupport {

class NetBoxUnderTest {
 public:
  struct VmSpec {
    std::string name;
    boost::json::object customFields{};
    unsigned cluster = 0;  // the case's own clusters, 0, 1, 2...: a name may be held once in each
    // NetBox's own fields as a write names them: "status" (the plain value), "vcpus", "memory".
    boost::json::object own{};
  };
  struct Held {
    std::string name;
    boost::json::object customFields;  // every custom field NetBox has, unset ones null
    // "status", "vcpus" and "memory" as NetBox reads them back (status as {"value","label"}).
    boost::json::object own{};
    std::uint64_t id = 0;
    std::string cluster{};  // its cluster's name
  };
  // A reply to a request of the case's own.
  struct Reply {
    unsigned status = 0;
    std::string body{};
  };

  virtual ~NetBoxUnderTest() = default;

  // "stand-in" or "real NetBox".
  virtual std::string Kind() const = 0;
  // What tarvex is given: "http://127.0.0.1:PORT/api/" and the token.
  virtual std::string BaseUrl() const = 0;
  virtual std::string Token() const = 0;
  // "http://127.0.0.1:PORT", the origin of BaseUrl.
  std::string Origin() const;
  // The URL NetBox gives the VM, on BaseUrl's origin.
  std::string VmUrl(std::uint64_t id) const;
  // The path of VmUrl, as a request names it.
  std::string VmPath(std::uint64_t id) const;

  // Names of this case's own: its prefix (lower-case letters and digits, unique to the case)
  // and the text. Custom field names join with '_', VM and hypervisor names with '-'.
  const std::string& Prefix() const { return prefix_; }
  std::string Name(std::string_view text) const { return prefix_ + "-" + std::string(text); }

  // VMs; AddVms makes them in one request where the server allows it. Ids in the order given.
  std::uint64_t AddVm(VmSpec vm) { return AddVms({std::move(vm)}).at(0); }
  virtual std::vector<std::uint64_t> AddVms(std::vector<VmSpec> vms) = 0;
  virtual std::optional<Held> GetVm(std::uint64_t id) = 0;
  // Merges these values into the VM's custom fields (null clears one), as a PATCH does.
  virtual void SetFields(std::uint64_t id, boost::json::object fields) = 0;
  virtual bool RemoveVm(std::uint64_t id) = 0;
  // A PATCH of the case's own, of the VM or (id 0) of the VM list, with this JSON body; not in
  // Log().
  virtual Reply Patch(std::uint64_t id, const std::string& body) = 0;
  // NetBox's own field of the VM ("status": its value) as JSON text, "<gone>" when the VM is.
  std::string Own(std::uint64_t id, std::string_view field);
  // The VMs NetBox holds under exactly this name (made by the case or by tarvex), by id.
  virtual std::vector<Held> VmsNamed(const std::string& name) = 0;

  // The case's own clusters by index (as VmSpec::cluster), made on first use: the id, and the
  // name.
  virtual std::uint64_t ClusterId(unsigned index) = 0;
  std::string ClusterName(unsigned index) const { return Name("c") + std::to_string(index); }
  // A device (a hypervisor's) of this name, in the case's cluster of this index or in none;
  // returns its id. It is removed when the case ends.
  virtual std::uint64_t AddDevice(const std::string& name, std::optional<unsigned> cluster) = 0;
  // A token of Token()'s user that may read but not write; removed when the case ends.
  virtual std::string ReadOnlyToken() = 0;
  // Every VM this case made.
  virtual void RemoveVms() = 0;
  // The value of a custom field as text, "<null>" when unset, "<gone>" when the VM is.
  std::string Field(std::uint64_t id, std::string_view field);

  // Custom fields of VMs, as an administrator changes them. On a NetBox the tests did not
  // bring up these are refused (false): every VM of the installation would show the change.
  virtual bool MayChangeCustomFields() const = 0;
  virtual void AddCustomField(const std::string& field) = 0;  // text, loose filter logic
  virtual void SetCustomFieldRegex(const std::string& field, const std::string& regex) = 0;
  virtual void RemoveCustomField(const std::string& field) = 0;
  // Puts back one of tarvex's custom fields after RemoveCustomField.
  virtual void RestoreCustomField(const std::string& field) = 0;
  // Makes NetBox refuse every update of the VM (a field of this case's own holds a value its
  // validation regex refuses), or accept them again.
  void RefuseUpdates(std::uint64_t id, bool refuse);

  // What tarvex sent, in the order the replies went back; the hook runs once NetBox has
  // answered a request, before tarvex reads the answer (empty: none).
  virtual std::vector<netbox_standin::LoggedRequest> Log() const = 0;
  virtual void ClearLog() = 0;
  virtual void OnRequest(std::function<void(const netbox_standin::LoggedRequest&)> hook) = 0;

  // The entries of NetBox's change log for the VM; nothing where there is no change log (the
  // stand-in).
  virtual std::optional<std::size_t> ChangesOf(std::uint64_t /*id*/) { return std::nullopt; }

  // The stand-in itself, for its knobs; null for a real NetBox.
  virtual netbox_standin::Server* StandIn() { return nullptr; }

 protected:
  explicit NetBoxUnderTest(std::string prefix) : prefix_(std::move(prefix)) {}

 private:
  std::string prefix_;
  bool guard_ = false;  // the field RefuseUpdates uses exists
};

// A fresh stand-in.
std::unique_ptr<NetBoxUnderTest> NewStandIn();

// The real NetBox at NB_URL with NB_TOKEN, or at the one a ctest fixture brought up (its
// netbox.env, named by TARVEX_NETBOX_ENV). Without either: null and why in *skip, unless
// CI=true, where it throws: there the real NetBox must be tested.
std::unique_ptr<NetBoxUnderTest> NewRealNetBox(std::string* skip);

// How a parametrized case gets its server, and the name its instantiation shows.
struct NetBoxMaker {
  std::string name;
  std::function<std::unique_ptr<NetBoxUnderTest>(std::string* skip)> make;
};
inline const NetBoxMaker kStandIn{"StandIn", [](std::string*) { return NewStandIn(); }};
inline const NetBoxMaker kRealNetBox{"RealNetBox", NewRealNetBox};
inline std::string MakerName(const NetBoxMaker& maker) {
  return maker.name;
}
inline void PrintTo(const NetBoxMaker& maker, std::ostream* os) {
  *os << maker.name;
}

}  // namespace testsupport
