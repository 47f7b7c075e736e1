/*
 * Supplies the inventory document from a file or standard input, and the local host's names for a
 * document built from libvirt. ReadDocument collects the bytes with ReadAll, which enforces the
 * size limit, and only then decodes them. LocalHostNames asks the resolver for a fuller name but
 * does not depend on its answer.
 */
#include "agent/inventory.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "tarvex/vmlist_json.hpp"

namespace agent {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads to end of input, since a pipe gives no size in advance. The descriptor stays open and
// belongs to the caller.
errors::Result<std::string> ReadAll(int fd, const std::string& what) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno(errno, "read " + what));
    }
    if (n == 0) return data;
    // Checked before the append, so `data` never grows past the limit; a document of exactly
    // kMaxDocumentSize bytes still passes.
    if (data.size() + static_cast<std::size_t>(n) > kMaxDocumentSize) {
      return errors::Fail(what + ": the document exceeds " + std::to_string(kMaxDocumentSize) +
                          " bytes");
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

errors::Result<tarvex::VmList> ReadDocument(const std::string& path) {
  errors::Result<std::string> data;
  if (path == "-") {
    data = ReadAll(STDIN_FILENO, "standard input");
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errors::FromErrno(errno, "open " + path));
    // The result is examined only after the close, so a failed read releases the descriptor too.
    data = ReadAll(fd, path);
    ::close(fd);
  }
  if (!data) return std::unexpected(data.error());
  const std::string where = path == "-" ? "standard input" : path;
  auto decoded = tarvex::DecodeVmList(*data);
  if (!decoded) return errors::Fail(where + ": " + decoded.error().message());
  // Decoding can succeed and still yield no list, so this second test must precede the double
  // dereference below.
  if (!*decoded) return errors::Fail(where + ": the document is null");
  return std::move(**decoded);
}

errors::Result<HostNames> LocalHostNames() {
  auto name = tarvex::GetFqdn();
  if (!name) return std::unexpected(name.error());
  HostNames names{*name, *name};
  // The resolver's canonical name (from /etc/hosts or DNS); the plain name stands in for it
  // when there is none.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup is not an error: names.fqdn then keeps the plain name set above. The canonical
  // name is copied before freeaddrinfo releases it.
  if (getaddrinfo(name->c_str(), nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) names.fqdn = Lower(res->ai_canonname);
    freeaddrinfo(res);
  }
  return names;
}

}  // namespace agent
