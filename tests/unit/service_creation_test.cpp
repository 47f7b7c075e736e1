// The decisions of creating VMs: which names NetBox can hold, where a hypervisor's VMs go, and
// the device lookups remembered for a bounded time in bounded memory.
#include <gtest/gtest.h>

#include "fleet/creation.hpp"

namespace {

using fleet::NameFit;

TEST(FleetCreation, NamesAsNetBoxCountsThem) {
  const std::string n64(64, 'x');
  struct Case {
    std::string name;
    NameFit fit;
  } cases[] = {
      {"web1", NameFit::Fits},
      {n64, NameFit::Fits},
      {n64 + "y", NameFit::TooLong},
      {" " + n64 + "\t", NameFit::Padded},    // fits once stripped, but would be stored stripped
      {" " + n64 + "y\t", NameFit::TooLong},  // NetBox strips the blanks before it counts
      {" web1", NameFit::Padded},
      {"web1\xc2\xa0", NameFit::Padded},
      {"web1\x1c", NameFit::Padded},        // a separator Python counts as whitespace
      {"web 1", NameFit::Fits},             // only the ends are stripped
      {"web1\xe2\x80\x8b", NameFit::Fits},  // zero-width space: no whitespace to Python
      {"", NameFit::Blank},
      {" \t\n", NameFit::Blank},
      {"\xc2\xa0", NameFit::Blank},  // no-break space, which Python strips
      {std::string(32, 'a') + std::string(32, '\xc3'), NameFit::Fits},  // no UTF-8: 1 a byte
      {std::string(40, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" +
           std::string(18, 'b'),
       NameFit::Fits},  // 64 characters in 70 bytes
      {std::string(59, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", NameFit::TooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(fleet::FitOfName(c.name), c.fit) << c.name;
}

TEST(FleetCreation, ExactlyOneDeviceWithAClusterPlacesTheVms) {
  using netbox::NbPlace;
  const NbPlace in{.Id = 7, .Name = "hv1", .Cluster = 3};
  const NbPlace none{.Id = 8, .Name = "hv1", .Cluster = std::nullopt};
  const auto one = fleet::PlacementOf({in});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->cluster, 3u);
  EXPECT_EQ(one->device, 7u);
  EXPECT_FALSE(fleet::PlacementOf({}));
  EXPECT_FALSE(fleet::PlacementOf({none}));
  EXPECT_FALSE(fleet::PlacementOf({in, in}));  // device names are unique only per site
}

TEST(FleetCreation, DeviceLookupsAreRememberedForALimitedTimeAndNumber) {
  using Clock = fleet::DeviceMemory::Clock;
  const auto t0 = Clock::now();
  fleet::DeviceMemory memory(std::chrono::minutes(10), 2);
  const fleet::Placement place{.cluster = 1, .device = 2};
  EXPECT_FALSE(memory.Find("hv1", t0));
  memory.Remember("hv1", place, t0);
  memory.Remember("hv2", std::nullopt, t0);
  ASSERT_TRUE(memory.Find("hv1", t0 + std::chrono::minutes(9)));
  EXPECT_EQ(memory.Find("hv1", t0)->value().device, 2u);
  const auto nothing = memory.Find("hv2", t0);
  ASSERT_TRUE(nothing);  // that none was found is remembered too
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(memory.Find("hv1", t0 + std::chrono::minutes(10)));  // expired, and forgotten
  EXPECT_EQ(memory.Size(), 1u);

  memory.Remember("hv3", place, t0);
  memory.Remember("hv4", place, t0);  // past the bound: the oldest (hv2) goes
  EXPECT_EQ(memory.Size(), 2u);
  EXPECT_FALSE(memory.Find("hv2", t0));
  EXPECT_TRUE(memory.Find("hv3", t0));
  memory.Remember("hv3", std::nullopt, t0);  // replaced, not doubled
  EXPECT_EQ(memory.Size(), 2u);
  EXPECT_FALSE(memory.Find("hv3", t0)->has_value());
}

}  // namespace
