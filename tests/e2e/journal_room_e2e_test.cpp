// The reversal journal in a working folder that fills or turns read-only while a sale
// is at the host, with the real server binary and the simulated gateway. The folder
// is a small tmpfs mounted in a mount namespace of the test's own.
//
// (a) Full: the POS is told Approved, the server is killed, room is made and the
// server started again: the approval stands at the host, no reversal goes for it.
// The journal's reserve gave the removal its room.
// (b) Read-only: the removal cannot be written; the stop says so on stderr and names
// the delivered approval that the next start would reverse.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "tests/e2e/e2e_support.h"
#include "tools/elavon-sim/host_sim.h"
#include "tools/elavon-sim/https_server.h"

namespace {

using e2e::WaitFor;

constexpr char kJournalFile[] = "ReversalJournal.dat";
constexpr char kReserveFile[] = "ReversalJournal.reserve";
constexpr char kFillerFile[] = "filler";
constexpr char kTmpfsOptions[] = "size=512k,mode=0755";
constexpr int kPollMs = 100;
constexpr int kHeldAnswerMs = 3000;

// A rig whose working folder is a tmpfs of its own; the server's stdout and stderr
// go outside it.
class SmallFolderRig : public e2e::ServerRig {
 public:
  SmallFolderRig() {
    options().end_wait_ms = 30000;
    options().output_file = scratch() + "/server.out";
  }
  // Ends the server (its logs are kept for the log scan) before the folder goes.
  ~SmallFolderRig() override {
    End();
    if (mounted_) ::umount2(work().c_str(), MNT_DETACH);
  }

  // Mounts the tmpfs on the working folder, in a new mount namespace of the calling
  // thread (the servers it starts inherit it). False with the reason when the
  // machine does not permit it.
  bool MountSmallFolder(std::string* why_not) {
    if (::unshare(CLONE_NEWNS) != 0) return *why_not = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return *why_not = std::string("making / private: ") + std::strerror(errno), false;
    }
    if (::mount("tmpfs", work().c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
      return *why_not = std::string("mounting a tmpfs: ") + std::strerror(errno), false;
    }
    mounted_ = true;
    return true;
  }
  // The folder read-only (or writable again). A file open for writing in it makes
  // the kernel refuse for a moment; tried again for up to 5 s.
  bool Remount(bool read_only, std::string* why) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    const bool done = WaitFor(5000, [&] { return ::mount(nullptr, work().c_str(), nullptr, flags, kTmpfsOptions) == 0; }, 20);
    if (!done) *why = std::strerror(errno);
    return done;
  }

  // Writes a filler file until the folder has no room left. The bytes written.
  size_t Fill() {
    const int fd = ::open((work() + "/" + kFillerFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::string block(4096, 'f');
    size_t written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    const int err = errno;
    ::close(fd);
    EXPECT_EQ(err, ENOSPC) << std::strerror(err);
    return written;
  }
  void FreeRoom() { ::unlink((work() + "/" + kFillerFile).c_str()); }

  // A sale on its own thread, as a POS that waits for its answer.
  void StartSale(const std::string& amount) {
    pos_ = Pos();
    ASSERT_TRUE(pos_);
    sale_ = std::thread([this, amount] {
      std::string document, failure;
      bool encrypted = false;
      pos_->Exchange(e2e::CreditSale(amount), pos_client::Cipher::kRc4, 30000, &document, &encrypted, &failure);
      std::lock_guard<std::mutex> lock(mu_);
      told_ = e2e::Element(document, "CmdStatus");
    });
  }
  // What the POS was told ("" for nothing), once the sale's thread has ended.
  std::string FinishSale() {
    if (sale_.joinable()) sale_.join();
    pos_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    return told_;
  }
  bool ApprovedAtTheHost() {
    return WaitFor(10000, [&] { return !sim().Approvals().empty(); }, kPollMs);
  }

  bool Exists(const char* name) const { return platform::fs::FileExists(work() + "/" + name); }
  size_t JournalEntries() const {
    std::string text;
    platform::fs::ReadFile(work() + "/" + kJournalFile, &text);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines > 0 ? lines - 1 : 0;
  }
  // Reversals that went towards the host (the gateway's own count: also those it
  // would not pass on).
  int ReversalsSent() {
    int reversals = 0;
    for (const elavon_sim::GatewayRequest& request : gateway().Requests()) {
      reversals += elavon_sim::IsReversalRequest(request.http.body) ? 1 : 0;
    }
    return reversals;
  }

 private:
  bool mounted_ = false;
  std::unique_ptr<e2e::PosConnection> pos_;
  std::thread sale_;
  std::mutex mu_;
  std::string told_;
};

#define MOUNT_OR_SKIP(rig)                                                        \
  do {                                                                            \
    std::string why_not;                                                          \
    if (!(rig).MountSmallFolder(&why_not)) {                                      \
      GTEST_SKIP() << "a small working folder needs a mount namespace and a "     \
                      "tmpfs of the test's own, which this machine does not "     \
                      "permit: " << why_not;                                      \
    }                                                                             \
  } while (0)

TEST(JournalRoomE2ETest, AFolderThatFillsWhileASaleIsAtTheHostKeepsItsApprovalAfterAKill) {
  SmallFolderRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Prepare());
  MOUNT_OR_SKIP(rig);
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  EXPECT_TRUE(rig.Exists(kReserveFile)) << rig.Log();

  e2e::HoldFirstAnswer(rig.gateway(), kHeldAnswerMs);
  ASSERT_NO_FATAL_FAILURE(rig.StartSale("12.34"));
  ASSERT_TRUE(rig.ApprovedAtTheHost()) << rig.Log();
  EXPECT_EQ(rig.JournalEntries(), 1u);
  EXPECT_GT(rig.Fill(), 0u);  // the folder is full while the answer is held

  EXPECT_EQ(rig.FinishSale(), "Approved") << rig.server().Output();
  // The removal reached the disk: the reserve gave it its room.
  EXPECT_TRUE(WaitFor(5000, [&] { return rig.JournalEntries() == 0; }, kPollMs));
  EXPECT_FALSE(rig.Exists(kReserveFile));
  ASSERT_NO_FATAL_FAILURE(rig.Kill());

  rig.FreeRoom();
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  EXPECT_TRUE(WaitFor(10000, [&] { return rig.Log().find("Interfaces initialized successfully.") != std::string::npos; },
                      kPollMs))
      << rig.Log();
  EXPECT_NE(rig.Log().find("0 owed reversal(s) from an earlier run"), std::string::npos) << rig.Log();
  // Time for an owed reversal to go, were there one: it would be due at once.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(rig.ReversalsSent(), 0);
  ASSERT_EQ(rig.sim().Approvals().size(), 1u);
  EXPECT_NE(rig.sim().Approvals()[0].state, elavon_sim::ApprovalState::kReversed);
  EXPECT_EQ(rig.sim().GetCounters().reversals, 0);
  // The reserve is back for the next time.
  EXPECT_TRUE(rig.Exists(kReserveFile));
}

TEST(JournalRoomE2ETest, AStopThatCannotWriteARemovalSaysWhatTheNextStartWouldReverse) {
  SmallFolderRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Prepare());
  MOUNT_OR_SKIP(rig);
  ASSERT_NO_FATAL_FAILURE(rig.Start());

  e2e::HoldFirstAnswer(rig.gateway(), kHeldAnswerMs);
  ASSERT_NO_FATAL_FAILURE(rig.StartSale("12.34"));
  ASSERT_TRUE(rig.ApprovedAtTheHost()) << rig.Log();
  std::string why;
  ASSERT_TRUE(rig.Remount(/*read_only=*/true, &why)) << why;
  EXPECT_EQ(rig.FinishSale(), "Approved") << rig.server().Output();
  ASSERT_NO_FATAL_FAILURE(rig.Stop());

  const std::string output = rig.server().Output();
  EXPECT_NE(output.find("Reversal journal not written at the stop: ReversalJournal.dat could not be written "
                        "(Read-only file system) - the working folder is read-only, which the server cannot help"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Reversal journal: the next start reverses an approval delivered to its POS: "
                        "Acct:XXX...1111 AMT:1234 Seq:"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(" code 1 of 127.0.0.1:"), std::string::npos) << output;
  EXPECT_NE(output.find("the POS was told Approved for the 1 approval(s) named above"), std::string::npos) << output;
  // It is so: the file still holds the entry.
  EXPECT_EQ(rig.JournalEntries(), 1u);
  EXPECT_EQ(rig.ReversalsSent(), 0);
  ASSERT_TRUE(rig.Remount(/*read_only=*/false, &why)) << why;
}

}  // namespace
