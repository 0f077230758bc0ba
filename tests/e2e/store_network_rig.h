// A server rig whose lanes and probers stand on addresses of their own: 10.58.0.0/16
// made local to the test's network namespace. Skips the test where the machine gives
// it no namespace of its own.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/own_network.h"

namespace e2e {

class StoreNetworkRig : public ServerRig {
 public:
  void Up() {
    if (!kvr_test::InOwnNetwork()) GTEST_SKIP() << "needs addresses of its own: " << kvr_test::WhyNotOwnNetwork();
    std::string why_not;
    ASSERT_TRUE(kvr_test::AddLocalNetwork("10.58.0.0", 16, &why_not)) << why_not;
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // The requests that reached the simulated host so far.
  int HostRequests() { return sim().GetCounters().requests; }
};

}  // namespace e2e
