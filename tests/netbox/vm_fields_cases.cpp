// NetBox's own VM fields (status, vcpus, memory) as NetBox reads them back and refuses them, on
// one VM and in a PATCH of the list, against the stand-in and the real NetBox.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "netbox/netbox_case.hpp"

namespace {

namespace json = boost::json;
using testsupport::NetBoxCase;

class NetBoxVmFields : public NetBoxCase {
 protected:
  json::object Own(std::uint64_t id) {
    auto vm = nb_->GetVm(id);
    return vm ? vm->own : json::object{};
  }
};

TEST_P(NetBoxVmFields, ReadBackAsNetBoxHoldsThem) {
  const auto plain = nb_->AddVm({.name = N("plain")});
  const auto set = nb_->AddVm(
      {.name = N("set"), .own = {{"status", "planned"}, {"vcpus", 2}, {"memory", 4096}}});
  EXPECT_EQ(json::value(Own(plain)),
            json::parse(R"({"status":{"value":"active","label":"Active"},"vcpus":null,
                            "memory":null})"));
  const json::object own = Own(set);
  EXPECT_EQ(json::value(own.at("status")), json::parse(R"({"value":"planned","label":"Planned"})"));
  // vCPUs read back as a JSON number with a fraction, never a text.
  ASSERT_TRUE(own.at("vcpus").is_double()) << json::serialize(own);
  EXPECT_EQ(own.at("vcpus").get_double(), 2.0);
  EXPECT_EQ(own.at("memory"), json::value(4096));

  // What each accepted write reads back as.
  const struct {
    const char* body;
    const char* field;
    const char* reads;
  } accepted[] = {
      {R"({"status":"offline"})", "status", "offline"},
      {R"({"vcpus":0.02})", "vcpus", "2E-2"},
      {R"({"vcpus":"2.5"})", "vcpus", "2.5E0"},
      {R"({"vcpus":9999.99})", "vcpus", "9.99999E3"},
      {R"({"vcpus":"1e2"})", "vcpus", "1E2"},
      {R"({"vcpus":null})", "vcpus", "null"},
      {R"({"memory":2.0})", "memory", "2"},
      {R"({"memory":"16"})", "memory", "16"},
      {R"({"memory":2147483647})", "memory", "2147483647"},
      {R"({"memory":null})", "memory", "null"},
  };
  for (const auto& a : accepted) {
    const auto r = nb_->Patch(set, a.body);
    EXPECT_EQ(r.status, 200u) << a.body << ": " << r.body;
    EXPECT_EQ(nb_->Own(set, a.field), a.reads) << a.body;
  }
}

TEST_P(NetBoxVmFields, RefusalsNameTheFieldAndChangeNothing) {
  // 3.1's choices: the real NetBox the tests bring up is 3.1.11.
  if (auto* standIn = nb_->StandIn()) standIn->SetStatusChoices(netbox_standin::kStatusChoices31);
  const auto id =
      nb_->AddVm({.name = N("vm"), .own = {{"status", "planned"}, {"vcpus", 2}, {"memory", 4096}}});
  const auto before = nb_->GetVm(id);
  const struct {
    const char* body;
    const char* reply;
  } refused[] = {
      {R"({"status":"bogus"})", R"({"status":["bogus is not a valid choice."]})"},
      {R"({"status":"Active"})", R"({"status":["Active is not a valid choice."]})"},
      {R"({"status":"paused"})", R"({"status":["paused is not a valid choice."]})"},
      {R"({"status":{"value":"active"}})",
       R"({"status":["Value must be passed directly (e.g. \"foo\": 123); do not use a dictionary or list."]})"},
      {R"({"status":null})", R"({"status":["This field may not be blank."]})"},
      {R"({"status":5})", R"({"status":["5 is not a valid choice."]})"},
      {R"({"status":"true"})", R"({"status":["True is not a valid choice."]})"},
      {R"({"status":""})", R"({"status":["This field may not be blank."]})"},
      {R"({"vcpus":0})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":0.01})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":-2})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":10000})",
       R"({"vcpus":["Ensure that there are no more than 4 digits before the decimal point."]})"},
      {R"({"vcpus":1234567})",
       R"({"vcpus":["Ensure that there are no more than 6 digits in total."]})"},
      {R"({"vcpus":2.555})",
       R"({"vcpus":["Ensure that there are no more than 2 decimal places."]})"},
      {R"({"vcpus":"two"})", R"({"vcpus":["A valid number is required."]})"},
      {R"({"vcpus":true})", R"({"vcpus":["A valid number is required."]})"},
      {R"({"memory":2147483648})",
       R"({"memory":["Ensure this value is less than or equal to 2147483647."]})"},
      {R"({"memory":-1})", R"({"memory":["Ensure this value is greater than or equal to 0."]})"},
      {R"({"memory":2.5})", R"({"memory":["A valid integer is required."]})"},
      {R"({"memory":"4G"})", R"({"memory":["A valid integer is required."]})"},
      // NetBox's own fields are checked before the custom fields, which a refusal of one leaves
      // unchecked.
      {R"({"vcpus":0,"custom_fields":{"bogus":"x"}})",
       R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      // Every refused field in one reply, and the good ones of the body not applied.
      {R"({"status":"bogus","vcpus":0,"memory":8})",
       R"({"status":["bogus is not a valid choice."],
           "vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
  };
  for (const auto& c : refused) {
    const auto r = nb_->Patch(id, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(json::parse(r.body), json::parse(c.reply)) << c.body << ": " << r.body;
  }
  const auto after = nb_->GetVm(id);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->own, before->own);
}

TEST_P(NetBoxVmFields, ListPatchSetsThemAllOrNothing) {
  const auto a = nb_->AddVm({.name = N("a")});
  const auto b = nb_->AddVm({.name = N("b")});
  const std::string ids[] = {std::to_string(a), std::to_string(b)};
  auto r = nb_->Patch(0, R"([{"id":)" + ids[0] + R"(,"status":"offline","vcpus":4},{"id":)" +
                             ids[1] + R"(,"memory":-1}])");
  EXPECT_EQ(r.status, 400u);
  // The reply names the field, not the item.
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"memory":["Ensure this value is greater than or equal to 0."]})"));
  EXPECT_EQ(nb_->Own(a, "status"), "active");
  EXPECT_EQ(nb_->Own(a, "vcpus"), "null");

  r = nb_->Patch(0, R"([{"id":)" + ids[0] + R"(,"status":"offline","vcpus":4},{"id":)" + ids[1] +
                        R"(,"memory":512,"custom_fields":{"hv_node":"h"}}])");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(nb_->Own(a, "status"), "offline");
  EXPECT_EQ(nb_->Own(a, "vcpus"), "4E0");
  EXPECT_EQ(nb_->Own(b, "memory"), "512");
  EXPECT_EQ(nb_->Own(b, "status"), "active");
  EXPECT_EQ(Field(b, "hv_node"), "h");
}

TARVEX_NETBOX_CASES(NetBoxVmFields);

}  // namespace
