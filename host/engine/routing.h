// Routing of one dispatched request: over IP (TLS and HTTP POST to the Elavon
// gateway, with endpoint failover, the debit '#' marker, the echo and the reversal
// of a failed exchange) or to the dial backup through the queue. Runs on the request
// worker thread on the worker's own copy of the record; leaves it in its final state
// for the worker: 4, 5, 8 or 10 (or 9 after an abort).
#pragma once

#include <cstdint>
#include <string>

#include "core/params/param_settings.h"
#include "core/tran/tran_reply.h"
#include "host/engine/host_link.h"

class CCryptoEngine;
class CElavonTran;
class CLogger;
class CParamStore;
class CSequenceFile;
class CTransactionQueue;
class CHostEndpoints;
class CTranJournal;
namespace platform {
class Event;
}

// What the routing works with. The composition root (or a test) sets every pointer
// and the link factory; nothing here falls back to another object, and each object
// named must outlive every use of the context.
struct CRoutingContext {
  CParamSettings m_Settings;    // the settings of this request
  // Where the Elavon interface takes a fresh m_Settings for every request; without a
  // store, every request uses m_Settings as given.
  const CParamStore* m_Params = nullptr;
  HostLinkFactory m_MakeLink;   // a new IP link per connection
  CTransactionQueue* m_Queue = nullptr;
  CHostEndpoints* m_Endpoints = nullptr;
  platform::Event* m_Abort = nullptr;     // set while the interface stops
  platform::Event* m_DialBusy = nullptr;  // set while the dial backup holds a call
  CLogger* m_Logger = nullptr;
  CTranJournal* m_Journal = nullptr;      // told what becomes of each exchange
  CSequenceFile* m_Sequence = nullptr;    // the host sequence numbers
  CCryptoEngine* m_Crypto = nullptr;      // encrypts the client replies
  // A dial round with no outcome from the dial backup ends after this long.
  uint32_t m_DialRoundLimitMs = 120000;

  // What the replies of this request are built with: its settings, logger and crypto
  // engine. Valid while the context is.
  CReplyContext Reply() const { return {.m_Settings = &m_Settings, .m_Logger = m_Logger, .m_Crypto = m_Crypto}; }
};

// Takes the record to Elavon by its road (IP, the dial backup, or IP with the dial
// backup behind it) and leaves in it what came of it: its state, the host's answer or
// the failure's text. The journal hears each step from the record's transitions.
void RouteRequest(CElavonTran& tran, CRoutingContext& context);
// The IP connect time-out of settings in ms: IP CONNECT TIMEOUT seconds, or 0 (the
// link's own default) when it is absent or not positive.
uint32_t IpConnectTimeoutMs(const CParamSettings& settings);
bool ConnectToElavon(CHostLink& link, CRoutingContext& context);
// What came of an IP exchange for the route.
enum class IpExchange {
  kEnded,       // the record holds its outcome: the host's answer, or the end its
                // reversal gave it
  kNotSent,     // nothing went out: the record failed with its own code (6)
  kLinkFailed,  // the link failed and no reversal could end it: the route ends it
                // as a host failure with the link's error
};
// Sends the record (and its echo) over the connected link and reads the answer;
// reverses what the link left in doubt.
IpExchange SendRequestOverIp(CElavonTran& tran, CHostLink& link, CRoutingContext& context);
// The reversal of the exchange in the record, on a new connection. False when no
// connection could be made or the reversal got no answer (the record is then 5).
// A code the server never reverses ends as no answer (4) at once: no connection is
// made for it.
bool ReverseHandlerIp(CElavonTran& tran, CRoutingContext& context);
