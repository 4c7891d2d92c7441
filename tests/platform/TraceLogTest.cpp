/*
 * Points trace sinks at a stream in memory and compares the bytes that arrive: prefixes, line
 * ends, cut lines, disabling and deferred writing. The first test instead covers the TraceLog call
 * while no global sink is installed. In the others the stream is declared before its sink, because
 * it must outlive whatever the sink still writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "platform/TraceLog.h"

namespace {

// A memory stream to read back what a sink wrote.
struct MemoryStream {
  char* data = nullptr;
  size_t size = 0;
  // Must come after data and size, whose initialisers would otherwise overwrite what
  // open_memstream stores through the two pointers.
  std::FILE* file = open_memstream(&data, &size);
  ~MemoryStream() {
    // Closing may still update data, so the buffer is freed afterwards.
    std::fclose(file);
    std::free(data);
  }
  std::string Text() {
    // data and size are valid only after a flush or a close.
    std::fflush(file);
    return std::string(data, size);
  }
};

}  // namespace

TEST(TraceLog, NoSinkNoWorkNoArgumentEvaluation) {
  ASSERT_EQ(g_traceSink, nullptr);  // nothing installs one by default
  int evaluated = 0;
  // A plain function would have its arguments evaluated before the call, so a count of 0 shows
  // that the call site itself skips them.
  TraceLog("%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

TEST(TraceLog, PrefixesByFlags) {
  struct Case {
    unsigned flags;
    std::string shape;
  } cases[] = {
      {0, "StartStream 7.\n"},
      {TraceSink::kTimePrefix, R"(\[\d{4}/\d\d/\d\d  \d\d:\d\d:\d\d\] StartStream 7.\n)"},
      {TraceSink::kThreadPrefix, R"(\[TID:0x[0-9a-f]+\] StartStream 7.\n)"},
      {TraceSink::kTimePrefix | TraceSink::kThreadPrefix,
       R"(\[\d{4}/\d\d/\d\d  \d\d:\d\d:\d\d\] \[TID:0x[0-9a-f]+\] StartStream 7.\n)"},
  };
  for (const auto& c : cases) {
    MemoryStream out;
    TraceSink sink(out.file, c.flags);
    EXPECT_TRUE(sink.Trace("StartStream %d.\n", 7));
    EXPECT_TRUE(std::regex_match(out.Text(), std::regex(c.shape))) << c.flags << ": " << out.Text();
  }
}

TEST(TraceLog, EveryCallIsOneLine) {
  struct Case {
    const char* message;
    std::string line;
  } cases[] = {
      {"ListenPort:%d", "ListenPort:9090\n"},
      {"Listen Port:%d\r\n", "Listen Port:9090\r\n"},
      {"DoProcess on %d\n", "DoProcess on 9090\n"},
      {"", "\n"},
  };
  // A missing line end is added, while an existing "\n" or "\r\n" is kept and not doubled.
  for (const auto& c : cases) {
    MemoryStream out;
    TraceSink sink(out.file, 0);
    EXPECT_TRUE(sink.Trace(c.message, 9090));
    EXPECT_EQ(out.Text(), c.line) << c.message;
  }
}

TEST(TraceLog, DisabledAndCutLines) {
  MemoryStream out;
  // A line buffer of 8 leaves room for 6 characters, the newline and the closing zero, hence
  // "abcdef".
  TraceSink sink(out.file, 0, 8);
  EXPECT_TRUE(sink.Trace("abcdefghijkl"));
  EXPECT_EQ(out.Text(), "abcdef\n");  // the last byte of the line buffer stays zero
  sink.SetEnabled(false);
  EXPECT_FALSE(sink.Trace("more"));
  EXPECT_EQ(out.Text(), "abcdef\n");
}

TEST(TraceLog, DeferredLinesReachTheStreamInOrder) {
  MemoryStream out;
  {
    TraceSink sink(out.file, TraceSink::kDeferred);
    std::thread a([&] {
      for (int i = 0; i < 100; ++i) sink.Trace("a%d\n", i);
    });
    for (int i = 0; i < 100; ++i) sink.Trace("b%d\n", i);
    a.join();
  }  // the destructor drains what is pending
  const std::string text = out.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  // Order is promised within one thread only; how the a and b lines interleave is left open.
  EXPECT_LT(text.find("a0\n"), text.find("a99\n"));
  EXPECT_LT(text.find("b0\n"), text.find("b99\n"));
}
