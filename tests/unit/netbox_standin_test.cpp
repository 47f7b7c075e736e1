// The NetBox stand-in itself, over real HTTP: the API it speaks (paging, order, filters, PATCH,
// tokens, trailing slashes) and the knobs that tests of the client rely on.
#include "support/netbox_standin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <expected>
#include <random>
#include <thread>

#include "support/netbox_standin_query.hpp"
#include "support/netbox_standin_store.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using netbox_standin::Fault;
using netbox_standin::Server;
using netbox_standin::Vm;

// The trailing slash matters: a GET without it is redirected and a PATCH without it gets 404. An
// object's path is this plus the id and a second slash, as in kList + "42/".
const std::string kList = "/api/virtualization/virtual-machines/";
// Sent by default with each Request, so a test that calls SetTokens must list kDefaultToken again
// if its other requests are still to be accepted.
const std::string kToken = "Token " + std::string(netbox_standin::kDefaultToken);

// Each field has a default, so a test names only what differs from a plain authorized GET over
// HTTP/1.1. An authorization of nullopt sends no such header at all, which differs from sending a
// wrong one, and an empty body sends no Content-Type.
struct Request {
  http::verb method = http::verb::get;
  std::string target{};
  std::string body{};
  std::optional<std::string> authorization = kToken;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // more, or overriding Host
  unsigned version = 11;
};

// A copy of what the parser held, so it stays valid after the connection and the parser are gone.
// A default Reply has status 0, which no real reply carries; Call returns one when the exchange
// fails.
struct Reply {
  unsigned status = 0;
  http::fields headers{};
  std::string body{};
  bool chunked = false;

  // The lookup ignores the case of the name, and a header that is absent reads as an empty string.
  // That is how a missing Content-Length is recognised in the chunked test.
  std::string header(std::string_view name) const { return std::string(headers[name]); }
  // A body that is not JSON records a failure and yields null. A caller that then asks for a
  // member with at() gets an exception, so the test ends there instead of going on with made-up
  // data.
  json::value Json() const {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    EXPECT_FALSE(ec) << "not JSON: " << body;
    return v;
  }
};

// One client connection, each exchange bounded by a deadline.
class Client {
 public:
  // Connects in the constructor and throws if that fails, so a Client is an open connection even
  // before it has sent anything. The default Host header is the address and port reached, which is
  // what makes links in replies start with server.Origin().
  explicit Client(std::uint16_t port) : stream_(ioc_) {
    stream_.expires_after(5s);
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  // Does one exchange by queuing an asynchronous write, chaining the read to it and running the
  // io_context until both are done. The connection is neither closed nor reopened here: a second
  // call uses the same one, and fails if the server has closed it in between. Tests of keep-alive
  // depend on that failure being reported and not hidden by a reconnect.
  std::expected<Reply, beast::error_code> Send(const Request& r,
                                               std::chrono::milliseconds timeout = 5s) {
    http::request<http::string_body> req{r.method, r.target, r.version};
    req.set(http::field::host, host_);
    req.set(http::field::accept, "application/json");
    req.set(http::field::user_agent, "tarvex");
    if (r.authorization) req.set(http::field::authorization, *r.authorization);
    if (!r.body.empty()) req.set(http::field::content_type, r.contentType);
    // Set after the defaults because set() replaces a field of the same name: this is how a test
    // overrides Host. For the same reason, of two entries with one name the later survives.
    for (const auto& [name, value] : r.headers) req.set(name, value);
    req.body() = r.body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();

    beast::error_code result;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 64 MiB, above the 8 MiB that Beast allows a response by default.
    parser.body_limit(64 << 20);
    // One deadline for the whole exchange: it is not renewed between write and read, so a slow
    // write leaves less time for the reply. When it passes, the pending operation ends with
    // beast::error::timeout and the socket is closed.
    stream_.expires_after(timeout);
    // The read starts only once the write has succeeded; after a failed write there is nothing
    // left to run and ioc_.run() returns. The handlers capture locals by reference, which holds
    // because run() does not return before they have finished.
    http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_read(stream_, buffer_, parser,
                       [&](beast::error_code ec2, std::size_t) { result = ec2; });
    });
    // An io_context that ran out of work stays stopped. Without restart() the second Send on a
    // connection would return from run() at once, with no error set and a reply that was never
    // read.
    ioc_.restart();
    ioc_.run();
    if (result) return std::unexpected(result);
    const auto& res = parser.get();
    // Only the field container is copied from res.base(); the status and the chunked flag are
    // taken separately because they are not kept in Reply::headers as such.
    return Reply{res.result_int(), res.base(), res.body(), res.chunked()};
  }

 private:
  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept for the life of the connection, not of one exchange: a read may take in more bytes than
  // its message needs, and those belong to the next reply.
  beast::flat_buffer buffer_;
  std::string host_;
};

// GoogleTest builds a new fixture object for each test, so each gets its own server with no VMs,
// an empty log, and request and connection counts at zero. Tests can therefore assert absolute
// counts.
class StandinTest : public ::testing::Test {
 protected:
  // A maximum page of 60 lets 75 VMs exceed it. A derived fixture that passes its own options
  // replaces the whole set, this maximum included.
  explicit StandinTest(netbox_standin::Options options = {.maxPageSize = 60})
      : server(std::move(options)) {}

  // One request on a fresh connection; a failed exchange fails the test.
  Reply Call(const Request& r) {
    // A new connection for each call, so server.Connections() grows with it; tests that count or
    // reuse connections build a Client themselves.
    Client client(server.Port());
    auto reply = client.Send(r);
    if (!reply) {
      // ADD_FAILURE and not ASSERT, because the fatal macros cannot be used in a function that
      // returns a value. The test goes on with an empty reply, so a failure seen later may be a
      // consequence of this one. An HTTP error status is not a failure here.
      ADD_FAILURE() << r.target << ": " << reply.error().message();
      return {};
    }
    return *reply;
  }
  Reply Get(std::string target) { return Call({.target = std::move(target)}); }
  Reply Patch(std::uint64_t id, std::string body) {
    return Call({.method = http::verb::patch,
                 .target = kList + std::to_string(id) + "/",
                 .body = std::move(body)});
  }

  // The names on one page of a search reply.
  static std::vector<std::string> Names(const json::value& page) {
    std::vector<std::string> out;
    for (const auto& vm : page.at("results").as_array()) {
      out.emplace_back(vm.at("name").as_string());
    }
    return out;
  }
  // The same as "name#id".
  static std::vector<std::string> NamesWithIds(const json::value& page) {
    // For searches where several VMs share a name and only the id can tell whether their order is
    // right.
    std::vector<std::string> out;
    for (const auto& vm : page.at("results").as_array()) {
      out.push_back(std::string(vm.at("name").as_string()) + "#" +
                    std::to_string(vm.at("id").to_number<std::uint64_t>()));
    }
    return out;
  }

  Server server;
};

// Pads to two digits, so 5 gives "05" and 75 gives "75". All names made with it for numbers under
// 100 have the same length.
std::string Two(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// --- Search: paging, links, order, filters ---

TEST_F(StandinTest, SearchPagesWithAbsoluteSortedLinks) {
  // Added from 75 down to 1, so neither insertion order nor ids can produce the expected order by
  // accident.
  for (int i = 75; i >= 1; --i) server.AddVm({.name = "web" + Two(i)});
  // Does not contain "web", so it is counted only in the searches that filter nothing (76 against
  // 75), and it sorts first there.
  server.AddVm({.name = "db1"});
  const std::string o = server.Origin() + kList + "?";
  // For offset=10 and limit=5 of 75 matches, the page starts at web11, next has offset 15 and
  // previous offset 5. At offset=50 and limit=50 the previous offset would be 0, and the link then
  // carries no offset at all. At offset=100, past the end, previous is simply 100 - 50 = 50. A
  // missing link is null.
  struct Case {
    std::string query{};
    long long count{};
    std::size_t results{};
    std::string first{};  // name of the first result, if any
    json::value next{};
    json::value previous{};
  } cases[] = {
      {"name__ic=web", 75, 50, "web01", json::string(o + "limit=50&name__ic=web&offset=50"),
       nullptr},
      {"name__ic=web&limit=50&offset=50", 75, 25, "web51", nullptr,
       json::string(o + "limit=50&name__ic=web")},
      // Parameters come back sorted by key and re-encoded, unknown ones kept.
      {"offset=10&zeta=z%201&name__ic=WEB&limit=5", 75, 5, "web11",
       json::string(o + "limit=5&name__ic=WEB&offset=15&zeta=z+1"),
       json::string(o + "limit=5&name__ic=WEB&offset=5&zeta=z+1")},
      // A bad limit means the default, 0 and too large ones the maximum (60 here).
      {"name__ic=web&limit=abc", 75, 50, "web01",
       json::string(o + "limit=50&name__ic=web&offset=50"), nullptr},
      {"name__ic=web&limit=-5", 75, 50, "web01",
       json::string(o + "limit=50&name__ic=web&offset=50"), nullptr},
      {"name__ic=web&limit=0", 75, 60, "web01", json::string(o + "limit=60&name__ic=web&offset=60"),
       nullptr},
      {"name__ic=web&limit=5000", 75, 60, "web01",
       json::string(o + "limit=60&name__ic=web&offset=60"), nullptr},
      {"name__ic=web&limit=70&limit=2", 75, 2, "web01",
       json::string(o + "limit=2&name__ic=web&offset=2"), nullptr},
      // A bad offset means 0; one past the end gives an empty page that links back.
      {"name__ic=web&offset=-3&limit=40", 75, 40, "web01",
       json::string(o + "limit=40&name__ic=web&offset=40"), nullptr},
      {"name__ic=web&offset=x&limit=40", 75, 40, "web01",
       json::string(o + "limit=40&name__ic=web&offset=40"), nullptr},
      {"name__ic=web&offset=100", 75, 0, "", nullptr,
       json::string(o + "limit=50&name__ic=web&offset=50")},
      // No filter, an empty filter, a filter that matches nothing.
      {"", 76, 50, "db1", json::string(o + "limit=50&offset=50"), nullptr},
      {"name__ic=", 76, 50, "db1", json::string(o + "limit=50&name__ic=&offset=50"), nullptr},
      {"name__ic=nothing", 0, 0, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get(kList + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("API-Version"), "4.6");
    // Only the length is checked, so the value itself may change from one reply to the next.
    EXPECT_EQ(r.header("X-Request-ID").size(), 36u);
    const json::value page = r.Json();
    EXPECT_EQ(page.at("count").to_number<long long>(), c.count);
    EXPECT_EQ(page.at("next"), c.next);
    EXPECT_EQ(page.at("previous"), c.previous);
    const auto names = Names(page);
    EXPECT_EQ(names.size(), c.results);
    // Guards front() on an empty page. If results were expected but none came, the size check
    // above has already reported it.
    if (!c.first.empty() && !names.empty()) {
      EXPECT_EQ(names.front(), c.first);
    }
    // The reply is compact: the serializer's form, no blanks added.
    EXPECT_EQ(r.body, json::serialize(page));
  }
}

// Passes untouched options, so the fixture's smaller page limit does not apply and the built-in
// one is what gets tested.
class NetBoxDefaultsTest : public StandinTest {
 protected:
  NetBoxDefaultsTest() : StandinTest(netbox_standin::Options{}) {}
};

// With the stand-in's defaults a page holds at most 1000 VMs, as NetBox's do.
TEST_F(NetBoxDefaultsTest, PageSizeIsCappedAt1000) {
  // One VM more than fits on a page: the page is then full and still has to offer a next link.
  for (int i = 0; i < 1001; ++i) server.AddVm({.name = "vm" + std::to_string(i)});
  for (const char* limit : {"0", "5000"}) {
    SCOPED_TRACE(limit);
    const json::value page = Get(kList + "?limit=" + limit).Json();
    EXPECT_EQ(page.at("results").as_array().size(), 1000u);
    // The link names the limit that was applied, 1000, and not the 0 or 5000 that was asked for; a
    // client following it keeps a valid page size.
    EXPECT_EQ(page.at("next"), json::string(server.Origin() + kList + "?limit=1000&offset=1000"));
  }
}

// Seven VMs at three a page come as 3, 3 and 1. Collecting names across the pages shows that none
// is skipped or repeated at a page boundary.
TEST_F(StandinTest, SearchFollowsNextToTheEnd) {
  for (int i = 1; i <= 7; ++i) server.AddVm({.name = "vm" + std::to_string(i)});
  std::vector<std::string> seen;
  std::string target = kList + "?name__ic=vm&limit=3";
  // The bound stops the test if next never becomes null; three rounds are enough when paging
  // works.
  for (int pages = 0; pages < 10; ++pages) {
    const json::value page = Get(target).Json();
    for (auto& n : Names(page)) seen.push_back(n);
    if (page.at("next").is_null()) break;
    const std::string next(page.at("next").as_string());
    // Send takes a path, not a URL, so the origin is cut off below. The assertion comes first
    // because cutting by length would mangle a link to another host.
    ASSERT_TRUE(next.starts_with(server.Origin())) << next;
    target = next.substr(server.Origin().size());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"vm1", "vm2", "vm3", "vm4", "vm5", "vm6", "vm7"}));
}

TEST_F(StandinTest, LinksFollowTheHostAsked) {
  // The id is fixed so the object's URL can be written out in full below. The second VM is there
  // so that limit=1 leaves something for a next link.
  server.AddVm({.id = 42, .name = "web01"});
  server.AddVm({.name = "web02"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string advertised{};
    std::string origin{};
  } cases[] = {
      {{{"Host", "netbox.example.com"}}, "", "http://netbox.example.com"},
      {{{"Host", "netbox.example.com"},
        {"X-Forwarded-Host", "proxy.example:8443"},
        {"X-Forwarded-Proto", "https"}},
       "",
       "https://proxy.example:8443"},
      // A proxy set up wrongly: links name a host the client never asked.
      {{{"Host", "netbox.example.com"}},
       "https://elsewhere.example:9443/",
       "https://elsewhere.example:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Set in each case because all cases share one server. The trailing slash given here does not
    // appear in the links, which would otherwise contain two in a row.
    server.SetAdvertisedOrigin(c.advertised);
    const json::value page =
        Call({.target = kList + "?name__ic=web&limit=1", .headers = c.headers}).Json();
    // The paging link and the object's own URL have to agree on the origin, since a client follows
    // both: one to read on, the other to PATCH.
    EXPECT_EQ(page.at("next"), json::string(c.origin + kList + "?limit=1&name__ic=web&offset=1"));
    const json::value& vm = page.at("results").at(0);
    EXPECT_EQ(vm.at("url"), json::string(c.origin + kList + "42/"));
  }
}

TEST_F(StandinTest, ObjectsLookLikeNetBoxs) {
  // The field "not_a_field" is not defined, so it must not show up, while "site" from extra
  // becomes an ordinary member of the object.
  const auto id = server.AddVm({.name = "web01",
                                .display = "Web 01",
                                .customFields = {{"hv_node", "h1"}, {"not_a_field", 1}},
                                .extra = {{"site", json::object{{"id", 3}, {"name", "dc1"}}}}});
  const json::value page = Get(kList + "?name__ic=web01").Json();
  const json::object& vm = page.at("results").at(0).as_object();
  EXPECT_EQ(vm.at("id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(vm.at("url"), json::string(server.VmUrl(id)));
  EXPECT_EQ(vm.at("display"), "Web 01");
  EXPECT_EQ(vm.at("name"), "web01");
  EXPECT_EQ(vm.at("site").at("name"), "dc1");
  EXPECT_EQ(vm.at("status").at("value"), "active");
  // Every field NetBox knows, unset ones as null, in NetBox's order; no others.
  EXPECT_EQ(json::serialize(vm.at("custom_fields")),
            R"({"hv_node":"h1","vm_id":null,"vm_title":null,"vm_uuid":null})");
  // One VM asked for by id must equal its entry in a search, so a client may use either form.
  EXPECT_EQ(Get(kList + std::to_string(id) + "/").Json(), json::value(vm));
  EXPECT_EQ(Get(kList + "9999/").status, 404u);
}

// exclude=config_context leaves each VM's config context out and keeps its custom fields, in
// lists and single objects alike. NetBox reads only the last exclude value, as a substring.
TEST_F(StandinTest, ExcludeLeavesTheConfigContextOut) {
  // The config context is supplied through extra and then expected back unchanged whenever it is
  // not excluded.
  const json::object context{{"ntp", "10.0.0.1"}};
  const auto id = server.AddVm({.name = "web01",
                                .customFields = {{"hv_node", "h1"}},
                                .extra = {{"config_context", context}}});
  const struct {
    const char* query;
    bool context;
  } cases[] = {
      {"", true},
      {"&exclude=config_context", false},
      {"&exclude=tags,config_context", false},
      {"&exclude=config_context&exclude=tags", true},  // only the last counts
      {"&exclude=tags&exclude=config_context", false},
      {"&exclude=Config_Context", true},  // case-sensitive
      {"&exclude=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json::value page = Get(kList + "?name__ic=web01" + c.query).Json();
    // The limit parameter has no bearing on a single object. It is there so that the case's text,
    // which starts with '&', can be appended to both URLs.
    const json::value one = Get(kList + std::to_string(id) + "/?limit=1" + c.query).Json();
    for (const json::value* vm : {&page.at("results").at(0), &one}) {
      const json::object& o = vm->as_object();
      // Fatal on a mismatch, because the at() below would throw if the member were missing.
      ASSERT_EQ(o.contains("config_context"), c.context);
      if (c.context) {
        EXPECT_EQ(o.at("config_context"), json::value(context));
      }
      EXPECT_EQ(o.at("custom_fields").at("hv_node"), "h1");
    }
  }
  // Without a context of its own a VM shows an empty one, as NetBox does.
  const auto plain = server.AddVm({.name = "db01"});
  EXPECT_EQ(Get(kList + std::to_string(plain) + "/").Json().at("config_context"),
            json::value(json::object{}));
}

TEST_F(StandinTest, NaturalOrderByNameThenId) {
  // Ids are given explicitly and out of order, so that the places where the id decides can be told
  // from those where the name does.
  for (const auto& [id, name] : std::vector<std::pair<std::uint64_t, std::string>>{{20, "vm1"},
                                                                                   {1, "vm10"},
                                                                                   {2, "vm2"},
                                                                                   {3, "VM1"},
                                                                                   {5, "vm1"},
                                                                                   {6, "vm02"},
                                                                                   {7, "vm1a"},
                                                                                   {8, "a"},
                                                                                   {9, "Vm3"},
                                                                                   {10, "vm1-2"}}) {
    server.AddVm({.id = id, .name = name});
  }
  const json::value page = Get(kList).Json();
  std::vector<std::string> order;
  for (const auto& vm : page.at("results").as_array()) {
    order.push_back(std::string(vm.at("name").as_string()) + "#" +
                    std::to_string(vm.at("id").to_number<int>()));
  }
  // Runs of digits compare as numbers, so vm2 precedes vm10. Equal names go by id (vm1 with 5
  // before 20), and the lower-case spelling precedes VM1 although that has id 3. vm02 and vm2 have
  // the same natural value, yet vm02 comes first in spite of its higher id: the spelling is looked
  // at before the id.
  EXPECT_EQ(order, (std::vector<std::string>{"a#8", "vm1#5", "vm1#20", "VM1#3", "vm1-2#10",
                                             "vm1a#7", "vm02#6", "vm2#2", "Vm3#9", "vm10#1"}));

  struct Case {
    std::string a{};
    std::string b{};
    int want{};
  } cases[] = {{"vm2", "vm10", -1}, {"vm10", "vm9", 1}, {"VM2", "vm2", 0}, {"a007", "a7", 0},
               {"x", "x1", -1},     {"10", "9a", 1},    {"b", "A", 1},     {"", "", 0}};
  // The comparison returns exactly -1, 0 or 1. A result of 0 does not mean the names are
  // identical: "VM2" and "vm2" give 0, as do "a007" and "a7". A sort that used nothing else would
  // leave such names in no fixed order.
  for (const auto& c : cases) {
    EXPECT_EQ(netbox_standin::NaturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(StandinTest, FilterDecodesTheQueryExactly) {
  // Names made of characters that mean something in a query ('&', '#', '+', '%', a space) and one
  // with a two-byte UTF-8 letter, so a slip in decoding finds the wrong VM or none.
  for (const char* name : {"web1", "WEB10", "a&b", "a#b", "a b", "a+b", "caf\xC3\xA9", "x%ZZ"}) {
    server.AddVm({.name = name});
  }
  struct Case {
    std::string query{};
    std::vector<std::string> want{};
  } cases[] = {
      {"name__ic=web1", {"web1", "WEB10"}},
      {"name__ic=WeB10", {"WEB10"}},
      {"name__ic=a%26b", {"a&b"}},
      {"name__ic=a%23b", {"a#b"}},
      {"name__ic=a+b", {"a b"}},
      {"name__ic=a%20b", {"a b"}},
      {"name__ic=a%2Bb", {"a+b"}},
      {"name__ic=CAF%C3%A9", {"caf\xC3\xA9"}},
      {"name__ic=%ZZ", {"x%ZZ"}},
      {"name__ic=%FF", {}},
      // Not encoded, '&' ends the value: the search is for "a" and "b=" is another parameter.
      {"name__ic=a&b", {"a b", "a#b", "a&b", "a+b", "caf\xC3\xA9"}},
      // Repeated filters are ORed; "name" is exact (ignoring case).
      {"name__ic=%23&name__ic=%2B", {"a#b", "a+b"}},
      {"name=WEB1", {"web1"}},
  };
  // Names come back in search order, so the expected lists are in that order too. An escape that
  // is not valid hexadecimal is taken literally: %ZZ finds the name "x%ZZ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(Get(kList + "?" + c.query).Json()), c.want);
  }
  // The value goes back into the links encoded, so following them searches the same.
  const json::value page = Get(kList + "?name__ic=%61%26b+%23&limit=1").Json();
  // The value decodes to "a&b #", which no name contains yet. The two VMs added next both match,
  // so with limit=1 the same search then has a second page.
  EXPECT_EQ(page.at("next"), nullptr);
  server.AddVm({.name = "A&B #2"});
  server.AddVm({.name = "a&b #1"});
  // %61 comes back as a plain "a", as it needs no encoding, whereas '&' and '#' stay encoded and
  // the space is written as '+'.
  EXPECT_EQ(Get(kList + "?name__ic=%61%26b+%23&limit=1").Json().at("next"),
            json::string(server.Origin() + kList + "?limit=1&name__ic=a%26b+%23&offset=1"));
}

// NetBox strips every filter value as Python's str.strip() does; a value left blank matches no
// name exactly and filters nothing as a substring (as NetBox 3.1.11 answers).
TEST_F(StandinTest, FilterValuesAreStripped) {
  // With these names a lost strip is visible: "web" would find nothing if a blank stayed attached,
  // and "a b" shows that the inner blank is kept.
  for (const char* name : {"web", "web1", "a b"}) server.AddVm({.name = name});
  const std::vector<std::string> all = {"a b", "web", "web1"};
  struct Case {
    std::string query{};
    std::vector<std::string> want{};
  } cases[] = {
      {"name=web%20", {"web"}},
      {"name=%09%0B%0C%0D%0Aweb%1C%1D%1E%1F", {"web"}},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
      {"name=%C2%85%C2%A0%E1%9A%80%E2%80%80web%E2%80%8A%E2%80%A8%E2%80%A9%E2%80%AF%E2%81%9F%E3%80%"
       "80",
       {"web"}},
      // U+200B and U+FEFF are not white space to Python.
      {"name=%E2%80%8Bweb", {}},
      {"name=web%EF%BB%BF", {}},
      {"name__ic=+EB1%0A", {"web1"}},
      {"name__ic=%20a%20b%20", {"a b"}},
      {"name=%20%20", {}},
      {"name=%C2%A0", {}},
      {"name__ic=%20", all},
      {"name__ic=%E3%80%80", all},
      {"name=%20&name=web1", {"web1"}},
  };
  // A blank value has two meanings. As an exact name it matches nothing but does not cancel its
  // neighbours, so name=%20&name=web1 still finds web1; as a substring it restricts nothing and
  // every VM is returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(Get(kList + "?" + c.query).Json()), c.want);
  }
}

// cf_<field> filters: a substring ignoring case ("loose", NetBox's default) or the whole value
// ignoring case ("exact"), on text values only; ANDed with each other and with name filters.
TEST_F(StandinTest, CustomFieldFilters) {
  // Pairs of hv_node and vm_title for vm1 to vm7. The last hv_node is the number 1, which AddVm
  // stores although a PATCH would be refused for a value that is not a string.
  const std::pair<json::value, json::value> fields[] = {
      {"hv1", nullptr},   {"HV1", nullptr}, {"hv10", nullptr}, {"xhv1", nullptr},
      {nullptr, nullptr}, {"hv2", "Web"},   {1, nullptr}};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    server.AddVm({.name = "vm" + std::to_string(i + 1),
                  .customFields = {{"hv_node", fields[i].first}, {"vm_title", fields[i].second}}});
  }
  const std::vector<std::string> all = {"vm1", "vm2", "vm3", "vm4", "vm5", "vm6", "vm7"};
  // Those whose hv_node contains "hv1" in any case: hv1, HV1, hv10 and xhv1. Under exact logic
  // only the first two remain.
  const std::vector<std::string> hv1 = {"vm1", "vm2", "vm3", "vm4"};
  const std::vector<std::string> exactHv1 = {"vm1", "vm2"};
  struct Case {
    std::string query{};
    std::vector<std::string> loose{};
    std::vector<std::string> exact{};  // with hv_node's logic exact
  } cases[] = {
      {"cf_hv_node=hv1", hv1, exactHv1},
      {"cf_hv_node=HV1", hv1, exactHv1},
      {"cf_hv_node=V1", hv1, {}},
      {"cf_hv_node=%20hv1%0A", hv1, exactHv1},
      // Only text values match: not the number 1, not null.
      {"cf_hv_node=1", hv1, {}},
      {"cf_hv_node=hv10", {"vm3"}, {"vm3"}},
      {"cf_hv_node=hv3", {}, {}},
      // A blank value matches nothing (as NetBox 3.1.11 answers).
      {"cf_hv_node=%20", {}, {}},
      {"cf_hv_node=%C2%A0", {}, {}},
      // Filters that filter nothing: empty, a lookup suffix, an unknown field.
      {"cf_hv_node=", all, all},
      {"cf_hv_node__ic=hv2", all, all},
      {"cf_hv_node__n=hv1", all, all},
      {"cf_bogus=x", all, all},
      // The last value counts.
      {"cf_hv_node=hv2&cf_hv_node=hv1", hv1, exactHv1},
      {"cf_hv_node=hv1&cf_hv_node=%20", {}, {}},
      {"cf_hv_node=hv1&cf_hv_node=", all, all},
      // ANDed with each other (vm_title stays loose) and with the name filters.
      {"cf_hv_node=hv2&cf_vm_title=WE", {"vm6"}, {"vm6"}},
      {"cf_hv_node=hv&cf_vm_title=WE", {"vm6"}, {}},
      {"cf_hv_node=hv1&name__ic=3", {"vm3"}, {}},
      {"cf_hv_node=hv1&name=vm2&name=vm3&name=vm6", {"vm2", "vm3"}, {"vm2"}},
  };
  for (const auto logic :
       {netbox_standin::FilterLogic::Loose, netbox_standin::FilterLogic::Exact}) {
    // Changes hv_node alone. For cf_hv_node=hv&cf_vm_title=WE, vm6 is found while hv_node is
    // loose, since "hv2" contains "hv"; once it is exact the filter fails, though vm_title would
    // still match "Web".
    server.SetCustomFieldFilterLogic("hv_node", logic);
    const bool exact = logic == netbox_standin::FilterLogic::Exact;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query + (exact ? " exact" : " loose"));
      const json::value page = Get(kList + "?" + c.query).Json();
      const auto& want = exact ? c.exact : c.loose;
      EXPECT_EQ(Names(page), want);
      // The count is checked beside the names because it is the total over all pages, and a client
      // may rely on it.
      EXPECT_EQ(page.at("count").to_number<std::size_t>(), want.size());
    }
  }
}

// Each query is run twice over the same VMs: once ignoring case, once comparing bytes. The
// expected lists differ only where a name exists in another case, which keeps the two modes from
// being confused.
TEST_F(StandinTest, ExactNamesAreOredWithOrWithoutFolding) {
  for (const char* name :
       {"web1", "WEB1", "web10", "a&b", "a#b", "a=b", "a+b", "a b", "caf\xC3\xA9", "Caf\xC3\xA9"}) {
    server.AddVm({.name = name});
  }
  struct Case {
    std::string query{};
    std::vector<std::string> folded{};
    std::vector<std::string> exact{};
  } cases[] = {
      {"name=web1", {"web1", "WEB1"}, {"web1"}},
      {"name=WEB1&name=a%26b", {"a&b", "web1", "WEB1"}, {"a&b", "WEB1"}},
      {"name=a%23b&name=a%3Db&name=a%2Bb&name=a+b",
       {"a b", "a#b", "a+b", "a=b"},
       {"a b", "a#b", "a+b", "a=b"}},
      {"name=a%20b", {"a b"}, {"a b"}},
      {"name=caf%C3%A9", {"caf\xC3\xA9", "Caf\xC3\xA9"}, {"caf\xC3\xA9"}},
      {"name=CAF%C3%A9", {"caf\xC3\xA9", "Caf\xC3\xA9"}, {}},
      // A whole name, not a part of one.
      {"name=web", {}, {}},
      // A name asked again, in any case, still yields each VM once.
      {"name=web1&name=Web1&name=web1", {"web1", "WEB1"}, {"web1"}},
      // Together with name__ic both must hold; an empty name filters nothing.
      {"name=web1&name=web10&name__ic=10", {"web10"}, {"web10"}},
      {"name=a%26b&name=", {"a&b"}, {"a&b"}},
      // Not encoded, '&' ends the value: the search is for "a".
      {"name=a&b", {}, {}},
  };
  for (const bool fold : {true, false}) {
    // A setting of the server and not of the request, so the same URL gives different results
    // before and after this call.
    server.SetExactNameFolding(fold);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query + (fold ? " folding" : " byte-exact"));
      const json::value page = Get(kList + "?" + c.query).Json();
      const auto& want = fold ? c.folded : c.exact;
      EXPECT_EQ(Names(page), want);
      EXPECT_EQ(page.at("count").to_number<std::size_t>(), want.size());
      // All matches fit on the default page of 50, so a next link would mean that matches were
      // counted twice.
      EXPECT_EQ(page.at("next"), nullptr);
    }
  }
}

TEST_F(StandinTest, ExactMatchesPageInNameThenIdOrder) {
  // 90 VMs of one name in two letter cases, added in scrambled id order, among others.
  for (std::uint64_t i = 0; i < 90; ++i) {
    // 37 and 90 have no common factor, so i = 0 to 89 yields each id from 1 to 90 exactly once, in
    // the order 1, 38, 75, 22 and so on. Odd ids are named "dup" and even ones "Dup", 45 of each.
    const std::uint64_t id = (i * 37) % 90 + 1;
    server.AddVm({.id = id, .name = id % 2 ? "dup" : "Dup"});
  }
  // Decoys: they contain the name asked for but are not equal to it, so a substring match would
  // bring them in.
  for (int i = 0; i < 50; ++i) server.AddVm({.name = "dup" + std::to_string(i)});
  // Ids 500, 499 and 498 in falling order, while the search must return them rising.
  for (int i = 0; i < 3; ++i) server.AddVm({.id = 500u - i, .name = "vm10"});
  server.AddVm({.name = "vm1"});

  for (const bool fold : {true, false}) {
    SCOPED_TRACE(fold ? "folding" : "byte-exact");
    server.SetExactNameFolding(fold);
    // Lower case first, then by id; byte-exact only the name as asked.
    std::vector<std::string> want;
    // The condition on fold skips this loop in byte-exact mode, where "Dup" must not find "dup".
    // That leaves 45 + 3 = 48 matches, against 45 + 45 + 3 = 93 with folding.
    for (std::uint64_t id = 1; fold && id <= 90; id += 2)
      want.push_back("dup#" + std::to_string(id));
    for (std::uint64_t id = 2; id <= 90; id += 2) want.push_back("Dup#" + std::to_string(id));
    for (const char* id : {"498", "499", "500"}) want.push_back("vm10#" + std::string(id));

    std::vector<std::string> seen;
    std::string target = kList + "?name=Dup&name=vm10&limit=25";
    // The offset is that of the page after the current one. With 93 matches the fourth page holds
    // the last 18 and offset is 100, so the loop ends there; with 48 it ends on the second page.
    for (std::size_t offset = 25;; offset += 25) {
      const json::value page = Get(target).Json();
      EXPECT_EQ(page.at("count").to_number<std::size_t>(), want.size());
      for (auto& n : NamesWithIds(page)) seen.push_back(std::move(n));
      if (offset >= want.size()) {
        EXPECT_EQ(page.at("next"), nullptr);
        break;
      }
      // Keys are sorted but the two name values keep the order in which they were asked. Losing
      // one of them here would silently narrow the search from the second page on.
      const std::string next =
          server.Origin() + kList + "?limit=25&name=Dup&name=vm10&offset=" + std::to_string(offset);
      // Fatal, because the loop has no other bound: following a wrong link could go on without
      // end.
      ASSERT_EQ(page.at("next"), json::string(next));
      target = next.substr(server.Origin().size());
    }
    EXPECT_EQ(seen, want);
  }
}

// The name index against a plain scan, through adds, renames and removals at random.
TEST(StandinStore, ExactSearchAgreesWithAScan) {
  // The first three names are equal when case is ignored. "vm01" has the same natural value as
  // "vm1" but is a different name either way, so an index keyed on the natural order alone would
  // confuse them. An empty name and one beyond ASCII complete the set.
  const std::vector<std::string> pool = {"vm1",  "VM1", "Vm1", "vm01",       "vm2",
                                         "vm10", "x y", "",    "caf\xC3\xA9"};
  // A second implementation of the folding, kept apart from the store's so that the two can
  // disagree. It folds A to Z only; the bytes of a UTF-8 letter are compared as they are.
  const auto foldEqual = [](std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
  };
  netbox_standin::Store store;
  // A fixed seed repeats the same steps on each run, so a failure can be reproduced from its step
  // number. Another standard library may draw a different sequence, because the distribution's
  // algorithm is not prescribed.
  std::mt19937 rng(7);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int step = 0; step < 400; ++step) {
    // Ids from 1 to 40 collide often within 400 steps, so VMs are renamed and removed repeatedly,
    // and Remove also meets ids that are not present.
    const std::uint64_t id = pick(40) + 1;
    // One step in four removes, one adds under a new id, and the remaining two add or rename under
    // the id drawn.
    switch (pick(4)) {
      case 0:
        store.Remove(id);
        break;
      case 1:
        store.Add({.name = pool[pick(pool.size())]});  // a new id
        break;
      default:
        store.Add({.id = id, .name = pool[pick(pool.size())]});  // added or renamed
    }
    // The comparison is costly, so it runs at steps 9, 19 and so on up to 399, which makes 40
    // times.
    if (step % 10 != 9) continue;
    SCOPED_TRACE("step " + std::to_string(step));

    // The unfiltered search lists every VM once, in order.
    const std::vector<const Vm*> all = store.Search({});
    ASSERT_EQ(all.size(), store.All().size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(store.Find(all[i]->id), all[i]);
      if (i > 0) {
        // At most 0 and not below it, since different names such as "vm1" and "VM1" compare as
        // equal. For identical names the ids must rise strictly, which also rules out the same VM
        // appearing twice in a row.
        ASSERT_LE(netbox_standin::NaturalCompare(all[i - 1]->name, all[i]->name), 0);
        if (all[i - 1]->name == all[i]->name) {
          ASSERT_LT(all[i - 1]->id, all[i]->id);
        }
      }
    }
    for (const bool fold : {true, false}) {
      store.SetExactNameFolding(fold);
      for (std::size_t q = 0; q < pool.size(); ++q) {
        // The first name is given again at the end, so a search that gathers matches name by name
        // without removing duplicates would return VMs twice. The second index wraps round,
        // pairing the last name in the pool with "vm1".
        const std::vector<std::string> names = {pool[q], pool[(q + 1) % pool.size()], pool[q]};
        std::vector<const Vm*> want;
        // Filtering the complete list keeps its order, so the comparison below checks the order as
        // well as the matches. An empty name counts as a name here and finds the VMs called "".
        for (const Vm* vm : all) {
          if (std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return fold ? foldEqual(vm->name, n) : vm->name == n;
              })) {
            want.push_back(vm);
          }
        }
        EXPECT_EQ(store.Search({.contains = {}, .exact = names}), want)
            << names[0] << " | " << names[1] << (fold ? " folding" : " byte-exact");
      }
    }
  }
}

// The encoded form is compared first and then decoded, so a mistake made in both directions alike
// cannot cancel itself out.
TEST(StandinQuery, ValuesRoundTripThroughLinks) {
  struct Case {
    std::string raw{};
    std::string encoded{};
  } cases[] = {
      {"web01", "web01"},
      {"a&b #1", "a%26b+%231"},
      {"a+b=c/d?e", "a%2Bb%3Dc%2Fd%3Fe"},
      {"-_.~", "-_.~"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9+%E2%82%AC"},
      {"%", "%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netbox_standin::EncodeQueryValue(c.raw), c.encoded) << c.raw;
    const auto params = netbox_standin::ParseQuery("x=" + c.encoded);
    // Exactly one parameter: had '&' been left unencoded, "a&b #1" would have been split in two.
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].second, c.raw);
  }
  // Bytes that are not UTF-8 become U+FFFD, one per broken sequence, as the framework decodes.
  EXPECT_EQ(netbox_standin::PercentDecode("a%FFb%C3%28%E2%82", false),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD(\xEF\xBF\xBD");
  // An escape with a bad digit and one cut off at the end both stay as they are; decoding does not
  // fail.
  EXPECT_EQ(netbox_standin::PercentDecode("%4g%4", true), "%4g%4");
}

// --- PATCH ---

TEST_F(StandinTest, PatchMergesCustomFields) {
  const auto id =
      server.AddVm({.name = "web01", .customFields = {{"hv_node", "old"}, {"vm_title", "t"}}});
  // Only the two fields named change. vm_title keeps "t", and vm_id, which was never set, is still
  // listed as null.
  Reply r = Patch(id, R"({"custom_fields":{"hv_node":"h1","vm_uuid":"u"}})");
  ASSERT_EQ(r.status, 200u);
  // The W/ prefix marks a weak validator. The tag itself is not compared.
  EXPECT_TRUE(r.header("ETag").starts_with("W/\""));
  EXPECT_EQ(json::serialize(r.Json().at("custom_fields")),
            R"({"hv_node":"h1","vm_id":null,"vm_title":"t","vm_uuid":"u"})");
  EXPECT_EQ(r.Json().at("url"), json::string(server.VmUrl(id)));

  // null clears a field and "" stores an empty string, so the two must stay distinct in the store.
  // The name is accepted without an error and has no effect.
  r = Patch(id, R"({"custom_fields":{"vm_title":null,"vm_id":""},"name":"ignored"})");
  ASSERT_EQ(r.status, 200u);
  const json::object want = {
      {"hv_node", "h1"}, {"vm_id", ""}, {"vm_title", nullptr}, {"vm_uuid", "u"}};
  EXPECT_EQ(server.GetVm(id)->customFields, want);
  EXPECT_EQ(server.GetVm(id)->name, "web01");

  // Without custom_fields, or without a body, nothing changes; charset is fine.
  EXPECT_EQ(Patch(id, "{}").status, 200u);
  EXPECT_EQ(Call({.method = http::verb::patch, .target = kList + std::to_string(id) + "/"}).status,
            200u);
  // The media type is compared without regard to case and without its parameters.
  EXPECT_EQ(Call({.method = http::verb::patch,
                  .target = kList + std::to_string(id) + "/",
                  .body = R"({"custom_fields":{"vm_id":"7"}})",
                  .contentType = "Application/JSON; charset=utf-8"})
                .status,
            200u);
  EXPECT_EQ(server.GetVm(id)->customFields.at("vm_id"), "7");
}

// A custom field defined later lists as null on every VM; a validation regex set on it after a
// value was stored refuses every update of that VM, also of other fields and in lists, as
// NetBox 3.1.11 validates the merged data; deleted, it is gone from every VM.
TEST_F(StandinTest, CustomFieldsDefinedLaterAndTheirRegex) {
  const auto id = server.AddVm({.name = "web01"});
  const auto other = server.AddVm({.name = "web02"});
  server.AddCustomField("guard");
  EXPECT_TRUE(server.GetVm(other)->customFields.at("guard").is_null());
  // Has to come before the regex is set: the point is a stored value that the later rule would not
  // have let in.
  ASSERT_EQ(Patch(id, R"({"custom_fields":{"guard":"!"}})").status, 200u);
  // Allows any text without '!' up to the end of the value, so the "!" now stored on web01 breaks
  // the rule while web02, with null, does not.
  server.SetCustomFieldRegex("guard", "[^!]*$");
  const std::string refusal =
      R"({"__all__":["Invalid value for custom field 'guard': Value must match regex '[^!]*$'"]})";
  // This touches only vm_title; it is refused because guard is validated again with the rest of
  // the merged fields.
  Reply r = Patch(id, R"({"custom_fields":{"vm_title":"t"}})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, refusal);
  // web02 comes first and would pass on its own. That it is still unchanged afterwards shows that
  // the refusal of web01 undid or prevented the whole list.
  r = Call({.method = http::verb::patch,
            .target = kList,
            .body = R"([{"id":)" + std::to_string(other) +
                    R"(,"custom_fields":{"vm_title":"t"}},)" + R"({"id":)" + std::to_string(id) +
                    R"(,"custom_fields":{"vm_title":"t"}}])"});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, refusal);
  EXPECT_TRUE(server.GetVm(other)->customFields.at("vm_title").is_null()) << "all or nothing";
  // Matched from the start of the value: "a!" fails although "" after it would match.
  EXPECT_EQ(Patch(other, R"({"custom_fields":{"guard":"a!"}})").status, 400u);
  EXPECT_EQ(Patch(other, R"({"custom_fields":{"guard":"ab"}})").status, 200u);
  // An empty value is never matched, as NetBox skips validating "" (and null).
  server.SetCustomFieldRegex("guard", "x");
  EXPECT_EQ(Patch(other, R"({"custom_fields":{"guard":""}})").status, 200u);
  EXPECT_EQ(Patch(other, R"({"custom_fields":{"guard":"y"}})").status, 400u);

  server.RemoveCustomField("guard");
  EXPECT_FALSE(server.GetVm(id)->customFields.contains("guard"));
  // web01 was blocked by its stored "!"; with the field gone, neither the value nor the rule
  // stands in the way.
  EXPECT_EQ(Patch(id, R"({"custom_fields":{"vm_title":"t"}})").status, 200u);
}

TEST_F(StandinTest, PatchRefusalsChangeNothing) {
  // Several bodies below pair a valid hv_node with a faulty field. If the valid part were applied
  // before the fault was found, hv_node would no longer be "h".
  const auto id = server.AddVm({.name = "web01", .customFields = {{"hv_node", "h"}}});
  const std::string object = kList + std::to_string(id) + "/";
  struct Case {
    std::string target{};
    std::string body{};
    std::string contentType{};
    unsigned status{};
    std::string want{};  // the whole body, or its start when it ends in "..."
  } cases[] = {
      {object, R"({"custom_fields":{"hv_node":"x","bogus":"x"}})", "application/json", 400,
       R"({"custom_fields":{"bogus":"Custom field 'bogus' does not exist for this object type."}})"},
      {object, R"({"custom_fields":{"hv_node":"x","vm_title":5}})", "application/json", 400,
       R"({"__all__":["Invalid value for custom field 'vm_title': Value must be a string."]})"},
      {object, R"({"custom_fields":{"vm_id":true}})", "application/json", 400,
       R"({"__all__":["Invalid value for custom field 'vm_id': Value must be a string."]})"},
      {object, R"({"custom_fields":["hv_node"]})", "application/json", 400,
       R"({"custom_fields":["Invalid data format. Custom field data must be passed as a )"
       R"(dictionary mapping field names to their values."]})"},
      {object, R"({"custom_fields":null})", "application/json", 400,
       R"({"custom_fields":["This field may not be null."]})"},
      {object, R"([{"custom_fields":{}}])", "application/json", 400,
       R"({"non_field_errors":["Invalid data. Expected a dictionary, but got list."]})"},
      {object, R"({"custom_fields":)", "application/json", 400,
       R"({"detail":"JSON parse error - ...)"},
      {object, R"({"custom_fields":{"hv_node":"x"}})", "text/plain", 415,
       R"({"detail":"Unsupported media type \"text/plain\" in request."})"},
      {kList + "999/", R"({"custom_fields":{"hv_node":"x"}})", "application/json", 404,
       R"({"detail":"No VirtualMachine matches the given query."})"},
      // Without the trailing slash NetBox has no route for a PATCH.
      {kList + std::to_string(id), R"({"custom_fields":{"hv_node":"x"}})", "application/json", 404,
       "<!DOCTYPE html>..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.contentType);
    const Reply r = Call({.method = http::verb::patch,
                          .target = c.target,
                          .body = c.body,
                          .contentType = c.contentType});
    EXPECT_EQ(r.status, c.status);
    // A want ending in "..." is compared as a prefix, without the three dots. It serves for texts
    // whose remainder is not fixed, and those cases skip the Content-Type check, since one of them
    // is an HTML page.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // Checked after each case, not once at the end, so the trace names the request that changed
    // something.
    EXPECT_EQ(server.GetVm(id)->customFields.at("hv_node"), "h");
  }
}

// The status choices of the release or installation: 4.2+ by default, 3.1's without "paused",
// or an installation's own (labels and all) that may lack "offline".
TEST_F(StandinTest, StatusChoicesFollowTheRelease) {
  const auto id = server.AddVm({.name = "web01"});
  // Reads the status back with a GET, so it reports what was stored and not merely what the PATCH
  // reply claimed.
  const auto status = [&] {
    return json::serialize(json::parse(Get(kList + std::to_string(id) + "/").body).at("status"));
  };
  EXPECT_EQ(Patch(id, R"({"status":"paused"})").status, 200u);
  EXPECT_EQ(status(), R"({"value":"paused","label":"Paused"})");

  server.SetStatusChoices(netbox_standin::kStatusChoices31);
  // The VM already holds "paused", yet sending it again is refused: the value is checked against
  // the current choices, not against the stored one.
  Reply r = Patch(id, R"({"status":"paused"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"status":["paused is not a valid choice."]})");

  // Replaces the choices entirely, so "offline" is no longer known, and the label returned later
  // is the one given here.
  server.SetStatusChoices({{"running", "Running"}, {"active", "Active"}});
  r = Patch(id, R"({"status":"offline"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"status":["offline is not a valid choice."]})");
  EXPECT_EQ(Patch(id, R"({"status":"running"})").status, 200u);
  EXPECT_EQ(status(), R"({"value":"running","label":"Running"})");
}

// PATCH of the list: every item like a PATCH of its object, all or nothing, the reply in
// NetBox's order.
TEST_F(StandinTest, ListPatchUpdatesAllOrNothing) {
  const std::string readOnly(40, 'r');
  // The second token can read but not write; it is what the 403 case below sends.
  server.SetTokens({{.value = std::string(netbox_standin::kDefaultToken)},
                    {.value = readOnly, .writable = false}});
  // Ids and names are arranged to sort differently: by name the order is db1, web1, web2, web10,
  // and by id 5, 7, 9, 12.
  server.AddVm({.id = 12, .name = "web2"});
  server.AddVm({.id = 5, .name = "web10", .customFields = {{"vm_title", "t5"}}});
  server.AddVm({.id = 7, .name = "db1"});
  server.AddVm({.id = 9, .name = "web1", .customFields = {{"hv_node", "h"}}});
  const auto listPatch = [&](std::string body) {
    return Call({.method = http::verb::patch, .target = kList, .body = std::move(body)});
  };
  const auto fieldsOf = [&](std::uint64_t id) {
    return json::serialize(server.GetVm(id)->customFields);
  };

  // Four items, of which 999 does not exist and 7 carries only an ignored name. VM 7 is still
  // among those returned, unchanged.
  Reply r = listPatch(
      R"([{"id":5,"custom_fields":{"hv_node":"a"}},{"id":12,"custom_fields":{"vm_title":"t"}},)"
      R"({"id":999,"custom_fields":{"hv_node":"gone"}},{"id":7,"name":"ignored"}])");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // By name, not in the order asked; the missing id is left out without a word.
  const json::value updated = r.Json();
  std::vector<std::string> names;
  for (const auto& vm : updated.as_array()) {
    names.push_back(std::string(vm.at("name").as_string()));
    // Each returned item must equal a fresh GET of the same VM, so the reply shows the stored
    // state after the update.
    EXPECT_EQ(vm, Get(kList + std::to_string(vm.at("id").to_number<std::uint64_t>()) + "/").Json());
  }
  // web2 comes before web10: names are in natural order, as in a search.
  EXPECT_EQ(names, (std::vector<std::string>{"db1", "web2", "web10"}));
  EXPECT_EQ(fieldsOf(5), R"({"hv_node":"a","vm_id":null,"vm_title":"t5","vm_uuid":null})");
  EXPECT_EQ(fieldsOf(12), R"({"hv_node":null,"vm_id":null,"vm_title":"t","vm_uuid":null})");
  EXPECT_EQ(fieldsOf(7), R"({"hv_node":null,"vm_id":null,"vm_title":null,"vm_uuid":null})");

  // An id given twice: once, with the later item's data only.
  r = listPatch(
      R"([{"id":9,"custom_fields":{"hv_node":"first"}},{"id":9,"custom_fields":{"vm_id":"2"}}])");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.Json().as_array().size(), 1u);
  // hv_node is still "h" and not "first": the earlier item for the same id is dropped whole, not
  // merged with the later one.
  EXPECT_EQ(fieldsOf(9), R"({"hv_node":"h","vm_id":"2","vm_title":null,"vm_uuid":null})");
  r = listPatch("[]");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "[]");

  // The state before the refusals. It is compared once after all of them, so a change by any case
  // shows up, though not which one made it.
  const std::vector<Vm> before = server.Vms();
  // Ends just before the type name, which the cases append. The backslashes are part of the JSON,
  // as the strings are raw. An empty body is reported as a dict, and a JSON null gets a message of
  // its own.
  const std::string notAList = R"({"non_field_errors":["Expected a list of items but got type \")";
  struct Case {
    std::string body{};
    unsigned status{};
    std::string want{};  // the whole body, or its start when it ends in "..."
    // The last three fields have defaults, so only the cases about the path, the media type or the
    // token spell them out.
    std::string target = kList;
    std::string contentType = "application/json";
    std::string token = kToken;
  } cases[] = {
      // db1 (7) comes first and passes; still nothing is applied.
      {R"([{"id":12,"custom_fields":{"bogus":"x"}},{"id":7,"custom_fields":{"hv_node":"x"}}])", 400,
       R"({"custom_fields":{"bogus":"Custom field 'bogus' does not exist for this object type."}})"},
      {R"([{"id":12,"custom_fields":{"vm_title":5}},{"id":999}])", 400,
       R"({"__all__":["Invalid value for custom field 'vm_title': Value must be a string."]})"},
      {R"([{"id":7,"custom_fields":null}])", 400,
       R"({"custom_fields":["This field may not be null."]})"},
      // Of two refusals the first in the order NetBox applies them, by name.
      {R"([{"id":5,"custom_fields":{"vm_title":5}},{"id":12,"custom_fields":{"bogus":"x"}}])", 400,
       R"({"custom_fields":{"bogus":"Custom field 'bogus' does not exist for this object type."}})"},
      {R"({"id":5,"custom_fields":{"hv_node":"x"}})", 400, notAList + R"(dict\"."]})"},
      {R"("x")", 400, notAList + R"(str\"."]})"},
      {"", 400, notAList + R"(dict\"."]})"},
      {"null", 400, R"({"non_field_errors":["No data provided"]})"},
      {R"([{"id":5,"custom_fields":{"hv_node":"x"}},{"custom_fields":{}}])", 400,
       R"([{},{"id":["This field is required."]}])"},
      {R"([{"id":"5"},{"id":null},{"id":2.5}])", 400,
       R"([{"id":["A valid integer is required."]},{"id":["This field may not be null."]},)"
       R"({"id":["A valid integer is required."]}])"},
      {R"([{"id":5},["id",5]])", 400,
       R"([{},{"non_field_errors":["Invalid data. Expected a dictionary, but got list."]}])"},
      {R"([{"id":5,"custom_fields":)", 400, R"({"detail":"JSON parse error - ...)"},
      {R"([{"id":5,"custom_fields":{"hv_node":"x"}}])", 415,
       R"({"detail":"Unsupported media type \"text/plain\" in request."})", kList, "text/plain"},
      {R"([{"id":5,"custom_fields":{"hv_node":"x"}}])", 403,
       R"({"detail":"You do not have permission to perform this action."})", kList,
       "application/json", "Token " + readOnly},
      // Without the trailing slash NetBox has no route for a PATCH.
      {R"([{"id":5,"custom_fields":{"hv_node":"x"}}])", 404, "<!DOCTYPE html>...",
       kList.substr(0, kList.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.contentType);
    r = Call({.method = http::verb::patch,
              .target = c.target,
              .body = c.body,
              .authorization = c.token,
              .contentType = c.contentType});
    EXPECT_EQ(r.status, c.status);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  const std::vector<Vm> after = server.Vms();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(json::serialize(after[i].customFields), json::serialize(before[i].customFields))
        << after[i].name;
  }
  // Each list PATCH is a PATCH; the VMs they updated are counted apart.
  EXPECT_EQ(server.Counts().patches, 3 + std::size(cases));
  // Three VMs from the first request, where 999 was missing, and one from the second, where id 9
  // was given twice: 3 + 1 = 4.
  EXPECT_EQ(server.Counts().bulkPatchedObjects, 4u);
}

TEST_F(StandinTest, TrailingSlashRedirectsGetOnly) {
  struct Case {
    std::string target{};
    std::string location{};
  } cases[] = {
      {"/api/virtualization/virtual-machines?name__ic=a%26b", kList + "?name__ic=a%26b"},
      {"/api/virtualization/virtual-machines", kList},
      {kList + "7", kList + "7/"},
  };
  for (const auto& c : cases) {
    // Sent without a token and still answered 301, so the redirect is decided before the token is
    // checked.
    const Reply r = Call({.target = c.target, .authorization = std::nullopt});
    EXPECT_EQ(r.status, 301u) << c.target;
    // The query moves over exactly as it was sent: %26 stays encoded, or the filter value would be
    // split at the '&'.
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // An unknown path and an id that is not a number get 404, not a redirect, although both end in a
  // slash.
  EXPECT_EQ(Get("/api/dcim/sites/").status, 404u);
  EXPECT_EQ(Get(kList + "abc/").status, 404u);
}

// --- Tokens ---

TEST_F(StandinTest, EveryAuthFailureIs403) {
  const std::string v1(netbox_standin::kDefaultToken);
  const std::string readOnly(40, 'r');
  // One token of each form and a read-only one. Which kind a failed token is reported as follows
  // from its own form and not from the scheme: "Bearer" with a token not starting with nbt_ is
  // refused as v1.
  server.SetTokens(
      {{.value = v1}, {.value = "nbt_key1.secret"}, {.value = readOnly, .writable = false}});
  const auto id = server.AddVm({.name = "web01"});
  const std::string notProvided = R"({"detail":"Authentication credentials were not provided."})";
  struct Case {
    http::verb method{};
    std::optional<std::string> authorization{};
    unsigned status{};
    std::string body{};  // empty: not checked
  } cases[] = {
      {http::verb::get, std::nullopt, 403, notProvided},
      {http::verb::get, "Basic dXNlcjpwdw==", 403, notProvided},
      {http::verb::get, "Token", 403,
       R"({"detail":"Invalid token header. No credentials provided."})"},
      {http::verb::get, "Token a b", 403,
       R"({"detail":"Invalid token header. Token string should not contain spaces."})"},
      {http::verb::get, "Token " + std::string(40, 'x'), 403, R"({"detail":"Invalid v1 token"})"},
      {http::verb::get, "Bearer nbt_key1.wrong", 403, R"({"detail":"Invalid v2 token"})"},
      {http::verb::get, "Bearer " + v1 + "x", 403, R"({"detail":"Invalid v1 token"})"},
      {http::verb::get, "Token " + v1, 200, ""},
      {http::verb::get, "tOKEN  " + v1, 200, ""},
      {http::verb::get, "Bearer nbt_key1.secret", 200, ""},
      {http::verb::get, "bearer nbt_key1.secret", 200, ""},
      {http::verb::get, "Token " + readOnly, 200, ""},
      {http::verb::patch, "Token " + readOnly, 403,
       R"({"detail":"You do not have permission to perform this action."})"},
      {http::verb::patch, std::nullopt, 403, notProvided},
      {http::verb::patch, "Bearer nbt_key1.secret", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)") + " " + std::string(http::to_string(c.method)));
    const bool patch = c.method == http::verb::patch;
    // The PATCH body is valid, so a refusal can only come from the token. The scheme is matched in
    // any case, and more than one space after it is accepted.
    const Reply r = Call({.method = c.method,
                          .target = patch ? kList + std::to_string(id) + "/" : kList,
                          .body = patch ? R"({"custom_fields":{"hv_node":"x"}})" : "",
                          .authorization = c.authorization});
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // The version header is present on refusals as well as on normal replies.
    EXPECT_EQ(r.header("API-Version"), "4.6");
  }
}

// --- Connections ---

TEST_F(StandinTest, KeepAliveReusesOneConnection) {
  // One Client for all three requests; Call would open a connection for each and defeat the test.
  Client client(server.Port());
  for (int i = 0; i < 3; ++i) {
    auto r = client.Send({.target = kList});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200u);
  }
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Requests(), 3u);
  for (const auto& entry : server.Log()) EXPECT_EQ(entry.connection, 1u);

  // Closing after every reply: the reply says so and the next request on it fails.
  server.SetCloseAfterReply(true);
  Client closing(server.Port());
  auto r = closing.Send({.target = kList});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  // The Client does not reconnect, so a closed connection shows as an error. The shorter limit
  // keeps the test from waiting long if the server left it open.
  EXPECT_FALSE(closing.Send({.target = kList}, 2s));
  // Switched off again so that the closing seen below is due to the request itself.
  server.SetCloseAfterReply(false);

  // HTTP/1.0 without keep-alive, and a client asking to close, both get one reply only.
  for (const Request& req : {Request{.target = kList, .version = 10},
                             Request{.target = kList, .headers = {{"Connection", "close"}}}}) {
    Client once(server.Port());
    ASSERT_TRUE(once.Send(req));
    EXPECT_FALSE(once.Send({.target = kList}, 2s));
  }
  // One kept alive, one closed by the server's setting and two closed because of the request. The
  // sends that failed opened no connection of their own.
  EXPECT_EQ(server.Connections(), 4u);
}

TEST_F(StandinTest, ChunkedRepliesCarryTheSameBody) {
  for (int i = 1; i <= 5; ++i) server.AddVm({.name = "vm" + std::to_string(i)});
  const Reply plain = Get(kList);
  server.SetChunked(7);
  // Same VMs and same request as the plain reply; only the transfer differs, so the results must
  // be identical.
  const Reply chunked = Get(kList);
  EXPECT_FALSE(plain.chunked);
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.header("Content-Length"), "");
  EXPECT_EQ(json::serialize(chunked.Json().at("results")),
            json::serialize(plain.Json().at("results")));
}

// --- Faults, latency, limits ---

TEST_F(StandinTest, FaultsApplyToTheRequestsTheyMatch) {
  const auto id = server.AddVm({.name = "web01"});
  const Request get{.target = kList};
  const Request patch{.method = http::verb::patch,
                      .target = kList + std::to_string(id) + "/",
                      .body = R"({"custom_fields":{"hv_node":"x"}})"};
  // Points to one of the two requests above, which outlive the table. With status 0 the error
  // tells how the connection ended, which is what separates one fault from another.
  struct Step {
    const Request* request{};
    unsigned status{};          // 0: no reply
    beast::error_code error{};  // the client's failure when there is no reply
  };
  struct Case {
    std::string name{};
    Fault fault{};
    std::vector<Step> steps{};
  } cases[] = {
      {"reply once for PATCH",
       Fault::Reply(503, "busy", "text/plain").OnlyFor("PATCH").Times(1),
       {{&get, 200, {}}, {&patch, 503, {}}, {&patch, 200, {}}}},
      {"reply until cleared",
       Fault::Reply(502, ""),
       {{&get, 502, {}}, {&patch, 502, {}}, {&get, 502, {}}}},
      {"drop twice",
       Fault::Drop().Times(2),
       {{&get, 0, http::error::end_of_stream},
        {&patch, 0, http::error::end_of_stream},
        {&get, 200, {}}}},
      {"drop GETs",
       Fault::Drop().OnlyFor("get"),
       {{&get, 0, http::error::end_of_stream},
        {&patch, 200, {}},
        {&get, 0, http::error::end_of_stream}}},
      {"reset",
       Fault::Reset().Times(1),
       {{&get, 0, asio::error::connection_reset}, {&get, 200, {}}}},
      {"truncate",
       Fault::Truncate().Times(1),
       {{&get, 0, http::error::partial_message}, {&get, 200, {}}}},
      {"hang", Fault::Hang().Times(1), {{&get, 0, beast::error::timeout}, {&get, 200, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the faults have no limit on how often they apply and would otherwise carry over into
    // the next case.
    server.ClearFaults();
    server.AddFault(c.fault);
    for (const Step& step : c.steps) {
      const std::size_t before = server.Requests();
      // A new connection for each step, since the previous one may have been broken on purpose.
      Client client(server.Port());
      auto r = client.Send(*step.request, 1s);
      if (step.status == 0) {
        ASSERT_FALSE(r) << "status " << r->status;
        // The errors differ by how far the reply got: a close before any byte gives end_of_stream,
        // a close within a message partial_message, and a hang runs into the one-second limit
        // above.
        EXPECT_EQ(r.error(), step.error) << r.error().message();
      } else {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, step.status);
      }
      // Every request is logged with the status it got (0: none), faulty or not.
      ASSERT_TRUE(server.WaitForRequests(before + 1, 2s));
      EXPECT_EQ(server.Log().back().status, step.status);
    }
  }
  EXPECT_EQ(server.Log().size(), server.Requests());
}

TEST_F(StandinTest, LatencyOverlapsConcurrentRequests) {
  constexpr int kClients = 4;
  constexpr auto kLatency = 300ms;
  server.SetLatency(kLatency);
  // Sized in advance: each thread writes only its own element, so no lock is needed.
  std::vector<std::chrono::steady_clock::duration> took(kClients);
  const auto start = std::chrono::steady_clock::now();
  {
    // The threads are joined when this block ends. The elapsed times are read after it, once all
    // of them have been written.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        Client client(server.Port());
        auto r = client.Send({.target = kList});
        EXPECT_TRUE(r && r->status == 200);
        took[i] = std::chrono::steady_clock::now() - t0;
      });
    }
  }
  const auto total = std::chrono::steady_clock::now() - start;
  for (const auto& t : took) EXPECT_GE(t, kLatency);
  // All were in progress at once: the delay is a timer, not a pause of the server thread.
  EXPECT_EQ(server.PeakConcurrency(), static_cast<std::size_t>(kClients));
  // Handled one after another, four requests of 300 ms would take at least 1200 ms.
  EXPECT_LT(total, kClients * kLatency);
}

// A delay holds back the reply to the requests it matches, not their effect: a PATCH is applied
// at once, and what its slow reply overtakes sees it.
TEST_F(StandinTest, DelayHoldsBackOnlyTheRepliesItMatches) {
  const auto id = server.AddVm({.name = "web01", .customFields = {{"hv_node", "old"}}});
  const std::string object = kList + std::to_string(id) + "/";
  // The target is matched by the part holding the id, which a PATCH or GET of this VM contains and
  // the list does not. Times(1) leaves the later GET of the same object undelayed.
  server.AddFault(Fault::Delay(400ms).OnlyForTarget("/" + std::to_string(id) + "/").Times(1));
  // Written by the slow thread and declared outside the block, so it is still alive when that
  // thread is joined, even if an assertion leaves the block early.
  std::optional<unsigned> slowStatus;
  std::chrono::steady_clock::duration slowTook{};
  {
    std::jthread slow([&] {
      const auto t0 = std::chrono::steady_clock::now();
      Client client(server.Port());
      auto r = client.Send({.method = http::verb::patch,
                            .target = object,
                            .body = R"({"custom_fields":{"hv_node":"new"}})"});
      if (r) slowStatus = r->status;
      slowTook = std::chrono::steady_clock::now() - t0;
    });
    // Makes sure the PATCH has arrived before the list is read. A request is counted when it comes
    // in, not when its reply goes out, or this would wait out the delay.
    ASSERT_TRUE(server.WaitForRequests(1, 2s));
    const auto t0 = std::chrono::steady_clock::now();
    const Reply list = Get(kList);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "another target is not held back";
    EXPECT_EQ(json::serialize(list.Json().at("results").at(0).at("custom_fields").at("hv_node")),
              R"("new")");
  }
  // Read only after the block has joined the thread. The reply is late but complete.
  EXPECT_EQ(slowStatus, 200u);
  EXPECT_GE(slowTook, 400ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(object).status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "once only";
}

TEST_F(StandinTest, OverlongRequestLineGets400) {
  const auto id = server.AddVm({.name = "web01", .customFields = {{"hv_node", "h"}}});
  // A request whose line ("METHOD target HTTP/1.1") is this long.
  const auto request = [&](http::verb method, std::size_t length) {
    const bool patch = method == http::verb::patch;
    std::string target = patch ? kList + std::to_string(id) + "/?x=" : kList + "?name=";
    // The 10 are the space after the method and " HTTP/1.1". For a GET that is 3 + 43 + 10 = 56
    // bytes, so a line of 4094 takes 4038 times 'x'. The length must not be less than this sum, as
    // the subtraction is unsigned.
    const std::size_t fixed = http::to_string(method).size() + target.size() + 10;
    target.append(length - fixed, 'x');
    return Request{.method = method,
                   .target = std::move(target),
                   .body = patch ? R"({"custom_fields":{"hv_node":"new"}})" : ""};
  };
  struct Case {
    http::verb method{};
    std::size_t length{};
    std::size_t limit{};  // SetMaxRequestLine
    std::string body{};   // empty: a normal reply (200); "...": the 400 body starts so
  } cases[] = {
      {http::verb::get, 4094, netbox_standin::kMaxRequestLine, ""},
      {http::verb::get, 4095, netbox_standin::kMaxRequestLine,
       "Bad Request\nRequest Line is too large (4095 > 4094)"},
      {http::verb::patch, 4094, netbox_standin::kMaxRequestLine, ""},
      {http::verb::patch, 4095, netbox_standin::kMaxRequestLine,
       "Bad Request\nRequest Line is too large (4095 > 4094)"},
      // Longer than the whole header may be: refused all the same, without waiting for more.
      {http::verb::get, 200'000, netbox_standin::kMaxRequestLine,
       "Bad Request\nRequest Line is too large (..."},
      {http::verb::get, 100, 100, ""},
      {http::verb::get, 101, 100, "Bad Request\nRequest Line is too large (101 > 100)"},
      {http::verb::get, 20'000, 0, ""},
  };
  // Counts the requests that were let through, to be compared with the server's own count at the
  // end.
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::to_string(c.length) +
                 " limit " + std::to_string(c.limit));
    // Set before the connection is opened, for each case. The line may be as long as the limit but
    // not longer, and a limit of 0 lets a line of 20,000 bytes through.
    server.SetMaxRequestLine(c.limit);
    Client client(server.Port());
    auto r = client.Send(request(c.method, c.length), 5s);
    ASSERT_TRUE(r) << r.error().message();
    if (c.body.empty()) {
      EXPECT_EQ(r->status, 200u);
      ++served;
      continue;
    }
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_EQ(r->header("Connection"), "close");
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(r->body.starts_with(c.body.substr(0, c.body.size() - 3))) << r->body;
      // The length reported for a header that was not read to its end is not fixed, so only the
      // text around it is compared.
      EXPECT_TRUE(r->body.ends_with(" > 4094)")) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
    // After a refusal the connection is closed, as the reply announced, so nothing more can be
    // sent on it.
    EXPECT_FALSE(client.Send({.target = kList}, 2s));
  }
  // Refused requests reach neither the API nor the counts.
  EXPECT_EQ(server.Requests(), served);
  // The PATCH whose line was exactly 4094 bytes long took effect.
  EXPECT_EQ(server.GetVm(id)->customFields.at("hv_node"), "new");
}

// A next link is longer than its request (limit and offset added): a request that fits can
// lead to one that does not.
TEST_F(StandinTest, NextLinkCanOutgrowTheRequestLine) {
  // More than the default page of 50, so the first reply has a next link.
  for (int i = 0; i < 60; ++i) server.AddVm({.name = "web" + Two(i)});
  // "GET <target> HTTP/1.1" of 4,082 bytes, padded with a parameter NetBox ignores.
  std::string target = kList + "?name__ic=web&pad=";
  // The fixed text is 13 bytes, leaving a target of 4069. The next link adds "limit=50&" and
  // "&offset=50", 19 bytes together, and 4082 + 19 = 4101 is over the limit of 4094.
  target.append(4082 - std::string_view("GET  HTTP/1.1").size() - target.size(), 'x');
  const Reply first = Get(target);
  ASSERT_EQ(first.status, 200u);
  const std::string next(first.Json().at("next").as_string());
  ASSERT_TRUE(next.starts_with(server.Origin())) << next;
  const Reply second = Get(next.substr(server.Origin().size()));
  EXPECT_EQ(second.status, 400u);
  EXPECT_EQ(second.body, "Bad Request\nRequest Line is too large (4101 > 4094)");
}

// Turns the log off, so the counters have to work without any stored requests to count from.
class QuietTest : public StandinTest {
 protected:
  QuietTest() : StandinTest({.keepLog = false}) {}
};

TEST_F(QuietTest, CountsEveryRequestByKind) {
  const auto id = server.AddVm({.name = "web01"});
  const std::string object = kList + std::to_string(id) + "/";
  // Seventeen requests, each falling into one kind. A search with name__ic is counted as such even
  // if it has name too; name comes before custom fields; and a filter that is empty or ignored
  // does not count as one.
  const Request requests[] = {
      {.target = kList + "?name__ic=web"},
      {.target = kList + "?name=web01&name__ic=web"},  // has name__ic
      {.target = kList + "?name=web01&name=web02"},
      {.target = kList + "?exclude=config_context&name=web01"},
      {.target = kList + "?name=web01", .authorization = std::nullopt},  // refused, still a search
      {.target = kList},
      {.target = kList + "?name=&name__ic=&limit=5"},      // empty filters filter nothing
      {.target = kList + "?name=%20%20&name__ic=%C2%A0"},  // a blank name matches nothing
      {.target = kList + "?cf_hv_node=h&cf_bogus=x"},
      {.target = kList + "?cf_hv_node=h&name=web01"},                // has name
      {.target = kList + "?cf_hv_node__ic=h&cf_bogus=x&cf_vm_id="},  // ignored or empty
      {.target = kList + "?cf_vm_id=%20"},                           // matches nothing
      {.method = http::verb::patch, .target = object, .body = R"({"custom_fields":{}})"},
      {.method = http::verb::patch, .target = kList + "999/", .body = "{}"},
      {.target = object},
      {.target = "/api/virtualization/virtual-machines?name=web01"},  // a redirect
      {.method = http::verb::post, .target = kList, .body = "{}"},
  };
  // Replies of any status will do here, since Call fails the test only when there is no reply at
  // all.
  for (const Request& r : requests) Call(r);
  // A request that gets no reply counts as well.
  server.AddFault(Fault::Drop().Times(1));
  Client dropped(server.Port());
  EXPECT_FALSE(dropped.Send({.target = kList + "?name=web01"}, 2s));
  // The dropped request is the eighteenth; its connection may close before it has been counted.
  ASSERT_TRUE(server.WaitForRequests(18, 2s));

  const netbox_standin::RequestCounts counts = server.Counts();
  // The kinds add up to the total: 2 + 6 + 3 + 2 + 2 + 1 + 2 = 18. withoutConfigContext is not
  // part of the sum, as that request is also counted as an exact search.
  EXPECT_EQ(counts.searchesContains, 2u);
  EXPECT_EQ(counts.searchesExact, 6u);
  EXPECT_EQ(counts.withoutConfigContext, 1u);
  EXPECT_EQ(counts.searchesOther, 3u);
  EXPECT_EQ(counts.searchesCustomField, 2u);
  EXPECT_EQ(counts.patches, 2u);
  EXPECT_EQ(counts.posts, 1u);
  EXPECT_EQ(counts.other, 2u);
  EXPECT_EQ(server.Requests(), 18u);
  EXPECT_TRUE(server.Log().empty());
}

class SmallLimitsTest : public StandinTest {
 protected:
  SmallLimitsTest() : StandinTest({.maxBodyBytes = 1024}) {}
};

// The body is about twice the 1024 bytes allowed. It is refused before it counts as a request, so
// the total stays at 0 and the field keeps its null.
TEST_F(SmallLimitsTest, OversizedBodyGets413) {
  const auto id = server.AddVm({.name = "web01"});
  const std::string big = R"({"custom_fields":{"vm_title":")" + std::string(2000, 'x') + R"("}})";
  EXPECT_EQ(Patch(id, big).status, 413u);
  EXPECT_EQ(server.GetVm(id)->customFields.at("vm_title"), nullptr);
  EXPECT_EQ(server.Requests(), 0u);
}

TEST_F(StandinTest, LogRecordsWhatWasSent) {
  std::vector<std::string> seen;
  // The callback may run on the server's thread while the test reads the list, hence the lock on
  // both sides.
  std::mutex seenMutex;
  // The callback refers to locals of this test, whereas the server belongs to the fixture and
  // outlives them. No request may therefore arrive after the body has ended.
  server.OnRequest([&](const netbox_standin::LoggedRequest& r) {
    std::lock_guard lock(seenMutex);
    seen.push_back(r.method + " " + r.target);
  });
  const auto id = server.AddVm({.name = "web01"});
  const auto before = std::chrono::system_clock::now();
  Get(kList + "?name__ic=web01");
  Patch(id, R"({"custom_fields":{"hv_node":"h"}})");
  const auto log = server.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, kList + "?name__ic=web01");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[0].status, 200u);
  EXPECT_EQ(log[1].method, "PATCH");
  EXPECT_EQ(log[1].body, R"({"custom_fields":{"hv_node":"h"}})");
  // Header names are looked up in any case, and a name that was not sent gives an empty optional,
  // unlike Reply::header with its empty string.
  EXPECT_EQ(log[1].header("authorization"), kToken);
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].header("User-Agent"), "tarvex");
  EXPECT_FALSE(log[1].header("X-Missing"));
  EXPECT_GE(log[0].time, before);
  EXPECT_LE(log[1].time, std::chrono::system_clock::now());
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET " + log[0].target, "PATCH " + log[1].target}));
  }
  server.ClearLog();
  EXPECT_TRUE(server.Log().empty());
  // Clearing the log does not reset the count, so waits that are based on the count remain correct
  // afterwards.
  EXPECT_EQ(server.Requests(), 2u);
  // No third request is coming, so this has to give up after its time limit and say so.
  EXPECT_FALSE(server.WaitForRequests(3, 50ms));
}

TEST(StandinStop, ClosesHangingAndIdleConnections) {
  // Held in an optional so that the test can destroy the server at a chosen moment and time it.
  std::optional<Server> server(std::in_place);
  server->AddFault(Fault::Hang());
  // Starts out holding a value, so the check for an error at the end cannot pass unless the thread
  // has stored one.
  std::expected<Reply, beast::error_code> hung;
  // The port is copied while the server exists; the thread must not reach into the optional that
  // is being reset meanwhile.
  std::jthread client([&, port = server->Port()] {
    Client c(port);
    hung = c.Send({.target = kList}, 10s);
  });
  // Connected but silent: stopping must not wait for a first request on it.
  Client idle(server->Port());
  // The hanging request has to be inside the server before it is stopped, or the test would only
  // cover a refused connection.
  ASSERT_TRUE(server->WaitForRequests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // hung is written by that thread and may be read only after the join.
  client.join();
  // The client learns at once that no reply will come, rather than at its deadline.
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error(), beast::error::timeout);
}

TEST(StandinStart, RefusesWhatItCannotServe) {
  // Holds its port for the whole test, so the third case asks for one already in use.
  Server first;
  struct Case {
    netbox_standin::Options options{};
    std::string want{};
  } cases[] = {
      {{.host = "192.0.2.1"}, "not a loopback address"},
      {{.host = "netbox.example.com"}, "not a loopback address"},
      {{.port = first.Port()}, "bind"},
  };
  for (const auto& c : cases) {
    auto s = Server::Start(c.options);
    ASSERT_FALSE(s) << c.want;
    // A part of the message is enough to tell the reasons apart: a bad host is refused as such,
    // and a busy port fails at the bind.
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
  auto v6 = Server::Start({.host = "::1"});
  // Hosts without IPv6 cannot listen on ::1; where they can, the URL brackets the address.
  if (v6) {
    EXPECT_TRUE((*v6)->BaseUrl().starts_with("http://[::1]:"));
  }
}

}  // namespace
