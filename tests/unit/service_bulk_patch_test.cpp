// Bulk writes without NetBox: which waiting PATCHes form a list and when it goes, the body of a
// list, and what each VM learns from NetBox's answer.
#include <gtest/gtest.h>

#include "fleet/patch_lists.hpp"
#include "netbox/records.hpp"
#include "sync/bulk_patch.hpp"

namespace {

using namespace std::chrono_literals;
using fleet::PatchLists;
using nbsync::ListedPatch;
using Kind = ListedPatch::Kind;

// Each bound can be reached with a few Adds: three 10-byte items fill a list by count at 30 bytes,
// and two 60-byte items overrun the byte bound at 120.
constexpr fleet::PatchListLimits kSmall{
    .maxObjects = 3, .maxBytes = 100, .inFlight = 1, .linger = 1s};

// Times are passed in as t0 plus an offset, so the linger is tested without sleeping. Each block
// starts from fresh lists and isolates one reason to send.
TEST(PatchLists, AListGoesWhenFullWhenNobodyElseCanJoinOrAfterTheLinger) {
  const auto t0 = fleet::PatchLists::Clock::now();
  {
    fleet::PatchLists lists(kSmall);
    lists.Add(1, 10, t0);
    EXPECT_TRUE(lists.Ready(t0)) << "no VM task at work that could still join";
  }
  {
    fleet::PatchLists lists(kSmall);
    // Two tasks announce themselves before anything is added. Every Join needs its Leave, or the
    // list stays open for a joiner until it is full or the linger ends.
    lists.Join();
    lists.Join();
    lists.Add(1, 10, t0);
    lists.Leave();  // the first task handed its PATCH over
    EXPECT_FALSE(lists.Ready(t0)) << "the second task may still join";
    EXPECT_EQ(lists.Deadline(), t0 + 1s);
    EXPECT_FALSE(lists.Ready(t0 + 999ms));
    EXPECT_TRUE(lists.Ready(t0 + 1s)) << "the oldest PATCH has waited long enough";
    lists.Leave();
    // Asked at t0 again, where the linger has not run out, so only the missing joiners can make
    // the list ready.
    EXPECT_TRUE(lists.Ready(t0)) << "the last task ended without a PATCH";
  }
  {
    fleet::PatchLists lists(kSmall);
    // Ten tasks have joined and none leaves, so only the count of 3 can make this list ready.
    for (int i = 0; i < 10; ++i) lists.Join();
    for (std::uint64_t id = 1; id <= 3; ++id) lists.Add(id, 10, t0);
    EXPECT_TRUE(lists.Ready(t0)) << "full";
    EXPECT_EQ(lists.Take().size(), 3u);
    // Four items are more than a full list, and an hour is far past the linger, yet the single
    // slot in flight holds them back until Done. The next Take then carries 4, 5 and 6, and 7
    // stays waiting.
    for (std::uint64_t id = 4; id <= 7; ++id) lists.Add(id, 10, t0);
    EXPECT_FALSE(lists.Ready(t0 + 1h)) << "one list in flight already";
    EXPECT_TRUE(lists.AtCapacity());
    lists.Done();
    EXPECT_TRUE(lists.Ready(t0));
    EXPECT_EQ(lists.Take().size(), 3u);
    EXPECT_EQ(lists.Waiting(), 1u);
  }
}

TEST(PatchLists, ListsKeepOrderBytesAndOneEntryPerObject) {
  const auto t0 = fleet::PatchLists::Clock::now();
  fleet::PatchLists lists(kSmall);
  // Take hands back the values Add returned, not the object ids, which is how two waiting PATCHes
  // of object 7 are told apart. Object 8 may overtake the second of them, since it shares no
  // object with the first list.
  const auto a = lists.Add(7, 10, t0);
  const auto b = lists.Add(7, 10, t0);  // the same object again: the next list
  const auto c = lists.Add(8, 10, t0);
  EXPECT_EQ(lists.Take(), (std::vector<std::uint64_t>{a, c}));
  lists.Done();
  EXPECT_EQ(lists.Take(), (std::vector<std::uint64_t>{b}));
  lists.Done();

  // 60 + 60 bytes do not fit 100; an item larger than a list's bound still goes, alone.
  const auto big = lists.Add(1, 500, t0);
  // This item waits although it was added before the oversized one was taken: 500 bytes already
  // exceed the bound, so nothing may join them.
  const auto d = lists.Add(2, 60, t0);
  const auto e = lists.Add(3, 60, t0);
  EXPECT_EQ(lists.Take(), (std::vector<std::uint64_t>{big}));
  lists.Done();
  EXPECT_EQ(lists.Take(), (std::vector<std::uint64_t>{d}));
  lists.Done();
  EXPECT_EQ(lists.Take(), (std::vector<std::uint64_t>{e}));
  EXPECT_EQ(lists.Waiting(), 0u);
  // With nothing waiting there is no oldest PATCH to count the linger from.
  EXPECT_EQ(lists.Deadline(), std::nullopt);
}

TEST(BulkPatchBody, ItemsCarryTheIdAndTheFieldsThatChange) {
  netbox::NbPatch patch;
  // A field without a value must be written as null, not left out, and the quote inside the other
  // value must come out escaped.
  patch.CustomFields = {{"hv_node", "hv\"1"}, {"vm_id", std::nullopt}};
  EXPECT_EQ(patch.Json(), R"({"custom_fields":{"hv_node":"hv\"1","vm_id":null}})");
  EXPECT_EQ(patch.ItemJson(42), R"({"id":42,"custom_fields":{"hv_node":"hv\"1","vm_id":null}})");
  // The items are already JSON text and are joined as they stand, so they must not be escaped a
  // second time.
  EXPECT_EQ(netbox::BulkPatchJson({patch.ItemJson(1), patch.ItemJson(2)}),
            "[" + patch.ItemJson(1) + "," + patch.ItemJson(2) + "]");
  EXPECT_EQ(netbox::BulkPatchJson({}), "[]");
}

// The content type can be set apart from the body because it counts by itself: "[]" sent as
// text/html is not read as an empty list of updates.
netbox::Response Reply(unsigned status, std::string body,
                       std::string contentType = "application/json") {
  netbox::Response r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

TEST(ListOutcomes, EachVmLearnsWhatNetBoxDidWithIt) {
  const std::vector<std::uint64_t> ids = {1, 2, 3};
  struct Case {
    const char* what;
    errors::Result<netbox::Response> answer;
    // Matched by position with ids, whatever order the reply lists its objects in.
    std::vector<Kind> want;
  };
  const std::vector<Case> cases = {
      {"no answer", errors::Fail("connection reset"), {Kind::Answer, Kind::Answer, Kind::Answer}},
      {"a refused item refuses the list",
       Reply(400, R"({"__all__":["bad"]})"),
       {Kind::Alone, Kind::Alone, Kind::Alone}},
      {"other refusals are each VM's",
       Reply(503, "busy", "text/plain"),
       {Kind::Answer, Kind::Answer, Kind::Answer}},
      // NetBox lists what it updated in its own order and skips ids it no longer holds.
      {"an id gone",
       Reply(200, R"([{"id":3,"name":"a"},{"id":1,"name":"b"}])"),
       {Kind::Applied, Kind::Missing, Kind::Applied}},
      {"nothing updated", Reply(200, "[]"), {Kind::Missing, Kind::Missing, Kind::Missing}},
      {"not JSON", Reply(200, "[]", "text/html"), {Kind::Answer, Kind::Answer, Kind::Answer}},
      {"not a list", Reply(200, R"({"id":1})"), {Kind::Answer, Kind::Answer, Kind::Answer}},
      {"an entry without id",
       Reply(200, R"([{"name":"a"}])"),
       {Kind::Answer, Kind::Answer, Kind::Answer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = nbsync::ListOutcomes(c.answer, ids);
    // Stops here on a mismatch, because the loop below indexes got by the positions of ids.
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i]) << i;
      if (got[i].kind == Kind::Answer) {
        // The two flags differ exactly when one of them is set, so this rejects both and neither.
        EXPECT_NE(got[i].err.has_value(), got[i].reply.has_value()) << "an error or a reply";
      }
    }
  }
  // The table compares kinds only; this checks that the reply itself reaches the VM with its body
  // intact.
  const auto refused = nbsync::ListOutcomes(Reply(503, "busy", "text/plain"), ids);
  EXPECT_EQ(refused[0].reply->body, "busy");
}

}  // namespace
