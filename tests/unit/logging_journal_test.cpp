// The journal logger against a stand-in journal: a Unix datagram socket bound in a temporary
// directory that decodes the native protocol, including entries passed as a file descriptor.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "logging/journal.hpp"
#include "logging/systemd_logger.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::ScratchDir;

using Fields = std::map<std::string, std::string>;

// Decodes a native-protocol entry; a malformed entry fails the test.
Fields Decode(const std::string& entry) {
  Fields out;
  std::size_t pos = 0;
  while (pos < entry.size()) {
    std::size_t nl = entry.find('\n', pos);
    // Both searches start at the current field. A '=' before the next line break means the text
    // form NAME=value; otherwise the line holds only the name and a length follows. When no '=' is
    // left, find returns npos, which is larger than every position, so the length form is chosen.
    std::size_t eq = entry.find('=', pos);
    EXPECT_NE(nl, std::string::npos);
    // EXPECT_NE does not leave the function, so this return keeps npos out of the arithmetic
    // below; the caller gets the fields decoded so far.
    if (nl == std::string::npos) return out;
    if (eq < nl) {
      // The map keeps one value per name, so a repeated name would overwrite the earlier value.
      out[entry.substr(pos, eq - pos)] = entry.substr(eq + 1, nl - eq - 1);
      pos = nl + 1;
      continue;
    }
    std::string name = entry.substr(pos, nl - pos);
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) {
      // The length is 64 bits, little-endian: byte i lands at bit 8 * i. The cast through unsigned
      // char keeps bytes from 0x80 up from being sign-extended into the higher bits.
      size |= std::uint64_t(static_cast<unsigned char>(entry[nl + 1 + i])) << (8 * i);
    }
    // Skips the line break and the eight length bytes. With MESSAGE at position 0, nl is 7 and the
    // value starts at 16; a size of 4 puts the closing line break at 20 and the next field at 21.
    // Line breaks inside the value are plain data.
    std::size_t value = nl + 9;
    EXPECT_EQ(entry[value + size], '\n') << name;
    out[name] = entry.substr(value, size);
    pos = value + size + 1;
  }
  return out;
}

// What the journal got: the datagram, or the file passed with it.
struct Received {
  std::string payload;
  std::optional<int> fd;
};

// A datagram socket bound at path, standing in for the journal.
class Journal {
 public:
  // Binding creates the socket file, so nothing may exist at path yet.
  explicit Journal(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  }
  // Closing does not remove the socket file. A test that binds the same path again has to delete
  // it first.
  ~Journal() { ::close(fd_); }

  // The bounded wait turns an entry that never comes into an empty result instead of a test that
  // hangs.
  std::optional<Received> Receive(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    std::string buf(256 * 1024, '\0');
    iovec iov{buf.data(), buf.size()};
    // A passed descriptor travels as ancillary data beside the payload. CMSG_SPACE counts the
    // header and padding for one int, and the alignment lets the CMSG macros treat the buffer as a
    // cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    // Zero bytes is a valid result: an entry passed as a descriptor comes with an empty payload.
    if (n < 0) return std::nullopt;
    Received r{buf.substr(0, static_cast<std::size_t>(n)), std::nullopt};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        int fd;
        // CMSG_DATA is not guaranteed to be aligned for an int, so the value is copied out. The
        // kernel has installed a new descriptor in this process, and whoever calls Receive has to
        // close it.
        std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        r.fd = fd;
      }
    }
    return r;
  }

  // The next entry sent as a plain datagram, decoded.
  Fields NextEntry() {
    auto r = Receive();
    EXPECT_TRUE(r);
    // EXPECT_TRUE only records the timeout; without this return the lines below would dereference
    // an empty optional.
    if (!r) return {};
    EXPECT_FALSE(r->fd);
    return Decode(r->payload);
  }

 private:
  int fd_;
};

// Reads from offset 0 with pread, leaving the file position out of it. A descriptor passed over a
// socket shares its position with the sender's, which may stand at the end after writing.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
  return out;
}

TEST(EncodeJournalEntry, PlainAndBinaryLengthForms) {
  std::string got = logging::EncodeJournalEntry(
      {{"PRIORITY", "4"}, {"MESSAGE", "line1\nline2"}, {"EMPTY", ""}, {"TAIL", "x\n"}});
  // "line1\nline2" has 5 + 1 + 5 = 11 bytes, hence 0x0b, and "x\n" has 2. The explicit count of 8
  // keeps the NUL bytes, at which a plain C string would end. The last break of "x\n\n" closes the
  // field; the one before it belongs to the value.
  std::string want = std::string("PRIORITY=4\n") + "MESSAGE\n" +
                     std::string("\x0b\0\0\0\0\0\0\0", 8) + "line1\nline2\n" + "EMPTY=\n" +
                     "TAIL\n" + std::string("\x02\0\0\0\0\0\0\0", 8) + "x\n\n";
  EXPECT_EQ(got, want);
}

class SystemDLoggerTest : public testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above the two paths built
  // from it.
  std::string sock = (dir.path / "journal.socket").string();
  fs::path shm = dir.path / "shm";
  std::unique_ptr<logging::SystemDLogger> MakeLogger() {
    fs::create_directory(shm);
    auto l = std::make_unique<logging::SystemDLogger>(sock, shm.string() + "/");
    l->Prefix = "TARVEX";
    l->EnableDebug = true;
    return l;
  }
};

TEST_F(SystemDLoggerTest, EachLevelBecomesOneEntryWithItsPriority) {
  Journal journal(sock);
  auto log = MakeLogger();
  ASSERT_TRUE(log->Setup());
  log->Debug("progress 100% done");
  log->Warning("vm %v missing", "web-1");
  // The journal stores fields structured: the message keeps its bytes, unescaped.
  const std::string raw = "first\nsecond\r\t\\ \xff";
  log->Err(raw);

  struct Want {
    std::string priority, message;
  } wants[] = {{"7", "progress 100% done"}, {"4", "vm web-1 missing"}, {"3", raw}};
  for (const auto& w : wants) {
    // The datagrams wait in the socket in the order they were sent, so they can be read after the
    // last log call and matched one by one.
    Fields got = journal.NextEntry();
    Fields want = {{"PRIORITY", w.priority},
                   {"MESSAGE", w.message},
                   {"DOCUMENTATION", std::string(logging::journalDocumentation)},
                   {"SYSLOG_FACILITY", "1"},
                   {"SYSLOG_IDENTIFIER", "TARVEX"}};
    // Comparing whole maps also fails on a field that is not expected.
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(log->Shutdown());
}

TEST_F(SystemDLoggerTest, MultiLineMessageTravelsInTheBinaryLengthForm) {
  Journal journal(sock);
  auto log = MakeLogger();
  // Setup is not called here: the test relies on a logger that sends without it.
  log->Warning("a\nb\n");
  auto r = journal.Receive();
  ASSERT_TRUE(r);
  std::string field = "MESSAGE\n" + std::string("\x04\0\0\0\0\0\0\0", 8) + "a\nb\n\n";
  EXPECT_NE(r->payload.find(field), std::string::npos);
  EXPECT_EQ(r->payload.find("MESSAGE="), std::string::npos);
}

TEST_F(SystemDLoggerTest, DebugDisabledSendsNothing) {
  Journal journal(sock);
  auto log = MakeLogger();
  log->EnableDebug = false;
  log->Debug("hidden");
  log->Warning("shown");
  // The debug call came first, so an entry from it would be read here in place of "shown".
  EXPECT_EQ(journal.NextEntry()["MESSAGE"], "shown");
  EXPECT_FALSE(journal.Receive(50));
}

TEST_F(SystemDLoggerTest, PrefixIsTheIdentifierUnchangedFromTheNextEntryOn) {
  Journal journal(sock);
  auto log = MakeLogger();
  log->Warning("one");
  ASSERT_TRUE(log->SetPrefix("other  "));
  EXPECT_EQ(log->GetPrefix(), "other  ");
  log->Warning("two");
  EXPECT_EQ(journal.NextEntry()["SYSLOG_IDENTIFIER"], "TARVEX");
  EXPECT_EQ(journal.NextEntry()["SYSLOG_IDENTIFIER"], "other  ");
}

TEST_F(SystemDLoggerTest, RestartedJournalIsReachedAgain) {
  auto log = MakeLogger();
  {
    Journal journal(sock);
    log->Warning("before");
    EXPECT_EQ(journal.NextEntry()["MESSAGE"], "before");
  }
  // The old socket file is still there after the close, and bind fails on a path that exists.
  fs::remove(sock);
  Journal restarted(sock);
  log->Warning("after");
  EXPECT_EQ(restarted.NextEntry()["MESSAGE"], "after");
}

TEST_F(SystemDLoggerTest, TooLargeEntryIsPassedAsAnUnlinkedFile) {
  Journal journal(sock);
  auto log = MakeLogger();
  // With "\nend" added the message has 307200 + 4 = 307204 bytes. Its line break also puts the
  // field inside the file into the length form.
  std::string big(300 * 1024, 'x');
  big += "\nend";
  log->Err(big);

  auto r = journal.Receive();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->fd) << "expected a passed descriptor, got " << r->payload.size() << " bytes";
  EXPECT_EQ(r->payload, "");
  struct stat sb {};
  ASSERT_EQ(::fstat(*r->fd, &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_nlink, 0u);  // already unlinked when it arrives
  // readlink adds no NUL; the zeroed buffer and the spare byte supply it. Linux appends "
  // (deleted)" to the target of an unlinked file, so only the start of the path is compared.
  char link[512] = {};
  std::string procPath = "/proc/self/fd/" + std::to_string(*r->fd);
  ASSERT_GT(::readlink(procPath.c_str(), link, sizeof link - 1), 0);
  EXPECT_TRUE(std::string(link).starts_with(shm.string() + "/")) << link;
  EXPECT_TRUE(fs::is_empty(shm));

  Fields got = Decode(ReadAll(*r->fd));
  ::close(*r->fd);
  EXPECT_EQ(got["PRIORITY"], "3");
  EXPECT_EQ(got["MESSAGE"], big);
  EXPECT_EQ(got["SYSLOG_IDENTIFIER"], "TARVEX");
  EXPECT_EQ(got.size(), 5u);
}

using SystemDLoggerDeathTest = SystemDLoggerTest;

TEST_F(SystemDLoggerDeathTest, UndeliverableEntryStopsTheProcess) {
  // In this style each EXPECT_EXIT starts the test binary anew and runs this test up to that
  // statement, so the setup code here runs in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string want =
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} could not send to Journald
$)";
  auto log = MakeLogger();  // no journal listens at sock
  EXPECT_EXIT(log->Warning("lost"), testing::ExitedWithCode(2), want);
  EXPECT_EXIT(log->Err("lost"), testing::ExitedWithCode(2), want);
  // the large-entry path fails the same way when the staging directory is missing
  Journal journal(sock);
  // A journal listens by now, so the next stop cannot come from a missing socket.
  fs::remove_all(shm);
  EXPECT_EXIT(log->Err(std::string(300 * 1024, 'x')), testing::ExitedWithCode(2), want);
}

}  // namespace
