/*
 * Turns the inventory document into a VmList and back. Decoding is event-driven: Decode repairs
 * surrogate escapes and feeds the text to Boost.JSON's parser, whose callbacks in Handler use each
 * key to choose a Slot and then store the next value there. Values of the wrong type are noted and
 * passed over, so parsing runs on and a syntax error further along takes precedence. Memory is
 * estimated as the parse goes and charged to an optional budget, which can stop it. Encoding
 * writes the members in a fixed order with its own string escaping and Base64.
 */
#include "tarvex/vmlist_json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "strfmt/strfmt.hpp"
#include "strfmt/utf8.hpp"
#include "tarvex/fold.hpp"

namespace tarvex {

namespace {

namespace json = boost::json;

// The kind of object that is open; it decides how SelectSlot reads the next key.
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

// Names a slot for the error texts. The root has no field name, and Mismatch words its message
// differently for it. Ignore yields empty texts because its values are passed over before a
// mismatch is reported.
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

// The parser calls these members in document order: a key sets slot_, and the value that follows
// is stored by it. A callback that returns false must also set the error code, which Within does.
// While skipDepth_ is above zero, callbacks just track nesting and leave the result alone.
class Handler {
 public:
  // The parser requires these four limits from its handler. The largest size_t switches them off,
  // which leaves the budget, when there is one, to bound memory.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<VmList> result;
  std::optional<std::string> firstError;  // the first value that did not fit; parsing goes on
  DecodeBudget* budget = nullptr;         // none: nothing is counted
  bool overBudget = false;

  // Counts one block of `bytes`; false once the budget refused to grow.
  bool Charge(std::size_t bytes) {
    // A refusal is final: later charges return false without asking again. Without a budget this
    // returns true.
    if (!budget || overBudget) return !overBudget;
    // The allocator rounds a block up to its size class (a quarter more at most) and keeps a
    // little of its own.
    budget->held += bytes + bytes / 4 + 16;
    // With granted at 1000, a held of 1100 asks for 1500, while a held of 2000 asks for 2000.
    // Nothing in the handler lowers held, so replaced values stay counted.
    if (budget->held <= budget->granted) return true;
    // Asked for generously, so a large document does not ask at every block.
    const std::size_t want = std::max(budget->held, budget->granted + budget->granted / 2);
    if (budget->grow && budget->grow(want)) {
      budget->granted = want;
      return true;
    }
    // granted stays at the last agreed figure because Decode quotes it in the error text; the
    // figure that was turned down goes into refused.
    budget->refused = want;
    overBudget = true;
    return false;
  }

  bool on_document_begin(json::error_code&) {
    // No key comes before the top-level value, so its slot is set here.
    slot_ = Slot::Root;
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    // Containers inside a skipped value just deepen the count. In {"x":{"y":[]}} the unknown "x"
    // sets it to 1, the array raises it to 2, and the two ends bring it back to 0.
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
        // Entries already in the map are kept, so a repeated "vms" object adds to the first.
        result->VMsNull = false;
        stack_.push_back(Ctx::Vms);
        break;
      case Slot::VmsEntry: {
        // A repeated VM key starts over with a fresh record.
        ChargeEntry();
        // The charge above is not tested here: the entry is still made, and Within stops the parse
        // when the callback ends.
        auto& entry = result->VMs[vmKey_];
        entry.emplace();
        // Map nodes do not move when others are inserted, so this pointer holds while the VM's
        // members are read. It is used by the Vm slots alone, and those are reached only after
        // this line has set it for the current VM.
        vm_ = &*entry;
        stack_.push_back(Ctx::Vm);
        break;
      }
      case Slot::Ignore:
        StartSkip();  // an unknown member: whatever it holds is passed over
        break;
      default:
        // The contents are skipped, not refused, so the rest of the document is still checked for
        // syntax.
        Mismatch("object");
        StartSkip();
    }
    return Within(ec);
  }

  bool on_object_end(std::size_t, json::error_code&) {
    // A skipped object pushed nothing on stack_, so its end must not pop.
    if (Skipping()) return EndSkip(), true;
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (Skipping()) return ++skipDepth_, true;
    // No field takes an array, so each one is passed over; under a known key it is also an error.
    if (slot_ != Slot::Ignore) Mismatch("array");
    StartSkip();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    // Needs no Skipping() test, because on_array_begin leaves the depth above zero whichever way
    // it returns.
    EndSkip();
    return true;
  }

  // A key may come in several pieces. They gather in text_ until on_key brings the last one, so
  // text_ must be empty when a key or string starts.
  bool on_key_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!Skipping()) {
      text_.append(s.data(), s.size());
      ChargeScratch(text_, textCounted_);
    }
    return Within(ec);
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (Skipping()) return true;
    text_.append(s.data(), s.size());
    ChargeScratch(text_, textCounted_);
    // text_ is cleared after this call, not before it, because the repaired view may point into
    // text_.
    SelectSlot(Repaired(text_));
    text_.clear();
    return Within(ec);
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!Skipping() && slot_ != Slot::Ignore) {
      text_.append(s.data(), s.size());
      ChargeScratch(text_, textCounted_);
    }
    return Within(ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    // Returning early leaves text_ empty, since on_string_part gathers nothing for skipped or
    // ignored strings.
    if (Skipping() || slot_ == Slot::Ignore) return true;
    // A string that arrived in one piece is used where it lies, without a copy.
    if (text_.empty()) {
      StoreString(Repaired(std::string_view(s.data(), s.size())));
      return Within(ec);
    }
    text_.append(s.data(), s.size());
    ChargeScratch(text_, textCounted_);
    StoreString(Repaired(text_));
    text_.clear();
    return Within(ec);
  }

  // Pieces of numbers are dropped. This depends on Decode passing the whole document in one
  // write_some, so that the final callback has the number's complete text; feeding the parser in
  // chunks would lose digits.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // The value the parser computed is ignored and the raw text is read again, so one rule applies
  // whether the parser saw an integer or a double.
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return Number(s); }

  bool on_bool(bool, json::error_code&) {
    if (!Skipping() && slot_ != Slot::Ignore) Mismatch("bool");
    return true;
  }

  bool on_null(json::error_code& ec) {
    if (Skipping()) return true;
    switch (slot_) {
      case Slot::Root:
        result.reset();
        break;
      case Slot::ListVms:
        // A null after an earlier "vms" object discards its entries, so the last occurrence
        // decides.
        result->VMs.clear();
        result->VMsNull = true;
        break;
      case Slot::VmsEntry:
        ChargeEntry();
        // The key stays in the map with an absent record, which EncodeVmList writes back as null.
        result->VMs[vmKey_].reset();
        break;
      case Slot::VmTitle:
        // An optional field is emptied, so null after a repeated member removes the earlier value.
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
    return Within(ec);
  }

  // Comments are off in the default parse options; the parser's handler interface asks for these
  // two all the same.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A text longer than the string's own room (15 bytes) takes a block of its own.
  bool ChargeText(std::size_t size) { return size <= 15 || Charge(size + 1); }
  // What a scratch buffer took since it was last counted.
  void ChargeScratch(const std::string& buf, std::size_t& counted) {
    // Charges growth alone, since the buffers keep their room when cleared. From nothing to a
    // capacity of 30 it charges 15, as the first 15 bytes lie inside the string object; from 30 to
    // 60 it charges 30.
    if (buf.capacity() > counted && buf.capacity() > 15) {
      Charge(buf.capacity() - std::max<std::size_t>(counted, 15));
      counted = buf.capacity();
    }
  }
  // Ends a callback: parsing stops once the budget refused.
  bool Within(json::error_code& ec) {
    if (!overBudget) return true;
    // The parser wants some error code with a false return. This one does not reach the caller,
    // because Decode looks at overBudget before it looks at the code.
    ec = json::error::exception;
    return false;
  }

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

  // Sets slot_ for the value that follows. stack_ is not empty here, since a key outside a skip
  // belongs to an object that was pushed when it began.
  void SelectSlot(std::string_view key) {
    auto pick = [&](std::initializer_list<std::pair<const char*, Slot>> names) {
      for (const auto& [name, slot] : names) {
        // Exact names are tried before folding, and "Version" finds the same slot as "version". A
        // name that matches none gives Ignore, so unknown members are no error.
        if (key == name || EqualFoldKey(key, name)) return slot;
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
        // VM names are data and are kept with their case. The copy is needed because key may point
        // into a scratch buffer that is reused before the value arrives.
        vmKey_.assign(key);
        ChargeScratch(vmKey_, keyCounted_);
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

  // The text with invalid UTF-8 replaced, in the scratch buffer when anything was.
  std::string_view Repaired(std::string_view s) {
    std::string_view out = strfmt::ReplaceInvalidUtf8(s, repaired_);
    ChargeScratch(repaired_, repairedCounted_);
    return out;
  }

  // A VM entry of the map: its node, and its key when that needs a block of its own.
  void ChargeEntry() {
    // The four pointers stand for the tree links and colour a map node carries beside its pair.
    Charge(sizeof(std::pair<const std::string, std::optional<VM>>) + 4 * sizeof(void*));
    ChargeText(vmKey_.size());
  }

  void StoreString(std::string_view s) {
    // A UUID is stored in place in 16 bytes and takes no block. dom_spec is charged further down
    // by its decoded size, which is smaller than its text.
    if (slot_ != Slot::VmUuid && slot_ != Slot::VmDomSpec) ChargeText(s.size());
    switch (slot_) {
      case Slot::ListVersion:
        result->Version.assign(s);
        break;
      case Slot::HvName:
        result->HV.Name.assign(s);
        break;
      case Slot::HvFqdn:
        result->HV.FQDN.assign(s);
        break;
      case Slot::HvType:
        result->HV.Type.assign(s);
        break;
      case Slot::VmName:
        vm_->Name.assign(s);
        break;
      case Slot::VmTitle:
        vm_->Title.emplace(s);
        break;
      case Slot::VmDesc:
        vm_->Desc.emplace(s);
        break;
      case Slot::VmUuid: {
        auto u = Uuid::Parse(s);
        if (u) {
          vm_->UUID = *u;
        } else {
          // The UUID keeps its earlier value, but the recorded error makes Decode fail at the end.
          Fail(u.error().message());
        }
        break;
      }
      case Slot::VmDomSpec: {
        auto bytes = Base64Decode(s);
        if (bytes) {
          ChargeText(bytes->capacity());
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
    // "1e3" stops at the 'e', "-1" at the sign, and 18446744073709551616 overflows, so none of
    // them is whole. 4294967296 is whole: it fits a VM's id but is refused as the hypervisor's
    // version.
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

  // Known objects now open, outermost first. Skipped containers are not on it.
  std::vector<Ctx> stack_;
  Slot slot_ = Slot::Root;
  int skipDepth_ = 0;
  std::string text_;
  std::string repaired_;  // room for a text whose invalid UTF-8 was replaced
  // The name of the VM whose value comes next. It is read when that value begins, to make the map
  // entry.
  std::string vmKey_;
  VM* vm_ = nullptr;
  // The scratch buffers' room counted so far.
  std::size_t textCounted_ = 0, repairedCounted_ = 0, keyCounted_ = 0;
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for bytes outside the alphabet, '=' included, so callers must deal with padding first.
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The digit values of each of the four places of a quantum, already shifted into place; bytes
// outside the alphabet carry kBase64Bad, which survives the OR of a quantum.
constexpr std::uint32_t kBase64Bad = 1u << 24;
struct Base64Places {
  std::uint32_t place[4][256];
};
constexpr Base64Places MakeBase64Places() {
  Base64Places t{};
  for (int c = 0; c < 256; ++c) {
    const int v = Base64Value(static_cast<char>(c));
    for (int k = 0; k < 4; ++k) {
      // The shifts are 18, 12, 6 and 0, so a quantum is the OR of four lookups. "TWFu" has the
      // values 19, 22, 5 and 46, which combine to 0x4D616E, the bytes of "Man". The bad mark is
      // bit 24, just above the 24 data bits.
      t.place[k][c] = v < 0 ? kBase64Bad : std::uint32_t(v) << (18 - 6 * k);
    }
  }
  return t;
}
constexpr Base64Places kBase64Places = MakeBase64Places();

inline std::uint32_t Base64Quantum(const char* q) {
  const auto& t = kBase64Places.place;
  // The casts keep bytes from 0x80 up from becoming negative indexes where char is signed.
  return t[0][static_cast<unsigned char>(q[0])] | t[1][static_cast<unsigned char>(q[1])] |
         t[2][static_cast<unsigned char>(q[2])] | t[3][static_cast<unsigned char>(q[3])];
}

// Checks and decodes text, 32 digits to 24 bytes at a time, while at least 32 bytes of room are
// left at out (it writes 8 bytes past what it decodes). Stops at the first block with a byte
// outside the alphabet and returns the digits consumed.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t Base64DecodeAvx2(const char* text, std::size_t digits,
                                                             char* out, std::size_t room) {
  // Classification and offsets by nibble, as described by Wojciech Muła and Daniel Lemire,
  // "Faster Base64 Encoding and Decoding Using AVX2 Instructions" (2018).
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  // The lookup tables hold the same 16 bytes twice, because the AVX2 byte shuffle works within
  // each 128-bit half.
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  // Reverses the three data bytes of each 32-bit word into output order. An index of -1 writes
  // zero, so each half ends in four zero bytes.
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // Picks the three filled words of each half, which makes the 24 bytes contiguous. The last two
  // places take word 7, which the shuffle above has zeroed.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0, o = 0;
  // The room test covers the full 32-byte store, though o moves by 24. For 64 digits without
  // padding, digits is 60 and room is 48: one block is done, and the caller decodes the rest.
  for (; i + 32 <= digits && o + 32 <= room; i += 32, o += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    // The 32-bit shift pulls in bits from neighbouring bytes. The mask clears bit 7, which would
    // make the shuffle return zero; the shuffle ignores what remains in bits 4 to 6.
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(in, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    // Leaves before anything of this block is stored, so i still points at its start and the
    // caller's scalar loop meets the bad byte and marks it.
    if (!_mm256_testz_si256(lo, hi)) break;
    // 0x2F is '/', which shares its high nibble 2 with '+' but needs another offset. The compare
    // gives -1 for it, which moves its table index from 2 to 1.
    const __m256i eq2F = _mm256_cmpeq_epi8(in, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    in = _mm256_add_epi8(in, roll);
    // Four 6-bit values to three bytes in each 32-bit word, then the words packed together.
    const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    // The step before joined digits into 12-bit pairs. This one multiplies the first pair by
    // 0x1000 and adds the second, giving 24 bits per word.
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, pack);
    words = _mm256_permutevar8x32_epi32(words, lanes);
    // Of the 32 bytes stored, 24 are data. The other 8 are zeros that the next block or the scalar
    // code overwrites.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), words);
  }
  return i;
}
#endif

// The decoding of valid text; nullopt for anything else, which the careful decoder then
// explains. It accepts exactly what the careful decoder accepts.
std::optional<std::string> Base64DecodeFast(std::string_view text) {
  // Empty text is turned away as well, since the last quantum below must exist; Base64Decode then
  // returns an empty string for it.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const std::size_t last = text.size() - 4;  // the quantum that may carry padding
  const bool pad2 = text[last + 2] == '=', pad3 = text[last + 3] == '=';
  if (pad2 && !pad3) return std::nullopt;
  const std::size_t pad = std::size_t(pad2) + std::size_t(pad3);
  // "TWFu" gives 3 bytes, "TWE=" 2 and "TQ==" 1.
  const std::size_t size = text.size() / 4 * 3 - pad;
  std::string out;
  bool ok = true;
  // Lets the decoder fill the string without zeroing it first. The callback cannot give up
  // halfway, so it reports bad text through ok, and the string is then discarded.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    std::size_t i = 0, o = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
      // Just the digits before the last quantum are passed, since '=' would count as a byte
      // outside the alphabet. The count returned is a multiple of 32, so the output position i / 4
      // * 3 is exact.
      i = Base64DecodeAvx2(text.data(), last, p, size);
      o = i / 4 * 3;
    }
#endif
    std::uint32_t bad = 0;
    for (; i < last; i += 4, o += 3) {
      const std::uint32_t n = Base64Quantum(text.data() + i);
      // Gathers the marks of all quanta for a single test at the end, which keeps the loop free of
      // branches on the data.
      bad |= n;
      p[o] = static_cast<char>(n >> 16);
      p[o + 1] = static_cast<char>(n >> 8);
      p[o + 2] = static_cast<char>(n);
    }
    const auto& t = kBase64Places.place;
    // Padding counts as zero in the last two places alone; '=' in the first two still sets the bad
    // mark, so "====" is refused.
    const std::uint32_t n = t[0][static_cast<unsigned char>(text[last])] |
                            t[1][static_cast<unsigned char>(text[last + 1])] |
                            (pad2 ? 0 : t[2][static_cast<unsigned char>(text[last + 2])]) |
                            (pad3 ? 0 : t[3][static_cast<unsigned char>(text[last + 3])]);
    bad |= n;
    p[o] = static_cast<char>(n >> 16);
    // Writing just the bytes that exist keeps within size. Bits left over under the padding are
    // ignored, so "TQ==" and "TR==" both decode to "M".
    if (pad < 2) p[o + 1] = static_cast<char>(n >> 8);
    if (pad < 1) p[o + 2] = static_cast<char>(n);
    ok = (bad & kBase64Bad) == 0;
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Keeps an absent text (null) apart from a present empty one ("").
void AppendNullable(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    AppendJsonString(out, *s);
  } else {
    out += "null";
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape whose backslash is at in[i], if there is one.
std::optional<unsigned> EscapedUnit(std::string_view in, std::size_t i) {
  // The length test comes first, so callers may pass an index at or past the end, as the search
  // for a pair's second half does.
  if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(in[k]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | unsigned(h);
  }
  return v;
}

}  // namespace

// Returns nothing when no change was needed, which saves copying the document. The search stays in
// the original text while the copy is edited; equal lengths keep the index good for both.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view in) {
  std::optional<std::string> out;
  for (std::size_t i = in.find("\\u"); i != std::string_view::npos; i = in.find("\\u", i)) {
    // A backslash that a backslash escapes starts no escape of its own. Each run of backslashes
    // is counted once: the search goes on past the "u" that ends it.
    std::size_t run = i;
    while (run > 0 && in[run - 1] == '\\') --run;
    auto unit = (i - run) % 2 == 0 ? EscapedUnit(in, i) : std::nullopt;
    if (!unit) {
      // An incomplete or malformed escape also comes this way and is left for the parser to judge.
      i += 2;
      continue;
    }
    if (*unit < 0xD800 || *unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (*unit <= 0xDBFF) {
      auto low = EscapedUnit(in, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    }
    if (!out) out.emplace(in);
    out->replace(i, 6, "\\ufffd");
    // Moves past this one escape alone, so a second high surrogate right behind it still gets its
    // own chance to form a pair.
    i += 6;
  }
  return out;
}

// Plain stretches are copied in one go: start marks the first byte not yet written, and each
// escape first flushes the bytes from start up to i. Besides what JSON requires, it escapes '<',
// '>', '&', U+2028 and U+2029.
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
      std::size_t len = strfmt::Utf8Sequence(s, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.substr(start, i - start));
      // Invalid UTF-8 is replaced one byte at a time, so the scan resumes at the very next byte
      // and a valid sequence there is kept.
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
  // Rounds up to whole quanta, so 4 bytes reserve 8 digits and the string need not grow.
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
  // One byte left gives two digits and "==", two bytes give three digits and "=". The single byte
  // "M" is 0x4D0000 once shifted, with digit values 19 and 16, so the output is "TQ==".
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

// Valid text takes the fast path. Other text is walked again here to find the position for the
// error, so the two decoders must go on accepting the same input.
errors::Result<std::string> Base64Decode(std::string_view text) {
  if (auto fast = Base64DecodeFast(text)) return std::move(*fast);
  // What is left is empty or invalid; this loop finds the first offending byte.
  auto illegal = [](std::size_t at) {
    return errors::Fail(strfmt::Sprintf("illegal base64 data at input byte %d", at));
  };
  // The length is tested before the contents: 6 characters report byte 4, where the incomplete
  // quantum begins, even if an earlier byte is bad too.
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
      // An '=' anywhere but the last two places of the text arrives here, gets -1 and is reported
      // at its own position.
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

namespace {

errors::Result<std::optional<VmList>> Decode(std::string_view text, DecodeBudget* budget) {
  // Lone surrogate escapes become U+FFFD, as invalid UTF-8 does; the escape keeps its length, so
  // byte offsets in error texts still point into the document as sent.
  std::optional<std::string> mended = ReplaceLoneSurrogateEscapes(text);
  // text now points into mended, which therefore has to live until the parser is finished.
  if (mended) text = *mended;
  json::parse_options opts;
  // Deeper nesting is a parse error. The limit also covers members the handler skips, since the
  // parser does the counting.
  opts.max_depth = 64;
  opts.allow_invalid_utf8 = true;  // the handler replaces what is not UTF-8
  json::basic_parser<Handler> parser(opts);
  // Must be set before the first Charge, which would otherwise count nothing.
  parser.handler().budget = budget;
  // The parser's own state, and the mended copy of the document.
  parser.handler().Charge(sizeof parser + (mended ? mended->capacity() : 0));
  json::error_code ec;
  // The false says that no more input follows, so a document cut short is an error here.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Tested before ec, which in this case carries just the marker that Within set. It also catches
  // a refusal of the charge made before parsing. overBudget is set only when a budget exists, so
  // budget is not null here.
  if (parser.handler().overBudget) {
    return errors::Fail(strfmt::Sprintf(
        "the decoded document would hold more than the %v bytes of memory it may have",
        budget->granted));
  }
  // The parser stops when the document is complete and does not complain about what follows, so a
  // short count is what reveals the extra text in "{} x".
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) {
    return errors::Fail(
        strfmt::Sprintf("invalid JSON document at byte %v: %v", used, ec.message()));
  }
  Handler& h = parser.handler();
  // Looked at last, so a mismatch is reported only for a document whose syntax is valid
  // throughout.
  if (h.firstError) return errors::Fail(*h.firstError);
  // Empty when the whole document was null, which is a success and not an error.
  return std::move(h.result);
}

}  // namespace

errors::Result<std::optional<VmList>> DecodeVmList(std::string_view text) {
  return Decode(text, nullptr);
}

// The budget is updated in place, so after the call, failed or not, the caller can read held,
// granted and refused from it.
errors::Result<std::optional<VmList>> DecodeVmList(std::string_view text, DecodeBudget& budget) {
  return Decode(text, &budget);
}

// Entries come out in the map's key order, so equal lists give identical text whatever order they
// were filled in.
std::string EncodeVmList(const VmList& list) {
  std::string out;
  std::size_t guess = 128;
  for (const auto& [key, vm] : list.VMs) {
    guess += key.size() + 160;
    // Base64 takes 4 digits per 3 bytes, and the extra 4 cover rounding and padding: 4 bytes give
    // 5 + 4 = 9 for the 8 digits needed. The other figures are estimates, and the string grows if
    // they fall short.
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
  // VMsNull counts only while the map is empty; a list with entries is written in full whatever
  // the flag says.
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
    // Written without escaping, as the canonical form has just hex digits and hyphens. The same
    // holds for the Base64 text below.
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
