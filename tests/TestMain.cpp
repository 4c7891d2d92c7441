// Test entry: takes the locale from the environment, as the service does at
// start, so the "ANSI code page" conversions see the same character set.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

// Caches that fontconfig (under the toolkit's font code) keeps for the life
// of the process and never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// libevent's epoll back end removes a closed descriptor's registration at its
// next dispatch, by number; by then another thread may have been handed the
// same number for a descriptor of its own, which the race detector takes for
// a race on that descriptor. The kernel call itself is harmless (the new
// descriptor is in no set of that loop).
extern "C" const char* __tsan_default_suppressions() { return "race:epoll_ctl\n"; }

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // No desktop unless a test starts its own: a prompt must never wait for
  // someone at the developer's screen.
  unsetenv("DISPLAY");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
