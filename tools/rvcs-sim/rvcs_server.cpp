/*
 * A test TLS 1.2 server that accepts connections on a background thread and serves them one at a
 * time through a four-message exchange: challenge, request, parameters, final message. A single
 * Fault chosen in the options spoils that exchange or replaces it. TlsLink drives OpenSSL through
 * two memory BIOs, so this code decides how the TLS bytes are split into sends. Each connection
 * gets one SessionRecord in sessions_, which is written under mu_ and announced on changed_ for
 * Sessions and WaitForEnded. Start sets everything up and launches Run. Stop raises stop_, joins
 * the thread, and only then frees the listening socket and the SSL_CTX.
 */
#include "tools/rvcs-sim/rvcs_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "tools/peer-support/openssl_error.h"
#include "tools/rvcs-sim/challenge_cipher.h"
#include "tools/rvcs-sim/framing.h"
#include "tools/rvcs-sim/service_messages.h"

namespace rvcs_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Every wait is cut into slices of this length, so stop_ is looked at least this often.
constexpr int kPollSliceMs = 50;
// The pause between chunks in Write when record_chunk is set.
constexpr int kChunkPauseMs = 20;
// A challenge of 16 bytes is 32 hex characters on the wire.
constexpr size_t kChallengeBytes = 16;
constexpr size_t kLongChallengeBytes = 1024;
constexpr size_t kOversizeBody = 70000;
constexpr size_t kNoHeaderBody = 8000;
constexpr size_t kSplitRecordBytes = 4096;
// The first plaintext sent under the split-records fault, followed by endless filler.
constexpr char kSplitRecordsHead[] = "Content-Length: 999999999\r\n\r\n";

struct FaultNameEntry {
  Fault fault;
  const char* name;
};
// FaultName, FaultFromName and AllFaults all read this table, and AllFaults returns faults in its
// order. A Fault missing from the table gets the name "none".
constexpr FaultNameEntry kFaultNames[] = {
    {Fault::kNone, "none"},
    {Fault::kCloseAtOnce, "close-at-once"},
    {Fault::kSilent, "silent"},
    {Fault::kSilentAfterRequest, "silent-after-request"},
    {Fault::kServiceError, "service-error"},
    {Fault::kWrongEcho, "wrong-echo"},
    {Fault::kLowerCaseEcho, "lower-case-echo"},
    {Fault::kTooFewRecords, "too-few-records"},
    {Fault::kTooManyRecords, "too-many-records"},
    {Fault::kWrongFormat, "wrong-format"},
    {Fault::kWrongLength, "wrong-length"},
    {Fault::kLeadingZeroKey, "leading-zero-key"},
    {Fault::kRepeatedKey, "repeated-key"},
    {Fault::kLeadingZeroBeside, "leading-zero-beside"},
    {Fault::kLeadingZeroInPlace, "leading-zero-in-place"},
    {Fault::kNoHeader, "no-header"},
    {Fault::kOversize, "oversize"},
    {Fault::kOddChallenge, "odd-challenge"},
    {Fault::kLongChallenge, "long-challenge"},
    {Fault::kSplitRecords, "split-records"},
    {Fault::kForgedEcho, "forged-echo"},
};

using peer_support::OpenSslError;

// The same clamp as on the client side: a passed deadline gives 0.
int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// One TLS connection: the SSL object between two memory BIOs, so that this code
// decides what leaves in which send.
class TlsLink {
 public:
  enum class Read { kMessage, kClosed, kTimedOut, kTooLarge, kNoHeader, kError };

  // If any of the three allocations fails, both BIOs are freed and ok() is false. A non-null ssl_
  // is still freed by the destructor.
  TlsLink(SSL_CTX* ctx, int fd, const std::atomic<bool>& stop, int timeout_ms)
      : fd_(fd), stop_(stop), timeout_ms_(timeout_ms) {
    ssl_ = SSL_new(ctx);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (ssl_ && in_ && out_) {
      // From here on, SSL_free releases both BIOs, which is why the destructor frees only ssl_.
      SSL_set_bio(ssl_, in_, out_);  // the SSL object owns both from here
      // The SSL object takes the server side of the handshake.
      SSL_set_accept_state(ssl_);
    } else {
      BIO_free(in_);
      BIO_free(out_);
      in_ = out_ = nullptr;
    }
  }
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink() { SSL_free(ssl_); }

  bool ok() const { return ssl_ && in_ && out_; }

  // Runs the handshake. With hold_last_flight the server's last handshake flight
  // stays buffered and leaves with the next Write.
  bool Handshake(bool hold_last_flight) {
    const Clock::time_point deadline = Deadline();
    while (true) {
      const int r = SSL_do_handshake(ssl_);
      // With hold_last_flight, the final handshake bytes stay in out_, and the first Flush of the
      // next Write sends them together with the first application data.
      if (r == 1) return hold_last_flight || Flush(deadline);
      const int error = SSL_get_error(ssl_, r);
      if (error != SSL_ERROR_WANT_READ) {
        // The result of this Flush is ignored; the handshake has failed either way.
        Flush(deadline);  // an alert, when there is one
        ERR_clear_error();
        return false;
      }
      // Whatever TLS queued goes out before waiting for input. Fill returns 0 when the client
      // closes and -1 on a time-out, and either one fails the handshake.
      if (!Flush(deadline) || Fill(deadline) <= 0) return false;
    }
  }

  // plain as application data: in records of at most chunk bytes each sent on its
  // own (chunk 0: as few records as OpenSSL makes, one send).
  bool Write(const std::string& plain, size_t chunk) {
    const Clock::time_point deadline = Deadline();
    // For example, 10 bytes with chunk 4 go out as writes of 4, 4 and 2 bytes, with a 20 ms pause
    // before the second and the third.
    if (chunk == 0) chunk = plain.size();
    for (size_t at = 0; at < plain.size(); at += chunk) {
      const size_t n = std::min(chunk, plain.size() - at);
      // There is no pause before the first chunk. A stop during a pause aborts the write.
      if (at > 0 && !Pause(kChunkPauseMs)) return false;
      if (SSL_write(ssl_, plain.data() + at, static_cast<int>(n)) != static_cast<int>(n)) {
        ERR_clear_error();
        return false;
      }
      // Flushing after each SSL_write puts each chunk's record into its own send, as far as the
      // socket takes it.
      if (!Flush(deadline)) return false;
    }
    return true;
  }

  // head, then filler without end, in records of record_bytes each; every send holds
  // the second half of one record and the first half of the next. Ends (false) when
  // the client no longer takes the bytes, at the deadline or at the server's end.
  bool WriteSplitRecords(const std::string& head, size_t record_bytes) {
    const Clock::time_point deadline = Deadline();
    const std::string filler(record_bytes, 'F');
    std::string held;  // the tail of the last record, not yet sent
    bool first = true;
    // The loop ends only at stop, at the deadline or on a failure, so the function always returns
    // false.
    while (!stop_.load() && MsUntil(deadline) > 0) {
      const std::string& plain = first ? head : filler;
      first = false;
      if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) {
        ERR_clear_error();
        return false;
      }
      const int pending = BIO_pending(out_);
      if (pending <= 0) return false;
      std::string record(static_cast<size_t>(pending), '\0');
      if (BIO_read(out_, record.data(), pending) != pending) return false;
      // For example, a 4125-byte record sends its first 2062 bytes now, after the previous tail,
      // and holds the other 2063 for the next send.
      const size_t half = record.size() / 2;
      // On the first pass held is empty, so the first send holds only the first half of the head's
      // record.
      if (!SendAll(held + record.substr(0, half), deadline)) return false;
      held = record.substr(half);
    }
    return false;
  }

  // One framed message from the client.
  Read ReadMessage(std::string* body) {
    const Clock::time_point deadline = Deadline();
    FrameReader reader;
    // Bytes left over from the previous read are parsed first, since they may already hold part or
    // all of this message.
    FrameReader::State state = reader.Append(leftover_);
    leftover_.clear();
    char buffer[4096];
    while (state == FrameReader::State::kIncomplete) {
      const int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r > 0) {
        state = reader.Append(std::string_view(buffer, static_cast<size_t>(r)));
        continue;
      }
      const int error = SSL_get_error(ssl_, r);
      ERR_clear_error();
      // The client sent close_notify.
      if (error == SSL_ERROR_ZERO_RETURN) return Read::kClosed;
      if (error != SSL_ERROR_WANT_READ) return Read::kError;
      if (!Flush(deadline)) return Read::kError;
      const int filled = Fill(deadline);
      // 0 from Fill means the TCP connection closed without close_notify, which is also reported
      // as kClosed.
      if (filled == 0) return Read::kClosed;
      // -1 from Fill covers the time-out, a stop and a socket error alike.
      if (filled < 0) return Read::kTimedOut;
    }
    if (state == FrameReader::State::kTooLarge) return Read::kTooLarge;
    if (state == FrameReader::State::kNoHeader) return Read::kNoHeader;
    *body = reader.body();
    // Whatever followed the frame is kept for the next ReadMessage.
    leftover_ = reader.rest();
    return Read::kMessage;
  }

  // Reads and drops whatever comes until the client closes (its close_notify is
  // answered with one), the time-out or the server's end.
  void WaitForClose() {
    const Clock::time_point deadline = Deadline();
    char buffer[4096];
    while (true) {
      const int r = SSL_read(ssl_, buffer, sizeof buffer);
      // Application data is read and dropped.
      if (r > 0) continue;
      const int error = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (error == SSL_ERROR_ZERO_RETURN) {
        // The client's close_notify is answered with one of our own. The shutdown result is
        // ignored.
        SSL_shutdown(ssl_);
        Flush(deadline);
        return;
      }
      // Any other error, the deadline, a stop, or a TCP close from the client ends the wait.
      if (error != SSL_ERROR_WANT_READ || !Flush(deadline) || Fill(deadline) <= 0) return;
    }
  }

 private:
  // Each public operation takes a fresh deadline of timeout_ms_ from the moment it starts.
  Clock::time_point Deadline() const { return Clock::now() + std::chrono::milliseconds(timeout_ms_); }

  // Sleeps in slices of at most 50 ms by polling with no descriptors. Returns false as soon as
  // stop_ is set.
  bool Pause(int ms) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_.load()) {
      const int left = MsUntil(until);
      if (left == 0) return true;
      ::poll(nullptr, 0, std::min(left, kPollSliceMs));
    }
    return false;
  }

  // Sends every byte TLS has produced, in one send as far as the socket takes it.
  bool Flush(Clock::time_point deadline) {
    const int pending = BIO_pending(out_);
    if (pending <= 0) return true;
    std::string bytes(static_cast<size_t>(pending), '\0');
    // A short read from the BIO counts as failure.
    if (BIO_read(out_, bytes.data(), pending) != pending) return false;
    return SendAll(bytes, deadline);
  }

  // Sends bytes, in one send as far as the socket takes it.
  bool SendAll(const std::string& bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      // EAGAIN, EWOULDBLOCK and EINTR all wait until the socket is writable, then retry.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // Bytes from the socket into the TLS input: the count, 0 when the client closed,
  // -1 on time-out, the server's end or an error.
  int Fill(Clock::time_point deadline) {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        // The BIO_write result is not checked.
        BIO_write(in_, buffer, static_cast<int>(n));
        return static_cast<int>(n);
      }
      if (n == 0) return 0;
      // EINTR also goes through WaitFor, rather than retrying recv at once.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!WaitFor(POLLIN, deadline)) return -1;
    }
  }

  // True when poll reports any event, including an error or hang-up, which the next send or recv
  // then reports. False at the deadline, on stop, or on a poll error other than EINTR.
  bool WaitFor(short events, Clock::time_point deadline) {
    while (!stop_.load()) {
      const int left = MsUntil(deadline);
      if (left == 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, std::min(left, kPollSliceMs));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // The descriptor belongs to the caller; Run closes it after Serve returns.
  const int fd_;
  // The server's stop flag, read by reference, so the server must outlive the link.
  const std::atomic<bool>& stop_;
  const int timeout_ms_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string leftover_;
};

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  // An empty string when RAND_bytes fails.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) return std::string();
  return bytes;
}

// a XOR b over the length of the shorter.
std::string XorBytes(const std::string& a, const std::string& b) {
  // For example, inputs of 16 and 20 bytes give 16 bytes.
  std::string out(std::min(a.size(), b.size()), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

std::string FieldOrEmpty(const std::map<std::string, std::string>& fields, const char* name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// The parameter records of message 3 under the server's options and fault.
std::vector<ParamRecord> RecordsToServe(const ServerOptions& options) {
  // Starts from the default records, then replaces the value of any record whose number appears in
  // options.values.
  std::vector<ParamRecord> records = DefaultParamRecords();
  for (ParamRecord& r : records) {
    const auto it = options.values.find(r.number);
    if (it != options.values.end()) r.value = it->second;
  }
  switch (options.fault) {
    case Fault::kTooFewRecords:
      records.pop_back();
      break;
    case Fault::kTooManyRecords:
      records.push_back(ParamRecord{22, "22", "EXTRA", "AN2", 0, 10, "X"});
      break;
    case Fault::kWrongFormat:
      // The fixed indexes in this switch, up to records[18], need the default list to hold at
      // least 19 records.
      records[2].code = "AN2";
      break;
    case Fault::kWrongLength:
      records[2].max += 1;
      break;
    case Fault::kLeadingZeroKey:
      records[1].key = "01";
      break;
    case Fault::kRepeatedKey: {
      // A copy of record 18 with a different value is put first, so its key appears twice and the
      // copy comes before the original.
      ParamRecord earlier = records[18];
      earlier.value = "EARLIER NAME";
      records.insert(records.begin(), earlier);
      break;
    }
    case Fault::kLeadingZeroBeside:
    case Fault::kLeadingZeroInPlace: {
      // The in-place variant drops the last record, so the record count stays at the default. The
      // beside variant ends up with one record more.
      if (options.fault == Fault::kLeadingZeroInPlace) records.pop_back();
      ParamRecord padded = records[2];
      padded.key = "02";
      // The copy of records[2], keyed "02", goes directly after the original.
      records.insert(records.begin() + 3, padded);
      break;
    }
    default:
      break;
  }
  return records;
}

}  // namespace

const char* FaultName(Fault fault) {
  for (const auto& entry : kFaultNames) {
    if (entry.fault == fault) return entry.name;
  }
  return "none";
}

// Names must match exactly. *fault is untouched when no name matches.
bool FaultFromName(const std::string& name, Fault* fault) {
  for (const auto& entry : kFaultNames) {
    if (name == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

std::vector<Fault> AllFaults() {
  std::vector<Fault> faults;
  for (const auto& entry : kFaultNames) faults.push_back(entry.fault);
  return faults;
}

RvcsServer::RvcsServer(ServerOptions options) : options_(std::move(options)) {}

RvcsServer::~RvcsServer() { Stop(); }

bool RvcsServer::Start(std::string* error) {
  // error must be non-null. Stop releases whatever was created before the failure.
  auto fail = [&](std::string text) {
    *error = std::move(text);
    Stop();
    return false;
  };
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return fail(OpenSslError("SSL_CTX_new"));
  // Both the lowest and the highest version are pinned to TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    return fail(OpenSslError("TLS 1.2"));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1) {
    return fail(OpenSslError("certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    return fail(OpenSslError("private key"));
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    return fail("not an IPv4 address: " + options_.address);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    return fail(std::string("bind/listen: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // Cleared before the thread starts, so a server started again after Stop runs.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RvcsServer::Stop() {
  // stop_ is set first, so Run and every TlsLink wait return within a poll slice. The thread is
  // joined before the SSL_CTX is freed, because Serve still uses that context.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

std::vector<SessionRecord> RvcsServer::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock.
  return sessions_;
}

bool RvcsServer::WaitForEnded(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate counts ended sessions, so spurious wake-ups and unrelated updates just wait
  // again.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t ended = 0;
    for (const SessionRecord& s : sessions_) ended += s.ended ? 1 : 0;
    return ended >= n;
  });
}

void RvcsServer::Update(size_t index, const SessionRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Written under the lock; waiters are notified after it is released.
    sessions_[index] = record;
  }
  changed_.notify_all();
}

void RvcsServer::Run() {
  while (!Stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll lets the loop notice Stopping between connections.
    if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
    // The accepted socket is non-blocking, which the EAGAIN handling in TlsLink relies on.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Connections are served one at a time on this thread; the next accept waits until Serve
    // returns.
    Serve(fd);
    ::close(fd);
  }
}

void RvcsServer::Serve(int fd) {
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each connection reserves its slot in accept order before any exchange starts.
    index = sessions_.size();
    sessions_.emplace_back();
  }
  SessionRecord record;
  // Every return path below goes through end, so each record is eventually marked ended.
  auto end = [&] {
    record.ended = true;
    Update(index, record);
  };
  const Fault fault = options_.fault;
  // The connection is closed without any TLS; Run closes the socket.
  if (fault == Fault::kCloseAtOnce) return end();

  TlsLink link(ctx_, fd, stop_, options_.io_timeout_ms);
  // With greeting_with_handshake, the last handshake flight leaves in the same send as the
  // challenge.
  if (!link.ok() || !link.Handshake(options_.greeting_with_handshake)) return end();
  if (fault == Fault::kSilent) {
    link.WaitForClose();
    return end();
  }

  if (fault == Fault::kSplitRecords) {
    // The result is ignored; the session ends either way.
    link.WriteSplitRecords(kSplitRecordsHead, kSplitRecordBytes);
    return end();
  }

  // Message 1: the challenge.
  const std::string challenge = fault == Fault::kForgedEcho
                                    ? std::string(kChallengeBytes, '\0')
                                    : RandomBytes(fault == Fault::kLongChallenge ? kLongChallengeBytes : kChallengeBytes);
  record.challenge = ToHex(challenge);
  // Dropping the last hex character leaves an odd-length challenge text.
  if (fault == Fault::kOddChallenge) record.challenge.pop_back();
  Update(index, record);
  if (!link.Write(Frame(record.challenge), options_.record_chunk)) return end();

  // Message 2: the request.
  if (link.ReadMessage(&record.request) != TlsLink::Read::kMessage) return end();
  ParseRequestFields(record.request, &record.fields, &record.field_order);
  std::string challenge_bytes;
  // response_valid is false when the challenge text sent cannot be decoded, and when the client's
  // CR field differs from the hex of the encrypted challenge.
  record.response_valid = FromHex(record.challenge, &challenge_bytes) &&
                          FieldOrEmpty(record.fields, "CR") == ToHex(EncryptChallenge(challenge_bytes));
  Update(index, record);
  if (fault == Fault::kSilentAfterRequest) {
    link.WaitForClose();
    return end();
  }

  // Message 3: the parameters.
  std::string client_challenge;
  // The client's CC field must decode to exactly 16 bytes.
  const bool challenge_readable =
      FromHex(FieldOrEmpty(record.fields, "CC"), &client_challenge) && client_challenge.size() == kChallengeBytes;
  std::string echo;
  std::string service_error;
  if (fault == Fault::kForgedEcho) {
    // The client's answer to an all-zero challenge is the key stream itself; laid
    // over its own challenge it is the echo the client expects. No key involved,
    // and nothing to refuse.
    std::string key_stream;
    // The decode result is ignored. XorBytes then yields the length of the shorter input.
    FromHex(FieldOrEmpty(record.fields, "CR"), &key_stream);
    echo = XorBytes(client_challenge, key_stream);
  } else {
    echo = EncryptChallenge(client_challenge);
    // Flips the lowest bit of the first echo byte.
    if (fault == Fault::kWrongEcho && !echo.empty()) echo[0] = static_cast<char>(echo[0] ^ 0x01);
    if (fault == Fault::kServiceError) service_error = options_.service_error;
    // Later assignments win, so a failed response overrides an unreadable client challenge, which
    // overrides the configured service error.
    if (!challenge_readable) service_error = "Invalid Client Challenge";
    if (!record.response_valid) service_error = "Challenge Response Failed";
  }
  std::string payload =
      BuildParamPayload(ToHex(echo, fault == Fault::kLowerCaseEcho), service_error, RecordsToServe(options_));
  std::string message;
  if (fault == Fault::kNoHeader) {
    // The body is padded with 'X' to at least 8000 bytes and sent behind a bare "\r\n" instead of
    // through Frame.
    payload.resize(std::max(payload.size(), kNoHeaderBody), 'X');
    message = "\r\n" + payload;
  } else if (fault == Fault::kOversize) {
    // resize both pads and truncates, so the body is always exactly 70000 bytes.
    payload.resize(kOversizeBody, 'X');  // a trailing record without '=', which readers ignore
    message = Frame(payload);
  } else {
    message = Frame(payload);
  }
  if (!link.Write(message, options_.record_chunk)) return end();

  // Message 4: "OK" or the client's error text.
  if (link.ReadMessage(&record.final_message) == TlsLink::Read::kMessage) record.got_final = true;
  Update(index, record);
  // Waits for the client to close before the session is marked ended.
  link.WaitForClose();
  end();
}

}  // namespace rvcs_sim
