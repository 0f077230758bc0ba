/*
 * Builds the request text for the gateway, decides from the bytes read so far whether an HTTP
 * answer has arrived whole, escapes an answer for the log, and parses it into CHttpResponse. Parse
 * relies on SplitLines to cut the head into lines and return the body. IsBodyCutShort then
 * compares that body with the Content-Length text Parse stored. Parse writes only the fields it
 * finds, so a reused CHttpResponse needs Reset between answers.
 */
#include "host/ip/http_response.h"

#include <strings.h>

#include <climits>
#include <cstddef>

#include "core/log/log_text.h"
#include "core/vocab/text_helpers.h"
#include "platform/text/format.h"

const char g_RegistrationKeyHeader[] = "Registration-Key: KVR518-QX7M-4RTN-ELVN";

namespace {

// The text of `line` from the second character after a colon at `colon`.
std::string ValueAfterColon(const std::string& line, size_t colon) {
  // One character after the colon is skipped without being checked. For "Content-Length: 42" the
  // colon is at 14 and the value starts at 16, giving "42". When nothing lies past that position
  // the value is empty.
  return line.size() > colon + 2 ? line.substr(colon + 2) : std::string();
}

}  // namespace

std::string BuildElavonHttpRequest(const std::string& message) {
  std::string text = "POST /cgi-bin/encompass.cgi HTTP/1.1\r\n";
  // The length is taken from size(), so embedded NUL bytes are counted too.
  text += platform::Format("Content-Length: %d\r\n", static_cast<int>(message.size()));
  text += g_RegistrationKeyHeader;
  text += "\r\n";
  text += "Connection: Keep-Alive\r\n";
  text += "\r\n";
  text += message;
  return text;
}

bool IsHttpResponseComplete(const std::string& received) {
  if (received.empty()) return false;
  // This starts as the whole text's length. After an empty line at index i, at most size - (i + 1)
  // bytes follow, so without a Content-Length header the test below can never hold.
  long long expected = static_cast<long long>(received.size());
  std::string line;
  for (size_t i = 0; i < received.size(); ++i) {
    const char c = received[i];
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty()) {
      if ((line[0] == 'c' || line[0] == 'C') && line.size() >= 15 &&
          strncasecmp(line.c_str(), "CONTENT-LENGTH:", 15) == 0) {
        // The header name matches in any case, and a later Content-Length overwrites an earlier
        // one.
        expected = AtoiClamped(ValueAfterColon(line, 14));
      }
      line.clear();
      continue;
    }
    if (expected == 0) return true;
    // The test is exact equality, so one byte more than the length gives false, just as one byte
    // fewer does.
    if (static_cast<long long>(received.size() - (i + 1)) == expected) return true;
  }
  return false;
}

std::string EscapeResponseForLog(const std::string& text) {
  std::string out;
  // Each byte becomes at most three characters: "|" and two hex digits.
  out.reserve(text.size() * 3);
  // Card numbers go before the escapes could join their digits to others.
  for (const char c : MaskCardNumbers(text)) {
    // The byte is taken as unsigned so that 0x82 prints as "|82" rather than as a sign-extended
    // value.
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
      out += c;
    } else {
      out += platform::Format("|%02x", byte);
    }
  }
  return out;
}

void CHttpResponse::Reset() {
  m_StatusCode = 0;
  m_ContentLength.clear();
  m_Body.clear();
  m_ReasonText.clear();
}

int CHttpResponse::SplitLines(const std::string& raw, std::vector<std::string>* lines, std::string* body) {
  lines->clear();
  body->clear();
  std::string line;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.empty()) {
      // The body keeps the raw bytes, CRs included, starting just after the LF that ended the
      // empty line.
      body->assign(raw, i + 1, std::string::npos);
      return static_cast<int>(lines->size());
    }
    lines->push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines->push_back(std::move(line));
  return static_cast<int>(lines->size());
}

bool CHttpResponse::Parse(const std::string& raw) {
  std::vector<std::string> lines;
  std::string body;
  // On a first line shorter than five characters, compare() looks at the whole line and does not
  // match.
  bool parsed = SplitLines(raw, &lines, &body) > 0 && lines[0].compare(0, 5, "HTTP/") == 0;
  if (parsed) {
    // The digits are read from raw, not from lines[0]: "HTTP/1.1 200 OK" puts "200" at positions
    // 9..11. A text of 9 bytes or fewer gets status 0 and still parses.
    m_StatusCode = raw.size() > 9 ? AtoiClamped(raw.substr(9, 3)) : 0;
    for (size_t i = 1; i < lines.size() && parsed; ++i) {
      // Under a non-200 status any header line fails the parse, but the status already stored
      // stays.
      if (m_StatusCode != 200) {
        parsed = false;
      } else if (lines[i].compare(0, 15, "Content-Length:") == 0) {
        m_ContentLength = ValueAfterColon(lines[i], 14);
      }
    }
  }
  if (!parsed) {
    m_ReasonText = "Unable to Parse Raw Response";
    return false;
  }
  const int length = AtoiClamped(m_ContentLength);
  // When fewer bytes than the length arrived, substr takes all of them. A length of 0 or less
  // leaves m_Body as it was.
  if (length > 0) m_Body = body.substr(0, static_cast<size_t>(length));
  return true;
}

bool CHttpResponse::IsBodyCutShort() const {
  const int length = AtoiClamped(m_ContentLength);
  return length > 0 && m_Body.size() < static_cast<size_t>(length);
}
