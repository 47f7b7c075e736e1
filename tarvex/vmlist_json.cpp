#include "tarvex/vmlist_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <vector>

#include "strfmt/strfmt.hpp"

namespace tarvex {

namespace {

namespace json = boost::json;

// Member names match regardless of case the way simple Unicode case folding does for the
// letters our names use: ASCII letters, plus the long s (U+017F) that folds to "s" and the
// Kelvin sign (U+212A) that folds to "k".
bool EqualFoldName(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = name[j];
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

enum class Ctx : std::uint8_t { List, Hv, Vms, Vm, Skip };

// Where the next value goes.
enum class Slot : std::uint8_t {
  Root,
  Ignore,
  ListVersion,
  ListHv,
  ListVms,
  HvName,
  HvFqdn,
  HvVersion,
  HvType,
  VmsEntry,
  VmName,
  VmTitle,
  VmUuid,
  VmId,
  VmDesc,
  VmDomSpec,
};

struct SlotInfo {
  const char* field;
  const char* type;
};

SlotInfo Describe(Slot s) {
  switch (s) {
    case Slot::Root:
      return {"", "tarvex.VmList"};
    case Slot::ListVersion:
      return {"VmList.version", "string"};
    case Slot::ListHv:
      return {"VmList.hv", "tarvex.Hypervisor"};
    case Slot::ListVms:
      return {"VmList.vms", "map[string]*tarvex.VM"};
    case Slot::HvName:
      return {"Hypervisor.hv.name", "string"};
    case Slot::HvFqdn:
      return {"Hypervisor.hv.fqdn", "string"};
    case Slot::HvVersion:
      return {"Hypervisor.hv.version", "uint32"};
    case Slot::HvType:
      return {"Hypervisor.hv.type", "tarvex.hvType"};
    case Slot::VmsEntry:
      return {"VmList.vms", "tarvex.VM"};
    case Slot::VmName:
      return {"VM.vms.name", "string"};
    case Slot::VmTitle:
      return {"VM.vms.title", "string"};
    case Slot::VmUuid:
      return {"VM.vms.uuid", "uuid.UUID"};
    case Slot::VmId:
      return {"VM.vms.id", "uint64"};
    case Slot::VmDesc:
      return {"VM.vms.desc", "string"};
    case Slot::VmDomSpec:
      return {"VM.vms.dom_spec", "[]uint8"};
    case Slot::Ignore:
      break;
  }
  return {"", ""};
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<VmList> result;
  std::optional<std::string> firstError;  // the first value that did not fit; parsing goes on

  bool on_document_begin(json::error_code&) {
    slot_ = Slot::Root;
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (Skipping()) return ++skipDepth_, true;
    switch (slot_) {
      case Slot::Root:
        result.emplace();
        stack_.push_back(Ctx::List);
        break;
      case Slot::ListHv:
        stack_.push_back(Ctx::Hv);
        break;
      case Slot::ListVms:
        result->VMsNull = false;
        stack_.push_back(Ctx::Vms);
        break;
      case Slot::VmsEntry: {
        // A repeated VM key starts over with a fresh record.
        auto& entry = result->VMs[vmKey_];
        entry.emplace();
        vm_ = &*entry;
        stack_.push_back(Ctx::Vm);
        break;
      }
      default:
        Mismatch("object");
        StartSkip();
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (Skipping()) return EndSkip(), true;
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (Skipping()) return ++skipDepth_, true;
    if (slot_ != Slot::Ignore) Mismatch("array");
    StartSkip();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    EndSkip();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    text_.append(s.data(), s.size());
    SelectSlot(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping() && slot_ != Slot::Ignore) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping() || slot_ == Slot::Ignore) return true;
    text_.append(s.data(), s.size());
    StoreString(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return Number(s); }

  bool on_bool(bool, json::error_code&) {
    if (!Skipping() && slot_ != Slot::Ignore) Mismatch("bool");
    return true;
  }

  bool on_null(json::error_code&) {
    if (Skipping()) return true;
    switch (slot_) {
      case Slot::Root:
        result.reset();
        break;
      case Slot::ListVms:
        result->VMs.clear();
        result->VMsNull = true;
        break;
      case Slot::VmsEntry:
        result->VMs[vmKey_].reset();
        break;
      case Slot::VmTitle:
        vm_->Title.reset();
        break;
      case Slot::VmId:
        vm_->RuntimeId.reset();
        break;
      case Slot::VmDesc:
        vm_->Desc.reset();
        break;
      case Slot::VmDomSpec:
        vm_->DomSpec.reset();
        break;
      default:
        break;  // null leaves texts, numbers, the UUID and records as they are
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Skipping() const { return skipDepth_ > 0; }
  void StartSkip() { skipDepth_ = 1; }
  void EndSkip() {
    if (skipDepth_ > 0) --skipDepth_;
  }

  void Fail(std::string message) {
    if (!firstError) firstError = std::move(message);
  }

  void Mismatch(std::string_view what) {
    SlotInfo info = Describe(slot_);
    if (slot_ == Slot::Root) {
      Fail(strfmt::Sprintf("json: cannot decode %v into value of type %v", what, info.type));
    } else {
      Fail(strfmt::Sprintf("json: cannot decode %v into field %v of type %v", what, info.field,
                           info.type));
    }
  }

  void SelectSlot(std::string_view key) {
    auto pick = [&](std::initializer_list<std::pair<const char*, Slot>> names) {
      for (const auto& [name, slot] : names) {
        if (key == name || EqualFoldName(key, name)) return slot;
      }
      return Slot::Ignore;
    };
    switch (stack_.back()) {
      case Ctx::List:
        slot_ =
            pick({{"version", Slot::ListVersion}, {"hv", Slot::ListHv}, {"vms", Slot::ListVms}});
        break;
      case Ctx::Hv:
        slot_ = pick({{"name", Slot::HvName},
                      {"fqdn", Slot::HvFqdn},
                      {"version", Slot::HvVersion},
                      {"type", Slot::HvType}});
        break;
      case Ctx::Vms:
        vmKey_.assign(key);
        slot_ = Slot::VmsEntry;
        break;
      case Ctx::Vm:
        slot_ = pick({{"name", Slot::VmName},
                      {"title", Slot::VmTitle},
                      {"uuid", Slot::VmUuid},
                      {"id", Slot::VmId},
                      {"desc", Slot::VmDesc},
                      {"dom_spec", Slot::VmDomSpec}});
        break;
      case Ctx::Skip:
        break;
    }
  }

  void StoreString(std::string s) {
    switch (slot_) {
      case Slot::ListVersion:
        result->Version = std::move(s);
        break;
      case Slot::HvName:
        result->HV.Name = std::move(s);
        break;
      case Slot::HvFqdn:
        result->HV.FQDN = std::move(s);
        break;
      case Slot::HvType:
        result->HV.Type = std::move(s);
        break;
      case Slot::VmName:
        vm_->Name = std::move(s);
        break;
      case Slot::VmTitle:
        vm_->Title = std::move(s);
        break;
      case Slot::VmDesc:
        vm_->Desc = std::move(s);
        break;
      case Slot::VmUuid: {
        auto u = Uuid::Parse(s);
        if (u) {
          vm_->UUID = *u;
        } else {
          Fail(u.error().message());
        }
        break;
      }
      case Slot::VmDomSpec: {
        auto bytes = Base64Decode(s);
        if (bytes) {
          vm_->DomSpec = std::move(*bytes);
        } else {
          Fail(bytes.error().message());
        }
        break;
      }
      default:
        Mismatch("string");
    }
  }

  // Numbers fit only the two unsigned integer fields, written as plain non-negative integers
  // within the field's width.
  bool Number(json::string_view raw) {
    if (Skipping() || slot_ == Slot::Ignore) return true;
    std::string_view text(raw.data(), raw.size());
    if (slot_ != Slot::HvVersion && slot_ != Slot::VmId) {
      Mismatch("number");
      return true;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    bool whole = ec == std::errc{} && end == text.data() + text.size();
    if (slot_ == Slot::HvVersion) {
      if (!whole || value > UINT32_MAX) {
        Mismatch("number " + std::string(text));
      } else {
        result->HV.Version = static_cast<std::uint32_t>(value);
      }
    } else if (!whole) {
      Mismatch("number " + std::string(text));
    } else {
      vm_->RuntimeId = value;
    }
    return true;
  }

  std::vector<Ctx> stack_;
  Slot slot_ = Slot::Root;
  int skipDepth_ = 0;
  std::string text_;
  std::string vmKey_;
  VM* vm_ = nullptr;
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i] (0 when invalid) and its code point.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendNullable(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    AppendJsonString(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      char32_t cp;
      std::size_t len = DecodeUtf8(s, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
             (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
             std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](std::size_t at) {
    return errors::Fail(strfmt::Sprintf("illegal base64 data at input byte %d", at));
  };
  if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        // Padding only at the very end, and "x=" never followed by a non-pad.
        if (k == 2 && text[i + 3] != '=') return illegal(i + 2);
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = Base64Value(c);
      if (v[k] < 0 || pad > 0) return illegal(i + k);
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

errors::Result<std::optional<VmList>> DecodeVmList(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::basic_parser<Handler> parser(opts);
  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) {
    return errors::Fail(
        strfmt::Sprintf("invalid JSON document at byte %v: %v", used, ec.message()));
  }
  Handler& h = parser.handler();
  if (h.firstError) return errors::Fail(*h.firstError);
  return std::move(h.result);
}

std::string EncodeVmList(const VmList& list) {
  std::string out;
  std::size_t guess = 128;
  for (const auto& [key, vm] : list.VMs) {
    guess += key.size() + 160;
    if (vm && vm->DomSpec) guess += vm->DomSpec->size() * 4 / 3 + 4;
  }
  out.reserve(guess);
  out += "{\"version\":";
  AppendJsonString(out, list.Version);
  out += ",\"hv\":{\"name\":";
  AppendJsonString(out, list.HV.Name);
  out += ",\"fqdn\":";
  AppendJsonString(out, list.HV.FQDN);
  out += ",\"version\":";
  out += std::to_string(list.HV.Version);
  out += ",\"type\":";
  AppendJsonString(out, list.HV.Type);
  if (list.VMs.empty() && list.VMsNull) {
    out += "},\"vms\":null}";
    return out;
  }
  out += "},\"vms\":{";
  bool first = true;
  for (const auto& [key, vm] : list.VMs) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    if (!vm) {
      out += "null";
      continue;
    }
    out += "{\"name\":";
    AppendJsonString(out, vm->Name);
    out += ",\"title\":";
    AppendNullable(out, vm->Title);
    out += ",\"uuid\":\"";
    out += vm->UUID.String();
    out += "\",\"id\":";
    out += vm->RuntimeId ? std::to_string(*vm->RuntimeId) : std::string("null");
    out += ",\"desc\":";
    AppendNullable(out, vm->Desc);
    out += ",\"dom_spec\":";
    if (vm->DomSpec) {
      out += '"';
      out += Base64Encode(*vm->DomSpec);
      out += '"';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace tarvex
