/*
 * Turns the gap between NetBox's custom fields and a hypervisor's report into a patch: CurrentOf
 * classifies each held value, DecideFields records the differences, and PatchOf carries them into
 * the request. WantedValues follows the same branches on title, hypervisor type and runtime id
 * without looking at NetBox's object. A rule changed in DecideFields must change there too, or the
 * change cache compares texts that no longer match what would be patched.
 */
#include "sync/reconcile.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cctype>

namespace nbsync {

namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // non-ASCII bytes can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Missing, null, or a text that is not the wanted one.
bool NeedsText(const CurrentValue& cur, const std::string& want, bool ignoreCase) {
  if (cur.kind != CurrentValue::Kind::Text) return true;
  return ignoreCase ? Lower(cur.text) != Lower(want) : cur.text != want;
}

}  // namespace

CurrentValue CurrentOf(const std::optional<boost::json::object>& customFields,
                       std::string_view key) {
  if (!customFields) return {};
  auto it = customFields->find(boost::json::string_view(key.data(), key.size()));
  if (it == customFields->end()) return {};
  const auto& v = it->value();
  if (v.is_null()) return {CurrentValue::Kind::Null, {}};
  if (v.is_string()) return {CurrentValue::Kind::Text, std::string(v.get_string())};
  return {CurrentValue::Kind::Other, boost::json::serialize(v)};
}

std::vector<FieldChange> DecideFields(const std::optional<boost::json::object>& customFields,
                                      const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  std::vector<FieldChange> changes;
  auto setText = [&](const char* key, const std::string& want, bool ignoreCase) {
    CurrentValue cur = CurrentOf(customFields, key);
    if (NeedsText(cur, want, ignoreCase)) changes.push_back({key, cur, want, std::nullopt});
  };
  auto clear = [&](const char* key) {
    CurrentValue cur = CurrentOf(customFields, key);
    // A missing or null field already counts as cleared, so it adds no change and causes no PATCH.
    if (cur.HoldsValue()) changes.push_back({key, cur, std::nullopt, std::nullopt});
  };

  setText("hv_node", hv.Name, false);
  if (vm.Title) {
    setText("vm_title", *vm.Title, false);
  } else {
    clear("vm_title");
  }
  const std::string uuid = vm.UUID.String();
  setText("vm_uuid", uuid, true);
  if (hv.Type == tarvex::HvTypeHV) {
    setText("vm_id", uuid, true);
  } else if (hv.Type == tarvex::HvTypeLibvirt) {
    if (vm.RuntimeId) {
      // setText may add nothing, and back() would then be another field's change or undefined on
      // an empty vector. With RuntimeId 7, a held text "7" adds nothing, while a held JSON number
      // 7 is replaced by the text.
      std::size_t before = changes.size();
      setText("vm_id", std::to_string(*vm.RuntimeId), false);
      if (changes.size() > before) changes.back().runtime = *vm.RuntimeId;
    } else {
      clear("vm_id");
    }
  }
  return changes;
}

std::string WantedValues(const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  // Each field as "=", the length of its text, ":" and the text; "-" to clear or "~" to leave it
  // alone. The lengths keep any text from passing for two fields. vm_uuid and an "hv" vm_id
  // compare regardless of case, so the lower-case canonical UUID text stands for them.
  std::string out;
  // A libvirt VM on "a" with no title and RuntimeId 7 gives "=1:a-", then the UUID's entry, then
  // "=1:7".
  auto set = [&](const std::string& text) {
    out += '=' + std::to_string(text.size()) + ':' + text;
  };
  set(hv.Name);
  if (vm.Title) {
    set(*vm.Title);
  } else {
    out += '-';
  }
  const std::string uuid = vm.UUID.String();
  set(uuid);
  if (hv.Type == tarvex::HvTypeHV) {
    set(uuid);
  } else if (hv.Type == tarvex::HvTypeLibvirt) {
    if (vm.RuntimeId) {
      set(std::to_string(*vm.RuntimeId));
    } else {
      out += '-';
    }
  } else {
    out += '~';
  }
  return out;
}

netbox::NbPatch PatchOf(const std::vector<FieldChange>& changes) {
  netbox::NbPatch patch;
  for (const auto& c : changes) patch.CustomFields.emplace_back(c.key, c.value);
  return patch;
}

}  // namespace nbsync
