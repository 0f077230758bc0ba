// The copy of a request text that goes to the log: card data never in clear, the
// operator's numbers as the POS sent them; cut to a bounded length, line breaks
// escaped. And the limit on how many refused requests of one connection are logged
// in full.
#pragma once

#include <string>
#include <string_view>

// Whether text reads as a TStream a POS builds, for the choice of its log form (this
// decides nothing else: not the answer, not what counts). Items are split at FS; an
// empty item is passed over. It does when:
// - every other item has a '=' and the name before its first '=' is an item name the
//   server knows, exactly as the parsers read it (case and blanks included);
// - it holds no byte a POS does not send. A POS sends printable ASCII, the FS between
//   items, TAB (a memo), CR and LF (the end of a track a keyboard-wedge reader leaves,
//   a line break in a memo), and accented letters in Latin-1 (any byte 0xC0 to 0xFF)
//   or UTF-8 (a byte 0xC2 to 0xDF and one byte 0x80 to 0xBF after it: the letters of
//   the Latin, Greek and Cyrillic scripts). It does not send any other control byte
//   (below 0x20, or 0x7F) nor a byte 0x80 to 0xBF that does not follow such a lead.
// A request changed on the way most often fails one of the two: a changed 3DES block
// decrypts to 8 bytes of garbage, which hold such a byte but for about 1 in 23, and a
// changed byte of a name or a separator leaves an unknown name.
bool ReadsAsPosText(std::string_view text);

// The masked copy of a text that ReadsAsPosText, item by item (every occurrence of an
// item is treated alike):
// - Track2: every character but the '=' characters and the four just before the first
//   '=' (without '=': the last four);
// - AcctNo, RoutingNo: every character but the last four (four or fewer stay);
// - ExpDate, CVVData, PINBlock, DervdKey, FleetPINBlock, FleetDervdKey, EMVData,
//   EncryptedBlock, EncryptedKey, RawTOAD: every character;
// - the operator's numbers, which find a sale: MerchantID, TerminalID, ClientID, LaneID
//   (the store's own) and AcqRefData (the host's, given back) as sent when of 16
//   characters or fewer; InvoiceNo, RefNo, CustomerCode, VoucherNo and Memo with their
//   card numbers masked (MaskCardNumbers: 13 to 19 digits that pass the mod-10 test keep
//   their last four; but a number that starts with 0, 1, 9, 20, 21, 28 or 29, as no card
//   number does, is left as it is: a date and time written as one number,
//   20261213234507, stands), so that a card number a cashier typed there does not
//   stand in clear. One that is longer than a POS sends it (the store's numbers: 16;
//   InvoiceNo 25, RefNo 16, CustomerCode 17, VoucherNo 15, Memo 40: the fields the host
//   takes them into) or that holds 12 digits or more beside a byte beyond printable
//   ASCII (an accented letter, a tab) has its runs of 12 digits masked as the next rule
//   says, but for those that open with a year (19.. or 20..: a date and time, as
//   2026-12-13 23:45 or 20261213 234507): so has what a changed 3DES block leaves
//   whose garbage took the separator and the name of a card item after it, whose
//   number may follow with a digit changed;
// - every other item: every run of 12 digits or more (digits joined by at most two
//   other bytes) all but its last four digits; no such item holds a number the
//   operator needs, and a card number that a changed separator ran into it is masked
//   with a digit or two changed too.
// Of any item but Track2 and those masked whole, a value that holds a '=' (two items
// run together, their separator changed) shows as its name and its length, "Memo=<22>",
// as in NamesAndLengths. (Of a text that does not read as a POS's, an item whose name
// is not known shows as its length.)
std::string MaskedRequestCopy(std::string_view text);

// The text as item names and value lengths only, for a text that does not read as a
// POS's: each item split at FS shows as "Name=<n>" when its name is one the server
// knows (n: the value's length in bytes), "<k>=<n>" when it is not (k: the name's
// length), "<n>" when it has no '='; an empty item stays empty; the items are joined
// by FS as in the text. No byte of a value, nor of an unknown name, is shown.
std::string NamesAndLengths(std::string_view text);

// What the request line shows of a request text (the decrypted TStream, or the
// envelope as received when it was not decrypted): MaskedRequestCopy when the text
// ReadsAsPosText, else NamesAndLengths; then cut to its first 4 KB with its full
// length stated, CR and LF escaped.
std::string RequestLogCopy(const std::string& text);

// How many requests refused at intake one connection logs in full. A peer that
// sends garbage sees every one answered; only the first kLoggedInFull of them, with
// their replies, are written to the log, then one notice, and at the end a count of
// those left out. One per connection; used on the connection's thread only.
class CRefusedRequestLog {
 public:
  static constexpr int kLoggedInFull = 10;

  // Counts one refused request; true when it and its reply are to be logged.
  [[nodiscard]] bool Admit();
  // True once, for the first request that Admit refused: the moment to log the notice.
  [[nodiscard]] bool FirstLeftOut() const { return m_LeftOut == 1; }
  int LeftOut() const { return m_LeftOut; }

 private:
  int m_Admitted = 0;
  int m_LeftOut = 0;
};
