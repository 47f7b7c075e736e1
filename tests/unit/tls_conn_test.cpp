// The service's side of a connection on loopback against a plain OpenSSL client that leaves
// Nagle's algorithm on, as most clients do: it writes its document right behind the handshake,
// and its kernel holds the document until the service acknowledges the handshake's last flight.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "support/pki.hpp"
#include "tarvex/consts.hpp"
#include "tls/config.hpp"
#include "tls/conn.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes the client's kernel holds back in its send queue.
int Unsent(int fd) {
  int n = -1;
  ioctl(fd, SIOCOUTQNSD, &n);
  return n;
}

// The client: connects, completes the handshake, writes the frame at once and reads the
// acknowledgement. Its socket stays open until `release`, for the service's side to look at.
struct NagleClient {
  std::promise<int> fd;  // once the frame is written
  std::promise<void> release;
  unsigned char ack = 0xFF;

  void Run(int port, const testpki::StandardPki& pki, const std::string& frame) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(ctx, pki.clientLeaf.get());
    SSL_CTX_add1_chain_cert(ctx, pki.intermediate.get());
    SSL_CTX_use_PrivateKey(ctx, pki.clientLeaf.key().get());
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    SSL_connect(ssl) == 1 &&
                    SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) ==
                        static_cast<int>(frame.size());
    fd.set_value(ok ? s : -1);
    if (ok) SSL_read(ssl, &ack, 1);
    release.get_future().wait_for(10s);
    SSL_free(ssl);
    close(s);
    SSL_CTX_free(ctx);
  }
};

class TlsConnNagle : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<tarvex::ServerTlsSettings> Settings(bool tickets) {
    const std::string pair = dir_.Write(
        "server.pem", pki_.serverLeaf.PemWithKey() + pki_.intermediate.Pem() + pki_.root.Pem());
    const std::string roots = dir_.Write("roots.pem", pki_.root.Pem());
    auto server = tarvex::NewServer(dir_.Write(
        "tls.json", R"({"cn":"server.test","certs":[{"cert":")" + pair +
                        R"("}],"client_ca_certs":[")" + roots +
                        R"("],"auth_policy":"RequireAndVerifyClientCert","session_tickets":)" +
                        (tickets ? "true" : "false") + "}"));
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    auto settings = (*server)->ToTlsConfig();
    EXPECT_TRUE(settings) << settings.error().message();
    return settings ? *settings : nullptr;
  }

  testpki::StandardPki pki_;
  testpki::TempDir dir_;
};

// Whatever the ticket setting, once the service waits for the document the client no longer
// holds it back: the service acknowledged the handshake without waiting for its delayed-ACK
// timer (40 ms or more; this allows 10).
TEST_P(TlsConnNagle, TheDocumentIsNotHeldBackForTheServicesAck) {
  const bool tickets = GetParam();
  auto settings = Settings(tickets);
  ASSERT_TRUE(settings);
  const std::string document(300, 'x');
  std::string frame(tarvex::AllocSize, '\0');
  tarvex::PutLength(static_cast<std::uint32_t>(document.size()),
                    reinterpret_cast<unsigned char*>(frame.data()));
  frame += document;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  NagleClient client;
  auto written = client.fd.get_future();
  std::thread peer([&] { client.Run(acceptor.local_endpoint().port(), pki_, frame); });

  int heldWhileWaiting = -1;
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
        tarvex::TlsConn conn(std::move(socket), settings);
        conn.SetDeadline(tarvex::TlsConn::Clock::now() + 10s);
        auto hs = co_await conn.Handshake();
        EXPECT_TRUE(hs) << (hs ? "" : hs.error().message());
        if (!hs || written.wait_for(10s) != std::future_status::ready) co_return;
        const int fd = written.get();
        if (fd < 0) co_return;
        // Runs once the read below waits for the document (or has it already).
        asio::post(io, [&heldWhileWaiting, fd] {
          for (int i = 0; i < 10 && (heldWhileWaiting = Unsent(fd)) > 0; ++i) {
            std::this_thread::sleep_for(1ms);
          }
        });
        char buf[1024];
        while (received.size() < frame.size()) {
          auto n = co_await conn.Read(buf, sizeof buf);
          if (!n) break;
          received.append(buf, *n);
        }
        const char ack = 0x00;
        EXPECT_TRUE(co_await conn.Write(&ack, 1));
        EXPECT_TRUE(conn.Close());
      },
      asio::detached);
  io.run_for(20s);
  client.release.set_value();
  peer.join();

  EXPECT_EQ(heldWhileWaiting, 0) << "bytes the client still held back 10 ms after the service "
                                    "began to wait for them";
  EXPECT_EQ(received, frame);
  EXPECT_EQ(client.ack, 0x00);
}

INSTANTIATE_TEST_SUITE_P(Tickets, TlsConnNagle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
