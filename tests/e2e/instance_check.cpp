// Linked into every e2e test binary. The test main() moves each run into a network
// namespace of its own (see tests/support/own_network.h), unless
// KVR_TEST_SHARED_NETWORK is set. Where that could not be done and a server already
// holds the instance locks, every test fails at once with one line saying so.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/own_network.h"

namespace {

class RunningInstanceCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    if (kvr_test::InOwnNetwork()) return;
    const std::string running = kvr_test::RunningInstance();
    if (!running.empty()) {
      std::string why_not = kvr_test::WhyNotOwnNetwork();
      if (why_not.empty()) why_not = "KVR_TEST_SHARED_NETWORK is set";
      GTEST_FAIL() << "the server already runs on this machine: " << running
                   << "; no network namespace of the tests' own (" << why_not << ")";
    }
  }
};

const bool g_instance_check = [] {
  ::testing::AddGlobalTestEnvironment(new RunningInstanceCheck);
  return true;
}();

}  // namespace
