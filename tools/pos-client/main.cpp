// pos-client: a command-line point-of-sale test client.
//
//   pos-client envelope [options] PUBLICKEYBLOB_HEX NAME=VALUE...
//
// Builds the request envelope of the TStream made of the NAME=VALUE items for
// the server key given as the hex of its PUBLICKEYBLOB, and prints it with its
// control characters shown as <FS>, <STX>, <DC1>, <DC2>, followed by the
// session key that opens the replies.
//
//   pos-client session [options] NAME=VALUE...
//
// Connects to the server, logs in (with the cipher marker "M" or without one),
// sends one request made of the NAME=VALUE items and prints the greeting, the
// login result and every reply (the interim "Queued" notice and the final reply)
// in clear.
//
// --help prints the usage with an example sale; the exit status tells the outcome
// (0 approved or success, 1 declined, 2 an error reply, 3 a bad command line, 4 no
// connection or no readable reply).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/pos-client/hex.h"
#include "tools/pos-client/key_blob.h"
#include "tools/pos-client/login.h"
#include "tools/pos-client/request_envelope.h"
#include "tools/pos-client/session_client.h"

namespace {

using namespace pos_client;

// Exit statuses: what a script calling the tool can rely on.
constexpr int kExitApproved = 0;      // approved, or success (a server command, an envelope)
constexpr int kExitDeclined = 1;      // the request was declined
constexpr int kExitErrorReply = 2;    // the server answered with an error (the login refused among them)
constexpr int kExitUsage = 3;         // a bad command line
constexpr int kExitLinkFailure = 4;   // no connection, or no readable reply in time

// The options listed here have to match what Envelope and Session accept, since nothing checks
// that one against the other.
constexpr char kUsage[] =
    "usage: pos-client session [--host HOST] [--port PORT] [--marker TEXT] [--password TEXT]\n"
    "                          [--no-check-block] [--3des] [--trace TEXT] [--mode CHAR]\n"
    "                          [--wait SECONDS] [--half-close] NAME=VALUE...\n"
    "       pos-client envelope [--3des] [--trace TEXT] [--mode CHAR] [--block-first]\n"
    "                           [--key HEX] [--raw] PUBLICKEYBLOB_HEX NAME=VALUE...\n"
    "       pos-client --help\n"
    "\n"
    "session: connects to the server, logs in, sends one request made of the NAME=VALUE\n"
    "items and prints the greeting, the login result and every reply in clear.\n"
    "  --host HOST       server address (default 127.0.0.1)\n"
    "  --port PORT       server port (default $KVR_CLIENT_PORT, else 9000)\n"
    "  --marker TEXT     cipher marker of the login (\"M\" selects the M login key;\n"
    "                    default: no marker)\n"
    "  --password TEXT   client/server password sent at the end of the login\n"
    "  --no-check-block  log in without a check block (an old client)\n"
    "  --wait SECONDS    how long to wait for each reply, 1 to 3600 (default 60)\n"
    "  --3des            3DES session key (default RC4)\n"
    "  --trace TEXT      UserTraceData before the FS\n"
    "  --mode CHAR       mode character after the FS (default 2; A cancels, with no reply)\n"
    "  --half-close      shut down the sending side after the request (a TCP half-close,\n"
    "                    as some scripts do); the replies are still read\n"
    "\n"
    "envelope: prints the request envelope of the items for the server key given as the\n"
    "hex of its PUBLICKEYBLOB, with its control characters shown as <FS>, <STX>, ...,\n"
    "and the session key that opens the replies.\n"
    "  --block-first     key block before the payload (default after it)\n"
    "  --key HEX         session key bytes instead of random ones\n"
    "  --raw             write the envelope and its ETX as they go on the wire\n"
    "\n"
    "example, a credit sale of 10.00 with the test card:\n"
    "  pos-client session --port 9000 --marker M TStream=Transaction ClientID=0005 \\\n"
    "      MerchantID=1234 InvoiceNo=INV1 RefNo=REF1 TranType=Credit TranCode=Sale \\\n"
    "      Track2=4111111111111111=2512101 Purchase=10.00\n"
    "\n"
    "exit status:\n"
    "  0  approved, or success (a server command; envelope printed)\n"
    "  1  declined\n"
    "  2  an error reply from the server (the login refused among them)\n"
    "  3  a bad command line\n"
    "  4  no connection (refused, host name not found, timed out) or no readable reply\n";

int Help() {
  std::fputs(kUsage, stdout);
  // Returns 4 when the text cannot be written to stdout, just as when a reply cannot be read.
  return std::fflush(stdout) == 0 ? kExitApproved : kExitLinkFailure;
}

// One line naming what is wrong with the command line.
int BadUsage(const std::string& what) {
  // Always returns 3, so callers can write `return BadUsage(...)`.
  std::fprintf(stderr, "pos-client: %s; see --help\n", what.c_str());
  return kExitUsage;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// The final reply's CmdStatus as an exit status.
int ExitForStatus(const std::string& status) {
  // Matching is exact and case-sensitive. "Approved" and "Success" give 0, "Declined" 1 and
  // "Error" 2. Any other text, "approved" included, is reported and gives 4.
  if (status == "Approved" || status == "Success") return kExitApproved;
  if (status == "Declined") return kExitDeclined;
  if (status == "Error") return kExitErrorReply;
  std::fprintf(stderr, "pos-client: reply with an unknown CmdStatus '%s'\n", status.c_str());
  return kExitLinkFailure;
}

std::string Upper(std::string text) {
  // The cast through unsigned char keeps std::toupper defined for bytes above 0x7F. Hex arguments
  // pass through here, so FromHex sees upper-case letters whichever case was typed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Only the seven named control bytes become tags; other bytes, including other control characters,
// are copied as they are. "A" FS "B" prints as "A<FS>B".
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case kFs: out += "<FS>"; break;
      case kStx: out += "<STX>"; break;
      case kEtx: out += "<ETX>"; break;
      case kDc1: out += "<DC1>"; break;
      case kDc2: out += "<DC2>"; break;
      case kRs: out += "<RS>"; break;
      case kUs: out += "<US>"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Splits each argument at its first '=', so a value may contain more of them.
// "Track2=4111111111111111=2512101" gives the name "Track2" and the value
// "4111111111111111=2512101". The error message is printed here, and the caller returns 3.
bool ParseItems(int argc, char** argv, int i, std::vector<TStreamItem>* items) {
  for (; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) {
      BadUsage("'" + std::string(argv[i]) + "' is not a NAME=VALUE item");
      return false;
    }
    items->push_back({std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(eq + 1)});
  }
  return true;
}

int Envelope(int argc, char** argv) {
  RequestOptions options;
  bool raw = false;
  int i = 0;
  // Options are read only up to the first argument that does not start with "--"; that argument is
  // the server key, and items follow it.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    // The missing-value check comes before any option reads argv[i + 1], so the option branches
    // below never index past argc.
    if (!has_value && (flag == "--trace" || flag == "--mode" || flag == "--key")) {
      return BadUsage(flag + " needs a value");
    }
    if (flag == "--3des") {
      options.cipher = Cipher::kTripleDes;
    } else if (flag == "--block-first") {
      options.key_block_place = KeyBlockPlace::kBeforePayload;
    } else if (flag == "--raw") {
      raw = true;
    } else if (flag == "--trace") {
      options.user_trace_data = argv[++i];
    } else if (flag == "--mode") {
      if (std::strlen(argv[i + 1]) != 1) {
        return BadUsage("--mode takes one character, not '" + std::string(argv[i + 1]) + "'");
      }
      options.mode = argv[++i][0];
    } else if (flag == "--key") {
      std::string key;
      // i has already moved to the value here, so the error message quotes the text that was
      // rejected.
      if (!FromHex(Upper(argv[++i]), &key)) return BadUsage("--key: '" + std::string(argv[i]) + "' is not a hex text");
      options.session_key = key;
    } else {
      return BadUsage("unknown option '" + flag + "' for envelope");
    }
  }
  // Both the server key and at least the position for items have to follow the options; without
  // the key this is a usage error.
  if (i >= argc) return BadUsage("envelope needs the server key (PUBLICKEYBLOB_HEX) and the items");

  ServerPublicKey server;
  if (Status status = ServerPublicKey::FromHex(Upper(argv[i++]), &server); status != Status::kOk) {
    return BadUsage(std::string("server key: ") + StatusText(status));
  }
  std::vector<TStreamItem> items;
  if (!ParseItems(argc, argv, i, &items)) return kExitUsage;
  std::string tstream;
  Request request;
  // Unlike Session, an empty item list is not refused here; JoinTStream's status decides.
  if (Status status = JoinTStream(items, &tstream); status != Status::kOk) {
    return BadUsage(std::string("items: ") + StatusText(status));
  }
  if (Status status = BuildRequest(server, tstream, options, &request); status != Status::kOk) {
    return BadUsage(std::string("request: ") + StatusText(status));
  }
  // Raw mode writes the wire bytes, ETX included, with no trailing newline, so they can be piped
  // on unchanged. The other mode prints the envelope readably, followed by the session key in hex.
  if (raw) {
    const std::string wire = request.WireText();
    std::fwrite(wire.data(), 1, wire.size(), stdout);
  } else {
    std::printf("%s\nsession key: %s\n", Printable(request.envelope).c_str(),
                ToHex(request.session.key).c_str());
  }
  return std::fflush(stdout) == 0 ? kExitApproved : kExitLinkFailure;
}

// Decimal digits alone (no sign, no blank), 1 to 65535: as the server takes its
// KVR_CLIENT_PORT.
bool ParsePort(const char* text, uint16_t* port) {
  // The first-character test rejects a sign or leading blanks, which strtol would otherwise
  // accept. "+80", " 80", "80x", "0" and "70000" all fail. An overflowing value comes back from
  // strtol as LONG_MAX and fails the range test.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The notice text goes through Printable so control bytes in it show as tags.
void PrintNotice(const char* what, const Notice& notice) {
  std::printf("%s: %s %s %s\n", what, notice.return_code.c_str(), notice.status.c_str(),
              Printable(notice.text).c_str());
}

// A connection that failed, in words a person can act on.
std::string ConnectFailure(LinkStatus status) {
  // Only the three common failures get a hint; every other status uses LinkStatusText.
  switch (status) {
    case LinkStatus::kRefused: return "connection refused (is the server running and listening on this port?)";
    case LinkStatus::kNameNotFound: return "host name not found";
    case LinkStatus::kConnectTimedOut: return "connection timed out";
    default: return LinkStatusText(status);
  }
}

int Session(int argc, char** argv) {
  // The port comes from the default 9000, then KVR_CLIENT_PORT, then --port, each overriding the
  // one before. An empty variable is ignored. A malformed one is an error even when --port is
  // given, because it is checked before the options.
  std::string host = "127.0.0.1";
  uint16_t port = 9000;
  if (const char* env = std::getenv("KVR_CLIENT_PORT"); env != nullptr && *env != '\0' &&
                                                        !ParsePort(env, &port)) {
    return BadUsage("KVR_CLIENT_PORT: '" + std::string(env) + "' is not a port number (1-65535)");
  }
  LoginOptions login;
  RequestOptions options;
  uint32_t wait_ms = 60000;
  bool half_close = false;
  int i = 0;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string flag = argv[i];
    if (flag == "--3des") {
      options.cipher = Cipher::kTripleDes;
      continue;
    }
    if (flag == "--no-check-block") {
      login.check_block = false;
      continue;
    }
    if (flag == "--half-close") {
      half_close = true;
      continue;
    }
    // Flags without a value were handled above; every remaining known flag consumes the next
    // argument.
    const bool takes_value = flag == "--host" || flag == "--port" || flag == "--marker" || flag == "--password" ||
                             flag == "--trace" || flag == "--mode" || flag == "--wait";
    if (!takes_value) return BadUsage("unknown option '" + flag + "' for session");
    if (i + 1 >= argc) return BadUsage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--host") {
      host = value;
    } else if (flag == "--port") {
      if (!ParsePort(value.c_str(), &port)) return BadUsage("--port: '" + value + "' is not a port number (1-65535)");
    } else if (flag == "--marker") {
      login.marker = value;
    } else if (flag == "--password") {
      login.password = value;
    } else if (flag == "--trace") {
      options.user_trace_data = value;
    } else if (flag == "--mode") {
      if (value.size() != 1) return BadUsage("--mode takes one character, not '" + value + "'");
      options.mode = value[0];
    } else {
      // end == value.c_str() rejects an empty value, which strtol would read as 0 with nothing
      // consumed. "90" gives 90000 ms, and the largest value, 3600, gives 3600000 ms, which fits
      // in uint32_t.
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || seconds < 1 || seconds > 3600) {
        return BadUsage("--wait: '" + value + "' is not a number of seconds from 1 to 3600");
      }
      wait_ms = static_cast<uint32_t>(seconds) * 1000;
    }
  }
  std::vector<TStreamItem> items;
  if (!ParseItems(argc, argv, i, &items)) return kExitUsage;
  // Refused before any connection: a request needs items.
  if (items.empty()) return BadUsage("session needs the request's NAME=VALUE items");
  std::string tstream;
  if (Status status = JoinTStream(items, &tstream); status != Status::kOk) {
    return BadUsage(std::string("items: ") + StatusText(status));
  }

  SessionClient client;
  if (LinkStatus status = client.Connect(host, port, 10000); status != LinkStatus::kOk) {
    std::fprintf(stderr, "pos-client: %s:%u: %s\n", host.c_str(), port, ConnectFailure(status).c_str());
    return kExitLinkFailure;
  }
  LoginResult result;
  if (LinkStatus status = client.Login(login, wait_ms, &result); status != LinkStatus::kOk) {
    std::fprintf(stderr, "pos-client: login: %s\n", LinkStatusText(status));
    return kExitLinkFailure;
  }
  // The greeting is printed only when its code is 0; the login result is always printed.
  if (result.greeting_notice.code == 0) PrintNotice("greeting", result.greeting_notice);
  PrintNotice("login", result.result);
  // A refused login counts as an error reply (2), not a link failure.
  if (!result.verified) {
    std::fprintf(stderr, "pos-client: login refused: %s %s\n", result.result.return_code.c_str(),
                 Printable(result.result.text).c_str());
    std::fflush(stdout);
    return kExitErrorReply;
  }

  Request request;
  if (LinkStatus status = client.SendRequest(items, options, &request); status != LinkStatus::kOk) {
    std::fprintf(stderr, "pos-client: request: %s\n", LinkStatusText(status));
    return kExitLinkFailure;
  }
  // The size reported is that of the full wire text of the request as built.
  std::printf("request sent (%zu bytes)\n", request.WireText().size());
  // Only the sending side is shut down; the reply loop below still reads from the same connection.
  if (half_close) {
    client.ShutdownSend();
    std::printf("sending side shut down\n");
  }
  // A cancel request gets no reply of its own.
  const uint32_t first_wait = options.mode == 'A' ? 1000 : wait_ms;
  Reply reply;
  // The loop reads until a reply is not interim, with no limit on the count. An interim reply has
  // code 0 and text beginning with "Queued:" (rfind at position 0 is a prefix test). Each wait
  // after the first is the full wait_ms.
  for (int n = 1;; ++n) {
    const LinkStatus status = client.ReadReply(request.session, n == 1 ? first_wait : wait_ms, &reply);
    if (status != LinkStatus::kOk) {
      if (options.mode == 'A' && n == 1 && status == LinkStatus::kTimedOut) {
        return std::fflush(stdout) == 0 ? kExitApproved : kExitLinkFailure;
      }
      std::fflush(stdout);
      std::fprintf(stderr, "pos-client: reply %d: %s\n", n, LinkStatusText(status));
      return kExitLinkFailure;
    }
    std::printf("reply %d (%s):\n%s\n", n, reply.encrypted ? "encrypted, opened" : "clear",
                Printable(reply.notice.document).c_str());
    const bool interim = reply.notice.code == 0 && reply.notice.text.rfind("Queued:", 0) == 0;
    if (!interim) break;
  }
  // The exit status comes from the last reply read, which is the first one that was not interim.
  if (std::fflush(stdout) != 0) return kExitLinkFailure;
  return ExitForStatus(reply.notice.status);
}

}  // namespace

int main(int argc, char** argv) {
  // Every argument is scanned for help before the command word is checked, so "session --port 9000
  // --help" prints the usage. The command word and the program name are stripped, so each command
  // sees its own options from index 0.
  if (argc < 2) return BadUsage("no command given (session or envelope)");
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) return Help();  // never an item: items hold '='
  }
  if (std::strcmp(argv[1], "envelope") == 0) return Envelope(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "session") == 0) return Session(argc - 2, argv + 2);
  return BadUsage("unknown command '" + std::string(argv[1]) + "'");
}
