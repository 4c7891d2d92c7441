// The prefix test that keeps update runs on the configured origins.
#include <gtest/gtest.h>

#include "update/UpdateOrigins.h"

// The test expects matches on whole path segments: the prefix ending in /zentstream/ covers
// /zentstream with or without the last slash and /zentstream/beta/ below it, but not
// /zentstreamevil/. Scheme and host match in any letter case, and port 80 counts as the default
// for http, while 8080 is another origin. The rows with added dot segments, percent escapes,
// backslashes, a query, a fragment, a space or non-ASCII bytes must fail even though their text
// begins like a prefix.
TEST(UpdateOrigins, UrlsUnderThePrefixesOnly) {
  // The three prefixes differ in shape: one ends in a slash, one has a port and no final slash,
  // and one has a dot segment of its own.
  const CUpdateOrigins origins({"http://updates.example/zentstream/", "https://mirror.example:8443/pkgs",
                                "http://odd.example/a/../b"});
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://updates.example/zentstream/", true},
      {"http://updates.example/zentstream", true},
      {"http://updates.example/zentstream/beta/", true},
      {"HTTP://Updates.EXAMPLE/zentstream/", true},
      {"http://updates.example:80/zentstream/", true},
      {"https://mirror.example:8443/pkgs", true},
      {"https://mirror.example:8443/pkgs/x/", true},
      {"http://odd.example/a/../b", true},  // configured as it stands: taken as it stands, nothing below it
      {"http://odd.example/a/../b/c", false},
      {"http://updates.example/zentstreamevil/", false},
      {"http://updates.example/", false},
      {"http://updates.example/other/zentstream/", false},
      {"http://evil.example/zentstream/", false},
      {"http://updates.example.evil.example/zentstream/", false},
      {"http://updates.example@evil.example/zentstream/", false},
      {"http://allowed@updates.example/zentstream/", false},
      {"http://updates.example:x@updates.example/zentstream/", false},
      {"http://updates.example:8080/zentstream/", false},
      {"https://updates.example/zentstream/", false},
      {"https://mirror.example/pkgs/", false},
      {"http://updates.example/zentstream/../old/", false},
      {"http://updates.example/zentstream/./x", false},
      {"http://updates.example/zentstream/..;/old/", false},
      {"http://updates.example/zentstream/%2e%2e/old/", false},
      {"http://updates.example/zentstream/%2E%2e/old/", false},
      {"http://updates.example/zentstream%2f..%2fold/", false},
      {"http://updates.example/zentstream/%252e%252e/old/", false},
      {"http://updates.example/zentstream/..%5cold", false},
      {"http://updates.example/zentstream\\..\\old", false},
      {"http://updates.example\\@evil.example/zentstream/", false},
      {"http://updates.example/zentstream/?f=../../old", false},
      {"http://updates.example/zentstream/#x", false},
      {"http://updates.example/zentstream/ x", false},
      {"http://updates.example/zentstream/\xC3\xA9", false},
      {"zentstream/", false},
      {"", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed URL tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(origins.Allows(c.url), c.allowed) << c.url;
  // An empty list allows nothing; it does not mean "no restriction".
  EXPECT_FALSE(CUpdateOrigins({}).Allows("http://updates.example/zentstream/"));
}
