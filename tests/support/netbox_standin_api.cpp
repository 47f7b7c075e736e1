/*
 * Answers requests from an in-memory store the way the REST API would, with no sockets or threads
 * of its own. Handle passes a request to Route, which splits the target, checks the token and
 * picks the search, list, patch or create method; these change and render objects through store_
 * and return an ApiReply. A refused request is a reply as well, not an exception. Nothing here
 * locks, and even a GET advances rng_, so the caller must let one call finish before the next
 * begins.
 */
#include "support/netbox_standin_api.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>

#include "support/netbox_standin_query.hpp"

namespace netbox_standin {
namespace json = boost::json;
namespace {

constexpr std::string_view kApiVersion = "4.6";
constexpr std::string_view kJson = "application/json";

// ASCII case is ignored, as header names and authorization keywords require; strings of unequal
// length are never equal.
bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks separates once: " Token  abc " gives "Token" and "abc". The parts are views into
// s.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    // Blanks at the end leave j equal to i, and no empty part is added for them.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

ApiReply JsonReply(unsigned status, const json::value& body) {
  return {.status = status,
          .contentType = std::string(kJson),
          .headers = {},
          .body = json::serialize(body)};
}

// The shape of errors that concern the request as a whole; field errors use other shapes.
ApiReply Detail(unsigned status, std::string_view text) {
  return JsonReply(status, json::object{{"detail", text}});
}

// What Django shows for a path it has no view for.
ApiReply NotFoundPage() {
  return {.status = 404,
          .contentType = "text/html; charset=utf-8",
          .headers = {},
          .body =
              "<!DOCTYPE html>\n<html><head><title>Page Not Found</title></head>"
              "<body><h1>Page Not Found</h1></body></html>\n"};
}

// An integer as Python's int() reads it (blanks around, a sign, '_' between digits); values
// beyond 10^18 saturate, which is far beyond any page size or offset.
std::optional<long long> PyInt(std::string_view s) {
  // " +1_000 " reads as 1000, while "", "_1", "1_" and "1__0" are no integers.
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refusing a trailing '_' also guarantees that s[i + 1] exists in the loop below.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  constexpr long long kCap = 1'000'000'000'000'000'000LL;
  long long v = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (s[i + 1] == '_') return std::nullopt;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = std::min(kCap, v * 10 + (s[i] - '0'));
  }
  return negative ? -v : v;
}

// Names the type as Python would in the error texts, where both integer kinds of the JSON library
// are "int". The default case is null.
std::string PythonTypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      return "dict";
    case json::kind::array:
      return "list";
    case json::kind::string:
      return "str";
    case json::kind::bool_:
      return "bool";
    case json::kind::double_:
      return "float";
    case json::kind::int64:
    case json::kind::uint64:
      return "int";
    default:
      return "NoneType";
  }
}

ApiReply NonFieldError(std::string_view text) {
  return JsonReply(400, json::object{{"non_field_errors", json::array{json::string(text)}}});
}

// The parsed body of a write, or the reply that refuses it: a JSON media type and valid JSON.
std::expected<json::value, ApiReply> ParseJsonBody(const ApiRequest& req) {
  // A missing header leaves an empty media type, which is refused with 415 like any other wrong
  // one.
  const std::string contentType = FindHeader(req.headers, "Content-Type").value_or("");
  // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" passes as
  // application/json.
  std::string media(Trim(std::string_view(contentType).substr(0, contentType.find(';'))));
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (media != kJson) {
    return std::unexpected(
        Detail(415, "Unsupported media type \"" + contentType + "\" in request."));
  }
  boost::system::error_code ec;
  // Empty input is a parse error, which is why the callers test for an empty body before they call
  // this.
  json::value body = json::parse(req.body, ec);
  if (ec) return std::unexpected(Detail(400, "JSON parse error - " + ec.message()));
  return body;
}

// The refusal of one item of a PATCH of the list, as the framework checks it before any object
// is looked at; null when the item passes.
json::value ListItemError(const json::value& item) {
  // Field errors map the field's name to a list of texts.
  const auto field = [](std::string_view text) {
    return json::object{{"id", json::array{json::string(text)}}};
  };
  if (!item.is_object()) {
    return json::object{{"non_field_errors",
                         json::array{json::string("Invalid data. Expected a dictionary, but got " +
                                                  PythonTypeName(item) + ".")}}};
  }
  const json::value* id = item.as_object().if_contains("id");
  if (!id) return field("This field is required.");
  if (id->is_null()) return field("This field may not be null.");
  // The type has to be an integer in the JSON itself: "5" and 5.0 are both refused.
  if (!id->is_int64() && !id->is_uint64()) return field("A valid integer is required.");
  // Converts to JSON null, the sign that the item passed.
  return nullptr;
}

std::string WeakEtag(const json::object& rendered) {
  // Hashes the rendered text, so the tag follows the content and needs no version counter. "W/",
  // two quotes and 16 hex digits take 20 characters, well within buf.
  char buf[40];
  std::snprintf(buf, sizeof buf, "W/\"%016zx\"",
                std::hash<std::string>{}(json::serialize(rendered)));
  return buf;
}

}  // namespace

// The first header of that name wins; the value is returned as a copy.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Turns query parameters into filters, for Api::Search and for the request counters alike. Names
// that are repeated add up, while a repeated custom field keeps its last value.
SearchFilter ReadSearchFilter(const QueryParams& params, const Store& store) {
  SearchFilter filter;
  // An empty value filters nothing. A blank one is stripped to nothing, which the substring
  // filter then ignores, but the exact and custom field filters match no VM with.
  std::map<std::string_view, std::optional<std::string_view>> customFields;  // the last value
  for (const auto& [key, raw] : params) {
    const std::string_view value = StripWhitespace(raw);
    if (key.starts_with("cf_")) {
      const std::string_view field = std::string_view(key).substr(3);
      // A lookup suffix such as cf_x__ic, or a field the store does not know, is ignored and
      // filters nothing, so the search returns more rather than failing.
      if (field.find("__") == std::string_view::npos && store.HasCustomField(field)) {
        // An empty value is stored as no value, so it cancels an earlier one: cf_a=1&cf_a= filters
        // nothing by a.
        customFields[field] = raw.empty() ? std::nullopt : std::optional(value);
      }
      continue;
    }
    // Tests the raw text, not the stripped one: name= is skipped, while name=%20 adds an empty
    // exact name.
    if (raw.empty()) continue;
    if (key == "name__ic" && !value.empty()) filter.contains.emplace_back(value);
    if (key == "name") filter.exact.emplace_back(value);
  }
  for (const auto& [field, value] : customFields) {
    // Copied into strings, as the map holds views into params.
    if (value) filter.customFields.push_back({std::string(field), std::string(*value)});
  }
  return filter;
}

bool ExcludesConfigContext(const QueryParams& params) {
  // The last exclude decides: exclude=config_context&exclude=x does not exclude it. The search for
  // a substring also finds it in a comma-separated list.
  const std::string* exclude = LastValue(params, "exclude");
  return exclude && exclude->find("config_context") != std::string::npos;
}

// Seeded from the system, so request ids differ from run to run.
Api::Api(ApiSettings settings) : settings_(std::move(settings)), rng_(std::random_device{}()) {}

// Adds the two headers after routing, so error replies and redirects under /api/ carry them too;
// targets outside it get neither.
ApiReply Api::Handle(const ApiRequest& req, std::string_view localHost) {
  ApiReply reply = Route(req, localHost);
  if (req.target.starts_with("/api/")) {
    reply.headers.push_back({"API-Version", std::string(kApiVersion)});
    reply.headers.push_back({"X-Request-ID", NewRequestId()});
  }
  return reply;
}

// Checks in a fixed order: path, then token, then method. An unknown path is 404 and a missing
// slash a redirect even without a token, and a method is refused only for a client that got past
// the token check.
ApiReply Api::Route(const ApiRequest& req, std::string_view localHost) {
  const std::string_view target = req.target;
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // Excludes the '?' itself; slashless puts it back, so a redirect keeps the query.
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const bool get = req.method == "GET";

  // Django appends the missing slash by a redirect for GET; NetBox answers other methods 404.
  const auto slashless = [&] {
    if (!get) return NotFoundPage();
    std::string location = std::string(path) + "/";
    if (q != std::string_view::npos) location += "?" + std::string(query);
    return ApiReply{.status = 301,
                    .contentType = "text/html; charset=utf-8",
                    .headers = {{"Location", location}},
                    .body = {}};
  };
  for (const std::string_view other : {kClusterListPath, kDeviceListPath}) {
    if (path == other.substr(0, other.size() - 1)) return slashless();
    if (path != other) continue;
    // Any method but GET needs a writable token before it is refused: a read-only token gets 403
    // here, a writable one 405.
    if (auto denied = Authenticate(req, !get)) return *denied;
    if (!get) return Detail(405, "Method \"" + req.method + "\" not allowed.");
    const QueryParams params = ParseQuery(query);
    return ListByName(path, params, Origin(req, localHost), !ExcludesConfigContext(params));
  }
  const std::string_view list = kVmListPath;
  if (path == list.substr(0, list.size() - 1)) return slashless();
  if (!path.starts_with(list)) return NotFoundPage();

  // What follows the list path: nothing means the list, "12/" the VM 12, "12" a redirect, and "x/"
  // a 404.
  const std::string_view rest = path.substr(list.size());
  std::optional<std::uint64_t> id;
  if (!rest.empty()) {
    const std::string_view digits = rest.ends_with('/') ? rest.substr(0, rest.size() - 1) : rest;
    // The test for empty digits catches a second slash after the list path, which all_of alone
    // would accept.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return NotFoundPage();
    }
    if (!rest.ends_with('/')) return slashless();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for any row is simply not found.
    id = ec == std::errc{} ? n : 0;
  }

  // OPTIONS just describes the endpoint, so a read-only token is enough for it.
  const bool write = !(get || req.method == "OPTIONS");
  if (auto denied = Authenticate(req, write)) return *denied;
  const std::string origin = Origin(req, localHost);
  const QueryParams params = ParseQuery(query);
  // NetBox picks the serializer by the query for every kind of request.
  const bool context = !ExcludesConfigContext(params);
  // Without an id the request is for the whole list; methods not handled in either branch fall
  // through to the 405 at the end.
  if (!id) {
    if (get) return Search(path, params, origin, context);
    if (req.method == "PATCH") return PatchList(req, origin, context);
    if (req.method == "POST") return Create(req, origin, context);
    if (req.method == "OPTIONS") {
      // The actions a client may take are listed only for a token that may take them.
      json::object meta{
          {"name", "Virtual Machine"},
          {"description", ""},
          {"renders", json::array{"application/json", "text/html"}},
          {"parses", json::array{"application/json", "application/x-www-form-urlencoded",
                                 "multipart/form-data"}}};
      if (MayWrite(req)) meta["actions"] = json::object{{"POST", {}}, {"PUT", {}}};
      return JsonReply(200, meta);
    }
  } else if (get) {
    const Vm* vm = store_.Find(*id);
    if (!vm) return Detail(404, "No VirtualMachine matches the given query.");
    return JsonReply(200, store_.Render(*vm, origin, context));
  } else if (req.method == "PATCH") {
    return Patch(req, *id, origin, context);
  }
  return Detail(405, "Method \"" + req.method + "\" not allowed.");
}

// Returns the refusal, or nothing when the request may go on. Each refusal is a 403 and differs in
// its text alone.
std::optional<ApiReply> Api::Authenticate(const ApiRequest& req, bool write) const {
  const std::string header = FindHeader(req.headers, "Authorization").value_or("");
  const auto parts = SplitBlanks(header);
  // An absent header and an unknown keyword get the same answer.
  if (parts.empty() || !(IEquals(parts[0], "Token") || IEquals(parts[0], "Bearer"))) {
    return Detail(403, "Authentication credentials were not provided.");
  }
  if (parts.size() == 1) return Detail(403, "Invalid token header. No credentials provided.");
  if (parts.size() > 2) {
    return Detail(403, "Invalid token header. Token string should not contain spaces.");
  }
  // The version is told by the prefix, not by the keyword.
  const bool v2 = parts[1].starts_with("nbt_");
  // The token is compared byte for byte, case included; with no tokens configured none is found,
  // and the request is refused.
  const auto token = std::find_if(settings_.tokens.begin(), settings_.tokens.end(),
                                  [&](const Token& t) { return t.value == parts[1]; });
  if (token == settings_.tokens.end())
    return Detail(403, v2 ? "Invalid v2 token" : "Invalid v1 token");
  // Comes last, so an unknown token is reported as invalid rather than as lacking permission.
  if (write && !token->writable) {
    return Detail(403, "You do not have permission to perform this action.");
  }
  return std::nullopt;
}

// Reads the header again because Authenticate reports nothing about the token it accepted. It is
// called after Authenticate has passed, so the keyword is not tested a second time.
bool Api::MayWrite(const ApiRequest& req) const {
  const std::string header = FindHeader(req.headers, "Authorization").value_or("");
  const auto parts = SplitBlanks(header);
  return parts.size() == 2 &&
         std::any_of(settings_.tokens.begin(), settings_.tokens.end(),
                     [&](const Token& t) { return t.value == parts[1] && t.writable; });
}

// Answers one page of the matches, with links to its neighbours. A bad limit or offset falls back
// to a default and is never an error.
ApiReply Api::Search(std::string_view path, const QueryParams& params, const std::string& origin,
                     bool context) {
  const SearchFilter filter = ReadSearchFilter(params, store_);
  // NetBox's page size rules: a bad or negative limit means the default, 0 the maximum.
  const long long maxLimit =
      static_cast<long long>(std::max(settings_.maxPageSize, settings_.pageSize));
  // With a page size of 50 and a maximum of 1000, limit=0 and limit=5000 both give 1000, while
  // limit=-1 and limit=abc give 50.
  long long limit = static_cast<long long>(settings_.pageSize);
  if (const std::string* raw = LastValue(params, "limit")) {
    if (const auto v = PyInt(*raw); v && *v >= 0)
      limit = *v == 0 ? maxLimit : std::min(*v, maxLimit);
  }
  long long offset = 0;
  if (const std::string* raw = LastValue(params, "offset")) {
    if (const auto v = PyInt(*raw); v && *v >= 0) offset = *v;
  }

  const std::vector<const Vm*> matches = store_.Search(filter);
  // Signed like limit and offset, so the comparisons and differences below cannot wrap around.
  const auto count = static_cast<long long>(matches.size());
  json::array results;
  // An offset past the last match gives an empty page, while count still tells the full number.
  for (long long i = offset; i < std::min(count, offset + limit); ++i) {
    results.push_back(store_.Render(*matches[static_cast<std::size_t>(i)], origin, context));
  }

  const std::string base = origin + std::string(path) + "?";
  json::value next = nullptr, previous = nullptr;
  // With 120 matches and a limit of 50, offset 50 links next to offset 100, and offset 100 has no
  // next, since 150 is not below 120.
  if (offset + limit < count) {
    // Works on a copy, so the link keeps the filters and other parameters of the request.
    QueryParams p = params;
    // The limit in effect is written out, even if the request named none or a larger one.
    ReplaceParam(p, "limit", std::to_string(limit));
    ReplaceParam(p, "offset", std::to_string(offset + limit));
    next = json::string(base + EncodeQuerySorted(std::move(p)));
  }
  if (offset > 0) {
    QueryParams p = params;
    ReplaceParam(p, "limit", std::to_string(limit));
    // A step back that reaches the start drops the parameter: offset 30 with limit 50 gives -20,
    // so the link goes to the first page without an offset.
    if (offset - limit <= 0) {
      RemoveParam(p, "offset");
    } else {
      ReplaceParam(p, "offset", std::to_string(offset - limit));
    }
    previous = json::string(base + EncodeQuerySorted(std::move(p)));
  }
  return JsonReply(200, json::object{{"count", count},
                                     {"next", std::move(next)},
                                     {"previous", std::move(previous)},
                                     {"results", std::move(results)}});
}

// Looks for the VM before it looks at the body, so an unknown id is 404 even when the body is
// invalid. An empty body changes nothing and still answers 200 with the VM.
ApiReply Api::Patch(const ApiRequest& req, std::uint64_t id, const std::string& origin,
                    bool context) {
  if (!store_.Find(id)) return Detail(404, "No VirtualMachine matches the given query.");
  // Without a body the framework parses nothing, whatever the content type.
  if (!req.body.empty()) {
    auto parsed = ParseJsonBody(req);
    if (!parsed) return std::move(parsed.error());
    const json::value& body = *parsed;
    if (body.is_null()) return NonFieldError("No data provided");
    if (!body.is_object()) {
      return NonFieldError("Invalid data. Expected a dictionary, but got " + PythonTypeName(body) +
                           ".");
    }
    // The store's error is already serialized JSON, so it goes out as it is.
    if (auto done = store_.Patch(id, body.as_object()); !done) {
      return {.status = 400,
              .contentType = std::string(kJson),
              .headers = {},
              .body = std::move(done.error())};
    }
  }
  // Looked up again so that the reply shows the VM as it is after the change.
  const json::object rendered = store_.Render(*store_.Find(id), origin, context);
  ApiReply reply = JsonReply(200, rendered);
  // Taken from the same rendering as the body, so the tag matches what the client receives,
  // including the effect of exclude.
  reply.headers.push_back({"ETag", WeakEtag(rendered)});
  return reply;
}

// Works in two passes: the first checks the form of each item, the second lets the store apply
// them together. One badly formed item refuses the request before any VM is touched.
ApiReply Api::PatchList(const ApiRequest& req, const std::string& origin, bool context) {
  // Without a body the framework hands the serializer an empty dict.
  json::value body = json::object{};
  if (!req.body.empty()) {
    auto parsed = ParseJsonBody(req);
    if (!parsed) return std::move(parsed.error());
    body = std::move(*parsed);
  }
  if (body.is_null()) return NonFieldError("No data provided");
  // An empty body arrives here as {} and is refused with the type "dict".
  if (!body.is_array()) {
    return NonFieldError("Expected a list of items but got type \"" + PythonTypeName(body) + "\".");
  }
  // Holds one entry for each item, in order. If the second of three lacks its id, the reply is
  // [{}, {"id": ["This field is required."]}, {}].
  json::array errors;
  bool refused = false;
  // The updates point into body, so body must stay alive and unchanged until PatchEach has
  // returned.
  std::vector<Store::Update> updates;
  for (const json::value& item : body.as_array()) {
    json::value error = ListItemError(item);
    if (!error.is_null()) {
      refused = true;
      errors.push_back(std::move(error));
      continue;
    }
    errors.push_back(json::object{});
    const json::object& o = item.as_object();
    // at cannot fail here, because ListItemError has confirmed that the id exists and is an
    // integer.
    const json::value& id = o.at("id");
    // No VM has an id below 1: such an item is skipped as one of a deleted VM is.
    if (id.is_int64() && id.get_int64() < 1) continue;
    // The conversion fits: a signed id is at least 1 by now, and an unsigned one has the right
    // type already.
    updates.push_back({.id = id.to_number<std::uint64_t>(), .body = &o});
  }
  if (refused) return JsonReply(400, errors);

  auto updated = store_.PatchEach(updates);
  if (!updated) {
    return {.status = 400,
            .contentType = std::string(kJson),
            .headers = {},
            .body = std::move(updated.error())};
  }
  json::array rendered;
  // The reply lists the VMs the store updated, which can be fewer than the items sent.
  for (const Vm* vm : *updated) rendered.push_back(store_.Render(*vm, origin, context));
  ApiReply reply = JsonReply(200, rendered);
  // Added by Server to its counters, as the reply's status alone does not tell how many VMs
  // changed.
  reply.bulkPatched = updated->size();
  return reply;
}

// Takes one object or a list and answers in the same form. An empty body counts as one object
// without fields.
ApiReply Api::Create(const ApiRequest& req, const std::string& origin, bool context) {
  json::value body = json::object{};
  if (!req.body.empty()) {
    auto parsed = ParseJsonBody(req);
    if (!parsed) return std::move(parsed.error());
    body = std::move(*parsed);
  }
  if (body.is_null()) return NonFieldError("No data provided");
  const bool many = body.is_array();
  // A lone object becomes a list of one, so both forms share the checks below.
  const json::array items = many ? body.as_array() : json::array{body};
  // Every item is checked against the VMs saved before the request; a list is made whole or
  // not at all, and its refusal lists each item's errors in order, {} for those that passed.
  json::array errors;
  std::vector<Vm> made;
  bool refused = false;
  for (const json::value& item : items) {
    auto vm = store_.CheckNew(item);
    if (!vm) {
      refused = true;
      errors.push_back(std::move(vm.error()));
      continue;
    }
    errors.push_back(json::object{});
    // Collected, not saved: the store stays as it was until the whole request has passed.
    made.push_back(std::move(*vm));
  }
  // A single object gets its own errors, not a list of one; errors.at(0) exists because items then
  // has exactly one element.
  if (refused) return JsonReply(400, many ? json::value(std::move(errors)) : errors.at(0));
  // The store assigns the ids, and the VMs are then looked up by them for rendering.
  const std::vector<std::uint64_t> ids = store_.Create(std::move(made));
  json::array rendered;
  for (const std::uint64_t id : ids)
    rendered.push_back(store_.Render(*store_.Find(id), origin, context));
  // An empty list also ends here, with 201, [] and created 0; at(0) is reached for a single object
  // alone.
  ApiReply reply =
      JsonReply(201, many ? json::value(std::move(rendered)) : std::move(rendered.at(0)));
  reply.created = ids.size();
  return reply;
}

// Answers in the form of a paged list but always in one page: limit and offset are ignored, and
// both links are null.
ApiReply Api::ListByName(std::string_view path, const QueryParams& params,
                         const std::string& origin, bool context) const {
  json::array results;
  std::vector<std::string_view> names;
  for (const auto& [key, value] : params) {
    // Emptiness is tested before stripping. name= therefore lists everything, while name=%20
    // leaves an empty name that matches nothing and gives count 0.
    if (key == "name" && !value.empty()) names.push_back(StripWhitespace(value));
  }
  const bool devices = path == kDeviceListPath;
  // No name filters nothing; several are ORed. Results come by id.
  std::map<std::uint64_t, json::object> byId;
  const auto each = [&](std::optional<std::string_view> name) {
    if (devices) {
      for (const Device* d : store_.DevicesNamed(name)) {
        // A device without a cluster passes null to RenderDevice.
        byId[d->id] = RenderDevice(*d, d->cluster ? store_.FindCluster(*d->cluster) : nullptr,
                                   origin, context);
      }
    } else {
      for (const Cluster* c : store_.ClustersNamed(name)) {
        json::object o = RenderNestedCluster(*c, origin);
        o["custom_fields"] = json::object{};
        byId[c->id] = std::move(o);
      }
    }
  };
  // Depends on the number of names, blank ones included, so a search by a blank name does not turn
  // into the full list.
  if (names.empty()) {
    each(std::nullopt);
  } else {
    for (const auto name : names) {
      if (!name.empty()) each(name);
    }
  }
  for (auto& [id, o] : byId) results.push_back(std::move(o));
  return JsonReply(200, json::object{{"count", results.size()},
                                     {"next", nullptr},
                                     {"previous", nullptr},
                                     {"results", std::move(results)}});
}

// Picks the scheme and host for links: the advertised origin if set, otherwise X-Forwarded-Host,
// then Host, then localHost. A blank header counts as absent.
std::string Api::Origin(const ApiRequest& req, std::string_view localHost) const {
  if (!settings_.advertisedOrigin.empty()) {
    std::string_view o = settings_.advertisedOrigin;
    while (o.ends_with('/')) o.remove_suffix(1);
    // Trailing slashes are gone by now, because the paths appended to an origin begin with one.
    return std::string(o);
  }
  const std::string proto = FindHeader(req.headers, "X-Forwarded-Proto").value_or("");
  std::string host = FindHeader(req.headers, "X-Forwarded-Host").value_or("");
  if (Trim(host).empty()) host = FindHeader(req.headers, "Host").value_or("");
  if (Trim(host).empty()) host = std::string(localHost);
  // X-Forwarded-Proto outranks the server's own scheme, and a value other than https, in any case,
  // means http.
  const bool https = Trim(proto).empty() ? settings_.https : IEquals(Trim(proto), "https");
  return (https ? "https://" : "http://") + std::string(Trim(host));
}

// Builds a random UUID of version 4. The third group starts with a fixed 4. lo >> 50 leaves 14
// bits, so or-ing 0x8000 gives 8000 to bfff in the fourth, which is the variant the format asks
// for. The 36 characters and the terminator fit in buf.
std::string Api::NewRequestId() {
  const std::uint64_t hi = rng_(), lo = rng_();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFF),
                static_cast<unsigned>(0x8000 | (lo >> 50)),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

}  // namespace netbox_standin
