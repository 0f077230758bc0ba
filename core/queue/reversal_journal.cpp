#include "core/queue/reversal_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/crypto/aead.h"
#include "core/log/logger.h"
#include "core/tran/tran_codes.h"
#include "platform/capi/capi.h"
#include "platform/fs/files.h"
#include "platform/sync/tick.h"
#include "platform/text/format.h"

namespace {

constexpr char kHeader[] = "KVR reversal journal 2";
constexpr char kHeaderV1[] = "KVR reversal journal 1";  // lines without the sequence number
// Lines that cannot be read are described one by one up to this many, then counted.
constexpr size_t kDescribedProblems = 20;
constexpr size_t kKeyBytes = kAeadKeyBytes;
constexpr size_t kNonceBytes = kAeadNonceBytes;
constexpr size_t kTagBytes = kAeadTagBytes;
constexpr unsigned kFileMode = 0600;

// The longest line an entry can have, from the line's format: "E", the key (16 hex
// digits), the tries, the time and the code (decimal, as ReadLine takes them), the
// four clear texts (hex), the nonce, the reversal message (hex) and the tag, each
// after one blank. No entry with a longer text or message is written, so a longer
// line is damage, and reading never holds more of a line than this.
constexpr size_t kTriesDigits = 7;    // at most 1000000
constexpr size_t kCreatedDigits = 19;  // an int64_t
constexpr size_t kCodeDigits = 7;     // at most 1000000
constexpr size_t kClearTexts = 4;     // amount, last four digits, client, sequence number
constexpr size_t kLongestLine = 1 + 1 + 16 + 1 + kTriesDigits + 1 + kCreatedDigits + 1 + kCodeDigits +
                                kClearTexts * (1 + 2 * kReversalJournalMaxText) + 1 + 2 * kNonceBytes + 1 +
                                2 * kReversalJournalMaxMessage + 1 + 2 * kTagBytes;
// A due tick at most this far behind the clock counts as passed (wrap-aware).
constexpr uint32_t kHalfRange = 0x80000000u;
// While the reserve cannot be made, it is tried again at most this often (a new
// entry tries at once).
constexpr uint32_t kReserveRetryMs = 5000;

// What became of an entry the journal let go (UnwrittenReport's words).
constexpr char kLetGoDeliveredApproval[] = "an approval delivered to its POS";
constexpr char kLetGoDeliveredDecline[] = "a decline delivered to its POS";
constexpr char kLetGoUndeliveredDecline[] = "a decline that could not be delivered";
constexpr char kLetGoReversalAnswered[] = "a transaction whose reversal the host has answered";
constexpr char kLetGoNeverSent[] = "a request that never reached the host";

// The reserve a journal of journal_bytes keeps: at least the minimum, else twice its
// size in whole 4 KiB blocks.
uint64_t ReserveTarget(uint64_t journal_bytes) {
  const uint64_t twice = (2 * journal_bytes + 4095) / 4096 * 4096;
  return std::max<uint64_t>(kReversalJournalReserveMin, twice);
}

// The reserve's place: beside the journal.
std::string ReservePathFor(const std::string& journal_path) {
  const size_t slash = journal_path.rfind('/');
  return slash == std::string::npos ? std::string(kReversalJournalReserveFile)
                                    : journal_path.substr(0, slash + 1) + kReversalJournalReserveFile;
}

bool IsReadOnlyError(int err) { return err == EROFS || err == EACCES || err == EPERM; }

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool FromHex(const std::string& hex, std::string* out) {
  out->clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
  }
  return true;
}

// A text field of a line: its hex, or "-" for the empty text.
std::string TextField(const std::string& text) { return text.empty() ? "-" : ToHex(text); }
bool ReadTextField(const std::string& field, std::string* text) {
  if (field == "-") {
    text->clear();
    return true;
  }
  return !field.empty() && FromHex(field, text);
}

bool ReadNumber(const std::string& field, int64_t low, int64_t high, int64_t* value) {
  if (field.empty() || field.size() > 19) return false;
  int64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t space = line.find(' ', start);
    if (space == std::string::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  return fields;
}

// The part of an entry's line that its tag authenticates, the trailing blank
// included. The earlier format has no sequence number.
std::string LinePrefix(const CJournalEntry& e, bool with_seq = true) {
  std::string prefix = platform::Format("E %016llX %d %lld %d ", static_cast<unsigned long long>(e.m_Key), e.m_Tries,
                                        static_cast<long long>(e.m_Created), e.m_TranCode) +
                       TextField(e.m_Amount) + " " + TextField(e.m_AcctLast4) + " " + TextField(e.m_ClientAddress) +
                       " ";
  if (with_seq) prefix += TextField(e.m_SeqNo) + " ";
  return prefix;
}

// The journal and its key are their owner's only, whatever mode an older file had.
bool WritePrivateFile(const std::string& path, const std::string& bytes, std::string* error) {
  if (!platform::fs::ReplacePrivateFile(path, bytes)) {
    *error = platform::Format("%s could not be written (%s)", path.c_str(), std::strerror(errno));
    return false;
  }
  error->clear();
  return true;
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A name beside path that no file has yet: path + "." + tag + "-YYYYMMDD-HHMMSS",
// with "-2", "-3", ... when that is taken.
std::string NameAside(const std::string& path, const char* tag) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + "." + tag + "-" + stamp;
  std::string name = base;
  for (int n = 2; platform::fs::FileExists(name) || platform::fs::FolderExists(name); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// Moves path to a name of its own (NameAside); "" when it could not be moved.
std::string KeepAside(const std::string& path, const char* tag) {
  const std::string aside = NameAside(path, tag);
  return platform::fs::MoveToNewName(path, aside) ? aside : std::string();
}

std::string LastFour(const std::string& acct) { return acct.size() > 4 ? acct.substr(acct.size() - 4) : acct; }

std::string Describe(const CJournalEntry& e) {
  char when[32] = "?";
  const std::time_t created = static_cast<std::time_t>(e.m_Created);
  std::tm local{};
  if (e.m_Created > 0 && localtime_r(&created, &local)) std::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S", &local);
  return platform::Format("Acct:XXX...%s AMT:%s Seq:%s code %d of %s at %s", e.m_AcctLast4.c_str(),
                          e.m_Amount.c_str(), e.m_SeqNo.empty() ? "?" : e.m_SeqNo.c_str(), e.m_TranCode,
                          e.m_ClientAddress.c_str(), when);
}

// What the clear fields of a line say of its entry, from its first fields (f[0] to the
// sequence number, or to the client in the earlier format); "" when they say nothing.
std::string DescribeFields(const std::vector<std::string>& f, bool with_seq) {
  if (f.size() < (with_seq ? 9u : 8u) || f[0] != "E") return std::string();
  CJournalEntry e;
  int64_t created = 0, code = 0;
  if (!ReadNumber(f[3], 0, INT64_MAX / 2, &created) || !ReadNumber(f[4], 0, 1000000, &code) ||
      !ReadTextField(f[5], &e.m_Amount) || !ReadTextField(f[6], &e.m_AcctLast4) ||
      !ReadTextField(f[7], &e.m_ClientAddress) || (with_seq && !ReadTextField(f[8], &e.m_SeqNo))) {
    return std::string();
  }
  for (const std::string* text : {&e.m_Amount, &e.m_ClientAddress, &e.m_SeqNo}) {
    if (text->size() > kReversalJournalMaxText) return std::string();  // no entry holds such a text
  }
  // The card's last four digits at most: never more of the line than that.
  e.m_AcctLast4 = LastFour(e.m_AcctLast4);
  e.m_Created = created;
  e.m_TranCode = static_cast<int>(code);
  return Describe(e);
}

// Reads one line of the file into *e. False with *why set when it is not an entry.
bool ReadLine(const std::string& line, const std::string& key, CJournalEntry* e, const char** why) {
  const std::vector<std::string> f = SplitFields(line);
  const bool with_seq = f.size() == 12;
  if ((f.size() != 11 && !with_seq) || f[0] != "E" || f[1].size() != 16) {
    *why = "not an entry";
    return false;
  }
  const size_t n = with_seq ? 9 : 8;  // the nonce's field
  std::string key_bytes, nonce, cipher, tag;
  int64_t tries = 0, created = 0, code = 0;
  if (!FromHex(f[1], &key_bytes) || !ReadNumber(f[2], 0, 1000000, &tries) ||
      !ReadNumber(f[3], 0, INT64_MAX / 2, &created) || !ReadNumber(f[4], 0, 1000000, &code) ||
      !ReadTextField(f[5], &e->m_Amount) || !ReadTextField(f[6], &e->m_AcctLast4) ||
      !ReadTextField(f[7], &e->m_ClientAddress) || (with_seq && !ReadTextField(f[8], &e->m_SeqNo)) ||
      !FromHex(f[n], &nonce) || nonce.size() != kNonceBytes || !FromHex(f[n + 1], &cipher) ||
      !FromHex(f[n + 2], &tag) || tag.size() != kTagBytes) {
    *why = "a field cannot be read";
    return false;
  }
  for (unsigned char c : key_bytes) e->m_Key = (e->m_Key << 8) | c;
  e->m_Tries = static_cast<int>(tries);
  e->m_Created = created;
  e->m_TranCode = static_cast<int>(code);
  const std::string prefix = LinePrefix(*e, with_seq);
  if (e->m_Key == 0 || prefix + f[n] + " " + f[n + 1] + " " + f[n + 2] != line) {
    *why = "not an entry";
    return false;
  }
  if (key.empty()) {
    *why = "cannot be read without its key";
    return false;
  }
  if (!AeadOpen(key, nonce, prefix, cipher, tag, &e->m_Reversal)) {
    *why = "fails its check (damaged, or written under another key)";
    return false;
  }
  return true;
}

// Takes the file's lines one by one: the entries, the number of lines that are not,
// and the first few of those described (with what their clear fields say when
// describe is set).
class CLineReader {
 public:
  CLineReader(const std::string& key, std::vector<CJournalEntry>* entries, size_t* bad,
              std::vector<std::string>* problems, bool describe)
      : m_Key(key), m_Entries(entries), m_Bad(bad), m_Problems(problems), m_Describe(describe) {}

  // line: at most the first kLongestLine bytes of a line of length bytes; whole: the
  // line ended with its line end.
  void Take(const std::string& line, uint64_t length, bool whole) {
    ++m_Number;
    if (m_Number == 1) {
      if ((line != kHeader && line != kHeaderV1) || !whole) Note("the header is damaged", std::string());
      m_WithSeq = line != kHeaderV1;
      return;
    }
    if (length == 0 && whole) return;
    if (length > kLongestLine) {
      // Damage: no entry is this long. What its first fields say is all there is.
      Note(platform::Format("longer than any entry can be (%llu bytes, an entry at most %zu)",
                            static_cast<unsigned long long>(length), kLongestLine),
           m_Describe ? DescribeFields(SplitFields(line), m_WithSeq) : std::string());
      return;
    }
    CJournalEntry e;
    const char* why = "cut short";
    if (!whole || !ReadLine(line, m_Key, &e, &why)) {
      Note(why, m_Describe ? CReversalJournal::DescribeLine(line) : std::string());
      return;
    }
    if (std::any_of(m_Entries->begin(), m_Entries->end(), [&](const CJournalEntry& o) { return o.m_Key == e.m_Key; })) {
      Note("repeats an entry", std::string());
      return;
    }
    m_Entries->push_back(std::move(e));
  }

 private:
  void Note(const std::string& why, const std::string& known) {
    ++*m_Bad;
    if (m_Problems->size() >= kDescribedProblems) return;
    m_Problems->push_back(platform::Format("line %zu: ", m_Number) + why + (known.empty() ? "" : " (" + known + ")"));
  }

  const std::string& m_Key;
  std::vector<CJournalEntry>* m_Entries;
  size_t* m_Bad;
  std::vector<std::string>* m_Problems;
  bool m_Describe;
  bool m_WithSeq = true;  // the header names the current format
  size_t m_Number = 0;
};

// Reads the file line by line, holding at most kLongestLine bytes of a line (the
// file's size and its lines' do not matter). False when it cannot be read at all.
bool ReadJournalFile(const std::string& path, const std::string& key, std::vector<CJournalEntry>* entries,
                     size_t* bad, std::vector<std::string>* problems) {
  platform::fs::LineReader in(kLongestLine);
  if (!in.Open(path)) return false;
  CLineReader reader(key, entries, bad, problems, /*describe=*/true);
  std::string line;
  uint64_t length = 0;
  bool whole = false;
  while (in.Next(&line, &length, &whole)) reader.Take(line, length, whole);
  return !in.Failed();
}

// How many lines after the header the file holds (0 when it cannot be read).
size_t CountEntryLines(const std::string& path) {
  platform::fs::LineReader in(0);  // only their lengths count
  if (!in.Open(path)) return 0;
  std::string line;
  uint64_t length = 0;
  bool whole = false;
  size_t count = 0;
  for (size_t number = 1; in.Next(&line, &length, &whole); ++number) {
    if (number > 1 && length > 0) ++count;
  }
  return count;
}

// What of an entry is longer than its line may hold (nullptr when nothing is).
const char* TooLongForALine(const CJournalEntry& e) {
  if (e.m_Reversal.size() > kReversalJournalMaxMessage) return "reversal message";
  if (e.m_Amount.size() > kReversalJournalMaxText) return "amount";
  if (e.m_AcctLast4.size() > kReversalJournalMaxText) return "account";
  if (e.m_ClientAddress.size() > kReversalJournalMaxText) return "client";
  if (e.m_SeqNo.size() > kReversalJournalMaxText) return "sequence number";
  return nullptr;
}

// Whether e with a new reversal message and sequence number still fits its line; when
// it does not, it keeps what it holds (that still cancels what went out first) and
// *log says so.
bool FitsALine(const CJournalEntry& e, const std::string& message, const std::string& seq,
               std::vector<std::string>* log) {
  CJournalEntry changed = e;
  changed.m_Reversal = message;
  changed.m_SeqNo = seq;
  const char* too_long = TooLongForALine(changed);
  if (too_long == nullptr) return true;
  log->push_back(std::string("Reversal journal cannot hold a ") + too_long + " that long: the entry of " +
                 e.m_ClientAddress + " keeps the reversal it held");
  return false;
}

// Open's refusal: the journal stays closed, and report says why. Always false.
bool Refuse(const std::string& why, CJournalOpenReport* report) {
  report->m_Messages.push_back("Reversal journal closed: " + why);
  report->m_Alerts.push_back("The reversal journal cannot be used (" + why +
                             "). Sales that may need a reversal are refused until it can.");
  return false;
}

// Removes what a write that a kill cut short left beside the file or its key: only
// the temporary file, never the file itself (it is renamed into place whole).
void RemoveWriteLeftovers(const std::string& path, const std::string& key_path, std::vector<std::string>* messages) {
  for (const std::string& written : {path, key_path}) {
    for (const std::string& temp : platform::fs::RemoveReplaceLeftovers(written)) {
      messages->push_back("Reversal journal: removed " + temp + ", left by a write of " + written +
                          " that the process did not finish");
    }
  }
}

// *key := the key in key_path, or "" when there is none (*key_file false) or it cannot
// be used (then it is kept aside under a name of its own). False (refused) when an
// unusable key cannot be moved aside.
bool ReadKey(const std::string& key_path, std::string* key, bool* key_file, CJournalOpenReport* report) {
  *key_file = platform::fs::FileExists(key_path);
  if (!*key_file || (platform::fs::ReadFile(key_path, key) && key->size() == kKeyBytes)) return true;
  const std::string aside = KeepAside(key_path, "unusable");
  if (aside.empty()) return Refuse("its key " + key_path + " cannot be used and cannot be moved aside", report);
  report->m_Messages.push_back("Reversal journal key " + key_path + " cannot be used: kept as " + aside);
  key->clear();
  return true;
}

// Without its key the entries of path cannot be read: the file is kept aside under a
// name of its own and what it held is named. False (refused) when it cannot be read
// or kept aside.
bool KeepAsideWhatOnlyTheKeyReads(const std::string& path, const std::string& key_path, bool key_file,
                                  CJournalOpenReport* report) {
  if (!platform::fs::FileExists(path)) return true;
  const size_t lines = CountEntryLines(path);
  std::vector<CJournalEntry> none;
  size_t unreadable = 0;
  std::vector<std::string> problems;
  if (!ReadJournalFile(path, std::string(), &none, &unreadable, &problems)) {
    return Refuse(path + " cannot be read", report);
  }
  if (lines == 0) return true;
  const std::string aside = KeepAside(path, "unreadable");
  if (aside.empty()) return Refuse(path + " holds entries that its missing key alone can read", report);
  std::vector<std::string>& messages = report->m_Messages;
  messages.push_back(platform::Format(
      "Reversal journal key %s is %s: %zu entr%s of %s cannot be read without it; the file is kept as %s",
      key_path.c_str(), key_file ? "unusable" : "missing", lines, lines == 1 ? "y" : "ies", path.c_str(),
      aside.c_str()));
  for (const std::string& problem : problems) messages.push_back("Reversal journal lost " + problem);
  if (lines > problems.size()) {
    messages.push_back(
        platform::Format("Reversal journal lost %zu more line(s) not listed", lines - problems.size()));
  }
  report->m_Alerts.push_back(platform::Format(
      "%zu reversal(s) the server may owe the host could not be read (the key of the reversal journal is "
      "missing). Check these transactions with the processor; the log lists them and the file is kept as %s.",
      lines, aside.c_str()));
  return true;
}

// *key := a new key, written to key_path (its folder made when missing). False
// (refused) when it cannot be made.
bool MakeKey(const std::string& key_path, std::string* key, CJournalOpenReport* report) {
  const std::string folder = ParentFolder(key_path);
  if (!folder.empty() && !platform::fs::FolderExists(folder)) {
    if (!platform::fs::CreatePrivateFolder(folder)) {
      return Refuse("the folder of its key cannot be made: " + folder, report);
    }
  }
  *key = CryptoRandomBytes(kKeyBytes);
  std::string error;
  if (key->size() != kKeyBytes || !WritePrivateFile(key_path, *key, &error)) {
    return Refuse("its key cannot be made: " + error, report);
  }
  report->m_Messages.push_back("Reversal journal key made: " + key_path);
  return true;
}

// *key := the journal's key. One that is missing or cannot be used is never replaced
// over entries it alone can read: those are kept aside first, and named. False
// (refused) when there is no usable key.
bool OpenKey(const std::string& path, const std::string& key_path, std::string* key, CJournalOpenReport* report) {
  if (key_path.empty()) return Refuse("no folder for its key", report);
  RemoveWriteLeftovers(path, key_path, &report->m_Messages);
  bool key_file = false;
  if (!ReadKey(key_path, key, &key_file, report)) return false;
  if (!key->empty()) return true;
  return KeepAsideWhatOnlyTheKeyReads(path, key_path, key_file, report) && MakeKey(key_path, key, report);
}

// Lines of path that could not be read were left out: names them, keeps the file as
// read under a second name (the rewrite at open gives the journal's name a new file
// and leaves this one as it was), and alerts the operator.
void KeepFileWithLinesLeftOut(const std::string& path, size_t bad, const std::vector<std::string>& problems,
                              CJournalOpenReport* report) {
  std::vector<std::string>& messages = report->m_Messages;
  for (const std::string& problem : problems) {
    messages.push_back("Reversal journal " + path + ": " + problem + " - left out");
  }
  if (bad > problems.size()) {
    messages.push_back(platform::Format("Reversal journal %s: %zu more line(s) left out, not listed", path.c_str(),
                                        bad - problems.size()));
  }
  std::string copy = NameAside(path, "bad");
  if (!platform::fs::KeepAsNewName(path, copy, kFileMode)) {
    copy = platform::Format("(not kept: %s)", std::strerror(errno));
  }
  messages.push_back("Reversal journal: the file as read is kept as " + copy);
  report->m_Alerts.push_back(platform::Format(
      "%zu line(s) of the reversal journal could not be read. Check the transactions the log lists with the "
      "processor; the file as read is kept as %s.",
      bad, copy.c_str()));
}

// The entry of a request (or reversal) about to go out for the first time: what
// would cancel it, under way (reversing for a reversal). Key and time are not set.
CJournalEntry EntryFor(const CElavonTran& tran, const std::string& message, bool is_reversal) {
  CJournalEntry fresh;
  fresh.m_TranCode = is_reversal ? kCodeReversal : tran.m_TranCode;
  fresh.m_Amount = tran.m_Authorize;
  fresh.m_AcctLast4 = LastFour(tran.m_AcctNo);
  fresh.m_ClientAddress = tran.m_ClientAddress;
  fresh.m_SeqNo = tran.m_RequestSeqNo;
  fresh.m_Reversal = message;
  fresh.m_Phase = is_reversal ? JournalPhase::kReversing : JournalPhase::kUnderWay;
  fresh.m_ReversalSent = is_reversal;
  return fresh;
}

}  // namespace

CReversalJournal g_ReversalJournal;

std::string CReversalJournal::DefaultPath() { return kReversalJournalFile; }

std::string CReversalJournal::DefaultKeyPath() {
  const std::string root = platform::capi::ContainerRoot();
  return root.empty() ? std::string() : root + "/" + kReversalJournalKeyFile;
}

std::string CReversalJournal::Encode(const std::vector<CJournalEntry>& entries, const std::string& key) {
  std::string text = std::string(kHeader) + "\n";
  for (const CJournalEntry& e : entries) {
    const std::string nonce = CryptoRandomBytes(kNonceBytes);
    const std::string prefix = LinePrefix(e);
    std::string cipher, tag;
    if (nonce.size() != kNonceBytes || !AeadSeal(key, nonce, prefix, e.m_Reversal, &cipher, &tag)) continue;
    text += prefix + ToHex(nonce) + " " + ToHex(cipher) + " " + ToHex(tag) + "\n";
  }
  return text;
}

std::vector<CJournalEntry> CReversalJournal::Decode(const std::string& text, const std::string& key,
                                                    std::vector<std::string>* problems, size_t* bad) {
  std::vector<CJournalEntry> entries;
  size_t count = 0;
  CLineReader reader(key, &entries, &count, problems, /*describe=*/false);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const bool whole = end != std::string::npos;
    const size_t length = (whole ? end : text.size()) - start;
    reader.Take(text.substr(start, std::min(length, kLongestLine)), length, whole);
    start = whole ? end + 1 : text.size();
  }
  if (bad) *bad = count;
  return entries;
}

std::string CReversalJournal::DescribeEntry(const CJournalEntry& entry) { return Describe(entry); }

std::string CReversalJournal::DescribeLine(const std::string& line) {
  const std::vector<std::string> f = SplitFields(line);
  if (f.size() != 11 && f.size() != 12) return std::string();
  return DescribeFields(f, f.size() == 12);
}

size_t CReversalJournal::LongestLine() { return kLongestLine; }

bool CReversalJournal::Open(const std::string& path, const std::string& key_path, CJournalOpenReport* report) {
  Lines log;
  bool result = false;
  {
    platform::MutexLock lock(m_Lock);
    report->m_Messages.clear();
    report->m_Alerts.clear();
    ResetLocked(path);
    std::string key;
    if (!OpenKey(path, key_path, &key, report)) return false;
    if (!ReadEarlierEntriesLocked(path, key, report)) return false;
    OweEarlierEntriesLocked();
    m_Key = key;
    m_Open = true;
    result = WriteAtOpenLocked(report, &log);
  }
  Log(log);
  return result;
}

void CReversalJournal::ResetLocked(const std::string& path) {
  m_Open = false;
  m_Writable = false;
  m_Entries.clear();
  m_Key.clear();
  m_Path = path;
  m_OnDisk.clear();
  m_LetGo.clear();
  m_ReservePath.clear();
  m_ReserveBytes = 0;
  m_ReserveShort = false;
}

bool CReversalJournal::ReadEarlierEntriesLocked(const std::string& path, const std::string& key,
                                                CJournalOpenReport* report) {
  if (!platform::fs::FileExists(path) && !platform::fs::FolderExists(path)) return true;
  size_t bad = 0;
  std::vector<std::string> problems;
  if (platform::fs::FolderExists(path) || !ReadJournalFile(path, key, &m_Entries, &bad, &problems)) {
    m_Entries.clear();
    return Refuse(path + " cannot be read", report);
  }
  if (bad > 0) KeepFileWithLinesLeftOut(path, bad, problems, report);
  return true;
}

void CReversalJournal::OweEarlierEntriesLocked() {
  const uint32_t now = platform::TickCount();
  for (CJournalEntry& e : m_Entries) {
    e.m_Phase = JournalPhase::kOwed;
    e.m_InExchange = false;
    e.m_DueTick = now;
    TouchLocked(e);
  }
  for (const CJournalEntry& e : m_Entries) {
    m_OnDisk.push_back(e);
    m_OnDisk.back().m_Reversal.clear();
  }
}

bool CReversalJournal::WriteAtOpenLocked(CJournalOpenReport* report, Lines* log) {
  std::vector<std::string>& messages = report->m_Messages;
  std::vector<std::string>& alerts = report->m_Alerts;
  bool result = false;
  // The reserve first: the journal's own write must not take the room it keeps.
  m_ReservePath = ReservePathFor(m_Path);
  if (!platform::fs::FileSize(m_ReservePath, &m_ReserveBytes)) m_ReserveBytes = 0;
  const bool reserve = KeepReserveLocked(Encode(m_Entries, m_Key).size(), true, &messages);
  if (!WriteLocked(log)) {
    messages.push_back("Reversal journal cannot be written: " + m_WriteError);
    alerts.push_back("The reversal journal cannot be written (" + m_WriteError +
                     "). Sales that may need a reversal are refused until it can.");
  } else if (!reserve) {
    alerts.push_back("The working folder has no room for the reserve of the reversal journal (" + m_ReservePath +
                     "). Sales that may need a reversal are refused until it can be made.");
  } else {
    result = true;
  }
  messages.push_back(platform::Format("Reversal journal %s open: %zu owed reversal(s) from an earlier run",
                                      m_Path.c_str(), m_Entries.size()));
  return result;
}

bool CReversalJournal::IsOpen() const {
  platform::MutexLock lock(m_Lock);
  return m_Open;
}

void CReversalJournal::Close() {
  platform::MutexLock lock(m_Lock);
  m_Open = false;
  m_Writable = false;
  m_Entries.clear();
  m_Key.clear();
  m_OnDisk.clear();
  m_LetGo.clear();
  m_ReservePath.clear();
  m_ReserveBytes = 0;
  m_ReserveShort = false;
}

void CReversalJournal::Log(const Lines& lines) {
  if (lines.empty()) return;
  CLogger* const given = m_Logger.load();
  CLogger& logger = given ? *given : GetLogger();
  for (const std::string& line : lines) logger.LogText(line);
}

bool CReversalJournal::WriteFileLocked(const std::string& text) {
  const int refused = m_WriteCheck ? m_WriteCheck(m_Path, text.size()) : 0;
  if (refused != 0) errno = refused;
  if (refused == 0 && WritePrivateFile(m_Path, text, &m_WriteError)) {
    m_WriteErrno = 0;
    return true;
  }
  m_WriteErrno = errno;
  m_WriteError = platform::Format("%s could not be written (%s)", m_Path.c_str(), std::strerror(m_WriteErrno));
  return false;
}

bool CReversalJournal::RemovesLocked() const {
  for (const CJournalEntry& on_disk : m_OnDisk) {
    if (std::none_of(m_Entries.begin(), m_Entries.end(),
                     [&](const CJournalEntry& e) { return e.m_Key == on_disk.m_Key; })) {
      return true;
    }
  }
  return false;
}

bool CReversalJournal::KeepReserveLocked(uint64_t journal_bytes, bool now, Lines* log) {
  const uint64_t target = ReserveTarget(journal_bytes);
  if (m_ReservePath.empty() || m_ReserveBytes >= target) return true;
  const uint32_t tick = platform::TickCount();
  if (!now && m_ReserveShort && platform::TickDiff(tick, m_ReserveRetryTick) >= kHalfRange) return false;
  const int refused = m_WriteCheck ? m_WriteCheck(m_ReservePath, target - m_ReserveBytes) : 0;
  if (refused != 0) errno = refused;
  if (refused != 0 || !platform::fs::GrowFile(m_ReservePath, target, &m_ReserveBytes, kFileMode)) {
    const int err = errno;
    if (!m_ReserveShort) {
      log->push_back(platform::Format("Reversal journal reserve %s cannot be made (%s) - sales that may need a "
                                      "reversal are refused until it can",
                                      m_ReservePath.c_str(), std::strerror(err)));
    }
    m_ReserveShort = true;
    m_ReserveRetryTick = tick + kReserveRetryMs;
    return false;
  }
  if (m_ReserveShort) log->push_back("Reversal journal reserve made again: " + m_ReservePath);
  m_ReserveShort = false;
  return true;
}

bool CReversalJournal::WriteLocked(Lines* log) {
  const bool was_writable = m_Writable;
  const std::string text = Encode(m_Entries, m_Key);
  bool written = WriteFileLocked(text);
  if (!written && platform::fs::IsNoRoomError(m_WriteErrno) && m_ReserveBytes > 0 && RemovesLocked()) {
    // The room the reserve kept is for this: a removal that must reach the disk.
    log->push_back(platform::Format("Reversal journal: no room in the working folder (%s) - its reserve %s is "
                                    "given up so that a removal can be written",
                                    std::strerror(m_WriteErrno), m_ReservePath.c_str()));
    platform::fs::RemoveFile(m_ReservePath);
    if (!platform::fs::FileSize(m_ReservePath, &m_ReserveBytes)) m_ReserveBytes = 0;
    m_ReserveShort = true;
    m_ReserveRetryTick = platform::TickCount() + kReserveRetryMs;
    written = WriteFileLocked(text);
  }
  m_Writable = written;
  if (written) {
    m_DiskBytes = text.size();
    m_OnDisk = m_Entries;
    for (CJournalEntry& e : m_OnDisk) e.m_Reversal.clear();
    m_LetGo.clear();
    KeepReserveLocked(m_DiskBytes, false, log);
  }
  if (!m_Writable && was_writable) {
    log->push_back("Reversal journal could not be written: " + m_WriteError + " - it is written again at the next change");
  } else if (m_Writable && !was_writable && m_ChangeCount > 0 && !m_Entries.empty()) {
    log->push_back("Reversal journal written again: " + m_Path);
  }
  return m_Writable;
}

CJournalEntry* CReversalJournal::FindLocked(uint64_t key) {
  if (key == 0) return nullptr;
  for (CJournalEntry& e : m_Entries) {
    if (e.m_Key == key) return &e;
  }
  return nullptr;
}

uint64_t CReversalJournal::NewKeyLocked() {
  uint64_t key = 0;
  do {
    const std::string bytes = CryptoRandomBytes(8);
    key = 0;
    for (unsigned char c : bytes) key = (key << 8) | c;
  } while (key == 0 || FindLocked(key) != nullptr);
  return key;
}

uint64_t CReversalJournal::NewKey() {
  platform::MutexLock lock(m_Lock);
  return NewKeyLocked();
}

void CReversalJournal::EraseLocked(uint64_t key, const char* why, Lines* log) {
  const auto it = std::find_if(m_Entries.begin(), m_Entries.end(), [key](const CJournalEntry& e) { return e.m_Key == key; });
  if (it == m_Entries.end()) return;
  m_Entries.erase(it);
  m_LetGo[key] = why;
  if (m_RecentLetGoKeys.insert(key).second) {
    m_RecentLetGo.push_back(key);
    if (m_RecentLetGo.size() > kRecentLetGo) {
      m_RecentLetGoKeys.erase(m_RecentLetGo.front());
      m_RecentLetGo.pop_front();
    }
  }
  ++m_ChangeCount;
  WriteLocked(log);
}

void CReversalJournal::OweLocked(CJournalEntry& e, bool failed_try, const char* why, Lines* log) {
  const bool was_owed = e.Owed();
  e.m_Phase = JournalPhase::kOwed;
  e.m_InExchange = false;
  e.m_ReversalSent = false;  // the try has ended
  TouchLocked(e);
  // A try starts only when the entry is taken for a reversal or a reversal of it is
  // sent, either of which ends its owed phase: a failure told of an entry still owed
  // is the same try told by another party (the route that gave a reversal up on the
  // dial line, then the dial worker that saw its end), counted once. Its pause runs
  // from the later word.
  const bool counts = failed_try && !was_owed;
  if (counts) ++e.m_Tries;
  const uint32_t pause = failed_try ? PauseAfterLocked(std::max(e.m_Tries, 1)) : 0;
  e.m_DueTick = platform::TickCount() + pause;
  if (!was_owed) {
    log->push_back(platform::Format("Reversal owed to the host for %s AMT:%s kept in the reversal journal - "
                                    "next try in %u s (%s)",
                                    e.m_ClientAddress.c_str(), e.m_Amount.c_str(), (pause + 999) / 1000, why));
  }
  if (counts) WriteLocked(log);  // the count of tries is on disk
}

bool CReversalJournal::Record(const CJournalEntry& entry, uint64_t* key) {
  Lines log;
  bool written = false;
  {
    platform::MutexLock lock(m_Lock);
    if (!m_Open || TooLongForALine(entry) != nullptr) return false;
    CJournalEntry* existing = FindLocked(*key);
    if (existing == nullptr) {
      CJournalEntry fresh = entry;
      fresh.m_Key = NewKeyLocked();
      fresh.m_Tries = 0;
      fresh.m_Created = static_cast<int64_t>(std::time(nullptr));
      TouchLocked(fresh);
      m_Entries.push_back(fresh);
      *key = fresh.m_Key;
    } else {
      const CJournalEntry kept = *existing;
      *existing = entry;
      existing->m_Key = kept.m_Key;
      existing->m_Tries = kept.m_Tries;
      existing->m_Created = kept.m_Created;
      TouchLocked(*existing);
    }
    written = WriteLocked(&log);
  }
  Log(log);
  return written;
}

bool CReversalJournal::Sent(CElavonTran& tran, const std::string& reversal) {
  const bool is_reversal = tran.IsReversal();
  const std::string& message = is_reversal ? tran.m_HostRequest : reversal;
  Lines log;
  bool allowed = true;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    if (e == nullptr) {
      if (message.empty()) return true;  // nothing could cancel it: no entry
      if (LetGoReversalLocked(tran, &log)) {
        allowed = false;
      } else if (!m_Open && is_reversal) {
        // A reversal only ever cancels: it goes even when it cannot be kept.
        return true;
      } else {
        allowed = FirstSentLocked(tran, message, is_reversal, &log);
      }
    } else if (is_reversal) {
      ReversalSentLocked(*e, tran, message, &log);
    } else if (e->m_Phase == JournalPhase::kOwed || e->m_Phase == JournalPhase::kReversing) {
      HoldLocked(*e, tran);  // owed all the same: what goes out now cannot undo that
    } else {
      NextExchangeSentLocked(*e, tran, message, &log);
    }
  }
  Log(log);
  return allowed;
}

bool CReversalJournal::FirstSentLocked(CElavonTran& tran, const std::string& message, bool is_reversal,
                                       Lines* log) {
  if (!m_Open) {
    log->push_back("Reversal journal not open: request of " + tran.m_ClientAddress + " not sent");
    return false;
  }
  CJournalEntry fresh = EntryFor(tran, message, is_reversal);
  HoldLocked(fresh, tran);
  // Under the key the record took before its first exchange, so that every copy of it
  // names this entry.
  fresh.m_Key = tran.m_JournalKey != 0 ? tran.m_JournalKey : NewKeyLocked();
  fresh.m_Created = static_cast<int64_t>(std::time(nullptr));
  TouchLocked(fresh);
  if (const char* too_long = TooLongForALine(fresh)) {
    // Its line would be longer than a start reads: it could never be reversed.
    // A reversal only ever cancels: it goes all the same, without an entry.
    log->push_back(std::string("Reversal journal cannot hold an entry with a ") + too_long + " that long: " +
                   (is_reversal ? "reversal of " + tran.m_ClientAddress + " sent without an entry"
                                : "request of " + tran.m_ClientAddress + " not sent"));
    return is_reversal;
  }
  m_Entries.push_back(fresh);
  if (!is_reversal && !KeepReserveLocked(Encode(m_Entries, m_Key).size(), true, log)) {
    // Without its reserve the entry's removal might find no room later.
    m_Entries.pop_back();
    log->push_back("Reversal journal has no room for its reserve " + m_ReservePath + ": request of " +
                   tran.m_ClientAddress + " not sent");
    return false;
  }
  if (!WriteLocked(log) && !is_reversal) {
    // Not on disk: the exchange is not sent, so nothing is owed for it.
    m_Entries.pop_back();
    log->push_back("Reversal journal could not be written (" + m_WriteError + "): request of " +
                   tran.m_ClientAddress + " not sent");
    return false;
  }
  tran.m_JournalKey = fresh.m_Key;
  return true;
}

void CReversalJournal::HoldLocked(CJournalEntry& e, const CElavonTran& tran) {
  if (tran.m_OnDialLine) {
    e.m_OnLine = true;
  } else {
    e.m_InExchange = true;
  }
}

void CReversalJournal::ReversalSentLocked(CJournalEntry& e, const CElavonTran& tran, const std::string& message,
                                          Lines* log) {
  e.m_Phase = JournalPhase::kReversing;
  e.m_ReversalSent = true;
  HoldLocked(e, tran);
  TouchLocked(e);
  if (!message.empty() && message != e.m_Reversal && FitsALine(e, message, e.m_SeqNo, log)) {
    e.m_Reversal = message;
    WriteLocked(log);
  }
}

void CReversalJournal::NextExchangeSentLocked(CJournalEntry& e, const CElavonTran& tran, const std::string& message,
                                              Lines* log) {
  e.m_Phase = JournalPhase::kUnderWay;
  HoldLocked(e, tran);
  TouchLocked(e);
  const std::string& seq = tran.m_RequestSeqNo.empty() ? e.m_SeqNo : tran.m_RequestSeqNo;
  if (!message.empty() && message != e.m_Reversal && FitsALine(e, message, seq, log)) {
    e.m_Reversal = message;
    e.m_SeqNo = seq;
    WriteLocked(log);  // the entry is on disk already: what it held still cancels
  }
}

void CReversalJournal::NotSent(const CElavonTran& tran) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    if (e == nullptr) return;
    if (tran.IsReversal()) {
      OweLocked(*e, true, "reversal not sent", &log);
    } else if (e->Owed() || e->m_Phase == JournalPhase::kReversing || e->m_Answered) {
      // Its request reached the host: what was to follow it not going leaves the
      // reversal owed.
      OweLocked(*e, false, "not confirmed", &log);
    } else {
      // Nothing of the transaction reached the host: nothing to reverse.
      EraseLocked(tran.m_JournalKey, kLetGoNeverSent, &log);
    }
  }
  Log(log);
}

void CReversalJournal::Answered(const CElavonTran& tran) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    // A reversal's answer is ReversalAnswered, the one event that clears an owed entry.
    if (e == nullptr || tran.IsReversal()) return;
    e->m_Answered = true;
    if (e->m_Phase == JournalPhase::kUnderWay) {
      e->m_Phase = JournalPhase::kAnswered;
      TouchLocked(*e);
    }
  }
  Log(log);
}

void CReversalJournal::Confirmed(const CElavonTran& tran) { Answered(tran); }

void CReversalJournal::Delivered(const CElavonTran& tran, bool answer) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    if (e == nullptr) return;
    if (e->m_Phase == JournalPhase::kAnswered && answer) {
      EraseLocked(tran.m_JournalKey, tran.m_Approved ? kLetGoDeliveredApproval : kLetGoDeliveredDecline, &log);
    } else if (e->m_Phase == JournalPhase::kAnswered) {
      // The host answered, but its POS heard an error: it was never told Approved, so
      // what the host may hold is reversed.
      OweLocked(*e, false, "error reply delivered over the host's answer", &log);
    } else if (e->m_Phase == JournalPhase::kUnderWay) {
      // A reply went out while the exchange's outcome was never told: nobody knows
      // what the host holds.
      OweLocked(*e, false, "reply delivered without a host answer", &log);
    }
  }
  Log(log);
}

void CReversalJournal::Undeliverable(const CElavonTran& tran, bool reversal_queued) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    if (e == nullptr || e->m_Phase == JournalPhase::kOwed || e->m_Phase == JournalPhase::kReversing) return;
    if (e->m_Phase == JournalPhase::kAnswered && !tran.m_Approved) {
      EraseLocked(tran.m_JournalKey, kLetGoUndeliveredDecline, &log);  // a decline: the host holds nothing
    } else if (reversal_queued) {
      e->m_Phase = JournalPhase::kReversing;
      e->m_InExchange = false;
      TouchLocked(*e);
    } else {
      OweLocked(*e, false, "approval not delivered", &log);
    }
  }
  Log(log);
}

void CReversalJournal::ReversalAnswered(const CElavonTran& tran) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    EraseLocked(tran.m_JournalKey, kLetGoReversalAnswered, &log);
  }
  Log(log);
}

void CReversalJournal::ReversalFailed(const CElavonTran& tran) {
  Lines log;
  {
    platform::MutexLock lock(m_Lock);
    CJournalEntry* e = FindLocked(tran.m_JournalKey);
    if (e == nullptr) return;
    // A reversal that failed before it went (its connection refused, or it could not
    // be built) says so: nothing of it reached the host.
    OweLocked(*e, true, e->m_ReversalSent ? "no answer to its reversal" : "reversal not sent", &log);
  }
  Log(log);
}

bool CReversalJournal::LetGoReversalLocked(const CElavonTran& tran, Lines* log) const {
  if (!tran.IsReversal() || m_RecentLetGoKeys.count(tran.m_JournalKey) == 0) return false;
  // A copy of a reversal whose entry's outcome became final meanwhile (its reversal
  // answered, or its answer delivered): sent, it would reverse twice, or undo what
  // its POS was told.
  log->push_back(platform::Format("Reversal of %s AMT:%s not sent: nothing is owed for it any more",
                                  tran.m_ClientAddress.c_str(), tran.m_Authorize.c_str()));
  return true;
}

bool CReversalJournal::TakenForExchange(const CElavonTran& tran) {
  Lines log;
  bool allowed = true;
  {
    platform::MutexLock lock(m_Lock);
    if (CJournalEntry* e = FindLocked(tran.m_JournalKey)) {
      if (!e->m_InExchange) {
        e->m_InExchange = true;
        TouchLocked(*e);
      }
    } else {
      allowed = !LetGoReversalLocked(tran, &log);
    }
  }
  Log(log);
  return allowed;
}

void CReversalJournal::ExchangeEnded(const CElavonTran& tran) { SetHold(tran, &CJournalEntry::m_InExchange, false); }

void CReversalJournal::TakenForLine(const CElavonTran& tran) { SetHold(tran, &CJournalEntry::m_OnLine, true); }

void CReversalJournal::LineEnded(const CElavonTran& tran) { SetHold(tran, &CJournalEntry::m_OnLine, false); }

void CReversalJournal::SetHold(const CElavonTran& tran, bool CJournalEntry::*hold, bool held) {
  platform::MutexLock lock(m_Lock);
  CJournalEntry* e = FindLocked(tran.m_JournalKey);
  if (e == nullptr || e->*hold == held) return;
  e->*hold = held;
  TouchLocked(*e);
}

std::vector<CJournalEntry> CReversalJournal::TakeDue() {
  platform::MutexLock lock(m_Lock);
  std::vector<CJournalEntry> due;
  if (!m_Open) return due;
  const uint32_t now = platform::TickCount();
  for (CJournalEntry& e : m_Entries) {
    if (!e.Owed() || e.m_InExchange || e.m_OnLine || platform::TickDiff(now, e.m_DueTick) >= kHalfRange) continue;
    e.m_Phase = JournalPhase::kReversing;
    e.m_InExchange = false;
    TouchLocked(e);
    due.push_back(e);
  }
  return due;
}

uint64_t CReversalJournal::ChangeCount() const {
  platform::MutexLock lock(m_Lock);
  return m_ChangeCount;
}

size_t CReversalJournal::OweUnheld(const std::set<uint64_t>& held, uint64_t before) {
  Lines log;
  size_t owed = 0;
  {
    platform::MutexLock lock(m_Lock);
    for (CJournalEntry& e : m_Entries) {
      if (e.Owed() || e.m_InExchange || e.m_OnLine || e.m_Changed > before || held.count(e.m_Key) != 0) continue;
      OweLocked(e, false, "its record left the queue without a final outcome", &log);
      ++owed;
    }
  }
  Log(log);
  return owed;
}

bool CReversalJournal::Flush() {
  Lines log;
  bool written = true;
  {
    platform::MutexLock lock(m_Lock);
    if (m_Open && !m_Writable) {
      written = WriteLocked(&log);
    } else if (m_Open && m_ReserveShort) {
      KeepReserveLocked(m_DiskBytes, false, &log);
    }
  }
  Log(log);
  return written;
}

bool CReversalJournal::Find(uint64_t key, CJournalEntry* entry) const {
  platform::MutexLock lock(m_Lock);
  for (const CJournalEntry& e : m_Entries) {
    if (e.m_Key == key) {
      *entry = e;
      return true;
    }
  }
  return false;
}

std::vector<CJournalEntry> CReversalJournal::HastenOwed() {
  platform::MutexLock lock(m_Lock);
  std::vector<CJournalEntry> owed;
  if (!m_Open) return owed;
  const uint32_t now = platform::TickCount();
  for (CJournalEntry& e : m_Entries) {
    if (e.Owed()) e.m_DueTick = now;
    if (e.Owed() || e.m_Phase == JournalPhase::kReversing) owed.push_back(e);
  }
  return owed;
}

std::vector<CJournalEntry> CReversalJournal::OwedEntries() const {
  platform::MutexLock lock(m_Lock);
  std::vector<CJournalEntry> owed;
  for (const CJournalEntry& e : m_Entries) {
    if (e.Owed() || e.m_Phase == JournalPhase::kReversing) owed.push_back(e);
  }
  return owed;
}

std::vector<std::string> CReversalJournal::UnwrittenReport() const {
  platform::MutexLock lock(m_Lock);
  std::vector<std::string> lines;
  if (!m_Open || m_Writable) return lines;
  const char* why = IsReadOnlyError(m_WriteErrno)
                        ? " - the working folder is read-only, which the server cannot help"
                    : platform::fs::IsNoRoomError(m_WriteErrno) ? " - the working folder is full and the reserve of "
                                                                  "the journal is used up"
                                                                : "";
  lines.push_back("Reversal journal not written at the stop: " + m_WriteError + why);
  size_t approvals = 0;
  for (const CJournalEntry& e : m_OnDisk) {
    const auto let_go = m_LetGo.find(e.m_Key);
    if (let_go == m_LetGo.end()) continue;
    if (let_go->second == kLetGoDeliveredApproval) ++approvals;
    lines.push_back("Reversal journal: the next start reverses " + let_go->second + ": " + Describe(e));
  }
  if (approvals > 0) {
    lines.push_back(platform::Format(
        "Reversal journal: the POS was told Approved for the %zu approval(s) named above; the next start reverses "
        "them at the host unless the journal can be written first. Check them with the processor.",
        approvals));
  }
  return lines;
}

std::string CReversalJournal::ReservePath() const {
  platform::MutexLock lock(m_Lock);
  return m_ReservePath;
}

uint64_t CReversalJournal::ReserveBytes() const {
  platform::MutexLock lock(m_Lock);
  return m_ReserveBytes;
}

void CReversalJournal::SetWriteCheckForTesting(WriteCheck check) {
  platform::MutexLock lock(m_Lock);
  m_WriteCheck = std::move(check);
}

size_t CReversalJournal::Count() const {
  platform::MutexLock lock(m_Lock);
  return m_Entries.size();
}

std::string CReversalJournal::LastWriteError() const {
  platform::MutexLock lock(m_Lock);
  return m_WriteError;
}

void CReversalJournal::SetRetryPauses(uint32_t first_ms, uint32_t max_ms) {
  platform::MutexLock lock(m_Lock);
  m_FirstPauseMs = first_ms;
  m_MaxPauseMs = max_ms;
}

uint32_t CReversalJournal::PauseAfter(int tries) const {
  platform::MutexLock lock(m_Lock);
  return PauseAfterLocked(tries);
}

uint32_t CReversalJournal::PauseAfterLocked(int tries) const {
  uint64_t pause = m_FirstPauseMs;
  for (int i = 1; i < tries && pause < m_MaxPauseMs; ++i) pause *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(pause, m_MaxPauseMs));
}
