// A network namespace of a test process's own. The server takes machine-wide
// instance locks and its management pipe (abstract local sockets, one set per
// network namespace), and its tests and peers listen on ports; so tests could not
// run beside each other or beside a server that already runs on the machine. A test
// process that moves into a namespace of its own, with its loopback up, has its own
// ports and names there; the servers and peers it starts inherit the namespace.
#pragma once

#include <string>

namespace kvr_test {

// Moves the calling process into a new network namespace with the loopback
// interface up: as root (or with CAP_NET_ADMIN) directly, otherwise inside a new
// user namespace that maps the caller's own user and group ids to themselves.
// Call while the process has one thread. False, with the reason in *why_not, when
// the machine allows neither; the process then stays where it was.
bool EnterOwnNetwork(std::string* why_not);

// Whether EnterOwnNetwork succeeded in this process (the test main() calls it), and
// else why not ("" before it was called).
bool InOwnNetwork();
std::string WhyNotOwnNetwork();

// Makes every address of the IPv4 network first/prefix_length (dotted first address)
// a local address of this process's own namespace, as a local route on its loopback,
// so that tests can connect from many addresses of one network, none of which leaves
// the namespace; a network made local already stays so. Only within a namespace of
// the test's own (InOwnNetwork); false, with
// the reason in *why_not, otherwise or when the kernel refuses.
bool AddLocalNetwork(const std::string& first, int prefix_length, std::string* why_not);

// Who holds the server's instance locks in the caller's network namespace: "" when
// neither is held, else one text per held name, naming the name and the holding
// process ("Global\KvrElavonTCPIP_SERVICE (pid 812, /opt/kvr/kvr-elavon-host)").
std::string RunningInstance();

}  // namespace kvr_test
