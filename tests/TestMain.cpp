// Test entry: takes the locale from the environment, as the service does at
// start, so the "ANSI code page" conversions see the same character set.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
