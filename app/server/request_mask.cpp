#include "app/server/request_mask.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/log/log_text.h"
#include "core/vocab/control_chars.h"
#include "core/vocab/vocabulary.h"

namespace {

// How an item's value shows in the masked copy.
enum class Shown : uint8_t {
  kLongDigitRunsMasked,  // any run of 12 digits or more masked (the default)
  kCardNumbersMasked,    // the operator's numbers and the memo: card numbers masked
  kAsSent,               // the store's own numbers and the host's reference
  kTrack,                // all but the '=' and the account's last four
  kAllButLastFour,
  kAll,
};

struct KnownItem {
  std::string_view name;
  Shown shown;
  // kAsSent, kCardNumbersMasked: the longest value a POS sends (the field the host
  // takes it into); a longer one may have run into the next item.
  size_t longest = 0;
};

// A store's own number is at most 16 characters (MerchantID; LaneID: 8).
constexpr size_t kLongestStoreNumber = 16;

// The item names a parser reads that the vocabulary's lists do not hold.
constexpr std::string_view kItemFallBackReason = "FallBackReason";

constexpr KnownItem kNotByDefault[] = {
    {kItemTrack2, Shown::kTrack},
    {kItemAcctNo, Shown::kAllButLastFour},
    {kItemRoutingNo, Shown::kAllButLastFour},
    {kItemExpDate, Shown::kAll},
    {kItemCVVData, Shown::kAll},
    {kItemPINBlock, Shown::kAll},
    {kItemDervdKey, Shown::kAll},
    {kItemFleetPINBlock, Shown::kAll},
    {kItemFleetDervdKey, Shown::kAll},
    {kItemEMVData, Shown::kAll},
    {kItemEncryptedBlock, Shown::kAll},
    {kItemEncryptedKey, Shown::kAll},
    {kItemRawTOAD, Shown::kAll},
    {kItemMerchantID, Shown::kAsSent, kLongestStoreNumber},
    {kItemTerminalID, Shown::kAsSent, kLongestStoreNumber},
    {kItemClientID, Shown::kAsSent, kLongestStoreNumber},
    {kItemLaneID, Shown::kAsSent, kLongestStoreNumber},
    {kItemAcqRefData, Shown::kAsSent, kLongestStoreNumber},
    {kItemInvoiceNo, Shown::kCardNumbersMasked, 25},
    {kItemRefNo, Shown::kCardNumbersMasked, 16},
    {kItemCustomerCode, Shown::kCardNumbersMasked, 17},
    {kItemVoucherNo, Shown::kCardNumbersMasked, 15},
    {kItemMemo, Shown::kCardNumbersMasked, 40},
};

constexpr size_t kKnownCount = kItemNames.size() + kEMVItemNames.size() + 5;

// Every item name the parsers know, with how its value shows; sorted by name, so that
// a name listed twice is caught when compiling.
constexpr std::array<KnownItem, kKnownCount> kKnownItems = [] {
  std::array<KnownItem, kKnownCount> items{};
  size_t n = 0;
  for (std::string_view name : kItemNames) items[n++] = {name, Shown::kLongDigitRunsMasked};
  for (std::string_view name : kEMVItemNames) items[n++] = {name, Shown::kLongDigitRunsMasked};
  for (std::string_view name :
       {kItemTStream, kItemEncryptedFormat, kItemEncryptedBlock, kItemEncryptedKey, kItemFallBackReason}) {
    items[n++] = {name, Shown::kLongDigitRunsMasked};
  }
  for (KnownItem& item : items) {
    for (const KnownItem& special : kNotByDefault) {
      if (item.name == special.name) item = special;
    }
  }
  std::sort(items.begin(), items.end(), [](const KnownItem& a, const KnownItem& b) { return a.name < b.name; });
  return items;
}();

static_assert(std::adjacent_find(kKnownItems.begin(), kKnownItems.end(),
                                  [](const KnownItem& a, const KnownItem& b) { return a.name == b.name; }) ==
                  kKnownItems.end(),
              "an item name listed twice");

// The known items by name: an open-addressing table of indexes into kKnownItems,
// hashed with FNV-1a, so that a lookup costs one hash and about one comparison.
constexpr size_t kHashSlots = 512;
constexpr uint8_t kNoItem = 0xFF;
static_assert(kKnownCount < kNoItem && kKnownCount * 3 < kHashSlots);

constexpr uint32_t NameHash(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

constexpr std::array<uint8_t, kHashSlots> kKnownSlots = [] {
  std::array<uint8_t, kHashSlots> slots{};
  for (uint8_t& slot : slots) slot = kNoItem;
  for (size_t i = 0; i < kKnownCount; ++i) {
    size_t at = NameHash(kKnownItems[i].name) % kHashSlots;
    while (slots[at] != kNoItem) at = (at + 1) % kHashSlots;
    slots[at] = static_cast<uint8_t>(i);
  }
  return slots;
}();

// The known item of that name, or nullptr.
const KnownItem* FindKnown(std::string_view name) {
  for (size_t at = NameHash(name) % kHashSlots; kKnownSlots[at] != kNoItem; at = (at + 1) % kHashSlots) {
    const KnownItem& item = kKnownItems[kKnownSlots[at]];
    if (item.name == name) return &item;
  }
  return nullptr;
}

// One item of a text: [begin, end) without its FS; equals is its first '=' (or end).
struct Item {
  size_t begin;
  size_t equals;
  size_t end;
  bool HasEquals() const { return equals < end; }
  std::string_view Name(std::string_view text) const { return text.substr(begin, equals - begin); }
  std::string_view Value(std::string_view text) const {
    return HasEquals() ? text.substr(equals + 1, end - equals - 1) : std::string_view();
  }
};

// Calls visit(item) for each item of text, in order (empty ones too).
template <typename Visit>
void ForEachItem(std::string_view text, Visit visit) {
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(kFS, begin);
    if (end == std::string_view::npos) end = text.size();
    const size_t equals = text.substr(begin, end - begin).find('=');
    visit(Item{begin, equals == std::string_view::npos ? end : begin + equals, end});
    if (end == text.size()) return;
    begin = end + 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a byte is to HoldsOnlyPosBytes.
enum ByteKind : uint8_t { kPosByte, kNotPosByte, kUtf8Lead, kUtf8Continuation };

constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n' && b != kFS) || b == 0x7F) {
      kinds[b] = kNotPosByte;
    } else if (b >= 0x80 && b < 0xC0) {
      kinds[b] = kUtf8Continuation;
    } else if (b >= 0xC2 && b <= 0xDF) {
      kinds[b] = kUtf8Lead;
    } else {
      kinds[b] = kPosByte;
    }
  }
  return kinds;
}();

// Whether every byte of text is one a POS sends (ReadsAsPosText).
bool HoldsOnlyPosBytes(std::string_view text) {
  bool after_lead = false;  // the byte before was a UTF-8 lead of two bytes
  for (const char c : text) {
    switch (kByteKinds[static_cast<unsigned char>(c)]) {
      case kPosByte:
        after_lead = false;
        break;
      case kUtf8Lead:
        after_lead = true;
        break;
      case kUtf8Continuation:
        if (!after_lead) return false;
        after_lead = false;
        break;
      default:
        return false;
    }
  }
  return true;
}

void AppendLength(std::string& out, size_t length) {
  out += '<';
  out += std::to_string(length);
  out += '>';
}

// The longest account number: a longer value has had something run into it.
constexpr size_t kLongestAccount = 19;

// value with all but its separators and the four characters before the first
// separator (the last four of the account number) written 'X'; without a separator,
// all but the last four, or all of it when longer than an account number.
void AppendTrack(std::string& out, std::string_view value, char separator) {
  size_t first = value.find(separator);
  // Without its separator, a track longer than an account number may end in the
  // expiry: none of it is kept.
  if (first == std::string_view::npos) first = value.size() > kLongestAccount ? 0 : value.size();
  const size_t keep_from = first > 4 ? first - 4 : 0;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i] == separator || (i >= keep_from && i < first) ? value[i] : 'X';
  }
}

void AppendAllButLastFour(std::string& out, std::string_view value) {
  // Longer than any account number: what followed it (an expiry, a CVV) may have run
  // into it, so none of it is kept.
  const size_t keep_from = value.size() > kLongestAccount ? value.size() : value.size() > 4 ? value.size() - 4 : 0;
  out.append(keep_from, 'X');
  out += value.substr(keep_from);
}

// Whether no card number starts with digits: card numbers start with 3 to 8 (travel,
// banking, merchandise, fleet) or with 22 to 27 (Mastercard's 2-series), never with 0,
// 1, 9, 20, 21, 28 or 29. A date written as one number (20261213, 12132026) starts so.
bool CannotStartACard(std::string_view digits) {
  if (digits.empty()) return true;
  if (digits[0] == '2') return digits.size() < 2 || digits[1] < '2' || digits[1] > '7';
  return digits[0] < '3' || digits[0] > '8';
}

bool IsPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// How many digits text holds, up to limit.
size_t CountDigits(std::string_view text, size_t limit) {
  size_t digits = 0;
  for (const char c : text) {
    if (IsDigit(c) && ++digits >= limit) break;
  }
  return digits;
}

constexpr size_t kShortestDigitRun = 12;  // the digits of a run that is masked
constexpr size_t kLongestDigitGap = 2;    // other bytes within one run (a digit or two changed)
constexpr size_t kDigitsShown = 4;

// value with every run of 12 digits or more (digits joined by at most two other bytes:
// a digit or two changed) written 'X' but for its last four digits. With dates_stand,
// a run that opens with a year, 19 or 20 and at least two digits more in a row (a date
// and time: 20261213 234507, 2026-12-13 23:45), stays: no card number starts so, and a
// byte of garbage before a card number hardly reads as one.
void AppendLongDigitRunsMasked(std::string& out, std::string_view value, bool dates_stand = false) {
  const size_t from = out.size();
  out += value;
  std::string_view text(out.data() + from, value.size());
  size_t first = 0, last = 0, digits = 0, gap = 0;
  size_t opening = 0;   // the digits in a row the run opens with
  bool opened = false;  // a byte other than a digit has followed them
  char lead[2] = {};    // its first two digits
  const auto end_run = [&] {
    const bool year = (lead[0] == '1' && lead[1] == '9') || (lead[0] == '2' && lead[1] == '0');
    const bool date = dates_stand && opening >= 4 && year;
    if (digits >= kShortestDigitRun && !date) {
      size_t shown = 0, i = last + 1;
      while (shown < kDigitsShown && i > first) shown += IsDigit(text[--i]) ? 1 : 0;
      for (size_t k = first; k < i; ++k) {
        if (IsDigit(text[k])) out[from + k] = 'X';
      }
    }
    digits = gap = opening = 0;
    opened = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      if (digits < 2) lead[digits] = text[i];
      if (!opened) ++opening;
      if (digits++ == 0) first = i;
      last = i;
      gap = 0;
    } else if (digits > 0) {
      opened = true;
      if (++gap > kLongestDigitGap) end_run();
    }
  }
  end_run();
}

void AppendMaskedValue(std::string& out, std::string_view value, const KnownItem& item) {
  const Shown shown = item.shown;
  switch (shown) {
    case Shown::kTrack:
      AppendTrack(out, value, '=');
      return;
    case Shown::kAll:
      out.append(value.size(), 'X');
      return;
    default:
      break;
  }
  // A '=' in any other value: two items run together, their separator changed; what
  // follows it may be any item's value.
  if (value.find('=') != std::string_view::npos) {
    AppendLength(out, value.size());
  } else if (shown == Shown::kAllButLastFour) {
    AppendAllButLastFour(out, value);
  } else if (shown == Shown::kLongDigitRunsMasked) {
    AppendLongDigitRunsMasked(out, value);
  } else if ((shown == Shown::kAsSent && value.size() <= item.longest) ||
             CountDigits(value, kShortestDigitRun) < kShortestDigitRun) {
    out += value;
  } else if (shown == Shown::kAsSent || value.size() > item.longest || !IsPrintableAscii(value)) {
    // Longer than a POS sends it, or an accented letter or a tab beside 12 digits: also
    // what a changed block's garbage leaves that took the separator and the name of a
    // card item after it, whose number follows, maybe with a digit changed, which the
    // mod-10 test does not find. (A date and time stands: no card starts as it does.)
    AppendLongDigitRunsMasked(out, value, /*dates_stand=*/true);
  } else {
    out += MaskCardNumbers(value, CannotStartACard);
  }
}

// Appends the masked copy of text to out (MaskedRequestCopy); an item whose name is
// not known shows its length, or with stop_at_unknown ends the copy: false then.
bool AppendMaskedItems(std::string_view text, bool stop_at_unknown, std::string& out) {
  out.reserve(out.size() + text.size() + 16);
  bool whole = true;
  ForEachItem(text, [&](const Item& item) {
    if (!whole) return;
    if (item.begin > 0) out += kFS;
    const KnownItem* known = item.HasEquals() ? FindKnown(item.Name(text)) : nullptr;
    if (known == nullptr) {
      if (item.begin == item.end) return;
      if (stop_at_unknown) {
        whole = false;
      } else {
        AppendLength(out, item.end - item.begin);
      }
      return;
    }
    out += known->name;
    out += '=';
    AppendMaskedValue(out, item.Value(text), *known);
  });
  return whole;
}

}  // namespace

bool ReadsAsPosText(std::string_view text) {
  if (!HoldsOnlyPosBytes(text)) return false;
  bool known = true;
  ForEachItem(text, [&](const Item& item) {
    if (!known || item.begin == item.end) return;
    known = item.HasEquals() && FindKnown(item.Name(text)) != nullptr;
  });
  return known;
}

std::string MaskedRequestCopy(std::string_view text) {
  std::string out;
  AppendMaskedItems(text, /*stop_at_unknown=*/false, out);
  return out;
}

std::string NamesAndLengths(std::string_view text) {
  std::string out;
  ForEachItem(text, [&](const Item& item) {
    if (item.begin > 0) out += kFS;
    if (item.begin == item.end) return;
    if (!item.HasEquals()) {
      AppendLength(out, item.end - item.begin);
      return;
    }
    const std::string_view name = item.Name(text);
    if (FindKnown(name) != nullptr) {
      out += name;
    } else {
      AppendLength(out, name.size());
    }
    out += '=';
    AppendLength(out, item.Value(text).size());
  });
  return out;
}

std::string RequestLogCopy(const std::string& text) {
  std::string copy;
  if (!HoldsOnlyPosBytes(text) || !AppendMaskedItems(text, /*stop_at_unknown=*/true, copy)) {
    copy = NamesAndLengths(text);
  }
  return EscapeLineBreaks(CutForLog(copy));
}

bool CRefusedRequestLog::Admit() {
  if (m_Admitted < kLoggedInFull) {
    ++m_Admitted;
    return true;
  }
  ++m_LeftOut;
  return false;
}
