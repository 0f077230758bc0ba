#include "app/server/client_listener.h"

#include <algorithm>
#include <cstdlib>

#include "app/server/client_session.h"
#include "app/server/decrypt_failure_guard.h"
#include "core/log/logger.h"
#include "platform/text/format.h"

namespace {

// The value as the operator's line shows it: printable ASCII as it is, every other
// byte as \xNN, at most kShown bytes of it.
std::string ShownValue(const std::string& value) {
  constexpr size_t kShown = 64;
  std::string shown;
  for (size_t i = 0; i < value.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += platform::Format("\\x%02X", c);
    }
  }
  if (value.size() > kShown) shown += "...";
  return shown;
}

}  // namespace

bool ParseClientPort(const char* text, int* port, std::string* why) {
  if (text == nullptr || *text == '\0') {
    *port = kDefaultClientPort;
    return true;
  }
  const std::string value(text);
  long number = 0;
  bool digits = true;
  for (const char c : value) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) number = std::min(number * 10 + (c - '0'), 65536L);  // past 65535 stays past it
  }
  if (!digits || number < 1 || number > 65535) {
    *why = "KVR_CLIENT_PORT is '" + ShownValue(value) + "', which is not a port number (1 to 65535)";
    return false;
  }
  *port = static_cast<int>(number);
  return true;
}

bool ReadClientPort(int* port, std::string* why) { return ParseClientPort(std::getenv("KVR_CLIENT_PORT"), port, why); }

CClientListener::CClientListener(const CSessionContext& context) : WSServer(context.m_Logger), m_Context(context) {
  SetMaxConnections(kClientListenerMaxConnections);
  SetConnectionBound(kClientListenerConnectionBound);
}

CClientListener::~CClientListener() {
  BeginShutdown();
  // Every session sees the flag within its poll interval (or its current send's
  // time-out) and ends; none may outlive the listener's virtual operations.
  JoinAllThreads();
}

int CClientListener::Start() {
  int port = m_StartPort;
  if (port < 0) {
    std::string why;
    if (!ReadClientPort(&port, &why)) {
      m_Context.m_Logger->LogCause("The client listener does not listen: %s", why.c_str());
      return 3;
    }
  }
  const int rc = Listen(port, kClientListenBacklog);
  if (rc != 0) {
    // The caller logs the code; the port and the system's reason go beside it.
    const int err = GetListenErrno();
    m_Context.m_Logger->LogCause("The client listener cannot listen on port %d: %s", port,
                                 err != 0 ? platform::ErrnoText(err).c_str() : "it listens already");
    return rc;
  }
  return StartAcceptThread();
}

WSConnection* CClientListener::CreateConnection() { return new CClientSession(m_Context, m_Timings); }

void CClientListener::DeleteConnection(WSConnection* connection) { delete connection; }

bool CClientListener::RefusesPeer(uint32_t address_be) { return m_Context.m_DecryptFailures->IsRefused(address_be); }
