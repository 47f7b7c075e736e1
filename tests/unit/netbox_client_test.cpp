// The NetBox client's keep-alive pool against the stand-in: a request that meets a kept-alive
// connection NetBox has closed goes out once more on a fresh one when that is safe, and only
// then; connections idle too long are not reused at all.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <thread>

#include "netbox/client.hpp"
#include "support/netbox_standin.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace std::chrono_literals;
using netbox_standin::Fault;

const std::string kList = "virtualization/virtual-machines/";

class NetboxClient : public ::testing::Test {
 protected:
  void SetUp() override { vm_ = nb_.AddVm({.name = "web01"}); }

  std::shared_ptr<netbox::Client> NewClient(std::chrono::milliseconds requestTimeout = 30s,
                                            std::chrono::milliseconds maxIdle = 1s) {
    netbox::ClientSettings settings;
    settings.requestTimeout = requestTimeout;
    settings.maxIdle = maxIdle;
    settings.baseUrl = nb_.BaseUrl();
    settings.baseUrl.pop_back();
    settings.token = std::string(netbox_standin::kDefaultToken);
    return *netbox::Client::New(runner_.executor(), std::move(settings));
  }

  // One request of each kind the service sends, each setting hv_node to `value`.
  struct Kind {
    const char* name;
    const char* method;
    std::function<errors::Result<netbox::Response>(NetboxClient&, netbox::Client&, std::string)>
        send;
  };
  std::vector<Kind> Kinds() {
    return {
        {"search", "GET",
         [](NetboxClient& t, netbox::Client& c, std::string) {
           return t.runner_.Run(c.Get(kList + "?name=web01"));
         }},
        {"PATCH of one VM", "PATCH",
         [](NetboxClient& t, netbox::Client& c, std::string value) {
           return t.runner_.Run(c.Patch(kList + std::to_string(t.vm_) + "/",
                                        R"({"custom_fields":{"hv_node":")" + value + R"("}})"));
         }},
        {"PATCH of a list", "PATCH",
         [](NetboxClient& t, netbox::Client& c, std::string value) {
           return t.runner_.Run(c.Patch(kList, R"([{"id":)" + std::to_string(t.vm_) +
                                                   R"(,"custom_fields":{"hv_node":")" + value +
                                                   R"("}}])"));
         }},
    };
  }

  std::string HvNode() {
    return boost::json::serialize(nb_.GetVm(vm_)->customFields.at("hv_node"));
  }

  netbox_standin::Server nb_;
  testsupport::CoroRunner runner_;
  std::uint64_t vm_ = 0;
};

// NetBox closed the kept-alive connection just as the request went out on it (gunicorn's
// keep-alive ends, a worker is recycled): not a byte of a reply came, so the request is sent
// once more on a fresh connection.
TEST_F(NetboxClient, ResendsOnceOnAFreshConnectionWhenAReusedOneWasClosed) {
  for (const Kind& kind : Kinds()) {
    for (const Fault& closed : {Fault::Drop(), Fault::Reset()}) {
      SCOPED_TRACE(std::string(kind.name) +
                   (closed.kind == Fault::Kind::Drop ? " dropped" : " reset"));
      auto client = NewClient();
      ASSERT_TRUE(runner_.Run(client->Get(kList)));  // the connection that is kept alive
      nb_.ClearLog();
      nb_.AddFault(closed.OnlyFor(kind.method).Times(1));
      const std::size_t connections = nb_.Connections();
      auto r = kind.send(*this, *client, "again");
      nb_.ClearFaults();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200u);
      const auto log = nb_.Log();
      ASSERT_EQ(log.size(), 2u) << "reached NetBox: the lost one, then the one answered";
      EXPECT_EQ(log[0].method, kind.method);
      EXPECT_EQ(log[1].body, log[0].body);
      EXPECT_NE(log[1].connection, log[0].connection);
      EXPECT_EQ(nb_.Connections(), connections + 1);
      if (std::string(kind.method) == "PATCH") {
        EXPECT_EQ(HvNode(), R"("again")");
      }
    }
  }
}

// Sent at most twice, and only when a reused connection failed before any reply: a fresh
// connection that fails, a reply cut off, a time-out (NetBox may still be working) or a
// refusal end the request with the first try.
TEST_F(NetboxClient, ResendsNothingElse) {
  struct Case {
    const char* name;
    bool warm;  // a kept-alive connection from an earlier request is there to reuse
    Fault fault;
    std::size_t reached;  // requests that reached NetBox
  } cases[] = {
      {"fresh connection dropped", false, Fault::Drop().Times(1), 1},
      {"fresh connection reset", false, Fault::Reset().Times(1), 1},
      {"dropped on the fresh connection too", true, Fault::Drop().Times(2), 2},
      {"reply cut off", true, Fault::Truncate().Times(1), 1},
      {"timed out", true, Fault::Hang().Times(1), 1},
      {"refused", true, Fault::Reply(503, "busy", "text/plain").Times(1), 1},
  };
  for (const Kind& kind : Kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      auto client = NewClient(500ms);
      if (c.warm) {
        ASSERT_TRUE(runner_.Run(client->Get(kList)));
      }
      const std::size_t before = nb_.Requests();
      nb_.AddFault(c.fault.OnlyFor(kind.method));
      auto r = kind.send(*this, *client, c.name);
      nb_.ClearFaults();
      EXPECT_TRUE(!r || r->status == 503u);
      EXPECT_EQ(nb_.Requests() - before, c.reached);
    }
  }
}

// Only methods whose repetition changes nothing are sent again; the service's PATCHes set
// absolute values, so they are among them.
TEST(NetboxClientRule, ResendsOnlyRepeatableMethods) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "PATCH"}) {
    EXPECT_TRUE(netbox::ResendsAfterStaleReuse(method)) << method;
  }
  for (const char* method : {"POST", "PUT", "DELETE", "patch", ""}) {
    EXPECT_FALSE(netbox::ResendsAfterStaleReuse(method)) << method;
  }
}

// A connection idle longer than the bound is not reused: NetBox's server may be closing it just
// then. One idle less long is.
TEST_F(NetboxClient, RetiresConnectionsIdleTooLong) {
  auto client = NewClient(30s, 200ms);
  ASSERT_TRUE(runner_.Run(client->Get(kList)));
  ASSERT_TRUE(runner_.Run(client->Get(kList)));
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(runner_.Run(client->Get(kList)));
  EXPECT_EQ(client->ConnectionsOpened(), 2u);
  EXPECT_EQ(client->ConnectionsOpen(), 1u) << "the retired connection is closed";
  EXPECT_EQ(nb_.Connections(), 2u);
}

// NetBox closing an idle connection (its keep-alive is over) costs nothing but a new connection.
TEST_F(NetboxClient, IdleConnectionClosedByNetBoxIsReplaced) {
  nb_.SetKeepAlive(100ms);
  auto client = NewClient(30s, 10s);
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const std::size_t before = nb_.Requests();
    std::this_thread::sleep_for(300ms);
    auto r = kind.send(*this, *client, kind.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(nb_.Requests() - before, 1u);
  }
  EXPECT_EQ(nb_.Connections(), Kinds().size());
}

}  // namespace
