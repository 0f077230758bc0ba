// The log scan that follows the end-to-end tests: every log file that their servers
// wrote (kept in the archive folder KVR_E2E_LOG_ARCHIVE names) must hold none of the
// secrets the tests sent (card numbers, track texts, key blocks, challenges) in clear,
// and no digit run that looks like a card number of a test card, whether written
// together, in groups or followed by more digits; and that their
// layout is whole: no raw control bytes, every record opened by its stamp.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Public test card prefixes, besides those of the card numbers the tests sent.
const char* const kTestCardPrefixes[] = {"411111", "401288", "422222", "424242", "542418", "545454",
                                         "555555", "510510", "371449", "378282", "378734", "601111",
                                         "601100", "353011", "356600", "305693", "385200"};

bool LuhnValid(const std::string& digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// text without the single blanks, dashes and dots that stand between two digits, so
// that a card number written in groups ("4012 8888 8888 1881", "3714-496353-98431")
// is one digit run. Wider than the server's own rule (separators may change within
// a number): the scan looks for more than the masking must hide.
std::string JoinDigitGroups(const std::string& text) {
  std::string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool separator = c == ' ' || c == '-' || c == '.';
    if (separator && i > 0 && i + 1 < text.size() && IsDigit(text[i - 1]) && IsDigit(text[i + 1])) continue;
    joined += c;
  }
  return joined;
}

// Every run of 13 to 19 digits inside a digit run of text (digit groups joined:
// JoinDigitGroups) that starts with one of the prefixes and passes the Luhn check.
std::vector<std::string> CardLikeRuns(const std::string& written, const std::set<std::string>& prefixes) {
  const std::string text = JoinDigitGroups(written);
  std::vector<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    for (size_t start = i; start + 13 <= end; ++start) {
      for (const std::string& prefix : prefixes) {
        if (text.compare(start, prefix.size(), prefix) != 0) continue;
        for (size_t length = 13; length <= 19 && start + length <= end; ++length) {
          const std::string candidate = text.substr(start, length);
          if (LuhnValid(candidate)) found.push_back(candidate);
        }
      }
    }
    i = end;
  }
  return found;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// kind -> values, from every secrets-*.txt of the archive.
std::map<std::string, std::set<std::string>> ReadSecrets(const fs::path& archive) {
  std::map<std::string, std::set<std::string>> secrets;
  for (const auto& entry : fs::directory_iterator(archive)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("secrets-", 0) != 0) continue;
    std::istringstream lines(ReadAll(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || tab + 1 >= line.size()) continue;
      secrets[line.substr(0, tab)].insert(line.substr(tab + 1));
    }
  }
  return secrets;
}

// The secrets of at least 8 bytes (shorter ones cannot be told from other text), found
// in a text in one pass: each position's 8 bytes are looked up among the secrets'
// first 8, and only those that start so are compared whole. Thousands of secrets
// (every key block and challenge the tests sent) cost no more than a few.
class SecretIndex {
 public:
  void Add(const std::string& kind, const std::string& value) {
    if (value.size() < kKey) return;
    m_ByStart[value.substr(0, kKey)].push_back({kind, value});
  }
  // "kind value" of each secret text holds.
  std::set<std::string> FoundIn(const std::string& text) const {
    std::set<std::string> found;
    if (m_ByStart.empty()) return found;
    for (size_t i = 0; i + kKey <= text.size(); ++i) {
      const auto it = m_ByStart.find(std::string_view(text).substr(i, kKey));
      if (it == m_ByStart.end()) continue;
      for (const auto& [kind, value] : it->second) {
        if (text.compare(i, value.size(), value) == 0) found.insert(kind + " " + value);
      }
    }
    return found;
  }

 private:
  static constexpr size_t kKey = 8;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> m_ByStart;
};

TEST(LogScanTest, TheSecretIndexFindsEverySecretOfEightBytesOrMore) {
  SecretIndex index;
  index.Add("pan", "4111111111111111");
  index.Add("keyblock", "0123456789ABCDEF0123");
  index.Add("keyblock", "0123456789ABCDEF4567");  // the same first 8 bytes
  index.Add("cvv", "123");                         // too short: never looked for
  EXPECT_EQ(index.FoundIn("x4111111111111111y 0123456789ABCDEF4567 123"),
            (std::set<std::string>{"pan 4111111111111111", "keyblock 0123456789ABCDEF4567"}));
  EXPECT_TRUE(index.FoundIn("411111111111111 0123456789ABCDEF01").empty());
  EXPECT_TRUE(index.FoundIn("").empty());
}

// What breaks the layout of a log: a control byte other than TAB, CR and LF (the
// writer shows those escaped), or a record that does not start with its stamp
// "[HH:MM:SS]" (a line that client text made look like the end of a record).
std::vector<std::string> LayoutFaults(const std::string& text) {
  std::vector<std::string> faults;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
      faults.push_back("control byte " + std::to_string(c) + " at " + std::to_string(i));
      break;
    }
  }
  const std::string separator = "\r\n----------\r\n";
  size_t start = 0;
  while (start < text.size()) {
    const std::string head = text.substr(start, 10);
    const bool stamped = head.size() == 10 && head[0] == '[' && head[3] == ':' && head[6] == ':' && head[9] == ']' &&
                         std::isdigit(static_cast<unsigned char>(head[1])) &&
                         std::isdigit(static_cast<unsigned char>(head[8]));
    if (!stamped) {
      faults.push_back("record without a stamp at " + std::to_string(start) + ": " + text.substr(start, 60));
      break;
    }
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return faults;
}

TEST(LogScanTest, TheLayoutCheckFindsForgedAndRawRecords) {
  const struct {
    std::string text;
    bool faulty;
  } cases[] = {
      {"[10:00:00]a\r\n----------\r\n[10:00:01]b\r\nmore\r\n----------\r\n", false},
      {"[10:00:00]a|0d|0a----------|0d|0a[10:00:01]x\r\n----------\r\n", false},
      {"[10:00:00]T\r\n----------\r\nforged\r\n----------\r\n", true},
      {"[10:00:00]a\x1C" "b\r\n----------\r\n", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!LayoutFaults(c.text).empty(), c.faulty) << c.text;
}

TEST(LogScanTest, TheScannerFindsCardNumbersOnlyWhereTheyAre) {
  const std::set<std::string> prefixes = {"411111"};
  struct Case {
    const char* text;
    size_t hits;
  } cases[] = {
      {"Track2=4111111111111111=2512101", 1},
      {"Acct:XXXXXXXXXXXX1111 AMT:1000", 0},
      {"[10:00:00]4111111111111112 x", 0},  // fails the Luhn check
      {"99994111111111111111", 1},          // inside a longer run
      {"5454545454545454", 0},              // not a prefix given
      {"411111111111", 0},                  // too short
  };
  for (const Case& c : cases) EXPECT_EQ(CardLikeRuns(c.text, prefixes).size(), c.hits) << c.text;
}

// Card numbers written in groups, or followed by their expiry date, are found as well;
// their masked forms are not.
TEST(LogScanTest, TheScannerFindsCardNumbersWrittenInGroups) {
  const std::set<std::string> prefixes(std::begin(kTestCardPrefixes), std::end(kTestCardPrefixes));
  const struct {
    const char* text;
    bool found;
  } cases[] = {
      {"Memo=4012 8888 8888 1881", true},
      {"InvoiceNo=5105-1051-0510-5100" "\x1c", true},
      {"<UserTraceData>4242.4242.4242.4242</UserTraceData>", true},
      {"Memo=3714-496353-98431", true},
      {"[10:00:00]x 4222 2222 2222 2]", true},
      {"Memo=40128888888818811228", true},
      {"Memo=4012 8888 8888 18811228", true},
      {"Memo=XXXX XXXX XXXX 1881", false},
      {"InvoiceNo=XXXX-XXXX-XXXX-5100", false},
      {"Memo=XXXX-XXXXXX-X8431", false},
      {"XXXX XXXX X222 2", false},
      {"Memo=XXXXXXXXXXXX18811228", false},
      {"[10:00:00]Sale 12.00 at 2026-12-12 14.03.09 from 127.0.0.1:9000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!CardLikeRuns(c.text, prefixes).empty(), c.found) << c.text;
}

TEST(LogScanTest, ArchivedLogsHoldNoSecretsInClear) {
  const char* folder = std::getenv("KVR_E2E_LOG_ARCHIVE");
  if (!folder || !*folder || !fs::is_directory(folder)) GTEST_SKIP() << "no log archive";
  const fs::path archive(folder);
  const auto secrets = ReadSecrets(archive);
  std::set<std::string> prefixes(std::begin(kTestCardPrefixes), std::end(kTestCardPrefixes));
  if (secrets.count("pan")) {
    for (const std::string& pan : secrets.at("pan")) {
      std::string digits;  // a number written in groups gives its digits' prefix
      for (const char c : pan) {
        if (IsDigit(c)) digits += c;
      }
      if (digits.size() >= 6) prefixes.insert(digits.substr(0, 6));
    }
  }

  // Hex secrets are looked for in any case, the others as they were sent.
  SecretIndex exact;
  SecretIndex any_case;
  for (const auto& [kind, values] : secrets) {
    const bool hex = kind == "keyblock" || kind == "challenge";
    for (const std::string& value : values) {
      exact.Add(kind, value);
      if (hex) any_case.Add(kind, Lower(value));
    }
  }

  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(archive)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    ++files;
    const std::string text = ReadAll(entry.path());
    std::set<std::string> found = exact.FoundIn(text);
    const std::set<std::string> found_any_case = any_case.FoundIn(Lower(text));
    found.insert(found_any_case.begin(), found_any_case.end());
    for (const std::string& secret : found) ADD_FAILURE() << secret << " in " << entry.path();
    for (const std::string& run : CardLikeRuns(text, prefixes)) {
      ADD_FAILURE() << "card-like number " << run << " in " << entry.path();
    }
    for (const std::string& fault : LayoutFaults(text)) ADD_FAILURE() << fault << " in " << entry.path();
  }
  std::printf("scanned %d log files, %zu kinds of secrets\n", files, secrets.size());
  // Secrets were sent, so servers ran: their logs must be there.
  if (!secrets.empty()) {
    EXPECT_GT(files, 0) << "secrets listed but no log archived";
  }
}

}  // namespace
