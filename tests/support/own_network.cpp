/*
 * Moves the test process into a network namespace of its own and reports who holds the server's
 * instance names. Enter tries unshare directly, then falls back to a user namespace that maps the
 * caller's ids to themselves. In both cases it brings up loopback; the fallback also drops the
 * capabilities that override file modes. EnterOwnNetwork stores the outcome in two globals, which
 * InOwnNetwork and WhyNotOwnNetwork then read. AddLocalNetwork refuses until that flag is set, and
 * then adds a local route over netlink. RunningInstance probes each abstract name by binding to
 * it, and finds the holder through /proc/net/unix and every /proc/<pid>/fd link.
 */
#include "tests/support/own_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvr_test {
namespace {

// False until EnterOwnNetwork succeeds; g_why_not is empty after a success and before any call.
bool g_in_own_network = false;
std::string g_why_not;

// Sends the text in a single write and counts a short write as failure, since the kernel's id-map
// files take their whole content in one write.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Reads the current flags first and ORs in UP and RUNNING, so the other flags of lo are kept; the
// reason is built before close can change errno.
bool LoopbackUp(std::string* why_not) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *why_not = std::string("socket: ") + std::strerror(errno), false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) *why_not = std::string("loopback up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

// A bind to the abstract name fails while another socket holds it.
bool NameHeld(const std::string& name) {
  // A socket that cannot be made counts as not held.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero from the value-initialisation, which makes the name abstract; the
  // length covers that byte and the name with no terminator, so a 21-character name gives offset +
  // 22.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

// The process whose descriptor is the socket bound to the abstract name, as
// "pid N, program", or "" when it cannot be seen (another user's process).
std::string Holder(const std::string& name) {
  // Abstract names appear in the path column with a leading '@'; if several lines match, the last
  // one's inode is used.
  std::ifstream table("/proc/net/unix");
  std::string line, inode;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, node, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> node;
    std::getline(fields, path);
    const size_t start = path.find_first_not_of(' ');
    if (start != std::string::npos && path.substr(start) == "@" + name) inode = node;
  }
  if (inode.empty()) return "";
  const std::string target = "socket:[" + inode + "]";
  std::error_code error;
  // A process whose fd folder cannot be read is skipped through its error_code, so a foreign
  // process only leads to "".
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error).string() != target) continue;
      const std::string program = std::filesystem::read_symlink(process.path() / "exe", link_error).string();
      return "pid " + pid + (program.empty() ? "" : ", " + program);
    }
  }
  return "";
}

}  // namespace

namespace {

// In the user namespace the process holds every capability, over the files of its
// own ids too; it gives up those that pass over a file's mode, so that a test still
// meets a permission it lacks as its user would. The others stay (a test may mount
// a tmpfs in a mount namespace of its own).
bool KeepFileModes(std::string* why_not) {
  // Version 3 data has two 32-bit words per set; cap / 32 picks the word and cap % 32 the bit, so
  // CAP_FOWNER (3) clears bit 1u << 3 of word 0.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  bool ok = ::syscall(SYS_capget, &header, data) == 0;
  if (ok) {
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      const __u32 bit = 1u << (cap % 32);
      data[cap / 32].effective &= ~bit;
      data[cap / 32].permitted &= ~bit;
      data[cap / 32].inheritable &= ~bit;
    }
    ok = ::syscall(SYS_capset, &header, data) == 0;
  }
  if (!ok) *why_not = std::string("capabilities in the user namespace: ") + std::strerror(errno);
  return ok;
}

bool Enter(std::string* why_not) {
  // As root this succeeds and needs no user namespace.
  if (::unshare(CLONE_NEWNET) == 0) return LoopbackUp(why_not);
  // The direct failure's text is kept now, because the next calls overwrite errno.
  const std::string direct = std::strerror(errno);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    *why_not = "network namespace: " + direct + "; user namespace: " + std::strerror(errno);
    return false;
  }
  // The ids stay the caller's own; only the new namespaces are this process's to manage.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    *why_not = std::string("user namespace id maps: ") + std::strerror(errno);
    return false;
  }
  // A second unshare is needed: only inside the new user namespace does the process hold
  // CAP_NET_ADMIN.
  if (::unshare(CLONE_NEWNET) != 0) {
    *why_not = std::string("network namespace in a user namespace: ") + std::strerror(errno);
    return false;
  }
  return LoopbackUp(why_not) && KeepFileModes(why_not);
}

}  // namespace

bool EnterOwnNetwork(std::string* why_not) {
  // Writes the reason into the global first, so WhyNotOwnNetwork and *why_not always match.
  g_in_own_network = Enter(&g_why_not);
  if (g_in_own_network) g_why_not.clear();
  *why_not = g_why_not;
  return g_in_own_network;
}

bool InOwnNetwork() { return g_in_own_network; }

std::string WhyNotOwnNetwork() { return g_why_not; }

std::string RunningInstance() {
  std::string found;
  // Each name is probed on its own; the names that are held are joined with ", ".
  for (const char* name : {"Global\\KvrElavonTCPIP", "Global\\KvrElavonTCPIP_SERVICE"}) {
    if (!NameHeld(name)) continue;
    const std::string holder = Holder(name);
    if (!found.empty()) found += ", ";
    found += std::string(name) + (holder.empty() ? "" : " (" + holder + ")");
  }
  return found;
}

bool AddLocalNetwork(const std::string& first, int prefix_length, std::string* why_not) {
  if (!InOwnNetwork()) {
    *why_not = "not in a network namespace of the test's own";
    return false;
  }
  in_addr address{};
  const unsigned index = ::if_nametoindex("lo");
  // An index of 0 means there is no lo interface to route through.
  if (::inet_pton(AF_INET, first.c_str(), &address) != 1 || prefix_length < 0 || prefix_length > 32 || index == 0) {
    *why_not = "bad network " + first + "/" + std::to_string(prefix_length);
    return false;
  }
  // Two attributes fit easily in the 64 spare bytes: the header is 28, RTA_DST brings it to 36,
  // and RTA_OIF to 44.
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_NEWROUTE;
  // NLM_F_ACK makes the kernel answer even on success; because of NLM_F_EXCL, an existing route
  // answers EEXIST instead of being replaced.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = static_cast<unsigned char>(prefix_length);
  // A route of type RTN_LOCAL in the local table makes every address of the prefix count as this
  // host's own.
  request.route.rtm_table = RT_TABLE_LOCAL;
  request.route.rtm_protocol = RTPROT_BOOT;
  request.route.rtm_scope = RT_SCOPE_HOST;
  request.route.rtm_type = RTN_LOCAL;
  const auto add = [&request](unsigned short type, const void* data, size_t size) {
    // Each attribute starts at the aligned end of the message so far, and nlmsg_len grows by its
    // aligned length.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  add(RTA_DST, &address, sizeof address);
  const uint32_t oif = index;
  add(RTA_OIF, &oif, sizeof oif);

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *why_not = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(request.header.nlmsg_len);
  char answer[512];
  // Only one reply is read, and only after a complete send.
  const ssize_t got = ok ? ::recv(fd, answer, sizeof answer, 0) : -1;
  ::close(fd);
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  // The reply must be an NLMSG_ERROR at least as long as a header plus nlmsgerr; anything else is
  // treated as no answer.
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || reply->nlmsg_type != NLMSG_ERROR) {
    *why_not = "no answer from the kernel to the route of " + first;
    return false;
  }
  // The kernel reports a negative errno here; 0 is a plain acknowledgement.
  const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
  if (error != 0 && error != EEXIST) {  // made already: local all the same
    *why_not = "route of " + first + ": " + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace kvr_test
