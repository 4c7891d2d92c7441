#include "update/EngineLibrary.h"

#include <gtest/gtest.h>

// The stream object and its updater hold one loaded engine; a path that
// failed is tried again by the next holder, not remembered as failed.
TEST(EngineLibrary, OneLibraryPerPathAndARetryAfterAFailure) {
  const std::string path = platform::GetModuleFolder() + "/p2pcore.so";
  const auto first = OpenEngineLibrary(path);
  ASSERT_TRUE(first->IsLoaded()) << first->Error();
  EXPECT_EQ(OpenEngineLibrary(path), first);
  EXPECT_EQ(OpenEngineLibrary(""), first);  // the default is the one beside the executable

  const auto missing = OpenEngineLibrary("/nonexistent/p2pcore.so");
  EXPECT_FALSE(missing->IsLoaded());
  EXPECT_FALSE(missing->Error().empty());
  EXPECT_NE(OpenEngineLibrary("/nonexistent/p2pcore.so"), missing);
}
