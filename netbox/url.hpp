// The small part of URL handling the NetBox client needs: absolute http(s) URLs split into
// origin and target, query value escaping, and the JSON media type test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace netbox {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  // "scheme://host:port", brackets around IPv6 hosts, default ports spelled out.
  std::string Origin() const;
  bool SameOrigin(const Url& other) const;
  // The value for the Host header: the port is left out when it is the scheme's default.
  std::string HostHeader() const;
};

// Parses an absolute http or https URL.
errors::Result<Url> ParseUrl(std::string_view text);

// True when the text starts with a URL scheme ("letter *( letter / digit / + - . ) :").
bool HasScheme(std::string_view text);

// Escapes a text as a URL query value: letters, digits and - _ . ~ stay, a blank becomes +,
// every other byte %XX.
std::string QueryEscape(std::string_view text);

// True when NetBox would read the text as an empty filter value: it strips blanks (every
// character that Python counts as whitespace, in UTF-8) from both ends of a value, and an empty
// value filters nothing, so such a value asks for every VM of the installation.
bool BlankFilterValue(std::string_view text);

// The length NetBox gives a name it is sent: in characters (a byte that is no UTF-8 counts as
// one), after the blanks it strips from both ends as above.
std::size_t StoredNameLength(std::string_view text);

// True when NetBox would store the name otherwise than sent: it has blanks at either end.
bool StrippedOnStore(std::string_view text);

// True for JSON media types: application/json, text/json and any +json suffix, parameters
// allowed, letter case ignored.
bool IsJsonContentType(std::string_view contentType);

}  // namespace netbox
