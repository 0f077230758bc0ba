/*
 * Plays the host's side of one dial-up call as a byte-driven state machine. OnBytes walks each
 * terminal byte through the idle, in-frame, LRC and await-ACK states. OnFrame checks a finished
 * frame and applies the script's misbehaviours in a fixed order. AnswerFor builds the answer, and
 * SendAnswer emits it while keeping answer_ so that a NAK can repeat it. A delayed answer parks
 * the session in kAnswerHeld until the owner polls TakeDueAnswer. Every event is tallied in the
 * owner's HostCounters, which outlive the session.
 */
#include "tools/fake-modem/dial_host.h"

#include <algorithm>

#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/wire.h"

namespace fake_modem {

DialHostSession::DialHostSession(elavon_sim::ElavonHostSim* host, HostScript script, HostCounters* counters)
    : host_(host), script_(std::move(script)), counters_(counters) {}

char DialHostSession::Lrc(std::string_view through_etx) {
  return static_cast<char>(elavon_sim::Checksum(through_etx));
}

std::string DialHostSession::OnConnect() { return script_.send_enq ? std::string(1, kEnq) : std::string(); }

std::string DialHostSession::OnBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Once a hang-up is requested, the remaining bytes are ignored and only the output gathered so
    // far is returned.
    if (hang_up_) break;
    switch (state_) {
      case State::kIdle:
      case State::kAwaitAck:
        // An STX starts a new frame even while an answer awaits its ACK. The state then leaves
        // kAwaitAck, so a later NAK is only counted and the old answer is not repeated.
        if (c == kStx) {
          frame_.assign(1, c);
          state_ = State::kInFrame;
        } else if (state_ == State::kAwaitAck && c == kAck) {
          ++counters_->acks_received;
          state_ = State::kIdle;
          if (script_.hang_up_after_ack) {
            hang_up_ = true;
            // This break leaves only the switch; the hang_up_ check at the top of the loop then
            // ends the loop.
            break;
          }
          if (script_.send_enq) out += kEnq;
        } else if (state_ == State::kAwaitAck && c == kNak) {
          ++counters_->naks_received;
          SendAnswer(&out);
        } else if (c == kAck) {
          ++counters_->acks_received;
        } else if (c == kNak) {
          ++counters_->naks_received;
        }
        break;
      case State::kInFrame:
        // A frame that reaches kMaxRequest bytes with no ETX is discarded along with this byte.
        // The bytes after it are read as idle bytes until the next STX.
        if (frame_.size() >= kMaxRequest) {
          state_ = State::kIdle;  // not a request of this host: dropped
          frame_.clear();
          break;
        }
        frame_ += c;
        if (c == kEtx) state_ = State::kLrc;
        break;
      case State::kLrc:
        // The state goes back to idle first, so that OnFrame can move it on to kAwaitAck or
        // kAnswerHeld.
        state_ = State::kIdle;
        OnFrame(c, &out);
        break;
      case State::kAnswerHeld:
        break;
    }
  }
  return out;
}

void DialHostSession::OnFrame(char lrc, std::string* out) {
  if (Lrc(frame_) != lrc) {
    ++counters_->bad_lrc_requests;
    ++counters_->naks_sent;
    *out += kNak;
    *out += kEnq;
    return;
  }
  // The request is counted and recorded before any script rule acts. The rules then apply in
  // order: nak_requests, hang-up, reversal hang-up, reversals left unanswered, and finally the
  // answer. For example, with nak_requests 2 the first two good frames get NAK ENQ and the third
  // is served.
  ++counters_->requests;
  const std::string request = frame_ + lrc;
  counters_->received.push_back(request);
  if (script_.nak_requests > 0) {
    --script_.nak_requests;
    ++counters_->naks_sent;
    *out += kNak;
    *out += kEnq;
    return;
  }
  if (script_.hang_up_on_request) {
    hang_up_ = true;
    return;
  }
  if (script_.hang_up_on_reversal && elavon_sim::IsReversalRequest(request)) {
    ++counters_->reversals_hung_up;
    hang_up_ = true;
    return;
  }
  if (script_.leave_reversals_unanswered && elavon_sim::IsReversalRequest(request)) {
    ++counters_->reversals_unanswered;
    if (script_.ack_requests) *out += kAck;
    return;
  }
  bool refused = false;
  // With answer_requests false the answer is empty, so only the ACK goes out.
  const std::string answer = script_.answer_requests ? AnswerFor(request, &refused) : std::string();
  if (refused) {
    ++counters_->naks_sent;
    *out += kNak;
    *out += kEnq;
    return;
  }
  if (script_.ack_requests) *out += kAck;
  if (answer.empty()) return;  // the host keeps it
  answer_ = answer;
  answer_for_ = counters_->requests;
  if (script_.answer_delay_ms > 0) {
    ++counters_->answers_delayed;
    // The ACK is already in out, so the wait is measured from the ACK.
    answer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.answer_delay_ms);
    state_ = State::kAnswerHeld;
    return;
  }
  state_ = State::kAwaitAck;
  SendAnswer(out);
}

std::string DialHostSession::TakeDueAnswer() {
  std::string out;
  // Returns the answer only once, because sending it moves the state to kAwaitAck.
  if (state_ != State::kAnswerHeld || std::chrono::steady_clock::now() < answer_due_) return out;
  state_ = State::kAwaitAck;
  SendAnswer(&out);
  return out;
}

std::string DialHostSession::AnswerFor(const std::string& request, bool* refused) {
  std::string message;
  // Precedence is oversize_answer, then fixed_answer, then the simulator. A null host with an
  // empty fixed_answer yields a bare STX, which CloseMessage then closes into a frame.
  if (script_.oversize_answer > 0) {
    message = std::string(1, kStx) + std::string(script_.oversize_answer, 'A');
  } else if (!script_.fixed_answer.empty() || host_ == nullptr) {
    message = std::string(1, kStx) + script_.fixed_answer;
  } else {
    const elavon_sim::Reply reply = host_->Handle(request);
    if (reply.outcome == elavon_sim::Outcome::kRefused) {
      *refused = true;
      return std::string();
    }
    if (reply.outcome == elavon_sim::Outcome::kNoAnswer) return std::string();
    const std::string& bytes = reply.bytes;
    if (!bytes.empty() && bytes[0] == kStx) {
      // A reply already ending ETX plus one byte is passed through untouched, and that last byte
      // is taken as its LRC.
      if (bytes.size() >= 2 && bytes[bytes.size() - 2] == kEtx) return bytes;  // framed, LRC included
      message = bytes;  // a message cut short: the frame is closed after what is left of it
    } else {
      message = std::string(1, kStx) + bytes;  // a bare text travels in a frame of its own
    }
  }
  elavon_sim::CloseMessage(&message);
  return message;
}

void DialHostSession::SendAnswer(std::string* out) {
  ++counters_->answers_sent;
  std::vector<int>& answered = counters_->answered;
  // Each request number is listed once, so a repeat on NAK adds nothing.
  if (std::find(answered.begin(), answered.end(), answer_for_) == answered.end()) answered.push_back(answer_for_);
  if (script_.bad_lrc_answers > 0) {
    --script_.bad_lrc_answers;
    std::string wrong = answer_;
    // XOR with 0x55 always changes the LRC byte, while answer_ keeps the right one. For example,
    // with bad_lrc_answers 1 the first sending is wrong, the terminal NAKs, and the repeat is
    // right.
    wrong.back() = static_cast<char>(wrong.back() ^ 0x55);
    *out += wrong;
    return;
  }
  *out += answer_;
}

}  // namespace fake_modem
