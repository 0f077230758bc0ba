/*
 * Runs a TLS 1.2 HTTPS listener that passes POST bodies sent to kGatewayPath to host_, answers
 * with its reply, and injects configurable faults: refused connections, delayed handshakes, and
 * withheld, delayed, cut or replaced answers, plus renegotiation and close_notify variants. Start
 * builds the SSL context, a wake pipe and the listening socket, then starts an accept thread. That
 * thread hands each accepted socket to its own worker thread running a Connection. Connections
 * share the server's fault settings, counters, answer fates and request history, all behind one
 * mutex and reached through short locked accessors. Stop writes to the wake pipe, which every poll
 * here watches, then joins all threads and frees the shared resources.
 */
#include "tools/elavon-sim/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/text/format.h"
#include "tools/peer-support/openssl_error.h"

namespace elavon_sim {

using platform::Format;

namespace {

using Clock = std::chrono::steady_clock;

// Size of each recv, each BIO_read in Flush and the largest piece handed to one SSL_write; several
// methods also use it for their stack buffers.
constexpr size_t kReadChunk = 16384;
constexpr int kAcceptPollMs = 200;  // how often the accept loop reaps finished connections

// Rounded up, so that a wait of this many milliseconds never ends before the deadline.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Example: with 1.2 ms left, ceil gives 2, so a 2 ms poll ends just after the deadline rather
  // than 0.2 ms before it. A deadline already passed gives 0, which makes poll return at once. The
  // cap keeps the value inside the int timeout that poll takes.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

using peer_support::OpenSslError;

// Closes the descriptor if open and marks it -1, so a second call, as when Stop runs after a
// failed Start, closes nothing twice.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// One accepted connection, served on its own thread. Owns the socket and the SSL
// object; the TLS bytes pass through memory BIOs so that this class decides how
// they are sent (all at once, or one byte per send) and every wait is a poll that
// also watches the server's wake pipe.
class GatewayServer::Connection {
 public:
  // Takes over fd, an accepted non-blocking socket; the destructor closes it even when Setup
  // fails.
  Connection(GatewayServer* server, int fd, int id) : server_(server), fd_(fd), id_(id) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees both BIOs
    CloseFd(&fd_);
  }

  void Serve();

 private:
  // kOk means the step finished and kClosed that the peer closed or reset the socket. kTimeout
  // means the deadline passed and kStopped that the wake pipe became readable. kFailed means poll
  // failed or a received chunk could not be stored in the input BIO.
  enum class Io { kOk, kClosed, kTimeout, kStopped, kFailed };
  // kRequest means a whole request was parsed and kBad that the parser rejected the bytes, with
  // the reason in why. kEnd means the connection is to be dropped, whether by an end, a timeout, a
  // stop or a TLS error.
  enum class Read { kRequest, kBad, kEnd };

  bool Setup();
  Io Flush();
  Io SendAll(const char* data, size_t size, bool one_byte_each);
  Io WaitAndRead(int timeout_ms);
  bool Handshake();
  Read ReadRequest(HttpRequest* request, std::string* why);
  bool Renegotiate();
  // The plain bytes encrypted into the TLS bytes to be sent; false when SSL refused.
  bool QueuePlain(std::string_view plain);
  // The same, and sent.
  bool WritePlain(std::string_view plain);
  void SendCloseNotify();
  // False when the server stops during the wait.
  bool Sleep(int ms);
  // The client has closed its end of the connection (it no longer waits for what
  // is sent).
  bool PeerClosed() const;
  void Log(const std::string& line) const { server_->Log(Format("[%d] ", id_) + line); }

  GatewayServer* const server_;
  int fd_;
  const int id_;
  bool carried_request_ = false;  // a request came on this connection
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // TLS bytes received, for SSL to read
  BIO* out_ = nullptr;  // TLS bytes SSL wrote, to be sent
  std::string plain_;   // plain bytes received and not yet taken as a request
};

bool GatewayServer::Connection::Setup() {
  ssl_ = SSL_new(server_->ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // SSL_set_bio below hands both BIOs to ssl_, after which only SSL_free releases them. Before
  // that point they are freed here if any of the three allocations failed.
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    Log(OpenSslError("SSL object"));
    return false;
  }
  // An empty input BIO means "no data yet", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  // The same for the output BIO, so Flush's BIO_read returns -1 once it is empty.
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  if (server_->Faults().refuse_resumption) {
    // No ticket is taken or issued, and a session id of the cache belongs to
    // another context here: every handshake is a full one.
    SSL_set_options(ssl_, SSL_OP_NO_TICKET);
    const std::string context = Format("connection %d", id_);
    SSL_set_session_id_context(ssl_, reinterpret_cast<const unsigned char*>(context.data()),
                               static_cast<unsigned int>(context.size()));
  }
  return true;
}

GatewayServer::Connection::Io GatewayServer::Connection::SendAll(const char* data, size_t size,
                                                                 bool one_byte_each) {
  // One deadline covers the whole buffer: with one_byte_each set, a long record must still go out
  // within io_timeout_ms in total.
  Clock::time_point deadline = After(server_->options_.io_timeout_ms);
  size_t done = 0;
  int64_t sends = 0;
  Io result = Io::kOk;
  while (done < size) {
    size_t piece = one_byte_each ? 1 : size - done;
    // MSG_NOSIGNAL makes a vanished peer show as EPIPE here instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data + done, piece, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      ++sends;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer shows as EAGAIN; wait for room or the wake
    // pipe, whichever comes first.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {server_->wake_read_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, RemainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      // The wake pipe is checked first, so a stop wins even when room to write appeared at the
      // same moment.
      if (fds[1].revents != 0) {
        result = Io::kStopped;
        break;
      }
      if (ready == 0) {
        result = Io::kTimeout;
        break;
      }
      continue;
    }
    result = Io::kClosed;  // EPIPE, ECONNRESET: the client has gone
    break;
  }
  // Bytes and sends are counted even when the loop broke early, so the counters show what actually
  // left.
  server_->Count([&](GatewayCounters& c) {
    c.bytes_sent += static_cast<int64_t>(done);
    c.sends += sends;
  });
  return result;
}

// Drains everything SSL has written into out_ and sends it, one byte per send when split_records
// is set. It returns at the first failed send, leaving the rest in out_.
GatewayServer::Connection::Io GatewayServer::Connection::Flush() {
  char buffer[kReadChunk];
  for (;;) {
    int n = BIO_read(out_, buffer, sizeof buffer);
    // An empty output BIO gives -1 (set in Setup), so the loop ends once everything is sent.
    if (n <= 0) return Io::kOk;
    Io io = SendAll(buffer, static_cast<size_t>(n), server_->Faults().split_records);
    if (io != Io::kOk) return io;
  }
}

// Waits for the socket to become readable and moves one received chunk into the input BIO. Callers
// run SSL again after each kOk, since one chunk may hold only part of a record.
GatewayServer::Connection::Io GatewayServer::Connection::WaitAndRead(int timeout_ms) {
  Clock::time_point deadline = After(timeout_ms);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->wake_read_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Io::kFailed;
    }
    // A stop takes precedence over data waiting on the socket.
    if (fds[1].revents != 0) return Io::kStopped;
    if (ready == 0) return Io::kTimeout;
    char buffer[kReadChunk];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (BIO_write(in_, buffer, static_cast<int>(n)) != n) return Io::kFailed;
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    // poll can report the socket readable while recv still finds nothing; that case is retried
    // within the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Io::kClosed;
  }
}

// Drives the server side of the handshake to its end within io_timeout_ms in total, reading from
// the socket only when SSL asks for more.
bool GatewayServer::Connection::Handshake() {
  Clock::time_point deadline = After(server_->options_.io_timeout_ms);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Flush comes before r is looked at: the last flight of a finished handshake, or an alert from
    // a failed one, sits in out_ and would not reach the client otherwise.
    if (Flush() != Io::kOk) return false;
    if (r == 1) return true;
    // Only WANT_READ is waited for; any other code ends the handshake.
    if (error != SSL_ERROR_WANT_READ) {
      Log(OpenSslError("handshake failed"));
      return false;
    }
    Io io = WaitAndRead(RemainingMs(deadline));
    if (io != Io::kOk) {
      Log(io == Io::kTimeout ? "handshake timed out" : "connection ended during the handshake");
      return false;
    }
  }
}

// Takes the next request first from bytes left in plain_, then from new TLS reads. Bytes beyond
// the parsed request stay in plain_ for the next call.
GatewayServer::Connection::Read GatewayServer::Connection::ReadRequest(HttpRequest* request, std::string* why) {
  // The first byte may take the idle time; the rest of a request only the I/O time.
  Clock::time_point deadline = After(server_->options_.idle_timeout_ms);
  bool started = !plain_.empty();
  // Leftover bytes mean a request has already begun, so only the I/O time applies. Example: with
  // an idle time of 30000 ms and an I/O time of 5000 ms, a client that sent half a request has 5 s
  // from that point to send the rest.
  if (started) deadline = After(server_->options_.io_timeout_ms);
  for (;;) {
    if (!plain_.empty()) {
      size_t consumed = 0;
      switch (ParseHttpRequest(plain_, request, &consumed, why)) {
        case HttpParse::kComplete:
          plain_.erase(0, consumed);
          return Read::kRequest;
        case HttpParse::kBad:
          return Read::kBad;
        // An incomplete request falls through to read more TLS data.
        case HttpParse::kNeedMore:
          break;
      }
      // The deadline is reset only once, when the first bytes arrive, not on each later chunk.
      if (!started) {
        started = true;
        deadline = After(server_->options_.io_timeout_ms);
      }
    }
    ERR_clear_error();
    char buffer[kReadChunk];
    int r = SSL_read(ssl_, buffer, sizeof buffer);
    int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // SSL_read can itself produce records to send, such as handshake messages or alerts, so out_
    // is drained after every call.
    if (Flush() != Io::kOk) return Read::kEnd;
    if (r > 0) {
      plain_.append(buffer, static_cast<size_t>(r));
      continue;
    }
    // The client ended the TLS session cleanly; a close_notify of our own is sent back before the
    // socket closes.
    if (error == SSL_ERROR_ZERO_RETURN) {
      server_->Count([](GatewayCounters& c) { ++c.close_notify_received; });
      Log("client sent close_notify");
      SendCloseNotify();
      return Read::kEnd;
    }
    if (error != SSL_ERROR_WANT_READ) {
      Log(OpenSslError("TLS read failed"));
      return Read::kEnd;
    }
    Io io = WaitAndRead(RemainingMs(deadline));
    if (io != Io::kOk) {
      if (io == Io::kClosed) Log("client closed the connection");
      if (io == Io::kTimeout) Log(started ? "request incomplete in time" : "idle time over");
      return Read::kEnd;
    }
  }
}

// Starts a server-initiated renegotiation, which exists only up to TLS 1.2 (all Start allows). It
// runs until the new handshake is complete, within io_timeout_ms.
bool GatewayServer::Connection::Renegotiate() {
  ERR_clear_error();
  if (SSL_renegotiate(ssl_) != 1) {
    Log(OpenSslError("renegotiation refused"));
    return false;
  }
  SSL_do_handshake(ssl_);  // writes the HelloRequest
  Clock::time_point deadline = After(server_->options_.io_timeout_ms);
  for (;;) {
    int error = SSL_ERROR_NONE;
    if (Flush() != Io::kOk) return false;
    // Right after the HelloRequest the old session still counts as finished, so the pending flag
    // keeps the loop going until the client's new handshake completes.
    if (SSL_renegotiate_pending(ssl_) == 0 && SSL_is_init_finished(ssl_)) return true;
    ERR_clear_error();
    // Once the new handshake is under way, SSL_do_handshake drives it; before that, only SSL_read
    // notices the client's hello.
    if (!SSL_is_init_finished(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r != 1) error = SSL_get_error(ssl_, r);
    } else {
      // The client's new handshake arrives through a read; application data sent
      // meanwhile is kept for the next request.
      char buffer[kReadChunk];
      int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r > 0) {
        plain_.append(buffer, static_cast<size_t>(r));
      } else {
        error = SSL_get_error(ssl_, r);
      }
    }
    // Progress was made, either a step finished or application data arrived, so SSL is tried again
    // without waiting.
    if (error == SSL_ERROR_NONE) continue;
    if (error != SSL_ERROR_WANT_READ) {
      // Sends any alert SSL queued before the connection is dropped.
      Flush();
      Log(OpenSslError("renegotiation failed"));
      return false;
    }
    if (Flush() != Io::kOk) return false;
    Io io = WaitAndRead(RemainingMs(deadline));
    if (io != Io::kOk) {
      Log(io == Io::kTimeout ? "renegotiation timed out" : "connection ended during the renegotiation");
      return false;
    }
  }
}

// Encrypts in pieces of at most kReadChunk bytes. Each SSL_write only fills out_, so nothing
// reaches the socket until Flush. An empty view writes nothing and returns true.
bool GatewayServer::Connection::QueuePlain(std::string_view plain) {
  size_t done = 0;
  while (done < plain.size()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, plain.data() + done, static_cast<int>(std::min(plain.size() - done, kReadChunk)));
    if (n <= 0) {
      Log(OpenSslError("TLS write failed"));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool GatewayServer::Connection::WritePlain(std::string_view plain) { return QueuePlain(plain) && Flush() == Io::kOk; }

// The result of SSL_shutdown and its errors are ignored; close_notify_sent rises only when the
// send worked.
void GatewayServer::Connection::SendCloseNotify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  if (Flush() == Io::kOk) {
    server_->Count([](GatewayCounters& c) { ++c.close_notify_sent; });
  }
}

// A zero timeout means it only reports a hang-up or error the kernel already knows of, and never
// blocks.
bool GatewayServer::Connection::PeerClosed() const {
  pollfd fd{fd_, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Only the wake pipe is watched; the socket is not read meanwhile, so client data waits in the
// kernel.
bool GatewayServer::Connection::Sleep(int ms) {
  Clock::time_point deadline = After(ms);
  for (;;) {
    pollfd fd = {server_->wake_read_fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) return false;
    // A poll that timed out is checked against the deadline again, and the wait resumes if time is
    // still left.
    if (RemainingMs(deadline) == 0) return true;
  }
}

// Runs one connection: an optional handshake delay, the handshake, then a loop that reads a
// request, calls host_, applies the fault settings and answers. Every return drops the connection;
// the destructor then frees SSL and closes the socket, with a close_notify sent first only where a
// path calls SendCloseNotify.
void GatewayServer::Connection::Serve() {
  if (!Setup()) return;
  // Every connection whose id is above 1 has its handshake delayed.
  if (const int delay = server_->Faults().later_handshake_delay_ms; delay > 0 && id_ > 1) {
    Log(Format("handshake delayed by %d ms", delay));
    server_->Count([](GatewayCounters& c) { ++c.handshakes_delayed; });
    if (!Sleep(delay)) return;
  }
  if (!Handshake()) {
    server_->Count([](GatewayCounters& c) { ++c.handshake_failures; });
    return;
  }
  const bool resumed = SSL_session_reused(ssl_) == 1;
  server_->Count([resumed](GatewayCounters& c) {
    ++c.handshakes;
    if (resumed) ++c.resumed_handshakes;
  });
  Log(Format("TLS up (%s, %s%s)", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_),
             resumed ? ", session resumed" : ""));

  for (;;) {
    GatewayRequest record;
    record.connection = id_;
    std::string why;
    Read read = ReadRequest(&record.http, &why);
    if (read == Read::kEnd) return;
    // connections_used counts connections that carried at least one request, bad ones included.
    if (!carried_request_) {
      carried_request_ = true;
      server_->Count([](GatewayCounters& c) { ++c.connections_used; });
    }
    // A malformed request, or anything other than POST to kGatewayPath, gets a status-only answer
    // and ends the connection.
    if (read == Read::kBad || record.http.method != "POST" || record.http.target != kGatewayPath) {
      bool bad = read == Read::kBad;
      record.status = bad ? 400 : 404;
      Log(bad ? "bad request: " + why : "no such resource: " + record.http.method + " " + record.http.target);
      server_->Count([](GatewayCounters& c) { ++c.bad_requests; });
      server_->Record(record);
      // The close_notify follows only if the status was sent.
      if (WritePlain(HttpStatusOnly(record.status, bad ? "Bad Request" : "Not Found"))) SendCloseNotify();
      return;
    }
    int number = 0;
    // The number is the requests counter after the increment, taken under the lock; it keys this
    // request's fate.
    server_->Count([&number](GatewayCounters& c) { number = ++c.requests; });

    // The reversal check comes before host_ is called, so a hung-up reversal never reaches the
    // host.
    if (server_->Faults().hang_up_on_reversals && IsReversalRequest(record.http.body)) {
      record.hung_up = true;
      Log("reversal: hung up without passing it on");
      server_->Count([](GatewayCounters& c) { ++c.reversals_hung_up; });
      server_->Record(record);
      return;  // the socket is closed without close_notify
    }

    Reply reply = server_->host_->Handle(record.http.body);
    record.reached_host = true;
    record.action = reply.action;
    Log(Format("request of %zu bytes: %s", record.http.body.size(), ActionName(reply.action)));
    // While a fault budget lasts, one snapshot of the faults serves this answer; otherwise the
    // live faults are read each time. renegotiate and outage_after_withheld_ms always come from
    // the live settings.
    GatewayFaults budgeted;
    const bool has_budget = server_->TakeBudgetedFaults(&budgeted);
    const auto answer_faults = [&] { return has_budget ? budgeted : server_->Faults(); };

    if (int delay = answer_faults().answer_delay_ms; delay > 0) {
      Log(Format("answer delayed by %d ms", delay));
      server_->Count([](GatewayCounters& c) { ++c.delays_begun; });
      server_->SetFate(number, [](AnswerFate& f) { f.delay_begun = true; });
      // A stop during the delay ends the connection with delay_begun set but delay_ended not.
      if (!Sleep(delay)) {
        server_->Record(record);
        return;
      }
      server_->Count([](GatewayCounters& c) { ++c.delays_ended; });
      server_->SetFate(number, [](AnswerFate& f) { f.delay_ended = true; });
    }
    if (server_->Faults().renegotiate) {
      bool renegotiated = Renegotiate();
      server_->Count([renegotiated](GatewayCounters& c) {
        ++(renegotiated ? c.renegotiations : c.renegotiation_failures);
      });
      if (!renegotiated) {
        server_->Record(record);
        return;
      }
      Log("renegotiated");
    }

    // With no answer, the connection stays open and reads the next request. If an outage is set
    // instead, the socket is dropped and AcceptLoop refuses new connections until the outage ends.
    if (reply.outcome == Outcome::kNoAnswer) {
      server_->Count([](GatewayCounters& c) { ++c.withheld; });
      server_->SetFate(number, [](AnswerFate& f) { f.withheld = true; });
      server_->Record(record);
      if (int outage = server_->Faults().outage_after_withheld_ms; outage > 0) {
        server_->BeginOutage(outage);
        Log(Format("no answer; the gateway goes away for %d ms", outage));
        return;  // the socket is closed without close_notify
      }
      Log("no answer");
      continue;
    }

    const GatewayFaults faults = answer_faults();
    std::string answer;
    // A close_notify after the answer ends the connection, and a 500 ends it as well.
    bool ends_connection = faults.close_notify == CloseNotifyFault::kAfterAnswer;
    // Only the first of these that is set applies: 500, empty 200, close_notify instead of the
    // answer, otherwise the host's bytes. Cutting below can apply on top of the first two.
    if (faults.http_500) {
      answer = HttpStatusOnly(500, "Internal Server Error");
      record.status = 500;
      ends_connection = true;
      server_->Count([](GatewayCounters& c) { ++c.status_500; });
    } else if (faults.empty_200) {
      answer = HttpOkAnswer("");
      record.status = 200;
      server_->Count([](GatewayCounters& c) { ++c.empty_200; });
    } else if (faults.close_notify == CloseNotifyFault::kInsteadOfAnswer) {
      Log("close_notify instead of the answer");
      server_->Record(record);
      SendCloseNotify();
      return;
    } else {
      answer = HttpOkAnswer(reply.bytes);
      record.status = 200;
    }

    const bool notify_mid_answer = faults.close_notify == CloseNotifyFault::kMidAnswer;
    if (faults.close_mid_answer || notify_mid_answer) {
      // Everything up to the empty line, and half of the body (never all of it); a
      // status-only answer is cut in its middle.
      size_t header_end = answer.find("\r\n\r\n");
      size_t body = header_end == std::string::npos ? 0 : answer.size() - (header_end + 4);
      // Example: 100 header bytes including the empty line and a 41-byte body give keep = 100 + 20
      // = 120. An answer with nothing after the empty line keeps half of all its bytes.
      size_t keep = body > 0 ? header_end + 4 + body / 2 : answer.size() / 2;
      Log(Format("answer cut after %zu of %zu bytes", keep, answer.size()));
      server_->Count([](GatewayCounters& c) { ++c.cut_answers; });
      server_->SetFate(number, [](AnswerFate& f) { f.cut = true; });
      server_->Record(record);
      const std::string_view part = std::string_view(answer).substr(0, keep);
      if (notify_mid_answer) {
        // The part and the close_notify in one send, so that the client reads them
        // together: the session ends with the part of the answer in hand.
        if (QueuePlain(part)) SendCloseNotify();
      } else {
        WritePlain(part);
      }
      return;  // without close_notify for close_mid_answer: the socket is simply closed
    }

    // Recorded before it goes out, so that a client that has the answer finds it
    // among the requests; the counters follow the send.
    server_->Record(record);
    // Checked before the send, so a client that already hung up is marked peer_gone even if the
    // send still succeeds.
    const bool peer_gone = PeerClosed();
    bool sent = WritePlain(answer);
    // Only a sent 200 counts as an answer; a sent 500 is counted in status_500 alone.
    if (sent && record.status == 200) {
      server_->Count([](GatewayCounters& c) { ++c.answers; });
      server_->SetFate(number, [peer_gone](AnswerFate& f) {
        f.answered = true;
        f.peer_gone = peer_gone;
      });
    }
    Log(Format("answered %d with %zu bytes", record.status, answer.size()));
    // A failed send ends the connection without a close_notify.
    if (!sent) return;
    if (ends_connection) {
      SendCloseNotify();
      return;
    }
  }
}

GatewayServer::GatewayServer(ElavonHostSim* host, GatewayServerOptions options)
    : host_(host), options_(std::move(options)) {}

GatewayServer::~GatewayServer() { Stop(); }

// Builds the parts in order: context, certificate and key, wake pipe, then the bound listening
// socket. Any failure releases what exists through Stop and reports why. started_ is never
// cleared, so a server starts at most once.
bool GatewayServer::Start(std::string* error) {
  if (started_ || ctx_ != nullptr) {
    *error = "the server was started before";
    return false;
  }
  auto fail = [this, error](const std::string& text) {
    *error = text;
    Stop();
    return false;
  };

  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return fail(OpenSslError("SSL_CTX_new"));
  // TLS 1.2 is the newest version that has renegotiation, which the renegotiate fault needs.
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    return fail(OpenSslError("TLS 1.2 only"));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1) {
    return fail(OpenSslError(("certificate " + options_.cert_file).c_str()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    return fail(OpenSslError(("private key " + options_.key_file).c_str()));
  }
  // Clients may resume their sessions, by ticket or by session id, as a gateway
  // lets them: one context (and so one ticket key) serves every connection.
  static const unsigned char kSessionContext[] = "elavon-sim";
  SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
  SSL_CTX_clear_options(ctx_, SSL_OP_NO_TICKET);

  int wake[2];
  // Both ends are non-blocking, so Stop's write cannot block; the polls watch the read end.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    return fail("not an IPv4 address: " + options_.address);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(Format("bind %s:%u: %s", options_.address.c_str(), options_.port, std::strerror(errno)));
  }
  // The kernel queues at most about 16 pending connections between accept calls.
  if (::listen(listen_fd_, 16) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a free port; getsockname reads the one actually bound, which
  // Port() then reports.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::string("getsockname: ") + std::strerror(errno));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = ntohs(address.sin_port);
  }
  started_ = true;
  // The accept thread starts only after everything it polls exists.
  accept_thread_ = std::thread(&GatewayServer::AcceptLoop, this);
  Log(Format("listening on %s:%u", options_.address.c_str(), Port()));
  return true;
}

// Can run more than once and after a failed Start, since each step checks what exists.
void GatewayServer::Stop() {
  // The byte is never read back here, so the pipe stays readable and every later poll on it, in
  // the accept loop and in every connection, returns at once.
  if (wake_write_fd_ >= 0) {
    ssize_t ignored = ::write(wake_write_fd_, "x", 1);
    (void)ignored;
  }
  // The accept thread is joined first because it is what adds to workers_; only then are the
  // workers joined and cleared.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
  // Descriptors and the context go last, once no thread polls them or holds an SSL object made
  // from ctx_.
  CloseFd(&listen_fd_);
  CloseFd(&wake_read_fd_);
  CloseFd(&wake_write_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

// Joins and removes only workers whose thread has set done, so each join returns promptly.
void GatewayServer::ReapFinishedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Waits up to kAcceptPollMs for a connection or the wake pipe, reaping finished workers on each
// pass even when nothing arrives.
void GatewayServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kAcceptPollMs);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    ReapFinishedWorkers();
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // When descriptors or memory run out, the connection stays in the backlog; a short wait on
      // the wake pipe keeps the loop from spinning on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake = {wake_read_fd_, POLLIN, 0};
        ::poll(&wake, 1, 50);  // out of descriptors: let connections end first
      }
      continue;
    }
    int id = 0;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_connection_++;
      ++counters_.accepted;
      // Example: accepted becomes 5 with 1 refused earlier, so served_before is 3. A
      // refuse_after_connections of 3 refuses this connection, and a negative value never refuses.
      const int served_before = counters_.accepted - 1 - counters_.refused;
      refuse = faults_.refuse || Clock::now() < outage_end_ ||
               (faults_.refuse_after_connections >= 0 && served_before >= faults_.refuse_after_connections);
      if (refuse) ++counters_.refused;
    }
    // Closed right after accept, before any TLS byte is exchanged.
    if (refuse) {
      ::close(fd);
      Log(Format("[%d] refused at accept", id));
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Log(Format("[%d] accepted", id));
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, fd, id, &worker] {
      {
        Connection connection(this, fd, id);
        connection.Serve();
      }
      Log(Format("[%d] closed", id));
      worker.done.store(true);
    });
  }
}

uint16_t GatewayServer::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

// Connections read the faults at several points, so a change made mid-request can affect only part
// of one answer.
void GatewayServer::SetFaults(const GatewayFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

// While answer_fault_requests is above zero, copies the current faults for one answer and counts
// the budget down. When it reaches zero, the answer faults are cleared in the live settings.
// Example: a budget of 2 serves two answers, and the third call returns false with those faults
// already off.
bool GatewayServer::TakeBudgetedFaults(GatewayFaults* faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.answer_fault_requests <= 0) return false;
  *faults = faults_;
  if (--faults_.answer_fault_requests == 0) {
    faults_.answer_delay_ms = 0;
    faults_.http_500 = false;
    faults_.empty_200 = false;
    faults_.close_notify = CloseNotifyFault::kNone;
    faults_.close_mid_answer = false;
  }
  return true;
}

// AnswerFate: AcceptLoop compares outage_end_ with the clock at each accept and refuses until it
// has passed.
void GatewayServer::BeginOutage(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  outage_end_ = After(ms);
  ++counters_.outages;
}

GatewayFaults GatewayServer::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

GatewayCounters GatewayServer::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::vector<GatewayRequest> GatewayServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<GatewayRequest>(requests_.begin(), requests_.end());
}

void GatewayServer::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// change runs under mutex_, so it must not call anything here that takes the lock again.
void GatewayServer::Count(const std::function<void(GatewayCounters&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(counters_);
}

// fates_[number] creates an entry on first use; entries are then dropped from the front of fates_
// until at most kFatesKept remain. change runs under mutex_ as in Count.
void GatewayServer::SetFate(int number, const std::function<void(AnswerFate&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(fates_[number]);
  // A peer that runs for days keeps the fates of its recent requests only.
  while (fates_.size() > kFatesKept) fates_.erase(fates_.begin());
}

// An unknown or already dropped number gives a default AnswerFate.
AnswerFate GatewayServer::FateOf(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = fates_.find(number);
  return it == fates_.end() ? AnswerFate() : it->second;
}

void GatewayServer::Record(GatewayRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
  // A history_size of 0 still keeps the latest request.
  size_t limit = std::max<size_t>(options_.history_size, 1);
  while (requests_.size() > limit) requests_.pop_front();
}

}  // namespace elavon_sim
