// Linked into GoogleTest programs that start the shipped tools or load the
// shipped library: the program enters its own /dev/shm before main, while it
// has one thread, and skips every test when the system allows no namespace.
#include <gtest/gtest.h>

#include <string>

#include "private_shm.hpp"

namespace {

std::string g_why;
const bool g_private = vantro::test::EnterPrivateShm(&g_why);

class PrivateShm : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!g_private) GTEST_SKIP() << "no private /dev/shm for the shipped library's device-list lock (" << g_why << ")";
  }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateShm);

}  // namespace
