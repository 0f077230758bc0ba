/*
 * Adapts CElavonSslClient to CHostLink, so the routing gets its TLS links from a factory and never
 * builds clients itself. The factory's lambda makes a new link for each connection. Each link
 * holds the abort event and whether the settings ask for a certificate check. SetAbortable
 * switches the client's waits between that event and none.
 */
#include "host/engine/ssl_link.h"

#include "host/ip/elavon_ssl_client.h"
#include "host/ip/sspi_interface.h"

namespace {

class CElavonSslLink final : public CHostLink {
 public:
  CElavonSslLink(platform::Event* abort, bool verifyCertificate)
      : m_Client(g_SspiInterface.GetFunctionTable(), g_SspiInterface.GetCredentials(), verifyCertificate),
        m_Abort(abort) {
    m_Client.SetAbortEvent(m_Abort);
  }
  bool Connect(const std::string& host, int port, uint32_t timeoutMs) override {
    // The client takes an int time-out, so the unsigned value is capped at 0x7FFFFFFF ms rather
    // than turning negative; 0xFFFFFFFF becomes 2147483647.
    return m_Client.Connect(host, port, static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs));
  }
  bool BuildHttpRequest(const CElavonTran& tran) override { return m_Client.BuildHttpRequest(tran); }
  void SetAbortable(bool abortable) override { m_Client.SetAbortEvent(abortable ? m_Abort : nullptr); }
  bool Transact() override { return m_Client.Transact(); }
  std::string AnswerBody() const override { return m_Client.GetResponse().GetBody(); }
  std::string GetLastErrorText() const override { return m_Client.GetLastErrorText(); }
  void Disconnect() override { m_Client.Disconnect(); }

 private:
  CElavonSslClient m_Client;
  platform::Event* const m_Abort;
};

}  // namespace

HostLinkFactory ElavonSslLinkFactory(platform::Event* abort) {
  return [abort](const CParamSettings& settings) -> std::unique_ptr<CHostLink> {
    return std::make_unique<CElavonSslLink>(abort, VerifySslCertificateWanted(settings));
  };
}
