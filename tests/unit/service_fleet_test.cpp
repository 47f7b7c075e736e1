// The NetBox request budget of large fleets: the bulk lookup by exact name, the change cache and
// the order of updates of one VM, against the NetBox stand-in and its faults. The cases that a
// real NetBox shows too are in tests/netbox/fleet_cases.cpp.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "cmd/tarvex/server.hpp"
#include "fleet/change_cache.hpp"
#include "fleet/update_order.hpp"
#include "netbox/url.hpp"
#include "support/fleet_fixture.hpp"
#include "sync/bulk_lookup.hpp"

namespace {

using logging::Level;
using netbox_standin::Fault;
using namespace std::chrono_literals;

constexpr std::size_t kListLine =
    std::string_view("GET /api/virtualization/virtual-machines/ HTTP/1.1").size();

TEST(LookupBatches, EveryLineFitsAndNoNameIsLost) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    // Lengths from 1 to 60, some with characters that take three bytes each once escaped.
    std::string n = "vm" + std::to_string(i) + std::string(i % 59, i % 3 ? 'x' : '&');
    names.push_back(n);
  }
  names.push_back(std::string(5000, 'L'));  // too long to share a line with anything
  names.push_back("after");
  auto batches = fleet::LookupBatches(names, kListLine);
  // The request line of a batch.
  auto lineOf = [](const std::vector<std::string>& batch) {
    return kListLine - std::string_view("virtualization/virtual-machines/").size() +
           fleet::LookupTarget(batch).size();
  };
  std::vector<std::string> seen;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& batch = batches[b];
    ASSERT_FALSE(batch.empty());
    if (batch.size() > 1) {
      EXPECT_LE(lineOf(batch), fleet::kMaxLookupLine) << "batch " << b;
    }
    // A batch ends only where the next name would not have fitted.
    if (b + 1 < batches.size()) {
      auto more = batch;
      more.push_back(batches[b + 1].front());
      EXPECT_GT(lineOf(more), fleet::kMaxLookupLine) << "batch " << b;
    }
    seen.insert(seen.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(seen, names);
  EXPECT_EQ(batches[batches.size() - 2], std::vector<std::string>{std::string(5000, 'L')});
  EXPECT_EQ(fleet::LookupTarget({"a b", "c&d=e#f"}),
            "virtualization/virtual-machines/"
            "?exclude=config_context&limit=1000&name=a+b&name=c%26d%3De%23f");
}

TEST(ChangeCache, SkipsOnlyWhileFreshAndUnchanged) {
  using Clock = fleet::ChangeCache::Clock;
  fleet::ChangeCache cache("http://nb/api/", 1h, 32);
  const auto t0 = Clock::now();
  cache.Remember("vm1", "http://nb/api/virtualization/virtual-machines/1/", "want-a", t0);
  EXPECT_TRUE(cache.Fresh("vm1", "want-a", t0 + 59min));
  EXPECT_FALSE(cache.Fresh("vm1", "want-b", t0 + 1min)) << "other values go the normal way";
  EXPECT_TRUE(cache.Fresh("vm1", "want-a", t0 + 2min)) << "and leave the entry as it was";
  EXPECT_FALSE(cache.Fresh("vm1", "want-a", t0 + 1h)) << "expired";
  EXPECT_EQ(cache.Size(), 0u) << "an expired entry is dropped";
  EXPECT_FALSE(cache.Fresh("vm9", "want-a", t0));

  cache.Remember("vm2", "u", "w", t0);
  cache.Forget("vm2");
  EXPECT_FALSE(cache.Fresh("vm2", "w", t0));

  // Past its bound the cache drops the entries used longest ago.
  for (int i = 0; i < 1000; ++i) cache.Remember("n" + std::to_string(i), "u", "w", t0);
  EXPECT_LE(cache.Size(), 32u);
  EXPECT_TRUE(cache.Fresh("n999", "w", t0));
  EXPECT_FALSE(cache.Fresh("n0", "w", t0));
}

TEST(ChangeCache, KeptByAReloadOnlyForTheSameNetBox) {
  service::Args args;
  args.NbUri = "http://nb.example/api/";
  args.Recheck = "0";
  EXPECT_EQ(service::ChangeCacheFor(nullptr, args), nullptr);
  args.Recheck = "1h";
  auto first = service::ChangeCacheFor(nullptr, args);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Recheck(), 1h);
  EXPECT_EQ(service::ChangeCacheFor(first, args), first);
  args.NbUri = "http://other.example/api/";
  auto other = service::ChangeCacheFor(first, args);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->Size(), 0u);
}

// A claim older than the newest one of its name is refused, whether or not that update has
// ended. The idle names are kept within a bound; past it the name with the oldest newest claim
// goes, and a claim that might be older than a forgotten one is refused rather than granted.
TEST(UpdateOrder, RefusesOlderClaimsWithinItsBound) {
  boost::asio::io_context io;
  fleet::UpdateOrder order(io.get_executor(), /*maxIdle=*/2);
  using Claim = fleet::UpdateOrder::Claim;
  const auto granted = [&](const std::string& name, std::uint64_t seq) {
    const Claim claim = order.ClaimName(name, seq);  // a turn is given back at once
    EXPECT_FALSE(std::holds_alternative<fleet::UpdateOrder::Ticket>(claim));
    return std::holds_alternative<fleet::UpdateOrder::Turn>(claim);
  };
  std::vector<std::uint64_t> seq(5);
  for (auto& s : seq) {
    s = order.Acknowledged();
    order.Settled(s);  // these claims come after the fan-out: clears
  }
  EXPECT_TRUE(granted("x", seq[1]));
  EXPECT_FALSE(granted("x", seq[0])) << "older than x's update, which has ended";
  EXPECT_TRUE(granted("x", seq[1])) << "the same document again";
  EXPECT_TRUE(granted("y", seq[2]));
  EXPECT_TRUE(granted("z", seq[3]));
  EXPECT_EQ(order.Remembered(), 2u) << "x went first";
  EXPECT_FALSE(granted("x", seq[0]));
  EXPECT_TRUE(fleet::UpdateOrder::Forgotten(order.ClaimName("x", seq[0])));
  EXPECT_FALSE(granted("new", seq[0])) << "never seen, but older than a forgotten claim";
  EXPECT_TRUE(granted("new", seq[1])) << "no older than any forgotten claim";
  EXPECT_TRUE(granted("x", seq[4]));
  EXPECT_FALSE(granted("z", seq[2])) << "still remembered";
  EXPECT_FALSE(fleet::UpdateOrder::Forgotten(order.ClaimName("z", seq[2])));
  EXPECT_EQ(order.Remembered(), 2u);
}

// A fleet of 150,000 VMs reporting at once, 100 a hypervisor: the document acknowledged first
// reaches its fan-out last (its archive was slow to write). No other document names its VMs, so
// none of its updates may be dropped, though every other name was claimed since and the idle
// names went past the bound; an update a newer document made is still refused.
TEST(UpdateOrder, AnOlderDocumentStillToClaimLosesNoUpdateToTheBound) {
  boost::asio::io_context io;
  fleet::UpdateOrder order(io.get_executor());
  constexpr int kHypervisors = 1500;
  constexpr int kVms = 100;
  const auto vm = [](int hv, int i) {
    return "hv" + std::to_string(hv) + "-vm" + std::to_string(i);
  };
  std::vector<std::uint64_t> seq(kHypervisors);
  for (auto& s : seq) s = order.Acknowledged();
  for (int hv = 1; hv < kHypervisors; ++hv) {
    for (int i = 0; i < kVms; ++i) {
      // hv1 also reports the VM that hv0 still lists: it moved.
      const auto name = hv == 1 && i == 0 ? vm(0, 0) : vm(hv, i);
      EXPECT_TRUE(std::holds_alternative<fleet::UpdateOrder::Turn>(order.ClaimName(name, seq[hv])));
    }
    order.Settled(seq[hv]);
  }
  std::size_t granted = 0;
  for (int i = 0; i < kVms; ++i) {
    granted += std::holds_alternative<fleet::UpdateOrder::Turn>(order.ClaimName(vm(0, i), seq[0]));
  }
  EXPECT_FALSE(std::holds_alternative<fleet::UpdateOrder::Turn>(order.ClaimName(vm(0, 0), seq[0])))
      << "hv1's newer update of it";
  EXPECT_EQ(granted, static_cast<std::size_t>(kVms - 1));
  order.Settled(seq[0]);
  EXPECT_LE(order.Remembered(), fleet::UpdateOrder::kMaxIdle)
      << "within the bound once it has claimed";
}

// While a document is still to claim its names, the idle names it could be older than are kept
// past the bound, up to twice it; beyond that the oldest go all the same.
TEST(UpdateOrder, KeepsNamesForADocumentStillToClaimWithinTwiceItsBound) {
  boost::asio::io_context io;
  fleet::UpdateOrder order(io.get_executor(), /*maxIdle=*/4);
  const auto waiting = order.Acknowledged();
  for (int i = 0; i < 20; ++i) {
    const auto s = order.Acknowledged();
    (void)order.ClaimName("n" + std::to_string(i), s);
    order.Settled(s);
    EXPECT_LE(order.Remembered(), 8u) << i;
  }
  EXPECT_EQ(order.Remembered(), 8u);
  order.Settled(waiting);
  EXPECT_EQ(order.Remembered(), 4u);
}

class Fleet : public testsupport::FleetFixture {
 protected:
  void ExpectUpdatesInOrder();
};

// With no fleet option the requests are the per-VM searches, one for each VM, then the PATCHes.
TEST_F(Fleet, DefaultModeSearchesEachVm) {
  for (auto n : {"web1", "web10"}) nb_.AddVm({.name = n});
  EXPECT_FALSE(Run(Names({"web1", "web10"})));
  auto seen = Requests();
  EXPECT_EQ(std::multiset<std::string>(seen.searches.begin(), seen.searches.end()),
            (std::multiset<std::string>{"/api/virtualization/virtual-machines/?name__ic=web1",
                                        "/api/virtualization/virtual-machines/?name__ic=web10"}));
  EXPECT_TRUE(seen.exact.empty());
  EXPECT_EQ(seen.patches.size(), 2u);
}

// A batch that fails fails its own VMs, each logged as a failed search is; the other batches go
// on. Odd replies skip only what they must.
TEST_F(Fleet, BulkFailuresStayWithinTheirBatch) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("guest-name-that-fills-the-request-line-" + std::to_string(i));
    nb_.AddVm({.name = names.back()});
  }
  Bulk();
  nb_.AddFault(Fault::Reply(503, R"({"detail":"busy"})").OnlyFor("GET").Times(1));
  EXPECT_FALSE(Run(Names(names)));
  auto seen = Requests();
  ASSERT_GE(seen.exact.size(), 2u);
  const std::size_t refused = log_->Count(Level::Err, "Received HTTP error (503");
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(seen.patches.size() + refused, names.size());

  // Null entries, entries without a name, a duplicate, and a next link to another origin.
  nb_.ClearFaults();
  nb_.ClearLog();
  log_->Clear();
  const auto a = nb_.AddVm({.name = "a"});
  const std::string url = nb_.VmUrl(a);
  nb_.AddFault(
      Fault::Reply(
          200, R"({"count":4,"next":"http://elsewhere.invalid/api/x/?offset=4","results":[null,)"
               R"({"id":9,"url":"x"},{"id":)" +
                   std::to_string(a) + R"(,"url":")" + url +
                   R"(","name":"a","display":"a","custom_fields":{}},)"
                   R"({"id":99,"url":"y","name":"a","display":"a","custom_fields":{}}]})")
          .OnlyFor("GET")
          .Times(1));
  auto err = Run(Names({"a", "b"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("refusing to request"), std::string::npos) << err->message();
  EXPECT_EQ(Field(a, "vm_title"), "t-a") << "found on the first page, before the bad link";
  EXPECT_EQ(Requests().patches, std::vector<std::string>{"/api/virtualization/virtual-machines/" +
                                                         std::to_string(a) + "/"});
}

// A document finishes whatever its keys: every VM reports once, whether or not it shares a lookup
// batch, and a key such as "" is a key like any other.
TEST_F(Fleet, EveryDocumentFinishesWhateverItsKeys) {
  const auto vm1 = nb_.AddVm({.name = "vm1"});
  const auto vm2 = nb_.AddVm({.name = "vm2"});
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "search");
    if (bulk) Bulk();
    const std::string title = bulk ? "bulk" : "search";
    auto doc = Document({{"vm1", title}, {"vm2", title}});
    doc->VMs[""] = std::move(doc->VMs.at("vm1"));
    doc->VMs.erase("vm1");
    log_->Clear();
    EXPECT_FALSE(runner_.Run(server_->updateVms(doc), 10s));
    EXPECT_TRUE(log_->Has(Level::Debug,
                          "cmd.tarvex.Server.updateVMs: Finished updating 2 VMs for hypervisor "
                          "'hv1' (FQDN: 'hv1.example.org') with 0 errors."));
    EXPECT_EQ(Field(vm1, "vm_title"), title);
    EXPECT_EQ(Field(vm2, "vm_title"), title);
  }
}

// NetBox reads a filter value of nothing but blanks as no filter and would list every VM; no VM
// can have such a name. Whatever the mode, those names cost no request and are not found.
TEST(BlankFilterValue, WhatNetBoxStripsToNothing) {
  for (const char* blank :
       {"", " ", "\t\n\r\v\f", "\xC2\xA0", "\xE3\x80\x80 \xC2\x85", "\xE2\x80\xAF\xE2\x80\x82"}) {
    EXPECT_TRUE(netbox::BlankFilterValue(blank)) << testing::PrintToString(blank);
  }
  // U+200B is no whitespace to Python; stray or overlong bytes are no blank either.
  for (const char* text : {"a", " a ", "\xE2\x80\x8B", "\xC0\xA0", "\xC2", "\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(netbox::BlankFilterValue(text)) << testing::PrintToString(text);
  }
}

// More entries of a short name in other letter cases than one page holds, none exactly it (a
// NetBox holds so many only across as many clusters): after ten pages and the one request for
// the name itself, the lookup gives up with an error rather than read on.
TEST_F(Fleet, ShortNameInManyLetterCasesGivesUp) {
  for (int i = 0; i < 600; ++i) nb_.AddVm({.name = "aweb" + std::to_string(i)});
  for (int i = 0; i < 1001; ++i) nb_.AddVm({.name = i % 2 ? "WEB" : "Web"});
  auto err = Run(Names({"web"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("no match in 10 pages"), std::string::npos) << err->message();
  const auto seen = Requests();
  EXPECT_EQ(seen.searches.size(), 10u);
  ASSERT_EQ(seen.exact.size(), 1u);
  EXPECT_EQ(seen.exact[0],
            "/api/virtualization/virtual-machines/?exclude=config_context&limit=1000&name=web");
}

// Every GET of the VM list but the search by name__ic leaves out each VM's config context, which
// tarvex never reads and NetBox pays most for: the search's fallback to the exact name, the bulk
// lookup and the orphan check, each asking it once and exactly so (NetBox reads the last
// "exclude" only). The search itself stays as it always was.
TEST_F(Fleet, ListGetsBeyondTheSearchLeaveTheConfigContextOut) {
  for (int i = 0; i < 600; ++i) nb_.AddVm({.name = "aweb" + std::to_string(i)});
  nb_.AddVm({.name = "web", .customFields = {{"hv_node", "hv1"}}});
  server_->args.Orphans = "report";
  server_->applyArgs();
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk lookup" : "search");
    if (bulk) Bulk();
    nb_.ClearLog();
    EXPECT_FALSE(Run(Names({"web"})));
    std::size_t searches = 0, others = 0;
    for (const auto& r : nb_.Log()) {
      if (r.method != "GET") continue;
      if (r.target.find("name__ic=") != std::string::npos) {
        ++searches;
        EXPECT_EQ(r.target.find("exclude"), std::string::npos) << r.target;
        continue;
      }
      ++others;
      const auto at = r.target.find("exclude=config_context");
      EXPECT_NE(at, std::string::npos) << r.target;
      EXPECT_EQ(r.target.find("exclude", at + 1), std::string::npos) << r.target;
    }
    // The fallback after ten pages of the search, or the one bulk request; then the orphan check.
    EXPECT_EQ(searches, bulk ? 0u : 10u);
    EXPECT_EQ(others, 2u);
  }
}

// A batch whose pages do not end (a NetBox that ignores the filter) reads five of them; the
// names not found by then fail as a failed lookup does.
TEST_F(Fleet, BulkLookupReadsABoundedNumberOfPages) {
  const auto a = nb_.AddVm({.name = "a"});
  Bulk();
  const std::string next = nb_.BaseUrl() + "virtualization/virtual-machines/?limit=1000&offset=9";
  nb_.AddFault(Fault::Reply(200, R"({"count":99999,"next":")" + next +
                                     R"(","results":[{"id":1,"url":"x","name":"other"}]})")
                   .OnlyFor("GET"));
  auto err = Run(Names({"a", "b"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("did not end within 5 pages"), std::string::npos) << err->message();
  EXPECT_EQ(Requests().exact.size(), 5u);
  EXPECT_EQ(Field(a, "vm_title"), "<null>");
}

// A list that fails outright fails each of its VMs as a PATCH would. It goes out once more
// only when the kept-alive connection closed before any reply, and then on a fresh connection;
// a list whose reply had begun is never resent.
TEST_F(Fleet, BulkWritesWhenTheListFails) {
  const auto a = nb_.AddVm({.name = "a"});
  nb_.AddVm({.name = "b"});
  server_->args.Patch = "bulk";
  server_->applyArgs();
  struct Case {
    const char* name;
    Fault fault;
    std::size_t sent;
    const char* title;  // what NetBox holds after
  } cases[] = {
      {"dropped every time", Fault::Drop().OnlyFor("PATCH"), 2, "<null>"},
      {"reply cut off", Fault::Truncate().OnlyFor("PATCH"), 1, "t-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nb_.ClearFaults();
    nb_.ClearLog();
    log_->Clear();
    nb_.AddFault(c.fault);
    auto err = Run(Names({"a", "b"}));
    ASSERT_TRUE(err);
    std::vector<netbox_standin::LoggedRequest> patches;
    for (auto& r : nb_.Log()) {
      if (r.method == "PATCH") patches.push_back(std::move(r));
    }
    ASSERT_EQ(patches.size(), c.sent);
    if (c.sent == 2) {
      EXPECT_EQ(patches[1].body, patches[0].body);
      EXPECT_NE(patches[1].connection, patches[0].connection);
    }
    EXPECT_EQ(log_->Count(Level::Err, "cmd.tarvex.Server.updateVM: Received error updating VM"),
              2u);
    EXPECT_EQ(Field(a, "vm_title"), c.title);
  }
}

// Two documents naming one VM: the updates apply in the order the documents were acknowledged,
// and a queued older update that a newer one supersedes is dropped.
TEST_F(Fleet, UpdatesOfOneVmApplyInOrder) {
  for (const char* patch : {"single", "bulk"}) {
    SCOPED_TRACE(patch);
    server_->args.Patch = patch;
    server_->applyArgs();
    for (const auto& vm : nb_.Vms()) nb_.RemoveVm(vm.id);
    ExpectUpdatesInOrder();
  }
}

void Fleet::ExpectUpdatesInOrder() {
  const auto id = nb_.AddVm({.name = "x"});
  nb_.SetLatency(150ms);
  auto& order = server_->updateOrder();
  const auto first = order.Acknowledged();
  const auto second = order.Acknowledged();
  const auto third = order.Acknowledged();
  // The newest document reaches its fan-out first; the older ones come later and are dropped.
  auto newest = runner_.Run(server_->updateVms(Document({{"x", "third"}}), third));
  EXPECT_FALSE(newest);
  auto older = runner_.Run(server_->updateVms(Document({{"x", "first"}}), first));
  EXPECT_FALSE(older);
  EXPECT_EQ(Field(id, "vm_title"), "third");
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVM: Dropping the update of VM 'x' for hypervisor "
                        "'hv1' (FQDN: 'hv1.example.org'): a newer report supersedes it."));
  order.Settled(second);  // acknowledged, never reconciled (refused)
  EXPECT_EQ(order.Remembered(), 1u) << "the newest update of x, for older claims still to come";

  // Three reports at once: the first runs, the second waits and is superseded by the third.
  std::vector<std::future<std::optional<errors::Error>>> running;
  for (const char* title : {"one", "two", "three"}) {
    running.push_back(boost::asio::co_spawn(
        runner_.executor(), server_->updateVms(Document({{"x", title}})), boost::asio::use_future));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& f : running) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(Field(id, "vm_title"), "three");
  EXPECT_EQ(order.Remembered(), 1u);
}

}  // namespace
