// The greeting and the login over the wire, with the POS client as the peer.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/client_session.h"
#include "app/server/server_test_support.h"
#include "tools/pos-client/hex.h"
#include "tools/pos-client/login.h"
#include "tools/pos-client/session_cipher.h"

namespace {

using namespace server_test;
using pos_client::Greeting;
using pos_client::LoginMessage;

// One login, step by step: the greeting, the message (options adjusted once the
// greeting is known), the server's answer.
struct Exchange {
  Notice greetingNotice;
  Greeting greeting;
  LoginMessage message;
  Notice answer;
};

using Adjust = std::function<void(const Greeting&, LoginOptions&)>;

// Reads the greeting, lets adjust change the options, builds and sends the login, then reads one
// notice as the answer. Each step is checked with EXPECT, not ASSERT, so the exchange is returned
// even when a step failed, and the caller's checks then fail on its fields. The options are taken
// by value, so adjust changes only this copy.
Exchange LogInBy(SessionClient& client, LoginOptions options, const Adjust& adjust = nullptr) {
  Exchange exchange;
  EXPECT_EQ(client.ReadNotice(5000, &exchange.greetingNotice), LinkStatus::kOk);
  EXPECT_EQ(pos_client::ParseGreeting(exchange.greetingNotice.text, &exchange.greeting), pos_client::Status::kOk);
  // adjust runs after the greeting is parsed and before BuildLogin, so a value derived from the
  // challenge or the server key goes into the message: an answer made under another marker's key,
  // or a request to send after the ETX.
  if (adjust) adjust(exchange.greeting, options);
  EXPECT_EQ(pos_client::BuildLogin(exchange.greeting, options, &exchange.message), pos_client::Status::kOk);
  EXPECT_EQ(client.SendBytes(exchange.message.wire), LinkStatus::kOk);
  EXPECT_EQ(client.ReadNotice(5000, &exchange.answer), LinkStatus::kOk);
  return exchange;
}

// The answer a client makes under the key LoginKey(marker) selects: the challenge run through RC4
// under that key, as hex. Sixteen challenge bytes give 32 digits. With marker "M" it matches the
// server's key 4, so sending it under another marker or none makes the answer wrong.
std::string AnswerHex(const Greeting& greeting, const std::string& marker) {
  std::string answer;
  pos_client::Rc4Apply(pos_client::LoginKey(marker), greeting.challenge, &answer);
  return pos_client::ToHex(answer);
}

class ClientLoginTest : public ListenerTest {};

// Two connections each get a greeting whose parsed key must equal the engine's key text without
// its first and last characters, and whose challenges must differ.
TEST_F(ClientLoginTest, TheGreetingCarriesTheServerKeyAndAFreshChallenge) {
  Start();
  Greeting first, second;
  for (Greeting* greeting : {&first, &second}) {
    auto client = Connect();
    Notice notice;
    ASSERT_EQ(client->ReadNotice(5000, &notice), LinkStatus::kOk);
    EXPECT_EQ(notice.code, 0);
    EXPECT_EQ(notice.return_code, "000000");
    EXPECT_EQ(notice.status, "Success");
    EXPECT_EQ(notice.user_trace_data, "");
    ASSERT_EQ(pos_client::ParseGreeting(notice.text, greeting), pos_client::Status::kOk);
    const std::string keyText = g_CryptoEngine.GetPublicKeyText();
    EXPECT_EQ(greeting->public_key_hex, keyText.substr(1, keyText.size() - 2));
  }
  // OpenAndLogIn draws a new random challenge for every connection, so two greetings in a row
  // carry different challenges.
  EXPECT_NE(first.challenge, second.challenge);
}

TEST_F(ClientLoginTest, ResultCodesOfTheLogin) {
  // Login checks the answer first, then the password, then the check block, which decides the
  // "beats" cases. The answer of 258 digits is 32 digits plus 226 zeros, which is 129 bytes and
  // over the 128 CheckChallengeAnswer allows. The odd-length answer has 31 digits. An empty
  // password matches any non-empty message, and "Secret1x" does not end with "Secret1".
  const struct {
    const char* name;
    const char* usePassword;
    const char* password;
    std::optional<std::string> marker;
    bool checkBlock;
    std::string sentPassword;
    Adjust adjust;
    int code;
    const char* text;
  } cases[] = {
      {"verified", "N", "", std::nullopt, true, "", nullptr, 2000, nullptr},
      {"marker M", "N", "", "M", true, "", nullptr, 2000, nullptr},
      {"longer marker takes key 2", "N", "", "MX", true, "", nullptr, 2000, nullptr},
      {"other marker", "N", "", "Z", true, "", nullptr, 2000, nullptr},
      {"longer marker with key 4", "N", "", "MX", true, "", 
       [](const Greeting& g, LoginOptions& o) { o.answer_hex = AnswerHex(g, "M"); }, 2010,
       "Password Failed!(Challenge/Response) -- Disconnecting."},
      {"no marker with key 4", "N", "", std::nullopt, true, "",
       [](const Greeting& g, LoginOptions& o) { o.answer_hex = AnswerHex(g, "M"); }, 2010, nullptr},
      {"no check block", "N", "", std::nullopt, false, "", nullptr, 2020,
       "Requires Tessary Upgrade to 3.xx or Above. - Failed! -- Disconnecting."},
      {"wrong answer beats missing check block", "N", "", std::nullopt, false, "",
       [](const Greeting&, LoginOptions& o) { o.wrong_answer = true; }, 2010, nullptr},
      {"odd-length answer", "N", "", std::nullopt, true, "",
       [](const Greeting& g, LoginOptions& o) { o.answer_hex = AnswerHex(g, "").substr(1); }, 2010, nullptr},
      {"answer of 258 digits", "N", "", std::nullopt, true, "",
       [](const Greeting& g, LoginOptions& o) { o.answer_hex = AnswerHex(g, "") + std::string(226, '0'); }, 2010,
       nullptr},
      {"password checked", "Y", "Secret1", std::nullopt, true, "Secret1", nullptr, 2000, nullptr},
      {"password in another case", "Y", "Secret1", std::nullopt, true, "secret1", nullptr, 2009,
       "Password Failed!(Client/Server) -- Disconnecting."},
      {"password and one more character", "Y", "Secret1", std::nullopt, true, "Secret1x", nullptr, 2009, nullptr},
      {"password with marker M", "Y", "Secret1", "M", true, "Secret1", nullptr, 2000, nullptr},
      {"empty password passes", "Y", "", std::nullopt, true, "anything", nullptr, 2000, nullptr},
      {"password not asked for", "N", "Secret1", std::nullopt, true, "wrong", nullptr, 2000, nullptr},
      {"wrong answer beats wrong password", "Y", "Secret1", std::nullopt, true, "wrong",
       [](const Greeting&, LoginOptions& o) { o.wrong_answer = true; }, 2010, nullptr},
      {"wrong password beats missing check block", "Y", "Secret1", std::nullopt, false, "wrong", nullptr, 2009,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetParams({{kParmUseCorvPassword, c.usePassword}, {kParmCorvPassword, c.password}});
    Start();
    auto client = Connect();
    LoginOptions options;
    options.marker = c.marker;
    options.check_block = c.checkBlock;
    options.password = c.sentPassword;
    const Exchange exchange = LogInBy(*client, options, c.adjust);
    EXPECT_EQ(exchange.answer.code, c.code);
    EXPECT_EQ(exchange.answer.user_trace_data, "");
    // A verified login keeps the connection open, so the client closes it. After a refusal the
    // server sends its notice and closes, which WaitClosed observes.
    if (c.code == 2000) {
      EXPECT_TRUE(pos_client::IsLoginVerified(exchange.answer, exchange.message.check_bytes))
          << exchange.answer.text;
      client->Close();
    } else {
      EXPECT_EQ(exchange.answer.status, "Error");
      if (c.text != nullptr) {
        EXPECT_EQ(exchange.answer.text, c.text);
      }
      EXPECT_TRUE(client->WaitClosed(5000));
    }
    listener_.reset();
  }
}

// The client sends a separator and four digits but never an ETX. Login keeps polling until the
// elapsed time reaches m_LoginMs (300), then returns kLoginLost. The 2002 goes out through
// SendAndLogAsWarning: its status reads "Error" on the wire and "Warning" in the log.
TEST_F(ClientLoginTest, ASilentClientGets2002AfterTheLoginTime) {
  CClientTimings timings = FastTimings();
  timings.m_LoginMs = 300;
  Start(200, timings);
  auto client = Connect();
  Notice greeting, answer;
  ASSERT_EQ(client->ReadNotice(5000, &greeting), LinkStatus::kOk);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client->SendBytes("\x1E" "0011"), LinkStatus::kOk);  // no ETX ever comes
  ASSERT_EQ(client->ReadNotice(5000, &answer), LinkStatus::kOk);
  // The lower bound sits below the 300 ms login time and only rules out an answer that came well
  // before it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(answer.code, 2002);
  EXPECT_EQ(answer.status, "Error");  // the log calls it a warning; the client reads it unchanged
  EXPECT_EQ(answer.text, "Login Failed! -- Disconnecting.");
  EXPECT_TRUE(client->WaitClosed(5000));
  EXPECT_NE(LogText().find("<CmdStatus>Warning</CmdStatus>"), std::string::npos);
}

// The 33000 bytes contain no ETX. Once the collected size reaches 32767, Login returns kLoginLost
// and sends 2002 at once, long before the 20 s login time.
TEST_F(ClientLoginTest, ALoginMessageBeyondTheRequestSizeEndsTheLogin) {
  CClientTimings timings = FastTimings();
  timings.m_LoginMs = 20000;
  Start(200, timings);
  auto client = Connect();
  Notice greeting, answer;
  ASSERT_EQ(client->ReadNotice(5000, &greeting), LinkStatus::kOk);
  ASSERT_EQ(client->SendBytes(std::string(33000, 'a')), LinkStatus::kOk);
  ASSERT_EQ(client->ReadNotice(5000, &answer), LinkStatus::kOk);  // well before the login time
  EXPECT_EQ(answer.code, 2002);
}

// In the first block the shutdown begins while Login waits for the message; the loop checks
// IsShuttingDown on every pass and sends 2003. In the second, OpenAndLogIn checks it before
// greeting, so 2003 is the first and only notice.
TEST_F(ClientLoginTest, GoingOffLineAtConnectAndDuringTheLogin) {
  Start();
  {
    auto client = Connect();
    Notice greeting, answer;
    ASSERT_EQ(client->ReadNotice(5000, &greeting), LinkStatus::kOk);
    EXPECT_EQ(greeting.code, 0);
    listener_->BeginShutdown();
    ASSERT_EQ(client->ReadNotice(5000, &answer), LinkStatus::kOk);
    EXPECT_EQ(answer.code, 2003);
    EXPECT_EQ(answer.text, "System going off line - please try again later...");
    EXPECT_TRUE(client->WaitClosed(5000));
  }
  {
    auto client = Connect();  // still accepted, but told at once
    Notice notice;
    ASSERT_EQ(client->ReadNotice(5000, &notice), LinkStatus::kOk);
    EXPECT_EQ(notice.code, 2003);
    EXPECT_TRUE(client->WaitClosed(5000));
  }
}

// The request sent after the login's ETX is kept in m_CarryOver. RunRequestLoop takes it before
// receiving anything, so it gets its interim reply and then its encrypted answer without being
// sent again.
TEST_F(ClientLoginTest, BytesAfterTheLoginsEtxAreTheFirstRequest) {
  Start();
  auto client = Connect();
  Request request;
  // The request is built inside adjust because it needs the server key from the greeting; it
  // travels in the same send as the login.
  const Exchange exchange = LogInBy(*client, LoginOptions(), [&](const Greeting& greeting, LoginOptions& options) {
    pos_client::ServerPublicKey key;
    ASSERT_EQ(pos_client::ServerPublicKey::FromHex(greeting.public_key_hex, &key), pos_client::Status::kOk);
    std::string tstream;
    ASSERT_EQ(pos_client::JoinTStream(ServerVersionItems(), &tstream), pos_client::Status::kOk);
    RequestOptions requestOptions;
    requestOptions.user_trace_data = "early";
    ASSERT_EQ(pos_client::BuildRequest(key, tstream, requestOptions, &request), pos_client::Status::kOk);
    options.trailing = request.WireText();
  });
  EXPECT_TRUE(pos_client::IsLoginVerified(exchange.answer, exchange.message.check_bytes));
  Reply interim, version;
  ASSERT_EQ(client->ReadReply(request.session, 5000, &interim), LinkStatus::kOk);
  EXPECT_EQ(interim.notice.text, "Queued:045:000");
  EXPECT_EQ(interim.notice.user_trace_data, "early");
  ASSERT_EQ(client->ReadReply(request.session, 5000, &version), LinkStatus::kOk);
  EXPECT_TRUE(version.encrypted);
  EXPECT_EQ(version.notice.code, 500000);
}

// The items of the login message, without the wire: where each separator rule
// decides what the session sees.
TEST(LoginFrameTest, ItemsOfTheLoginMessage) {
  // 32 hex digits, the 16 bytes of a challenge answer.
  const std::string hex32 = "00112233445566778899AABBCCDDEEFF";
  const struct {
    const char* name;
    std::string message;
    bool answer;
    std::string answerHex;
    std::string marker;
    bool checkBlock;
    bool decoded;
    size_t bytes;
  } cases[] = {
      {"whole frame", "\x1CM\x1E" + hex32 + "\x1F\x11" + "0A0B" + "\x12pw", true, hex32, "M", true, true, 2},
      {"no FS, no marker", "\x1E" "AB\x1F\x11\x12", true, "AB", "", true, true, 0},
      {"FS after RS is no marker", "\x1E" "AB\x1F\x1CM\x11\x12", true, "AB", "", true, true, 0},
      {"US before RS: no answer", "\x1F" "AB\x1E\x11\x12", false, "", "", false, false, 0},
      {"RS without US: no answer", "\x1C" "M\x1E" "AB", false, "", "", false, false, 0},
      {"DC2 before DC1: no check block", "\x1E\x1F\x12" "AB\x11", true, "", "", false, false, 0},
      {"odd check block is not decoded", "\x1E\x1F\x11" "ABC\x12", true, "", "", true, false, 0},
      {"510 digits fill 255 bytes", "\x1E\x1F\x11" + std::string(510, 'A') + "\x12", true, "", "", true, true, 255},
      {"512 digits are refused", "\x1E\x1F\x11" + std::string(512, 'A') + "\x12", true, "", "", true, false, 0},
  };
  // The 510-digit block is even and below 512, so it decodes to 255 bytes in the 256-byte buffer.
  // At 512 digits the size check fails: the block still counts as present but is not decoded. A
  // DC2 is searched only after the first DC1, and a US only after the first RS.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLoginFrame frame;
    EXPECT_EQ(CClientSession::ParseLoginFrame(c.message, &frame), c.answer);
    EXPECT_EQ(frame.m_HasAnswer, c.answer);
    EXPECT_EQ(frame.m_AnswerHex, c.answerHex);
    EXPECT_EQ(frame.m_Marker, c.marker);
    EXPECT_EQ(frame.m_HasCheckBlock, c.checkBlock);
    EXPECT_EQ(frame.m_CheckBlockDecoded, c.decoded);
    EXPECT_EQ(frame.m_CheckBlockBytes.size(), c.bytes);
  }
  CLoginFrame frame;
  // "0AFF" decodes byte by byte into 0x0A and 0xFF, including a byte above 0x7F.
  ASSERT_TRUE(CClientSession::ParseLoginFrame("\x1E\x1F\x11" "0AFF\x12", &frame));
  EXPECT_EQ(frame.m_CheckBlockBytes, std::string("\x0A\xFF"));

  // EndsWithPassword needs one byte before the password. An empty password therefore matches any
  // message of at least one byte, and an empty message matches nothing.
  EXPECT_TRUE(CClientSession::EndsWithPassword("x" "Secret1", "Secret1"));
  EXPECT_FALSE(CClientSession::EndsWithPassword("Secret1", "Secret1"));  // nothing before it
  EXPECT_FALSE(CClientSession::EndsWithPassword("xSecret", "Secret1"));
  EXPECT_TRUE(CClientSession::EndsWithPassword("x", ""));
  EXPECT_FALSE(CClientSession::EndsWithPassword("", ""));
}

// The value of KVR_CLIENT_PORT: unset or empty means 9000; only decimal digits
// naming 1 to 65535 name a port; anything else names none, and the reason names the
// variable and the value as it stands (bytes other than printable ASCII escaped).
TEST(ClientListenerPortTest, OnlyAPortNumberNamesThePort) {
  const struct {
    const char* value;
    int port;  // -1: no port
    const char* shown;
  } cases[] = {
      {nullptr, 9000, ""},
      {"", 9000, ""},
      {"9123", 9123, ""},
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"09000", 9000, ""},
      {"0", -1, "'0'"},
      {"00000", -1, "'00000'"},
      {"65536", -1, "'65536'"},
      {"99999999999999999999", -1, "'99999999999999999999'"},
      {"4294976296", -1, "'4294976296'"},  // 9000 + 2^32: no wrap-around to 9000
      {"90x", -1, "'90x'"},
      {"x90", -1, "'x90'"},
      {"9000 ", -1, "'9000 '"},
      {" 9000", -1, "' 9000'"},
      {"+9000", -1, "'+9000'"},
      {"-9000", -1, "'-9000'"},
      {"9 000", -1, "'9 000'"},
      {"0x2328", -1, "'0x2328'"},
      {"9000\n", -1, "'9000\\x0A'"},
      {"9\\000", -1, "'9\\x5C000'"},
      {"90\xC3\xA9", -1, "'90\\xC3\\xA9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    int port = -7;
    std::string why;
    const bool named = ParseClientPort(c.value, &port, &why);
    EXPECT_EQ(named, c.port > 0);
    EXPECT_EQ(port, named ? c.port : -7);  // untouched when refused
    if (named) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why, std::string("KVR_CLIENT_PORT is ") + c.shown + ", which is not a port number (1 to 65535)");
    }
  }

  // A long value is cut in the reason.
  const std::string long_value(100, '7');
  // 100 sevens name no port; the reason shows the first 64 of them, then "...".
  int port = -7;
  std::string why;
  EXPECT_FALSE(ParseClientPort(long_value.c_str(), &port, &why));
  EXPECT_EQ(why, "KVR_CLIENT_PORT is '" + std::string(64, '7') + "...', which is not a port number (1 to 65535)");

  // ReadClientPort reads the environment.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, int>>{{"9123", 9123}, {"90x", -1}}) {
    ::setenv("KVR_CLIENT_PORT", value, 1);
    // ReadClientPort refuses "90x" just as ParseClientPort does, and again leaves the port
    // untouched.
    port = -7;
    EXPECT_EQ(ReadClientPort(&port, &why), expected > 0) << value;
    EXPECT_EQ(port, expected > 0 ? expected : -7) << value;
  }
  ::unsetenv("KVR_CLIENT_PORT");
  // With the variable unset again, the default port 9000 is named.
  EXPECT_TRUE(ReadClientPort(&port, &why));
  EXPECT_EQ(port, 9000);
}

// A listener started with a KVR_CLIENT_PORT that names no port opens none (no 9000 in
// its place), answers 3 as a failed bind does, and logs why.
TEST_F(ClientLoginTest, AnInvalidKvrClientPortOpensNoPort) {
  ::setenv("KVR_CLIENT_PORT", "90x", 1);
  // The listener reads KVR_CLIENT_PORT in Start, so the variable is removed only after Start has
  // returned. GetPort reports -1, because no port was opened.
  CClientListener listener(SessionContext());
  EXPECT_EQ(listener.Start(), 3);
  ::unsetenv("KVR_CLIENT_PORT");
  EXPECT_EQ(listener.GetPort(), -1);
  EXPECT_NE(LogText().find("The client listener does not listen: KVR_CLIENT_PORT is '90x', which is not a port "
                           "number (1 to 65535)"),
            std::string::npos)
      << LogText();
}

}  // namespace
