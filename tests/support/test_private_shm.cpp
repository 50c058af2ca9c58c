// The tests that run the shipped client share no /dev/shm, and so no
// device-list lock, with the machine: this program and its children see a
// tmpfs of their own there.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool OwnShmIn(const char* mountinfo) {
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" /dev/shm ") != std::string::npos && line.find("vantro-test-shm") != std::string::npos) return true;
  }
  return false;
}

TEST(PrivateShm, ThisProgramAndItsChildrenHaveTheirOwn) {
  EXPECT_TRUE(OwnShmIn("/proc/self/mountinfo"));
  // A child started the way the tests start the client.
  FILE* child = ::popen("grep -c 'vantro-test-shm' /proc/self/mountinfo", "r");
  ASSERT_NE(child, nullptr);
  char count[16] = {};
  ASSERT_NE(std::fgets(count, sizeof count, child), nullptr);
  EXPECT_EQ(::pclose(child), 0);
  EXPECT_GE(std::stoi(count), 1);
}

}  // namespace
