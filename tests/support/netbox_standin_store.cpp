#include "support/netbox_standin_store.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>

namespace netbox_standin {
namespace json = boost::json;
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsFolded(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return Fold(a) == Fold(b); }) != hay.end();
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Fold(x) == Fold(y); });
}

std::string FoldAll(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

// Ties of the natural order: lower case before upper case, as NetBox's collation puts them.
// Compares the names with the case of every ASCII letter swapped.
int TieCompare(std::string_view a, std::string_view b) {
  const auto swapped = [](char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    return static_cast<unsigned char>(c);
  };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const unsigned char ca = swapped(a[i]), cb = swapped(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string ErrorBody(const json::value& v) {
  return json::serialize(v);
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db)) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(Fold(a[i]));
    const auto cb = static_cast<unsigned char>(Fold(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool Store::NetBoxOrder::operator()(const Vm* a, const Vm* b) const {
  if (const int c = NaturalCompare(a->name, b->name)) return c < 0;
  if (const int c = TieCompare(a->name, b->name)) return c < 0;
  return a->id < b->id;
}

Store::Store(std::vector<std::string> customFields) : fields_(std::move(customFields)) {
  std::sort(fields_.begin(), fields_.end());
  logic_.assign(fields_.size(), FilterLogic::Loose);
  regex_.assign(fields_.size(), std::string{});
}

void Store::AddCustomField(std::string field) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field) return;
  const auto at = it - fields_.begin();
  for (auto& [id, vm] : vms_) vm.customFields[field] = nullptr;
  fields_.insert(it, std::move(field));
  logic_.insert(logic_.begin() + at, FilterLogic::Loose);
  regex_.insert(regex_.begin() + at, std::string{});
}

void Store::RemoveCustomField(std::string_view field) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it == fields_.end() || *it != field) return;
  const auto at = it - fields_.begin();
  for (auto& [id, vm] : vms_) vm.customFields.erase(field);
  fields_.erase(it);
  logic_.erase(logic_.begin() + at);
  regex_.erase(regex_.begin() + at);
}

void Store::SetCustomFieldRegex(std::string_view field, std::string regex) {
  // A pattern that does not compile throws here, in the test that set it, as NetBox refuses it.
  if (!regex.empty()) (void)std::regex(regex);
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field)
    regex_[static_cast<std::size_t>(it - fields_.begin())] = std::move(regex);
}

bool Store::HasCustomField(std::string_view field) const {
  return std::binary_search(fields_.begin(), fields_.end(), field);
}

void Store::SetCustomFieldFilterLogic(std::string_view field, FilterLogic logic) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field)
    logic_[static_cast<std::size_t>(it - fields_.begin())] = logic;
}

std::uint64_t Store::Add(Vm vm) {
  if (vm.id == 0) vm.id = nextId_;
  nextId_ = std::max(nextId_, vm.id + 1);
  json::object fields;
  for (const auto& name : fields_) {
    const auto it = vm.customFields.find(name);
    fields[name] = it == vm.customFields.end() ? json::value(nullptr) : it->value();
  }
  vm.customFields = std::move(fields);
  const std::uint64_t id = vm.id;
  if (const auto it = vms_.find(id); it != vms_.end()) {
    Unindex(it->second);
    it->second = std::move(vm);
    Index(it->second);
  } else {
    Index(vms_.emplace(id, std::move(vm)).first->second);
  }
  return id;
}

void Store::Index(const Vm& vm) {
  ordered_.insert(&vm);
  byFoldedName_.emplace(FoldAll(vm.name), &vm);
}

void Store::Unindex(const Vm& vm) {
  ordered_.erase(&vm);
  auto [first, last] = byFoldedName_.equal_range(FoldAll(vm.name));
  for (; first != last; ++first) {
    if (first->second == &vm) {
      byFoldedName_.erase(first);
      break;
    }
  }
}

const Vm* Store::Find(std::uint64_t id) const {
  const auto it = vms_.find(id);
  return it == vms_.end() ? nullptr : &it->second;
}

bool Store::Remove(std::uint64_t id) {
  const auto it = vms_.find(id);
  if (it == vms_.end()) return false;
  Unindex(it->second);
  vms_.erase(it);
  return true;
}

std::vector<Vm> Store::All() const {
  std::vector<Vm> out;
  out.reserve(vms_.size());
  for (const auto& [id, vm] : vms_) out.push_back(vm);
  return out;
}

std::vector<const Vm*> Store::Search(const SearchFilter& filter) const {
  // Each custom field filter with the field's logic; one of a field the store does not know
  // matches nothing.
  std::vector<std::pair<const CustomFieldFilter*, bool>> byField;  // the filter, exact logic
  for (const auto& f : filter.customFields) {
    const auto it = std::lower_bound(fields_.begin(), fields_.end(), f.field);
    if (it == fields_.end() || *it != f.field || f.value.empty()) return {};
    byField.emplace_back(
        &f, logic_[static_cast<std::size_t>(it - fields_.begin())] == FilterLogic::Exact);
  }
  const auto contains = [&](const Vm& vm) {
    const bool names = filter.contains.empty() ||
                       std::any_of(filter.contains.begin(), filter.contains.end(),
                                   [&](const auto& s) { return ContainsFolded(vm.name, s); });
    return names && std::all_of(byField.begin(), byField.end(), [&](const auto& f) {
             const json::value* v = vm.customFields.if_contains(f.first->field);
             if (!v || !v->is_string()) return false;
             const std::string_view text = v->get_string();
             return f.second ? EqualsFolded(text, f.first->value)
                             : ContainsFolded(text, f.first->value);
           });
  };
  std::vector<const Vm*> out;
  if (filter.exact.empty()) {
    for (const Vm* vm : ordered_) {
      if (contains(*vm)) out.push_back(vm);
    }
    return out;
  }
  // The wanted names grouped by their folded form; each group is one look-up, so a name asked
  // twice (or in two letter cases) yields its VMs once.
  std::vector<std::pair<std::string, std::string_view>> wanted;
  wanted.reserve(filter.exact.size());
  for (const auto& name : filter.exact) wanted.emplace_back(FoldAll(name), name);
  std::sort(wanted.begin(), wanted.end());
  for (auto group = wanted.begin(); group != wanted.end();) {
    const auto end =
        std::find_if(group, wanted.end(), [&](const auto& w) { return w.first != group->first; });
    auto [first, last] = byFoldedName_.equal_range(group->first);
    for (; first != last; ++first) {
      const Vm& vm = *first->second;
      const bool exact =
          foldExact_ || std::any_of(group, end, [&](const auto& w) { return w.second == vm.name; });
      if (exact && contains(vm)) out.push_back(&vm);
    }
    group = end;
  }
  std::sort(out.begin(), out.end(), NetBoxOrder{});
  return out;
}

std::expected<const Vm*, std::string> Store::PatchCustomFields(std::uint64_t id,
                                                               const json::value& fields) {
  const auto it = vms_.find(id);
  if (it == vms_.end()) return std::unexpected(std::string{});
  auto merged = MergeCustomFields(it->second, fields);
  if (!merged) return std::unexpected(std::move(merged.error()));
  it->second.customFields = std::move(*merged);
  return &it->second;
}

std::expected<std::vector<const Vm*>, std::string> Store::PatchCustomFieldsOfEach(
    const std::vector<CustomFieldsUpdate>& updates) {
  std::map<std::uint64_t, const json::value*> byId;  // the later update of an id wins
  for (const auto& u : updates) byId[u.id] = u.fields;
  std::vector<Vm*> vms;
  for (const auto& [id, fields] : byId) {
    if (const auto it = vms_.find(id); it != vms_.end()) vms.push_back(&it->second);
  }
  std::sort(vms.begin(), vms.end(), NetBoxOrder{});
  // Every merge first, so that a refusal leaves every VM as it was.
  std::vector<json::object> merged;
  merged.reserve(vms.size());
  for (const Vm* vm : vms) {
    const json::value* fields = byId.at(vm->id);
    if (!fields) {
      merged.push_back(vm->customFields);
      continue;
    }
    auto m = MergeCustomFields(*vm, *fields);
    if (!m) return std::unexpected(std::move(m.error()));
    merged.push_back(std::move(*m));
  }
  std::vector<const Vm*> out;
  out.reserve(vms.size());
  for (std::size_t i = 0; i < vms.size(); ++i) {
    vms[i]->customFields = std::move(merged[i]);
    out.push_back(vms[i]);
  }
  return out;
}

std::expected<json::object, std::string> Store::MergeCustomFields(const Vm& vm,
                                                                  const json::value& fields) const {
  if (fields.is_null()) {
    return std::unexpected(
        ErrorBody({{"custom_fields", json::array{"This field may not be null."}}}));
  }
  if (!fields.is_object()) {
    return std::unexpected(ErrorBody(
        {{"custom_fields",
          json::array{"Invalid data format. Custom field data must be passed as a dictionary "
                      "mapping field names to their values."}}}));
  }
  json::object merged = vm.customFields;
  for (const auto& [key, value] : fields.as_object()) {
    if (!HasCustomField(key)) {
      const std::string text =
          "Custom field '" + std::string(key) + "' does not exist for this object type.";
      return std::unexpected(ErrorBody({{"custom_fields", {{key, text}}}}));
    }
    merged[key] = value;
  }
  // NetBox validates every field of the merged data, in the order of the fields; null and ""
  // pass unchecked.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::string& name = fields_[i];
    const json::value& v = merged.at(name);
    std::string why;
    if (!v.is_null() && !v.is_string()) {
      why = "Value must be a string.";
    } else if (v.is_string() && !v.get_string().empty() && !regex_[i].empty() &&
               !std::regex_search(std::string(v.get_string()), std::regex(regex_[i]),
                                  std::regex_constants::match_continuous)) {
      why = "Value must match regex '" + regex_[i] + "'";
    }
    if (!why.empty()) {
      const std::string text = "Invalid value for custom field '" + name + "': " + why;
      return std::unexpected(ErrorBody({{"__all__", json::array{json::string(text)}}}));
    }
  }
  return merged;
}

std::uint64_t Store::AddCluster(Cluster cluster) {
  if (cluster.id == 0) cluster.id = clusters_.empty() ? 1 : clusters_.rbegin()->first + 1;
  const std::uint64_t id = cluster.id;
  clusters_[id] = std::move(cluster);
  return id;
}

const Cluster* Store::FindCluster(std::uint64_t id) const {
  const auto it = clusters_.find(id);
  return it == clusters_.end() ? nullptr : &it->second;
}

std::vector<const Cluster*> Store::ClustersNamed(std::optional<std::string_view> name) const {
  std::vector<const Cluster*> out;
  for (const auto& [id, c] : clusters_) {
    if (!name || (foldExact_ ? EqualsFolded(c.name, *name) : c.name == *name)) out.push_back(&c);
  }
  return out;
}

std::uint64_t Store::AddDevice(Device device) {
  if (device.id == 0) device.id = devices_.empty() ? 1 : devices_.rbegin()->first + 1;
  const std::uint64_t id = device.id;
  devices_[id] = std::move(device);
  return id;
}

std::vector<const Device*> Store::DevicesNamed(std::optional<std::string_view> name) const {
  std::vector<const Device*> out;
  for (const auto& [id, d] : devices_) {
    if (!name || (foldExact_ ? EqualsFolded(d.name, *name) : d.name == *name)) out.push_back(&d);
  }
  return out;
}

namespace {

// NetBox's status choices of a VM (3.1) and their labels.
constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
    {"offline", "Offline"}, {"active", "Active"}, {"planned", "Planned"},
    {"staged", "Staged"},   {"failed", "Failed"}, {"decommissioning", "Decommissioning"}};

constexpr std::size_t kMaxNameLength = 64;

json::array Why(std::string_view text) {
  return json::array{json::string(text)};
}

std::string PythonText(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

}  // namespace

std::expected<Vm, json::object> Store::CheckNew(const json::value& item) const {
  if (!item.is_object()) {
    const char* type = item.is_array() ? "list" : item.is_string() ? "str" : "other";
    return std::unexpected(json::object{
        {"non_field_errors",
         Why(std::string("Invalid data. Expected a dictionary, but got ") + type + ".")}});
  }
  const json::object& o = item.as_object();
  json::object errors;
  Vm vm;
  if (const json::value* name = o.if_contains("name"); !name) {
    errors["name"] = Why("This field is required.");
  } else if (name->is_null()) {
    errors["name"] = Why("This field may not be null.");
  } else if (name->is_string() || name->is_number()) {
    // A number is taken as its text, as the framework's text field does.
    std::string text = PythonText(*name);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    text = first == std::string::npos
               ? std::string{}
               : text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (text.empty()) {
      errors["name"] = Why("This field may not be blank.");
    } else if (text.size() > kMaxNameLength) {
      errors["name"] = Why("Ensure this field has no more than 64 characters.");
    }
    vm.name = std::move(text);
  } else {
    errors["name"] = Why("Not a valid string.");
  }
  if (const json::value* cluster = o.if_contains("cluster"); !cluster) {
    errors["cluster"] = Why("This field is required.");
  } else if (cluster->is_null()) {
    errors["cluster"] = Why("This field may not be null.");
  } else if (cluster->is_int64() || cluster->is_uint64()) {
    const bool negative = cluster->is_int64() && cluster->get_int64() < 0;
    const std::uint64_t id = negative ? 0 : cluster->to_number<std::uint64_t>();
    if (!FindCluster(id)) {
      errors["cluster"] =
          Why("Related object not found using the provided numeric ID: " + PythonText(*cluster));
    }
    vm.cluster = id;
  } else {
    errors["cluster"] =
        Why("Related objects must be referenced by numeric ID or by dictionary of attributes. "
            "Received an unrecognized value: " +
            PythonText(*cluster));
  }
  if (const json::value* status = o.if_contains("status")) {
    const auto known = std::find_if(std::begin(kStatuses), std::end(kStatuses), [&](auto& s) {
      return status->is_string() && status->get_string() == s.first;
    });
    if (known == std::end(kStatuses)) {
      errors["status"] = Why(PythonText(*status) + " is not a valid choice.");
    } else {
      vm.extra["status"] = json::object{{"value", known->first}, {"label", known->second}};
    }
  }
  for (const char* key : {"vcpus", "memory"}) {
    if (const json::value* v = o.if_contains(key)) vm.extra[key] = *v;
  }
  for (const auto& name : fields_) vm.customFields[name] = nullptr;
  if (const json::value* fields = o.if_contains("custom_fields")) {
    auto merged = MergeCustomFields(vm, *fields);
    if (!merged) {
      const json::value why = json::parse(merged.error());
      for (const auto& [k, v] : why.as_object()) errors[k] = v;
    } else {
      vm.customFields = std::move(*merged);
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  // The model's own check, after the fields passed: NetBox 3.1 has no database constraint for
  // VMs without a tenant, so it compares with the VMs saved so far, byte for byte.
  auto [first, last] = byFoldedName_.equal_range(FoldAll(vm.name));
  for (; first != last; ++first) {
    const Vm& other = *first->second;
    if (other.name == vm.name && other.cluster == vm.cluster && !other.extra.contains("tenant")) {
      return std::unexpected(json::object{
          {"name", Why("A virtual machine with this name already exists in the assigned "
                       "cluster.")}});
    }
  }
  return vm;
}

std::vector<std::uint64_t> Store::Create(std::vector<Vm> vms) {
  std::vector<std::uint64_t> ids;
  ids.reserve(vms.size());
  for (auto& vm : vms) ids.push_back(Add(std::move(vm)));
  return ids;
}

std::string VmPath(std::uint64_t id) {
  return std::string(kVmListPath) + std::to_string(id) + "/";
}

json::object RenderVm(const Vm& vm, std::string_view origin, bool configContext) {
  const std::string base(origin);
  json::object o;
  o["id"] = vm.id;
  o["url"] = base + VmPath(vm.id);
  o["display_url"] = base + "/virtualization/virtual-machines/" + std::to_string(vm.id) + "/";
  o["display"] = vm.display.value_or(vm.name);
  o["name"] = vm.name;
  o["status"] = json::object{{"value", "active"}, {"label", "Active"}};
  for (const char* key : {"site", "cluster", "device", "role", "tenant", "platform", "primary_ip",
                          "vcpus", "memory", "disk"}) {
    o[key] = nullptr;
  }
  o["description"] = "";
  o["comments"] = "";
  o["tags"] = json::array{};
  o["custom_fields"] = vm.customFields;
  o["config_context"] = json::object{};
  o["created"] = "2025-01-06T09:00:00.000000Z";
  o["last_updated"] = "2025-01-06T09:00:00.000000Z";
  for (const auto& [key, value] : vm.extra) o[key] = value;
  if (!configContext) o.erase("config_context");
  return o;
}

json::object RenderNestedCluster(const Cluster& cluster, std::string_view origin) {
  return json::object{{"id", cluster.id},
                      {"url", std::string(origin) + std::string(kClusterListPath) +
                                  std::to_string(cluster.id) + "/"},
                      {"display", cluster.name},
                      {"name", cluster.name}};
}

json::object RenderDevice(const Device& device, const Cluster* cluster, std::string_view origin,
                          bool configContext) {
  json::object o;
  o["id"] = device.id;
  o["url"] = std::string(origin) + std::string(kDeviceListPath) + std::to_string(device.id) + "/";
  o["display"] = device.name;
  o["name"] = device.name;
  o["status"] = json::object{{"value", "active"}, {"label", "Active"}};
  o["cluster"] = cluster ? json::value(RenderNestedCluster(*cluster, origin)) : nullptr;
  o["custom_fields"] = json::object{};
  if (configContext) o["config_context"] = json::object{};
  return o;
}

}  // namespace netbox_standin
