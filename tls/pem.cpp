/*
 * Splits PEM text into decoded blocks, parses DER private keys and reads files up to a size limit.
 * DecodePem calls NextBlock until it finds no more, each call moving the shared view past the
 * block it returned. ParsePrivateKey works on bare DER bytes, such as a block's decoded body, and
 * relies on the caller to name the encoding.
 */
#include "tls/pem.hpp"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

#include "tarvex/vmlist_json.hpp"

namespace tarvex {

namespace {

// The leading line feed ties a marker to the start of a line. Where the text already begins at a
// line start, substr(1) drops it.
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// One line without its line feed and without trailing blanks, tabs and carriage returns.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::string_view line = data.substr(0, i);
  std::string_view rest = i == std::string_view::npos ? std::string_view{} : data.substr(i + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// A colon is not in the Base64 alphabet, so a line holding one cannot be body text.
bool HasHeader(std::string_view line) {
  return line.find(':') != std::string_view::npos;
}

// Decodes the next block of `data`; on success `data` is left just after its END line.
bool NextBlock(std::string_view& data, PemBlock& out) {
  // The search moves this copy; `data` changes only when a block is returned.
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (auto at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return false;
    }
    auto [typeLine, afterType] = GetLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    // Headers ("Proc-Type: ...") are read past; the body after them is what counts.
    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      if (!HasHeader(line)) break;
      headers = true;
      rest = next;
    }
    if (truncated) return false;

    std::size_t endIndex = 0, endTrailer = 0;
    // GetLine has consumed the line feed after the BEGIN line, so an END line that follows at once
    // cannot match kPemEnd in full. `endIndex` stays 0 and the body is empty.
    if (!headers && rest.starts_with(kPemEnd.substr(1))) {
      endTrailer = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      // From here on a rejected block resumes the search just after its BEGIN line and headers,
      // not after an END line. An unclosed block of type A followed by a whole block of type B
      // therefore still yields B.
      if (endIndex == std::string_view::npos) continue;
      endTrailer = endIndex + kPemEnd.size();
    }
    std::string_view trailer = rest.substr(endTrailer);
    // The END line must repeat the type and the dashes: for "CERTIFICATE" that is 11 + 5 = 16
    // characters.
    std::size_t trailerLen = typeLine.size() + kPemEndOfLine.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kPemEndOfLine)) continue;
    // Only blanks, tabs and carriage returns may follow the closing dashes on the END line.
    if (!GetLine(restOfEndLine).first.empty()) continue;

    std::string body;
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    }
    auto bytes = Base64Decode(body);
    if (!bytes) continue;
    out.type = std::string(typeLine);
    out.bytes = std::move(*bytes);
    // The -1 allows for an empty block whose END line followed the BEGIN line directly.
    data = GetLine(rest.substr(endIndex + kPemEnd.size() - 1)).second;
    return true;
  }
}

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view data) {
  std::vector<PemBlock> blocks;
  // Reused after each move, which works because NextBlock assigns both fields before it returns
  // true.
  PemBlock block;
  while (NextBlock(data, block)) blocks.push_back(std::move(block));
  return blocks;
}

errors::Result<PkeyPtr> ParsePrivateKey(std::string_view der, KeyEncoding encoding) {
  const char* structure = nullptr;
  const char* keyType = nullptr;
  const char* what = nullptr;
  switch (encoding) {
    case KeyEncoding::Pkcs8:
      // PKCS #8 names the algorithm inside the structure, so `keyType` stays null and any key type
      // the decoder knows is accepted.
      structure = "PrivateKeyInfo";
      what = "tls: failed to parse private key (PKCS #8)";
      break;
    case KeyEncoding::Sec1:
      structure = "type-specific";
      keyType = "EC";
      what = "tls: failed to parse EC private key (SEC 1)";
      break;
    case KeyEncoding::Pkcs1:
      structure = "type-specific";
      keyType = "RSA";
      what = "tls: failed to parse RSA private key (PKCS #1)";
      break;
  }
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return std::unexpected(OpenSslError(what));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  PkeyPtr key = AdoptPkey(raw);
  if (ok != 1 || !key) return std::unexpected(OpenSslError(what));
  // The decoder lowers `left` by what it consumed, so two bytes after the key leave 2 and the key
  // is refused.
  if (left != 0) return errors::Fail(std::string(what) + ": trailing data");
  // Decoding can leave entries in the thread's OpenSSL error queue even on success; a later
  // failure could otherwise report them as its own.
  ERR_clear_error();
  return key;
}

errors::Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno(errno, "open " + path));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    // Checked before appending, so `content` stays within the limit: with a limit of 10, a file of
    // 10 bytes passes and one of 11 fails.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return errors::Fail("read " + path + ": file is larger than " + std::to_string(limit) +
                          " bytes");
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno(errno, "close " + path));
  return content;
}

}  // namespace tarvex
