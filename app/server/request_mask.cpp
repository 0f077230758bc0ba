#include "app/server/request_mask.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log_text.h"
#include "core/vocab/control_chars.h"

namespace {

enum class CardMask { kTrack2, kTrack1, kAllButLastFour, kAll };

struct CardItem {
  std::string_view name;
  CardMask mask;
};

constexpr CardItem kCardItems[] = {
    {"Track2", CardMask::kTrack2},
    {"Track1", CardMask::kTrack1},
    {"AcctNo", CardMask::kAllButLastFour},
    {"ExpDate", CardMask::kAll},
    {"CVVData", CardMask::kAll},
    {"PINBlock", CardMask::kAll},
    {"DervdKey", CardMask::kAll},
    {"FleetPINBlock", CardMask::kAll},
    {"FleetDervdKey", CardMask::kAll},
    {"EMVData", CardMask::kAll},
    {"EncryptedBlock", CardMask::kAll},
    {"EncryptedKey", CardMask::kAll},
    {"RawTOAD", CardMask::kAll},
};

void MaskAll(std::string& text, size_t start, size_t end) {
  for (size_t i = start; i < end; ++i) text[i] = 'X';
}

void MaskAllButLastFour(std::string& text, size_t start, size_t end) {
  const size_t keep = end - start > 4 ? end - 4 : start;
  for (size_t i = start; i < keep; ++i) text[i] = 'X';
}

// Everything but the separators and the four characters before the first separator
// (the last four of the account number); without a separator, the last four.
void MaskTrack(std::string& text, size_t start, size_t end, char separator) {
  size_t first = text.find(separator, start);
  if (first == std::string::npos || first > end) first = end;
  const size_t keepFrom = first - start > 4 ? first - 4 : start;
  for (size_t i = start; i < end; ++i) {
    if (text[i] == separator || (i >= keepFrom && i < first)) continue;
    text[i] = 'X';
  }
}

// The item name of the text from start to the '=' at equals: what follows the last
// control byte in it, without the blanks (spaces and tabs) around it.
std::string_view ItemName(const std::string& text, size_t start, size_t equals) {
  std::string_view name(text.data() + start, equals - start);
  for (size_t i = name.size(); i > 0; --i) {
    if (static_cast<unsigned char>(name[i - 1]) < 0x20 && name[i - 1] != '\t') {
      name = name.substr(i);
      break;
    }
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  return name;
}

// The names are the same but for the case of their letters.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void MaskValue(std::string& text, size_t start, size_t end, CardMask mask) {
  switch (mask) {
    case CardMask::kTrack2: MaskTrack(text, start, end, '='); return;
    case CardMask::kTrack1: MaskTrack(text, start, end, '^'); return;
    case CardMask::kAllButLastFour: MaskAllButLastFour(text, start, end); return;
    case CardMask::kAll: MaskAll(text, start, end); return;
  }
}

// The items whose digits the operator needs and that hold no card data: the store's
// own numbers and those the POS gives a sale to find it by.
constexpr std::string_view kOperatorNumberItems[] = {"MerchantID", "TerminalID", "InvoiceNo", "RefNo"};

constexpr size_t kLongestDigitGap = 2;    // non-digits within one run (a digit or two changed)
constexpr size_t kShortestDigitRun = 12;  // the digits of a run that is masked
constexpr size_t kDigitsShown = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the values of the operator's number items lie in text, as [begin, end) pairs.
std::vector<std::pair<size_t, size_t>> OperatorNumberValues(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> values;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(kFS, start);
    if (end == std::string::npos) end = text.size();
    const size_t equals = text.find('=', start);
    if (equals != std::string::npos && equals < end) {
      const std::string_view name(text.data() + start, equals - start);
      for (std::string_view item : kOperatorNumberItems) {
        if (name == item) values.emplace_back(equals + 1, end);
      }
    }
    start = end + 1;
  }
  return values;
}

// Every run of 12 or more digits in text, its digits joined by at most two other
// bytes (not FS), keeps its last four digits and has the others overwritten with 'X';
// digits within kept values neither belong to a run nor join one.
void MaskDigitRuns(std::string& text, const std::vector<std::pair<size_t, size_t>>& kept) {
  size_t next_kept = 0;
  const auto is_kept = [&](size_t i) {
    while (next_kept < kept.size() && kept[next_kept].second <= i) ++next_kept;
    return next_kept < kept.size() && kept[next_kept].first <= i;
  };
  std::vector<size_t> run;  // the positions of the run's digits
  size_t gap = 0;
  const auto end_run = [&] {
    if (run.size() >= kShortestDigitRun) {
      for (size_t k = 0; k + kDigitsShown < run.size(); ++k) text[run[k]] = 'X';
    }
    run.clear();
    gap = 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsDigit(text[i]) && !is_kept(i)) {
      run.push_back(i);
      gap = 0;
    } else if (text[i] == kFS || is_kept(i) || ++gap > kLongestDigitGap) {
      end_run();
    }
  }
  end_run();
}

}  // namespace

std::string MaskRequestForLog(const std::string& text) {
  std::string masked = text;
  size_t start = 0;
  while (start <= masked.size()) {
    size_t end = masked.find(kFS, start);
    if (end == std::string::npos) end = masked.size();
    const size_t equals = masked.find('=', start);
    if (equals != std::string::npos && equals < end) {
      const std::string_view name = ItemName(masked, start, equals);
      for (const CardItem& item : kCardItems) {
        if (SameName(name, item.name)) {
          MaskValue(masked, equals + 1, end, item.mask);
          break;
        }
      }
    }
    start = end + 1;
  }
  return masked;
}

std::string RequestLogCopy(const std::string& text, bool from_pos) {
  std::string masked = MaskRequestForLog(text);
  MaskDigitRuns(masked, from_pos ? OperatorNumberValues(masked) : std::vector<std::pair<size_t, size_t>>());
  return EscapeLineBreaks(CutForLog(MaskCardNumbers(masked)));
}

bool CRefusedRequestLog::Admit() {
  if (m_Admitted < kLoggedInFull) {
    ++m_Admitted;
    return true;
  }
  ++m_LeftOut;
  return false;
}
