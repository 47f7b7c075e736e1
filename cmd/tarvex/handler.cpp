#include <algorithm>

#include "cmd/tarvex/inflight.hpp"
#include "cmd/tarvex/server.hpp"
#include "tarvex/consts.hpp"
#include "tarvex/errs.hpp"
#include "tarvex/vmlist_json.hpp"
#include "tls/conn.hpp"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Documents are read in pieces of at most this size.
constexpr std::size_t kReadChunk = 64 * 1024;

// How long an acknowledged document that needs more room to decode waits for it. Those that hold
// room give it back as their reads end (20 s at most) and their VMs are done; two such documents
// waiting for what the other holds give up after this.
constexpr auto kDecodeRoomWait = std::chrono::seconds(30);

// What one connection delivered, kept once the connection is closed.
struct Delivery {
  std::string client;  // the client label
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::string peerHost;
  std::string body;
};

}  // namespace

asio::awaitable<void> Server::handler(tcp::socket socket,
                                      std::shared_ptr<const tarvex::ServerTlsSettings> tls) {
  auto self = shared_from_this();
  std::optional<Delivery> delivery;
  // The document's share of the memory for documents in flight, held to the handler's end.
  std::optional<InflightBudget::Reservation> room;
  {
    tarvex::TlsConn conn(std::move(socket), std::move(tls));
    const std::string label = "tcp://" + conn.RemoteAddr();
    log->Debug("cmd.tarvex.Server.handler: New connection '%v'", label);

    // Absolute points, never moved later: every read (the handshake's too) within 20 seconds,
    // every write within 10.
    const auto now = tarvex::TlsConn::Clock::now();
    conn.SetDeadline(now + std::chrono::seconds(30));
    conn.SetReadDeadline(now + std::chrono::seconds(20));
    const auto ackBy = now + std::chrono::seconds(10);
    conn.SetWriteDeadline(ackBy);

    if (auto st = co_await conn.Handshake(); !st) {
      metrics_->HandshakeFailed();
      metrics_->Refused(Refusal::Handshake);
      if (auto refusal = tarvex::HandshakeRevocation(conn.ssl())) {
        logRevocationRefusal(label, *refusal, st.error());
        co_return;
      }
      log->Err(
          "cmd.tarvex.Server.handler: Received error performing TLS handshake for connection "
          "'%v': %v",
          label, st.error());
      co_return;
    }
    // Whatever the policy let through, a transfer needs a client certificate.
    auto certs = tarvex::PeerCertificates(conn.ssl());
    if (certs.empty()) {
      metrics_->Refused(Refusal::NoCertificate);
      log->Warning("cmd.tarvex.Server.handler: Connection %v provided no client certificate.",
                   label);
      co_return;
    }
    Delivery d;
    d.commonName = tarvex::SubjectCommonName(certs[0].get());
    d.dnsNames = tarvex::DnsNames(certs[0].get());
    d.client = strfmt::Sprintf("%v (%v)", label, d.commonName);
    log->Debug("cmd.tarvex.Server.handler: Received connection '%v'", d.client);
    if (conn.RemoteAddr().empty()) {
      log->Err("cmd.tarvex.Server.handler: Received error splitting host/port for '%v': %v",
               d.client, "missing address");
      co_return;
    }
    d.peerHost = conn.RemoteHost();

    unsigned char prefix[tarvex::AllocSize];
    auto got = co_await conn.Read(reinterpret_cast<char*>(prefix), tarvex::AllocSize);
    if (!got) {
      metrics_->Refused(Refusal::ReadError);
      log->Err("cmd.tarvex.Server.handler: Failed to receive data allocator for '%v': %v", d.client,
               got.error());
      co_return;
    }
    if (*got < tarvex::AllocSize) {
      metrics_->Refused(Refusal::ShortLength);
      log->Debug("main: Allocator expected: %v, received: %v", tarvex::AllocSize, *got);
      log->Err("main: Received error receiving allocator: %v", tarvex::ErrIncompleteData);
      co_return;
    }
    const std::uint32_t length = tarvex::GetLength(prefix);
    if (length > kMaxDocumentBytes) {
      metrics_->Refused(Refusal::Oversized);
      log->Err(
          "cmd.tarvex.Server.handler: Refusing data from '%v': announced length %v exceeds the "
          "limit of %v bytes",
          d.client, length, kMaxDocumentBytes);
      co_return;
    }

    // Room for the document and its decoding before a byte of it is read: a connection that
    // finds none waits, behind those that came first, until its write deadline. Past that its
    // acknowledgement can no longer go out, and a document applied without one would be sent
    // again by its agent.
    room = co_await inflight_->Acquire(DocumentCost(length), ackBy);
    if (!room) {
      log->Warning(
          "cmd.tarvex.Server.handler: Closing connection '%v' without acknowledgement: its "
          "document of %v bytes found no room in the memory for documents in flight (%v bytes) "
          "in time for its acknowledgement.",
          d.client, length, inflight_->Capacity());
      co_return;
    }
    // Reserved whole, so the buffer never grows by copying; the pages are touched (and
    // resident) only as the bytes arrive.
    d.body.reserve(length);
    while (d.body.size() < length) {
      const std::size_t have = d.body.size();
      const std::size_t want = std::min<std::size_t>(length - have, kReadChunk);
      d.body.resize(have + want);
      auto n = co_await conn.Read(d.body.data() + have, want);
      if (!n) {
        metrics_->Refused(Refusal::ReadError);
        log->Err("cmd.tarvex.Server.handler: Failed to receive data for '%v': %v", d.client,
                 n.error());
        co_return;
      }
      d.body.resize(have + *n);
    }

    // The acknowledgement's fate does not matter: the document is in.
    metrics_->Received(d.body.size());
    const char ack = 0x00;
    auto acked = co_await conn.Write(&ack, 1);
    if (acked) metrics_->Acknowledged();
    if (auto st = conn.Close(); !st && st.error() != tarvex::TlsConn::ErrAlreadyClosed) {
      log->Warning("cmd.tarvex.Server.handler: Failed to close connection '%v': %v", d.client,
                   st.error());
    }
    delivery = std::move(d);
  }

  Delivery& d = *delivery;
  // The document's place among acknowledged documents: updates of one VM apply in that order.
  // Whatever becomes of the document, it stops holding back the forgetting of names at the end.
  struct Place {
    fleet::UpdateOrder& order;
    std::uint64_t seq;
    std::chrono::steady_clock::time_point since;
    ~Place() { order.Settled(seq); }
  } place{*order_, order_->Acknowledged(), std::chrono::steady_clock::now()};
  // Decoding may take more than its share only while there is room for it.
  const std::uint64_t bodyBytes = d.body.size();
  tarvex::DecodeBudget budget;
  budget.granted = DecodeShare(d.body.size());
  budget.grow = [&](std::size_t want) { return room->TryGrow(bodyBytes + want); };
  auto decoded = tarvex::DecodeVmList(d.body, budget);
  // The room others hold is theirs only for a while: an acknowledged document that needs more
  // waits for it in turn and decodes again, rather than being lost for memory others hold now.
  while (!decoded && budget.refused != 0 && bodyBytes + budget.refused <= inflight_->Capacity()) {
    auto more = co_await inflight_->Acquire(bodyBytes + budget.refused - room->Bytes(),
                                            InflightBudget::Clock::now() + kDecodeRoomWait);
    if (!more) break;
    room->Absorb(std::move(*more));
    const std::size_t granted = budget.refused;
    budget = tarvex::DecodeBudget{};
    budget.granted = granted;
    budget.grow = [&](std::size_t want) { return room->TryGrow(bodyBytes + want); };
    decoded = tarvex::DecodeVmList(d.body, budget);
  }
  std::string().swap(d.body);
  room->Shrink(budget.held);  // the body is gone; the record stays to the end
  if (!decoded) {
    metrics_->Refused(Refusal::Undecodable);
    log->Err("cmd.tarvex.Server.handler: Failed to parse data from '%v': %v", d.client,
             decoded.error());
    co_return;
  }
  if (!*decoded) {
    metrics_->Refused(Refusal::Undecodable);  // nothing in it to reconcile
    log->Err("cmd.tarvex.Server.handler: Received an empty (null) document from '%v'; ignoring it.",
             d.client);
    co_return;
  }
  auto list = std::make_shared<tarvex::VmList>(std::move(**decoded));
  list->HV.SetIP(tarvex::ParseIP(d.peerHost));

  // The certificate must speak for the hypervisor the document names: its common name, or else
  // one of its DNS names, compared exactly.
  const std::string& name = list->HV.Name;
  bool verified = name == d.commonName ||
                  std::find(d.dnsNames.begin(), d.dnsNames.end(), name) != d.dnsNames.end();
  if (!verified) {
    metrics_->Refused(Refusal::NameNotVerified);
    log->Warning(
        "cmd.tarvex.Server.handler: Connection '%v' is not verified for hypervisor name '%v'; "
        "rejecting.",
        d.client, name);
    co_return;
  }
  // The hypervisor spoke, whatever NetBox makes of its VMs: silence is the agent's, not NetBox's.
  if (hypervisors_) {
    const auto vms = std::count_if(list->VMs.begin(), list->VMs.end(),
                                   [](const auto& member) { return member.second.has_value(); });
    hypervisors_->Record(name, static_cast<std::size_t>(vms));  // a null member lists no VM
  }

  // The fan-out stays on the connection's context, as do the NetBox connections its VM tasks
  // open; documents arriving at once are spread over the contexts as their connections are.
  std::vector<std::string> certNames = std::move(d.dnsNames);
  certNames.push_back(d.commonName);
  auto err = co_await updateVms(list, place.seq, std::move(certNames));
  metrics_->Handled(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - place.since).count());
  if (err) {
    log->Err("cmd.tarvex.Server.handler: Received error when updating VMs from '%v': %v", d.client,
             *err);
  } else {
    log->Debug("cmd.tarvex.Server.handler: Finished handling connection '%v'", d.client);
  }
}

}  // namespace service
