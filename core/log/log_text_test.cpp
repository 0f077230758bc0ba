/*
 * Table-driven tests pin down the log-line rewrites declared in log_text.h: client-frame and span
 * masking, removal of the administrative item, control-byte and line-break escaping, card-number
 * masking and the cutting of long texts. Each parameterized suite feeds TextCase rows through one
 * TEST_P, which rewrites a copy of the input in place and compares it with the expected line. The
 * plain TEST bodies loop over local tables and stream each row's name on failure. The protocol
 * bytes are spelled with macros so the expected strings show where each delimiter sits.
 */
#include "core/log/log_text.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Control characters of the client protocol, spelled out so the tables read easily.
#define FS "\x1C"
// Each byte is a literal of its own so it can be joined to the text after it: written as one
// literal, "\x1C" followed by "200" would take the hex digits 2, 0, 0 into the escape and give one
// out-of-range character instead of four.
#define STX "\x02"
#define ETX "\x03"
#define DC1 "\x11"
#define DC2 "\x12"
#define RS "\x1E"
#define US "\x1F"

// One row: name becomes the test's suffix through the lambda given to each
// INSTANTIATE_TEST_SUITE_P, so it must be a valid gtest name (letters, digits, underscores); in
// and out are the line before and after the rewrite.
struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// gtest finds this overload for the parameter type, so a failing row is printed by its name
// instead of by the raw control bytes of its strings.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MaskEncryptedLogTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MaskEncryptedLogTextTest, RewritesLine) {
  std::string line = GetParam().in;
  MaskEncryptedLogText(line);
  EXPECT_EQ(line, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MaskEncryptedLogTextTest,
    ::testing::Values(
        TextCase{"Mode2AtTenReceivedFrom", "[14:03:09]" FS "200" STX "A1B2" DC1 "KEY" DC2 ETX " received from 10.0.0.7",
                 "[14:03:09] Encrypted Msg ] received from 10.0.0.7"},
        TextCase{"Mode1SentTo", "[[14:03:09]trace" FS "1" STX "C0FFEE" DC1 "KB" DC2 "] sent to 10.0.0.7:4100",
                 "[[14:03:09]trace Encrypted Msg ] sent to 10.0.0.7:4100"},
        TextCase{"FrameAtStart", FS "2" STX "AB sent to x", " Encrypted Msg ] sent to x"},
        // "sent to" wins over an earlier "received from".
        TextCase{"SentToPreferred", "t" FS "1AB received from P sent to Q", "t Encrypted Msg ] sent to Q"},
        TextCase{"ReceivedFromThenNoSentTo", "t" FS "2AB received from P", "t Encrypted Msg ] received from P"},
        // Words before the marker belong to the caller's text and do not count.
        TextCase{"WordsBeforeMarkerIgnored", "sent to host " FS "1" STX "AB" DC1 "KEY" DC2 "CD",
                 "sent to host " FS "1" STX "ABCD"},
        TextCase{"WordBeforeAndAfterMarker", "sent to A " FS "1x received from B",
                 "sent to A  Encrypted Msg ] received from B"},
        // A frame without either word still loses its key block and challenge.
        TextCase{"FrameWithoutWordsStripped", "u" FS "1" STX "AB" DC1 "KEY" DC2 "CD" RS "CHAL" US "EF",
                 "u" FS "1" STX "ABCDEF"},
        TextCase{"Mode2WithoutWordsStripped", "u" FS "2" STX "AB" DC1 "KEY" DC2, "u" FS "2" STX "AB"},
        // A clear reply frame (mode "0") is no client frame.
        TextCase{"ClearFrameUnchanged", FS "000" STX "<RStream/>" ETX " sent to A", FS "000" STX "<RStream/>" ETX " sent to A"},
        TextCase{"FsAtEndUnchanged", "abc" FS, "abc" FS}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows hold no client frame, so only span removal applies. In "OnlyFirstSpanOfEachKind" the
// first DC1 "k" DC2 and the first RS "x" US go, while the second span of each kind stays.
// "RsWithoutUsLeftAlone" shows each kind is judged on its own: the closed DC1..DC2 span is removed
// although the RS never gets its US.
INSTANTIATE_TEST_SUITE_P(
    Spans, MaskEncryptedLogTextTest,
    ::testing::Values(
        TextCase{"BothSpansRemoved", "a" DC1 "key" DC2 "b" RS "chal" US "c", "abc"},
        TextCase{"OnlyFirstSpanOfEachKind", "a" DC1 "k" DC2 "b" DC1 "m" DC2 "c" RS "x" US "d" RS "y" US,
                 "ab" DC1 "m" DC2 "cd" RS "y" US},
        TextCase{"Dc1WithoutDc2LeftAlone", "a" DC1 "bc", "a" DC1 "bc"},
        TextCase{"Dc2BeforeDc1LeftAlone", "a" DC2 "b" DC1 "c", "a" DC2 "b" DC1 "c"},
        TextCase{"RsWithoutUsLeftAlone", "a" DC1 "k" DC2 "b" RS "c", "ab" RS "c"},
        TextCase{"EmptySpan", "a" DC1 DC2 "b", "ab"},
        TextCase{"Empty", "", ""},
        TextCase{"PlainText", "Interfaces initialized successfully.", "Interfaces initialized successfully."}),
    [](const auto& info) { return std::string(info.param.name); });

// In "AtTheEnd" nothing follows the item, so only the item itself goes and "A=1" FS stays whole;
// "OtherTranTypeKept" shows that only the exact text "TranType=Administrative" matches.
class StripAdministrativeTranTypeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StripAdministrativeTranTypeTest, RewritesLine) {
  std::string line = GetParam().in;
  StripAdministrativeTranType(line);
  EXPECT_EQ(line, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Items, StripAdministrativeTranTypeTest,
    ::testing::Values(
        TextCase{"ItemAndFsRemoved", "TranType=Administrative" FS "TranCode=BatchClose" FS,
                 "TranCode=BatchClose" FS},
        TextCase{"InTheMiddle", "[10:00:00]A=1" FS "TranType=Administrative" FS "B=2", "[10:00:00]A=1" FS "B=2"},
        TextCase{"AtTheEnd", "A=1" FS "TranType=Administrative", "A=1" FS},
        TextCase{"OnlyFirstOccurrence", "TranType=Administrative" FS "TranType=Administrative" FS,
                 "TranType=Administrative" FS},
        TextCase{"OtherTranTypeKept", "TranType=Credit" FS "TranType=Admin" FS, "TranType=Credit" FS "TranType=Admin" FS}),
    [](const auto& info) { return std::string(info.param.name); });

class EscapeControlBytesTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(EscapeControlBytesTest, RewritesLine) {
  std::string line = GetParam().in;
  EscapeControlBytes(line);
  EXPECT_EQ(line, GetParam().out);
}

// In "FrameBytes" FS, STX and ETX become "|1c", "|02" and "|03"; the TAB, CR and LF in
// "OwnLineBreaksAndTabsKept" stay, since the server's own multi-line texts use them.
INSTANTIATE_TEST_SUITE_P(
    Bytes, EscapeControlBytesTest,
    ::testing::Values(
        TextCase{"PlainTextUnchanged", "Server Startup ZW 5.18", "Server Startup ZW 5.18"},
        TextCase{"OwnLineBreaksAndTabsKept", "Param Settings:\nNo.1\tA\r\n", "Param Settings:\nNo.1\tA\r\n"},
        TextCase{"FrameBytes", "[" FS "000" STX "<RStream/>" ETX "] sent to A", "[|1c000|02<RStream/>|03] sent to A"},
        TextCase{"NulEscAndDel", std::string("a\0b\x1B" "c\x7F", 6), "a|00b|1bc|7f"},
        TextCase{"HighBytesKept", "caf\xC3\xA9", "caf\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only CR and LF change, each one byte becoming three, so "x\r\n" turns into "x|0d|0a" and the
// forged "[12:00:00]Approved" stays on the same log line.
TEST(EscapeLineBreaksTest, OutsideTextCannotBreakTheLine) {
  EXPECT_EQ(EscapeLineBreaks("x\r\n[12:00:00]Approved\n----------\r"), "x|0d|0a[12:00:00]Approved|0a----------|0d");
  EXPECT_EQ(EscapeLineBreaks("a\tb" FS "c"), "a\tb" FS "c");  // the writer escapes the rest
  EXPECT_EQ(EscapeLineBreaks(""), "");
}

// In "every one in the text" two card numbers are masked: '=' is no separator, so "=2512" stays
// outside the first, and the FS before the second is neither digit nor separator. "12 digits" is
// below the 13-digit minimum, and the 20-digit run holds no leading part of 13 to 19 digits that
// passes the check, so both stay.
TEST(MaskCardNumbersTest, HidesEveryCardNumberButItsLastFour) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"in a memo", "Memo=card 5500005555555559 end", "Memo=card XXXXXXXXXXXX5559 end"},
      {"a whole value", "InvoiceNo=378282246310005", "InvoiceNo=XXXXXXXXXXX0005"},
      {"13 digits", "x4222222222222y", "xXXXXXXXXX2222y"},
      {"19 digits", "4444444444444444442", "XXXXXXXXXXXXXXX4442"},
      {"every one in the text", "a 4111111111111111=2512 b " FS "6011000990139424",
       "a XXXXXXXXXXXX1111=2512 b " FS "XXXXXXXXXXXX9424"},
      {"fails the Luhn check", "AcctNo=4111111111111112", "AcctNo=4111111111111112"},
      {"12 digits", "444444444442", "444444444442"},
      {"20 digits that hold no card number", "10000000000000000000", "10000000000000000000"},
      {"amounts and dates", "Purchase=1234.56 Date=121126 Seq=0042", "Purchase=1234.56 Date=121126 Seq=0042"},
      {"already masked", "AcctNo=XXXXXXXXXXXX1111", "AcctNo=XXXXXXXXXXXX1111"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCardNumbers(c.in), c.out) << c.name;
}

// A caller may leave numbers alone by their first digits: each start of a number is
// judged apart, so a card number after one left alone is still masked.
TEST(MaskCardNumbersTest, LeavesTheNumbersItIsToldAreNoCards) {
  // not_a_card receives the digits from a possible start, up to 19 of them; this one refuses every
  // start at a '9'. In the first call the 13-digit run beginning with 9 is kept while the card
  // after the blank is masked; in the next call, without the callback, that same run passes the
  // check and keeps only 0987.
  const auto starts_with_nine = [](std::string_view digits) { return !digits.empty() && digits[0] == '9'; };
  EXPECT_EQ(MaskCardNumbers("9876543210987 4012888888881881", starts_with_nine), "9876543210987 XXXXXXXXXXXX1881");
  EXPECT_EQ(MaskCardNumbers("9876543210987", nullptr), "XXXXXXXXX0987");
  // The whole run begins with 9, and every other possible start has a digit right before it, so
  // nothing is masked.
  EXPECT_EQ(MaskCardNumbers("98765432109874012888888881881", starts_with_nine), "98765432109874012888888881881");
}

// Card numbers written in groups, and card numbers that lead a longer run of digits.
TEST(MaskCardNumbersTest, HidesCardNumbersWrittenInGroupsOrFollowedByDigits) {
  // In "a leading part passes although the whole fails", 4012 8888 8888 1882 fails as 16 digits,
  // but its 13-digit leading part 4012888888881 passes: digits 1 to 9 become X, digits 10 to 13
  // ("888" and "1") are kept, and the three digits after the number stay as they are. "13 digits,
  // a last group of one" keeps 222 and 2 the same way.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"blanks", "Memo=4012 8888 8888 1881", "Memo=XXXX XXXX XXXX 1881"},
      {"dashes", "InvoiceNo=5105-1051-0510-5100", "InvoiceNo=XXXX-XXXX-XXXX-5100"},
      {"dots", "4242.4242.4242.4242 x", "XXXX.XXXX.XXXX.4242 x"},
      {"groups of 4, 6 and 5", "lane 3714-496353-98431", "lane XXXX-XXXXXX-X8431"},
      {"13 digits, a last group of one", "4222 2222 2222 2", "XXXX XXXX X222 2"},
      {"after other digits in the same groups", "qty 2 4012 8888 8888 1881 ok", "qty 2 XXXX XXXX XXXX 1881 ok"},
      {"its expiry right after it", "4012888888881881" "1228", "XXXXXXXXXXXX1881" "1228"},
      {"its expiry in the last group", "4012 8888 8888 18811228", "XXXX XXXX XXXX 18811228"},
      {"its expiry as a group of its own", "4012-8888-8888-1881-1228", "XXXX-XXXX-XXXX-1881-1228"},
      {"a 19-digit number and its expiry", "4444444444444444442" "0130", "XXXXXXXXXXXXXXX4442" "0130"},
      {"in a reply document", "<UserTraceData>5105 1051 0510 5100</UserTraceData>",
       "<UserTraceData>XXXX XXXX XXXX 5100</UserTraceData>"},
      {"two in one text", "a 4012 8888 8888 1881, b 5105-1051-0510-5100",
       "a XXXX XXXX XXXX 1881, b XXXX-XXXX-XXXX-5100"},
      {"fails the Luhn check", "3714-496353-98432", "3714-496353-98432"},
      {"a leading part passes although the whole fails", "4012 8888 8888 1882", "XXXX XXXX X888 1882"},
      {"two blanks between groups", "4012  8888  8888  1881", "4012  8888  8888  1881"},
      {"separators that change", "4012 8888-8888.1881", "4012 8888-8888.1881"},
      {"a slash between groups", "4012/8888/8888/1881", "4012/8888/8888/1881"},
      {"too few digits", "4012 8888 8881", "4012 8888 8881"},
      {"dates, times and amounts", "2026-12-12 14.03.09 1234.56 10.20.30.40",
       "2026-12-12 14.03.09 1234.56 10.20.30.40"},
      {"a digit right before it", "94012888888881881", "94012888888881881"},
      {"already masked", "XXXX XXXX XXXX 1881", "XXXX XXXX XXXX 1881"},
  };
  // Every expected output is fed back in: masking a text twice must give the same text as masking
  // it once.
  for (const auto& c : cases) {
    EXPECT_EQ(MaskCardNumbers(c.in), c.out) << c.name;
    EXPECT_EQ(MaskCardNumbers(c.out), c.out) << c.name << " (masked twice)";
  }
}

// The one road of every host text to the log: masked, then its line breaks escaped.
TEST(HostTextForLogTest, MasksAndEscapes) {
  // Masking comes before escaping: the CR LF become "|0d|0a", so the forged timestamp cannot start
  // a record of its own, and the card number after it is still masked. "APPROVAL 123456" has only
  // six digits and stays.
  EXPECT_EQ(HostTextForLog("DECLINED\r\n[12:00:00]FORGED 4012 8888 8888 1881"),
            "DECLINED|0d|0a[12:00:00]FORGED XXXX XXXX XXXX 1881");
  EXPECT_EQ(HostTextForLog("APPROVAL 123456"), "APPROVAL 123456");
}

// "open key block cut away" has 12 bytes; the first 6 are "abc" DC1 "KE", and since that DC1 has
// no DC2 within them the cut moves back before the DC1, leaving "abc". In "challenge inside an
// open key block" the first 7 bytes hold a closed RS..US span, but it lies after an unclosed DC1,
// so everything from the DC1 goes and only "a" remains. The stated count is always the full input
// length.
TEST(CutForLogTest, CutsLongTextsAndStatesTheirLength) {
  const struct {
    const char* name;
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"at the limit", std::string(8, 'a'), 8, std::string(8, 'a')},
      {"one over", std::string(9, 'a'), 8, std::string(8, 'a') + "...[cut: 9 bytes]"},
      {"open key block cut away", "abc" DC1 "KEYKEY" DC2 "z", 6, "abc...[cut: 12 bytes]"},
      {"closed key block kept", "a" DC1 "K" DC2 "bcdefgh", 6, "a" DC1 "K" DC2 "bc...[cut: 11 bytes]"},
      {"open challenge cut away", "ab" RS "CHALLENGE" US, 6, "ab...[cut: 13 bytes]"},
      {"challenge inside an open key block", "a" DC1 "b" RS "c" US "dddd" DC2, 7, "a...[cut: 11 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutForLog(c.in, c.limit), c.out) << c.name;
  // 50 * 1024 * 1024 = 52428800 bytes, cut at the default limit of 4096.
  const std::string big(50 * 1024 * 1024, 'G');
  const std::string cut = CutForLog(big);
  EXPECT_EQ(cut, std::string(kLogTextLimit, 'G') + "...[cut: 52428800 bytes]");
}

}  // namespace
