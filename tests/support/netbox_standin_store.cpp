#include "support/netbox_standin_store.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <optional>
#include <regex>
#include <utility>

namespace netbox_standin {
namespace json = boost::json;
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Folds ASCII letters alone and independently of the locale; the bytes of a UTF-8 letter pass
// through unchanged, so "É" and "é" stay different.
char Fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsFolded(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return Fold(a) == Fold(b); }) != hay.end();
}

// The four-iterator form of std::equal also compares the lengths, so a mere prefix does not count
// as equal.
bool EqualsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Fold(x) == Fold(y); });
}

// Makes the key of byFoldedName_. Index, Unindex and each look-up must build it in this same way,
// or entries are not found again.
std::string FoldAll(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

// Ties of the natural order: lower case before upper case, as NetBox's collation puts them.
// Compares the names with the case of every ASCII letter swapped.
int TieCompare(std::string_view a, std::string_view b) {
  // With the case swapped, "web" compares as "WEB" and "Web" as "wEB"; 'W' (87) is below 'w'
  // (119), so "web" comes first.
  const auto swapped = [](char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    return static_cast<unsigned char>(c);
  };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const unsigned char ca = swapped(a[i]), cb = swapped(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // One name is the start of the other here, and the shorter goes first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string ErrorBody(const json::value& v) {
  return json::serialize(v);
}

// Returns a view into the caller's text, so that text must outlive the result. Blanks are the
// space and the bytes from tab to carriage return.
std::string_view Strip(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A JSON value as Python's str() shows it once the JSON is parsed, which is what NetBox's
// serializer fields read numbers from and name in their refusals.
std::string PythonText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    case json::kind::null:
      return "None";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_: {
      // Python's repr of a float: the shortest text that reads back, with ".0" when whole.
      char buf[400];
      // Without a precision to_chars writes the shortest digits that read back to the same double,
      // and the fixed form keeps an exponent out of the text. The longest such text, that of a
      // tiny value near 1e-308, has fewer than 350 characters, so the buffer holds it.
      const auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
      std::string text(buf, ec == std::errc{} ? end : buf);
      // 4.0 is written as "4" and becomes "4.0"; ReadMemory later drops that ending again.
      if (text.find('.') == std::string::npos) text += ".0";
      return text;
    }
    default:
      return "{...}";  // a dict or list: no number reads from it
  }
}

// Python's int() of a text: optional blanks and sign, decimal digits (an underscore between
// two). The digits without leading zeros and the sign, or nothing.
std::optional<std::pair<bool, std::string>> PythonInt(std::string_view text) {
  // The number stays text so that no length can overflow; callers check the digit count before
  // they convert. " -007 " gives {true, "7"}, "1_000" gives {false, "1000"}, and "1__0" or "+ 5"
  // gives nothing.
  text = Strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && i > 0 && i + 1 < text.size() && IsDigit(text[i - 1]) && IsDigit(text[i + 1])) {
      continue;
    }
    if (!IsDigit(c)) return std::nullopt;
    // Leading zeros are skipped, so an empty `digits` after the loop means that only zeros were
    // read, or nothing at all.
    if (!(digits.empty() && c == '0')) digits.push_back(c);
  }
  // Tested after the sign is gone, so a lone "+" is refused just as an empty text is.
  if (text.empty()) return std::nullopt;
  // Zero loses its sign: "-0" reads as plain "0" and passes a check for negative numbers.
  if (digits.empty()) return std::pair{false, std::string("0")};
  return std::pair{negative, std::move(digits)};
}

// NetBox's ChoiceField: the plain value of one of the choices.
std::expected<std::string, std::string> ReadStatus(const json::value& v,
                                                   const std::vector<StatusChoice>& choices) {
  // null counts as the empty text, which the field refuses as blank.
  if (v.is_null() || (v.is_string() && v.get_string().empty())) {
    return std::unexpected("This field may not be blank.");
  }
  if (v.is_object() || v.is_array()) {
    return std::unexpected(
        "Value must be passed directly (e.g. \"foo\": 123); do not use a dictionary or list.");
  }
  // Only a JSON string can match a choice. A number or boolean goes straight to the last line and
  // is refused there under its Python text.
  if (v.is_string()) {
    const std::string_view text = v.get_string();
    for (const auto& c : choices) {
      if (c.value == text) return c.value;
    }
    // A text that reads as a boolean or an integer is compared, and named, as one.
    std::string lower(text);
    for (char& c : lower) c = Fold(c);
    if (lower == "true") return std::unexpected("True is not a valid choice.");
    if (lower == "false") return std::unexpected("False is not a valid choice.");
    // The refusal shows the parsed number and not the text sent: "007" gives "7 is not a valid
    // choice."
    if (const auto n = PythonInt(text)) {
      return std::unexpected((n->first ? "-" : "") + n->second + " is not a valid choice.");
    }
  }
  return std::unexpected(PythonText(v) + " is not a valid choice.");
}

// Django REST framework's DecimalField(max_digits=6, decimal_places=2) with NetBox's minimum
// 0.01, which it compares as a float: 0.01 itself is below it.
std::expected<std::optional<double>, std::string> ReadVcpus(const json::value& v) {
  // An empty optional inside a successful result: null clears the field and is no refusal.
  if (v.is_null()) return std::optional<double>{};
  // Numbers and strings take one path from here, so 2.5 and "2.5" are held to the same rules.
  const std::string all = PythonText(v);
  if (all.size() > 1000) return std::unexpected("String value too large.");
  std::string_view text = Strip(all);
  constexpr std::string_view kInvalid = "A valid number is required.";
  if (v.is_object() || v.is_array() || v.is_bool()) return std::unexpected(std::string(kInvalid));
  // Python's Decimal: sign, digits with an optional point, an optional exponent.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The value is read as `digits` times ten to the power of `exponent`: "2.50" gives "250" and -2,
  // "0.05" gives "5" and -2, "1e3" gives "1" and 3.
  std::string digits;
  long exponent = 0;
  bool point = false, any = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      any = true;
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      // Counted for each digit after the point, including zeros that `digits` leaves out;
      // otherwise "0.05" would read as 0.5.
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::unexpected(std::string(kInvalid));
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::unexpected(std::string(kInvalid));
    // PythonInt takes blanks and underscores that an exponent may not have, hence the extra search
    // for them. The limit of six digits keeps std::stol and the sum with `exponent` in range.
    const auto e = PythonInt(text.substr(i + 1));
    if (!e || e->second.size() > 6 ||
        text.substr(i + 1).find_first_of(" _\t") != std::string::npos) {
      return std::unexpected(std::string(kInvalid));
    }
    exponent += (e->first ? -1 : 1) * std::stol(e->second);
  }
  // The coefficient's digits as Decimal keeps them: zero has one.
  const long n = digits.empty() ? 1 : static_cast<long>(digits.size());
  // Counts digits as DecimalField does. "12.5" (n 3, exponent -1) has total 3, whole 2, places 1;
  // "0.05" (n 1, exponent -2) has total 2, whole 0, places 2; "1e3" has total 4, whole 4, places
  // 0.
  long total, whole, places;
  if (exponent >= 0) {
    total = n + exponent;
    whole = total;
    places = 0;
  } else if (n > -exponent) {
    total = n;
    whole = n + exponent;
    places = -exponent;
  } else {
    total = -exponent;
    whole = 0;
    places = total;
  }
  // The order of the three checks decides which message is given: "12345.678" breaks all three and
  // is refused for its eight digits.
  if (total > 6) return std::unexpected("Ensure that there are no more than 6 digits in total.");
  // Trailing zeros of a text count: "1.500" is refused for three places, while the JSON number
  // 1.500 has become "1.5" by now and passes.
  if (places > 2) {
    return std::unexpected("Ensure that there are no more than 2 decimal places.");
  }
  if (whole > 4) {
    return std::unexpected("Ensure that there are no more than 4 digits before the decimal point.");
  }
  // At most six digits now: the value in hundredths is exact.
  long hundredths = digits.empty() ? 0 : std::stol(digits);
  // Scales to hundredths. `exponent` is at least -2 after the check of places, so this only ever
  // multiplies: "12.5" is 125 with exponent -1, one step gives 1250, and the result is 12.5.
  for (long k = exponent + 2; k > 0; --k) hundredths *= 10;
  if (negative) hundredths = -hundredths;
  // Zero and negative values are refused here too; 0.02 is the smallest value that passes.
  if (hundredths <= 1)
    return std::unexpected("Ensure this value is greater than or equal to 0.01.");
  return std::optional<double>(static_cast<double>(hundredths) / 100.0);
}

// Django REST framework's IntegerField with the bounds of a PositiveIntegerField.
std::expected<std::optional<std::int64_t>, std::string> ReadMemory(const json::value& v) {
  // As in ReadVcpus, null succeeds with an empty value and clears the field.
  if (v.is_null()) return std::optional<std::int64_t>{};
  std::string text = PythonText(v);
  if (text.size() > 1000) return std::unexpected("String value too large.");
  constexpr std::string_view kInvalid = "A valid integer is required.";
  if (v.is_object() || v.is_array() || v.is_bool()) return std::unexpected(std::string(kInvalid));
  // A point followed only by zeros (and blanks) at the end is dropped first: "2.0" is 2.
  static const std::regex kDecimal(R"(\.0*\s*$)");
  // Lets whole floats through, as 2048.0 arrives here as "2048.0". "2.5" keeps its point, which
  // PythonInt then refuses.
  text = std::regex_replace(text, kDecimal, "", std::regex_constants::format_first_only);
  const auto n = PythonInt(text);
  if (!n) return std::unexpected(std::string(kInvalid));
  if (n->first && n->second != "0") {
    return std::unexpected("Ensure this value is greater than or equal to 0.");
  }
  // Ten digits compare correctly as text because both sides have the same length and no leading
  // zeros. Only values that pass reach std::stoll, so it cannot overflow.
  if (n->second.size() > 10 || (n->second.size() == 10 && n->second > "2147483647")) {
    return std::unexpected("Ensure this value is less than or equal to 2147483647.");
  }
  return std::optional<std::int64_t>(std::stoll(n->second));
}

}  // namespace

// Compares runs of digits by value and other characters by folded byte, so "vm9" comes before
// "vm10". Returns 0 also for names that are not identical, such as "vm01" and "vm1" or "VM" and
// "vm"; NetBoxOrder settles those ties.
int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // Leading zeros go, but one digit stays, so "000" counts as "0".
      std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. No conversion takes place, so a run may have any length.
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db)) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(Fold(a[i]));
    const auto cb = static_cast<unsigned char>(Fold(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // The name with characters left over sorts after the one that has ended.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The id comes last so that two VMs with the same name still have a definite order. The order
// reads name and id from the VM itself, so neither may change while the VM is indexed.
bool Store::NetBoxOrder::operator()(const Vm* a, const Vm* b) const {
  if (const int c = NaturalCompare(a->name, b->name)) return c < 0;
  if (const int c = TieCompare(a->name, b->name)) return c < 0;
  return a->id < b->id;
}

// Sorted because every look-up of a field is a binary search. The two other vectors get one entry
// for each field, and position i means the same field in all three.
Store::Store(std::vector<std::string> customFields) : fields_(std::move(customFields)) {
  std::sort(fields_.begin(), fields_.end());
  logic_.assign(fields_.size(), FilterLogic::Loose);
  regex_.assign(fields_.size(), std::string{});
}

void Store::AddCustomField(std::string field) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field) return;
  // The position is taken as a number before the insertion, which invalidates the iterator; the
  // parallel vectors need it afterwards.
  const auto at = it - fields_.begin();
  // Existing VMs get the field as null, because MergeCustomFields expects every known field in
  // every VM. This must come before `field` is moved away below.
  for (auto& [id, vm] : vms_) vm.customFields[field] = nullptr;
  fields_.insert(it, std::move(field));
  logic_.insert(logic_.begin() + at, FilterLogic::Loose);
  regex_.insert(regex_.begin() + at, std::string{});
}

void Store::RemoveCustomField(std::string_view field) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it == fields_.end() || *it != field) return;
  // Taken before the erase invalidates the iterator, so that all three vectors lose the same
  // entry.
  const auto at = it - fields_.begin();
  for (auto& [id, vm] : vms_) vm.customFields.erase(field);
  fields_.erase(it);
  logic_.erase(logic_.begin() + at);
  regex_.erase(regex_.begin() + at);
}

// An empty pattern turns the check off. An unknown field is ignored, though its pattern must still
// compile. Values already stored are not checked here, but by the next PATCH that sends custom
// fields.
void Store::SetCustomFieldRegex(std::string_view field, std::string regex) {
  // A pattern that does not compile throws here, in the test that set it, as NetBox refuses it.
  if (!regex.empty()) (void)std::regex(regex);
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field)
    regex_[static_cast<std::size_t>(it - fields_.begin())] = std::move(regex);
}

bool Store::HasCustomField(std::string_view field) const {
  return std::binary_search(fields_.begin(), fields_.end(), field);
}

void Store::SetCustomFieldFilterLogic(std::string_view field, FilterLogic logic) {
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), field);
  if (it != fields_.end() && *it == field)
    logic_[static_cast<std::size_t>(it - fields_.begin())] = logic;
}

// Stores a VM, replacing one with the same id. Id 0 asks for the next free one, and a given id
// moves the counter past it: after id 40 the next is at least 41. Remove does not lower the
// counter, so ids are not handed out twice.
std::uint64_t Store::Add(Vm vm) {
  if (vm.id == 0) vm.id = nextId_;
  nextId_ = std::max(nextId_, vm.id + 1);
  // Rebuilds the custom fields so that the VM has exactly the store's fields: missing ones become
  // null, unknown ones are dropped.
  json::object fields;
  for (const auto& name : fields_) {
    const auto it = vm.customFields.find(name);
    fields[name] = it == vm.customFields.end() ? json::value(nullptr) : it->value();
  }
  vm.customFields = std::move(fields);
  const std::uint64_t id = vm.id;
  if (const auto it = vms_.find(id); it != vms_.end()) {
    // The old entries are found through the old name, so they must go before the VM is
    // overwritten, and the new ones can only be made afterwards.
    Unindex(it->second);
    it->second = std::move(vm);
    Index(it->second);
  } else {
    // Indexed only once it is in the map, since the indexes hold the address of the stored element
    // and not of the parameter.
    Index(vms_.emplace(id, std::move(vm)).first->second);
  }
  return id;
}

void Store::Index(const Vm& vm) {
  ordered_.insert(&vm);
  byFoldedName_.emplace(FoldAll(vm.name), &vm);
}

// Must run while the VM still has the name it was indexed under. Several VMs can share a folded
// name, so the address picks out the one entry to erase.
void Store::Unindex(const Vm& vm) {
  ordered_.erase(&vm);
  auto [first, last] = byFoldedName_.equal_range(FoldAll(vm.name));
  for (; first != last; ++first) {
    if (first->second == &vm) {
      byFoldedName_.erase(first);
      break;
    }
  }
}

// Points at the stored VM itself: a later Patch changes what the caller sees, and Remove ends its
// life.
const Vm* Store::Find(std::uint64_t id) const {
  const auto it = vms_.find(id);
  return it == vms_.end() ? nullptr : &it->second;
}

bool Store::Remove(std::uint64_t id) {
  const auto it = vms_.find(id);
  if (it == vms_.end()) return false;
  // Before the erase, because the indexes read the VM through its address.
  Unindex(it->second);
  vms_.erase(it);
  return true;
}

std::vector<Vm> Store::All() const {
  std::vector<Vm> out;
  out.reserve(vms_.size());
  for (const auto& [id, vm] : vms_) out.push_back(vm);
  return out;
}

// A VM must pass all three kinds of filter: its name is one of the exact names, it contains one of
// the `contains` texts, and every custom field filter holds. A kind that is empty does not
// restrict. The result is in NetBoxOrder on both paths.
std::vector<const Vm*> Store::Search(const SearchFilter& filter) const {
  // Each custom field filter with the field's logic; one of a field the store does not know
  // matches nothing.
  std::vector<std::pair<const CustomFieldFilter*, bool>> byField;  // the filter, exact logic
  for (const auto& f : filter.customFields) {
    const auto it = std::lower_bound(fields_.begin(), fields_.end(), f.field);
    // All custom field filters must hold, so one that can match nothing settles the whole search.
    if (it == fields_.end() || *it != f.field || f.value.empty()) return {};
    byField.emplace_back(
        &f, logic_[static_cast<std::size_t>(it - fields_.begin())] == FilterLogic::Exact);
  }
  const auto contains = [&](const Vm& vm) {
    const bool names = filter.contains.empty() ||
                       std::any_of(filter.contains.begin(), filter.contains.end(),
                                   [&](const auto& s) { return ContainsFolded(vm.name, s); });
    return names && std::all_of(byField.begin(), byField.end(), [&](const auto& f) {
             const json::value* v = vm.customFields.if_contains(f.first->field);
             // A null value matches no filter, whichever logic the field has.
             if (!v || !v->is_string()) return false;
             const std::string_view text = v->get_string();
             return f.second ? EqualsFolded(text, f.first->value)
                             : ContainsFolded(text, f.first->value);
           });
  };
  std::vector<const Vm*> out;
  // Without exact names every VM is visited; ordered_ already has the order of the reply, so no
  // sort is needed.
  if (filter.exact.empty()) {
    for (const Vm* vm : ordered_) {
      if (contains(*vm)) out.push_back(vm);
    }
    return out;
  }
  // The wanted names grouped by their folded form; each group is one look-up, so a name asked
  // twice (or in two letter cases) yields its VMs once.
  std::vector<std::pair<std::string, std::string_view>> wanted;
  wanted.reserve(filter.exact.size());
  for (const auto& name : filter.exact) wanted.emplace_back(FoldAll(name), name);
  // Brings the spellings of one folded name together. "VM1", "db" and "vm1" form two groups, "db"
  // and "vm1", the second with two spellings.
  std::sort(wanted.begin(), wanted.end());
  for (auto group = wanted.begin(); group != wanted.end();) {
    const auto end =
        std::find_if(group, wanted.end(), [&](const auto& w) { return w.first != group->first; });
    auto [first, last] = byFoldedName_.equal_range(group->first);
    for (; first != last; ++first) {
      const Vm& vm = *first->second;
      // The index only finds candidates that agree apart from case. Unless foldExact_ is set, the
      // name must also equal one of the spellings asked for: "Vm1" is not found by "VM1" and
      // "vm1".
      const bool exact =
          foldExact_ || std::any_of(group, end, [&](const auto& w) { return w.second == vm.name; });
      if (exact && contains(vm)) out.push_back(&vm);
    }
    group = end;
  }
  // The groups come in byte order of the folded names, where "vm10" precedes "vm9".
  std::sort(out.begin(), out.end(), NetBoxOrder{});
  return out;
}

// An empty error text means that there is no such VM; a refusal carries the JSON error body.
std::expected<const Vm*, std::string> Store::Patch(std::uint64_t id, const json::object& body) {
  const auto it = vms_.find(id);
  if (it == vms_.end()) return std::unexpected(std::string{});
  // Works on a copy, so a refusal returns with the VM and both indexes untouched.
  auto patched = Patched(it->second, body);
  if (!patched) return std::unexpected(std::move(patched.error()));
  Unindex(it->second);
  it->second = std::move(*patched);
  Index(it->second);
  return &it->second;
}

// Ids that are not in the store are skipped without an error, so a caller that must refuse them
// has to check first. The bodies are borrowed and must live until the call returns.
std::expected<std::vector<const Vm*>, std::string> Store::PatchEach(
    const std::vector<Update>& updates) {
  // The later body replaces the earlier one and is not merged with it: a status and then a memory
  // for the same id change only the memory.
  std::map<std::uint64_t, const json::object*> byId;  // the later update of an id wins
  for (const auto& u : updates) byId[u.id] = u.body;
  std::vector<Vm*> vms;
  for (const auto& [id, body] : byId) {
    if (const auto it = vms_.find(id); it != vms_.end()) vms.push_back(&it->second);
  }
  // Sets the order of the reply, and also which refusal is reported when several VMs have one, as
  // the first ends the call.
  std::sort(vms.begin(), vms.end(), NetBoxOrder{});
  // Every update first, so that a refusal leaves every VM as it was.
  std::vector<Vm> patched;
  patched.reserve(vms.size());
  for (const Vm* vm : vms) {
    auto p = Patched(*vm, *byId.at(vm->id));
    if (!p) return std::unexpected(std::move(p.error()));
    patched.push_back(std::move(*p));
  }
  std::vector<const Vm*> out;
  out.reserve(vms.size());
  // No check is left from here on. patched[i] belongs to vms[i], and each VM leaves the indexes
  // before it is overwritten.
  for (std::size_t i = 0; i < vms.size(); ++i) {
    Unindex(*vms[i]);
    *vms[i] = std::move(patched[i]);
    Index(*vms[i]);
    out.push_back(vms[i]);
  }
  return out;
}

// Returns the VM as it would be after the body, or the error body; the store stays as it is. Only
// status, vcpus, memory and custom_fields are read, so a name or id in the body has no effect.
std::expected<Vm, std::string> Store::Patched(const Vm& vm, const json::object& body) const {
  Vm out = vm;
  // Each field's refusal, in the order of NetBox's serializer; all of them in one reply.
  json::object refused;
  const auto refuse = [&](std::string_view key, std::string text) {
    refused[key] = json::array{json::string(text)};
  };
  if (const json::value* v = body.if_contains("status")) {
    auto status = ReadStatus(*v, choices_);
    if (status) {
      out.status = std::move(*status);
    } else {
      refuse("status", std::move(status.error()));
    }
  }
  if (const json::value* v = body.if_contains("vcpus")) {
    auto vcpus = ReadVcpus(*v);
    if (vcpus) {
      out.vcpus = *vcpus;
    } else {
      refuse("vcpus", std::move(vcpus.error()));
    }
  }
  if (const json::value* v = body.if_contains("memory")) {
    auto memory = ReadMemory(*v);
    if (memory) {
      out.memory = *memory;
    } else {
      refuse("memory", std::move(memory.error()));
    }
  }
  // Custom fields are looked at only after these fields pass: a bad status together with an
  // unknown custom field reports the status alone.
  if (!refused.empty()) return std::unexpected(ErrorBody(refused));
  if (const json::value* fields = body.if_contains("custom_fields")) {
    auto merged = MergeCustomFields(vm, *fields);
    if (!merged) return std::unexpected(std::move(merged.error()));
    out.customFields = std::move(*merged);
  }
  return out;
}

json::object Store::Render(const Vm& vm, std::string_view origin, bool configContext) const {
  const auto it = std::find_if(choices_.begin(), choices_.end(),
                               [&](const StatusChoice& c) { return c.value == vm.status; });
  // A status that is not among the choices is shown with its own value as label.
  json::object o = RenderVm(
      vm, origin, it == choices_.end() ? std::string_view(vm.status) : it->label, configContext);
  // Cluster id 0 stands for none. A known cluster replaces whatever RenderVm wrote under this key,
  // while an unknown one leaves it.
  if (const Cluster* cluster = vm.cluster ? FindCluster(vm.cluster) : nullptr) {
    o["cluster"] = RenderNestedCluster(*cluster, origin);
  }
  return o;
}

std::expected<json::object, std::string> Store::MergeCustomFields(const Vm& vm,
                                                                  const json::value& fields) const {
  if (fields.is_null()) {
    return std::unexpected(
        ErrorBody({{"custom_fields", json::array{"This field may not be null."}}}));
  }
  if (!fields.is_object()) {
    return std::unexpected(ErrorBody(
        {{"custom_fields",
          json::array{"Invalid data format. Custom field data must be passed as a dictionary "
                      "mapping field names to their values."}}}));
  }
  // Starts from the stored values, so fields that the request does not name keep theirs.
  json::object merged = vm.customFields;
  for (const auto& [key, value] : fields.as_object()) {
    // The first unknown key ends the call; nothing is lost, as `merged` is a local copy.
    if (!HasCustomField(key)) {
      const std::string text =
          "Custom field '" + std::string(key) + "' does not exist for this object type.";
      return std::unexpected(ErrorBody({{"custom_fields", {{key, text}}}}));
    }
    merged[key] = value;
  }
  // NetBox validates every field of the merged data, in the order of the fields; null and ""
  // pass unchecked.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::string& name = fields_[i];
    // at() relies on every known field being present, as null if unset; Add, AddCustomField and
    // CheckNew see to that.
    const json::value& v = merged.at(name);
    // match_continuous ties the match to the start of the value but not to its end, like Python's
    // re.match: the pattern "ab" accepts "abc" and refuses "xab".
    std::string why;
    if (!v.is_null() && !v.is_string()) {
      why = "Value must be a string.";
    } else if (v.is_string() && !v.get_string().empty() && !regex_[i].empty() &&
               !std::regex_search(std::string(v.get_string()), std::regex(regex_[i]),
                                  std::regex_constants::match_continuous)) {
      why = "Value must match regex '" + regex_[i] + "'";
    }
    if (!why.empty()) {
      const std::string text = "Invalid value for custom field '" + name + "': " + why;
      return std::unexpected(ErrorBody({{"__all__", json::array{json::string(text)}}}));
    }
  }
  return merged;
}

// Id 0 takes the highest id plus one, so after 1 and 7 comes 8, and the first cluster gets 1. An
// id already in use replaces that cluster.
std::uint64_t Store::AddCluster(Cluster cluster) {
  if (cluster.id == 0) cluster.id = clusters_.empty() ? 1 : clusters_.rbegin()->first + 1;
  const std::uint64_t id = cluster.id;
  clusters_[id] = std::move(cluster);
  return id;
}

const Cluster* Store::FindCluster(std::uint64_t id) const {
  const auto it = clusters_.find(id);
  return it == clusters_.end() ? nullptr : &it->second;
}

// No name lists every cluster. With a name, foldExact_ decides whether letter case counts, as it
// does for the exact names of Search.
std::vector<const Cluster*> Store::ClustersNamed(std::optional<std::string_view> name) const {
  std::vector<const Cluster*> out;
  for (const auto& [id, c] : clusters_) {
    if (!name || (foldExact_ ? EqualsFolded(c.name, *name) : c.name == *name)) out.push_back(&c);
  }
  return out;
}

// Ids are given out as in AddCluster, counted separately from those of clusters and VMs.
std::uint64_t Store::AddDevice(Device device) {
  if (device.id == 0) device.id = devices_.empty() ? 1 : devices_.rbegin()->first + 1;
  const std::uint64_t id = device.id;
  devices_[id] = std::move(device);
  return id;
}

std::vector<const Device*> Store::DevicesNamed(std::optional<std::string_view> name) const {
  std::vector<const Device*> out;
  for (const auto& [id, d] : devices_) {
    if (!name || (foldExact_ ? EqualsFolded(d.name, *name) : d.name == *name)) out.push_back(&d);
  }
  return out;
}

namespace {

constexpr std::size_t kMaxNameLength = 64;

json::array Why(std::string_view text) {
  return json::array{json::string(text)};
}

}  // namespace

// Checks one item of a POST without storing it. The errors come back as an object and not as text,
// so a caller can place them in the reply for a single item or for a list.
std::expected<Vm, json::object> Store::CheckNew(const json::value& item) const {
  if (!item.is_object()) {
    const char* type = item.is_array() ? "list" : item.is_string() ? "str" : "other";
    return std::unexpected(json::object{
        {"non_field_errors",
         Why(std::string("Invalid data. Expected a dictionary, but got ") + type + ".")}});
  }
  const json::object& o = item.as_object();
  json::object errors;
  Vm vm;
  if (const json::value* name = o.if_contains("name"); !name) {
    errors["name"] = Why("This field is required.");
  } else if (name->is_null()) {
    errors["name"] = Why("This field may not be null.");
  } else if (name->is_string() || name->is_number()) {
    // A number is taken as its text, as the framework's text field does.
    std::string text(Strip(PythonText(*name)));
    if (text.empty()) {
      errors["name"] = Why("This field may not be blank.");
    } else if (text.size() > kMaxNameLength) {
      errors["name"] = Why("Ensure this field has no more than 64 characters.");
    }
    vm.name = std::move(text);
  } else {
    errors["name"] = Why("Not a valid string.");
  }
  if (const json::value* cluster = o.if_contains("cluster"); !cluster) {
    errors["cluster"] = Why("This field is required.");
  } else if (cluster->is_null()) {
    errors["cluster"] = Why("This field may not be null.");
  } else if (cluster->is_int64() || cluster->is_uint64()) {
    // A negative number becomes 0 before the conversion, which would throw on it. AddCluster never
    // stores id 0, so 0 and every negative number end as "not found", with the number as it was
    // sent in the message.
    const bool negative = cluster->is_int64() && cluster->get_int64() < 0;
    const std::uint64_t id = negative ? 0 : cluster->to_number<std::uint64_t>();
    if (!FindCluster(id)) {
      errors["cluster"] =
          Why("Related object not found using the provided numeric ID: " + PythonText(*cluster));
    }
    vm.cluster = id;
  } else {
    errors["cluster"] =
        Why("Related objects must be referenced by numeric ID or by dictionary of attributes. "
            "Received an unrecognized value: " +
            PythonText(*cluster));
  }
  // NetBox's own fields and the custom fields as a PATCH checks them, their refusals beside
  // those of name and cluster.
  for (const auto& name : fields_) vm.customFields[name] = nullptr;
  // Patched starts from a copy of `vm`, so the name and cluster read above survive when its result
  // is taken back.
  if (auto patched = Patched(vm, o)) {
    vm = std::move(*patched);
  } else {
    // Patched reports its refusals as serialized JSON, so they are parsed again to put each key
    // beside the others.
    const json::value why = json::parse(patched.error());
    for (const auto& [k, v] : why.as_object()) errors[k] = v;
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  // The model's own check, after the fields passed: NetBox 3.1 has no database constraint for
  // VMs without a tenant, so it compares with the VMs saved so far, byte for byte.
  auto [first, last] = byFoldedName_.equal_range(FoldAll(vm.name));
  // The folded index yields the candidates, and the byte comparison decides: "Web1" and "web1" may
  // share a cluster, two VMs named "web1" may not.
  for (; first != last; ++first) {
    const Vm& other = *first->second;
    if (other.name == vm.name && other.cluster == vm.cluster && !other.extra.contains("tenant")) {
      return std::unexpected(json::object{
          {"name", Why("A virtual machine with this name already exists in the assigned "
                       "cluster.")}});
    }
  }
  return vm;
}

// Does no checks of its own and expects VMs that CheckNew let pass. The ids come back in the order
// of the VMs given.
std::vector<std::uint64_t> Store::Create(std::vector<Vm> vms) {
  std::vector<std::uint64_t> ids;
  ids.reserve(vms.size());
  for (auto& vm : vms) ids.push_back(Add(std::move(vm)));
  return ids;
}

// Nothing is put between the list path and the id, so kVmListPath has to end with a slash.
std::string VmPath(std::uint64_t id) {
  return std::string(kVmListPath) + std::to_string(id) + "/";
}

json::object RenderVm(const Vm& vm, std::string_view origin, std::string_view statusLabel,
                      bool configContext) {
  const std::string base(origin);
  json::object o;
  o["id"] = vm.id;
  o["url"] = base + VmPath(vm.id);
  o["display_url"] = base + "/virtualization/virtual-machines/" + std::to_string(vm.id) + "/";
  o["display"] = vm.display.value_or(vm.name);
  o["name"] = vm.name;
  o["status"] = json::object{{"value", vm.status}, {"label", statusLabel}};
  // Every key is present in the reply even when it has no value; those with one are overwritten
  // below.
  for (const char* key : {"site", "cluster", "device", "role", "tenant", "platform", "primary_ip",
                          "vcpus", "memory", "disk"}) {
    o[key] = nullptr;
  }
  if (vm.vcpus) o["vcpus"] = *vm.vcpus;
  if (vm.memory) o["memory"] = *vm.memory;
  o["description"] = "";
  o["comments"] = "";
  o["tags"] = json::array{};
  o["custom_fields"] = vm.customFields;
  o["config_context"] = json::object{};
  // Fixed times keep the replies the same from run to run; a PATCH does not move them.
  o["created"] = "2025-01-06T09:00:00.000000Z";
  o["last_updated"] = "2025-01-06T09:00:00.000000Z";
  // Comes after the built-in keys so that an entry of `extra` can replace any of them.
  for (const auto& [key, value] : vm.extra) o[key] = value;
  // Comes after `extra`, so a config context given there is left out as well.
  if (!configContext) o.erase("config_context");
  return o;
}

// The short form in which an object shows the cluster it belongs to.
json::object RenderNestedCluster(const Cluster& cluster, std::string_view origin) {
  return json::object{{"id", cluster.id},
                      {"url", std::string(origin) + std::string(kClusterListPath) +
                                  std::to_string(cluster.id) + "/"},
                      {"display", cluster.name},
                      {"name", cluster.name}};
}

// `cluster` may be null, which shows as a JSON null. The caller looks it up, as this function has
// no access to the store.
json::object RenderDevice(const Device& device, const Cluster* cluster, std::string_view origin,
                          bool configContext) {
  json::object o;
  o["id"] = device.id;
  o["url"] = std::string(origin) + std::string(kDeviceListPath) + std::to_string(device.id) + "/";
  o["display"] = device.name;
  o["name"] = device.name;
  o["status"] = json::object{{"value", "active"}, {"label", "Active"}};
  o["cluster"] = cluster ? json::value(RenderNestedCluster(*cluster, origin)) : nullptr;
  o["custom_fields"] = json::object{};
  if (configContext) o["config_context"] = json::object{};
  return o;
}

}  // namespace netbox_standin
