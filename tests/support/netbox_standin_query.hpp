// Query strings as NetBox's web framework reads and writes them: '&'-separated pairs, '+' and
// %XX decoded, invalid UTF-8 replaced; written back sorted by key with blanks as '+'.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netbox_standin {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and '+' as a blank when plusAsBlank); a malformed escape stays as it is.
// Byte sequences that are not UTF-8 become U+FFFD.
std::string PercentDecode(std::string_view in, bool plusAsBlank);

// Every pair of the query in order; a key without '=' has an empty value, empty pieces are
// skipped.
QueryParams ParseQuery(std::string_view query);

// Letters, digits and "-_.~" stay, a blank becomes '+', every other byte %XX (upper case).
std::string EncodeQueryValue(std::string_view in);

// Replaces every value of key with one value, keeping the other pairs.
void ReplaceParam(QueryParams& params, std::string_view key, std::string value);
void RemoveParam(QueryParams& params, std::string_view key);

// The pairs sorted by key (values of one key keep their order), encoded and joined by '&'.
std::string EncodeQuerySorted(QueryParams params);

// The last value of key, as the framework's QueryDict hands out.
const std::string* LastValue(const QueryParams& params, std::string_view key);

// The value without leading and trailing white space, as Python's str.strip() removes it (ASCII
// blanks and \x1c-\x1f, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000 in UTF-8), as NetBox strips every filter value.
std::string_view StripWhitespace(std::string_view value);

// Replaces byte sequences that are not UTF-8 with U+FFFD (one per maximal invalid subpart).
std::string SanitizeUtf8(std::string_view in);

}  // namespace netbox_standin
