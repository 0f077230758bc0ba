// The real host link: TLS and HTTP POST to the Elavon gateway through
// CElavonSslClient, on the process's security interface.
#pragma once

#include <memory>

#include "host/engine/host_link.h"

namespace platform {
class Event;
}

// Makes links whose waits end early when abort is set (while they are abortable);
// abort must outlive every link made. A link checks the gateway's certificate when
// the settings it is made for ask for it.
HostLinkFactory ElavonSslLinkFactory(platform::Event* abort);
