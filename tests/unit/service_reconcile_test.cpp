/*
 * Checks, without a server, how the custom fields of a NetBox VM are decided from what NetBox
 * holds and what a hypervisor reports. DecideFields takes the current fields, the hypervisor and
 * the VM and returns only the fields that must change; PatchOf makes the PATCH body from that
 * list. The table test builds its inputs from short texts and flattens the result to one text, so
 * a wrong value, a surplus field or another order all fail. The second test covers what that text
 * leaves out: the old values kept for the log, the runtime id and the finished body.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "sync/reconcile.hpp"

namespace {

using nbsync::DecideFields;
using nbsync::FieldChange;

// Kept in lower case because the expected patches quote it as the code writes it.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// An empty title or id means that the hypervisor did not report one, which is not the same as an
// empty text.
tarvex::VM MakeVm(std::optional<std::string> title, std::optional<std::uint64_t> id) {
  tarvex::VM vm;
  vm.Name = "web01";
  vm.Title = std::move(title);
  vm.UUID = *tarvex::Uuid::Parse(kUuid);
  vm.RuntimeId = id;
  return vm;
}

// "none" stands for a VM without any custom fields object, as opposed to an object whose values
// are null.
std::optional<boost::json::object> Fields(const std::string& json) {
  if (json == "none") return std::nullopt;
  return boost::json::parse(json).as_object();
}

// The patch as text, e.g. hv_node="h1" vm_id=null, in decision order.
std::string Describe(const std::vector<FieldChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    if (!out.empty()) out += ' ';
    // Only a real value gets quotes, so clearing a field (null) can't be mistaken for writing the
    // text "null".
    out += c.key + "=" + (c.value ? "\"" + *c.value + "\"" : "null");
  }
  return out;
}

// The rules in the table: vm_id is the UUID for type hv and the runtime id for libvirt, and any
// other type leaves it alone. A value that is no longer reported is cleared with null, but only if
// NetBox holds something there.
TEST(DecideFields, Table) {
  // The two fields that are already right, without braces, so that a case can add its own fields
  // and show only their effect.
  const std::string all = std::string(R"("hv_node":"h1","vm_uuid":")") + kUuid + R"(")";
  struct Case {
    const char* name;
    std::string type;
    std::optional<std::string> title;
    std::optional<std::uint64_t> id;
    std::string fields;
    // An empty text means that nothing has to change.
    std::string want;
  } cases[] = {
      {"nothing known yet, hv", "hv", "T", std::nullopt, "none",
       std::string("hv_node=\"h1\" vm_title=\"T\" vm_uuid=\"") + kUuid + "\" vm_id=\"" + kUuid +
           "\""},
      {"all null, libvirt", "libvirt", std::nullopt, 42,
       R"({"hv_node":null,"vm_title":null,"vm_uuid":null,"vm_id":null})",
       std::string("hv_node=\"h1\" vm_uuid=\"") + kUuid + "\" vm_id=\"42\""},
      {"in line, libvirt", "libvirt", "T", 42, "{" + all + R"(,"vm_title":"T","vm_id":"42"})", ""},
      {"uuid case ignored", "hv", std::nullopt, std::nullopt,
       R"({"hv_node":"h1","vm_uuid":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","vm_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
       ""},
      {"hv_node case matters", "other", std::nullopt, std::nullopt,
       std::string(R"({"hv_node":"H1","vm_uuid":")") + kUuid + R"("})", "hv_node=\"h1\""},
      {"title removed", "other", std::nullopt, std::nullopt, "{" + all + R"(,"vm_title":"old"})",
       "vm_title=null"},
      {"title empty text is a value", "other", std::string(""), std::nullopt,
       "{" + all + R"(,"vm_title":null})", "vm_title=\"\""},
      {"libvirt without runtime id clears vm_id", "libvirt", std::nullopt, std::nullopt,
       "{" + all + R"(,"vm_id":"17"})", "vm_id=null"},
      {"libvirt without runtime id, vm_id null", "libvirt", std::nullopt, std::nullopt,
       "{" + all + R"(,"vm_id":null})", ""},
      {"libvirt runtime id differs", "libvirt", std::nullopt, 7, "{" + all + R"(,"vm_id":"70"})",
       "vm_id=\"7\""},
      {"other type never touches vm_id", "xen", std::nullopt, 7, "{" + all + R"(,"vm_id":"junk"})",
       ""},
      {"empty type never touches vm_id", "", std::nullopt, 7, "{" + all + "}", ""},
      {"other JSON types are overwritten", "hv", "T", std::nullopt,
       R"({"hv_node":5,"vm_title":true,"vm_uuid":{"a":1},"vm_id":[1]})",
       std::string("hv_node=\"h1\" vm_title=\"T\" vm_uuid=\"") + kUuid + "\" vm_id=\"" + kUuid +
           "\""},
      {"other JSON type removed when nothing is wanted", "libvirt", std::nullopt, std::nullopt,
       "{" + all + R"(,"vm_title":0,"vm_id":false})", "vm_title=null vm_id=null"},
  };
  for (const auto& c : cases) {
    tarvex::Hypervisor hv;
    hv.Name = "h1";
    hv.Type = c.type;
    // For example, libvirt with id 7 against a stored "70" gives vm_id="7": the texts are compared
    // whole, not by their beginning.
    auto changes = DecideFields(Fields(c.fields), hv, MakeVm(c.title, c.id));
    EXPECT_EQ(Describe(changes), c.want) << c.name;
  }
}

TEST(DecideFields, LoggedValuesAndPatchBody) {
  tarvex::Hypervisor hv;
  hv.Name = "h1";
  hv.Type = tarvex::HvTypeLibvirt;
  // One old value of each kind: a text, an object, a missing key (vm_uuid) and a null. With no
  // title and the runtime id 9, all four fields differ.
  auto changes = DecideFields(Fields(R"({"hv_node":"old","vm_title":{"x":1},"vm_id":null})"), hv,
                              MakeVm(std::nullopt, 9));
  // Fatal on failure, as the lines below index the list.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(strfmt::Sprintf("%#v", changes[0].current), "\"old\"");
  EXPECT_EQ(strfmt::Sprintf("%#v", changes[1].current), "{\"x\":1}");
  EXPECT_EQ(strfmt::Sprintf("%#v", changes[2].current), "<nil>");  // missing
  EXPECT_EQ(strfmt::Sprintf("%#v", changes[3].current), "<nil>");  // null
  // The number stays beside its text form "9", which is what the patch carries.
  EXPECT_EQ(changes[3].runtime, 9u);
  auto patch = nbsync::PatchOf(changes);
  // vm_title must be sent as an explicit null; leaving the key out would not clear the field.
  EXPECT_EQ(patch.Json(),
            std::string(R"({"custom_fields":{"hv_node":"h1","vm_title":null,"vm_uuid":")") + kUuid +
                R"(","vm_id":"9"}})");
  // The log form keeps the same order of keys but writes nil where the JSON has null.
  EXPECT_EQ(strfmt::Sprintf("%#v", patch),
            std::string("main.NbPatch{CustomFields:map[string]*string{\"hv_node\":\"h1\", "
                        "\"vm_title\":nil, \"vm_uuid\":\"") +
                kUuid + "\", \"vm_id\":\"9\"}}");
}

}  // namespace
