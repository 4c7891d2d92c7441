/*
 * Feeds hand-written HTTP requests to CRequestReader and SOAP bodies to CheckRequestBody, and
 * compares the state, body, raw bytes or verdict that comes back. The reader presents one request
 * at a time: Feed adds bytes, Next moves on to a request already buffered, and EndOfStream
 * completes one whose length was not declared. Small caps passed to the constructor bring the size
 * limits within reach of short inputs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "soap/RequestCheck.h"
#include "soap/RequestReader.h"

namespace {

using State = CRequestReader::State;

// Exactly 39 bytes long, which the Content-Length in kHead and in the 100-continue test relies on;
// change them together.
const std::string kBody = "<Envelope><Body><op/></Body></Envelope>";
const std::string kHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 39\r\n\r\n";
// The same body in two chunks: hex a is 10 bytes for "<Envelope>" and hex 1d is 29 for the rest,
// 39 in all. The chunk extension holds an unclosed quote and a '<', neither of which may disturb
// the framing.
const std::string kChunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "a;x=\"<\r\n<Envelope>\r\n1d\r\n<Body><op/></Body></Envelope>\r\n0\r\n\r\n";

// Builds count chunks of size bytes each, with the size in hex, so 200 is written as "c8". No
// closing zero chunk is added, so the request stays unfinished.
std::string Chunks(int count, size_t size) {
  std::string wire;
  char head[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(head, sizeof head, "%zx\r\n", size);
    wire += head + std::string(size, 'c') + "\r\n";
  }
  return wire;
}

struct FramingCase {
  const char* name;
  std::string wire;
  State state;
  std::string body;
  // Counts the bytes as they came over the wire, with head and chunk framing, unlike body.
  size_t rawSize;
};

// Every case is fed whole, then byte by byte: the framing must not depend on
// where the reads split.
TEST(RequestReaderTest, FramesRequestsHoweverTheBytesArrive) {
  const std::vector<FramingCase> cases = {
      {"length", kHead + kBody, State::kComplete, kBody, kHead.size() + kBody.size()},
      {"chunked, extension with a quote", kChunked, State::kComplete, kBody, kChunked.size()},
      {"get", "GET / HTTP/1.0\r\n\r\n", State::kComplete, "", 18},
      {"body still coming", kHead + kBody.substr(0, 10), State::kNeedMore, kBody.substr(0, 10), kHead.size() + 10},
      {"not http", "<policy-file-request/>", State::kMalformed, "", 22},
      {"length past the cap", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
       State::kTooLarge, "", 0},
      {"chunks past the cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunks(8, 200),
       State::kTooLarge, "", 0},
  };
  for (const FramingCase& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : " whole"));
      // The cap is 1024. The declared 2000 exceeds it at once, while the chunked case passes it
      // only as a sum, 8 times 200 being 1600.
      CRequestReader reader(1024);
      State state = State::kNeedMore;
      // Only the state after the last byte is compared, so a refusal made earlier in the input
      // must still stand at the end.
      if (bytewise)
        for (char ch : c.wire) state = reader.Feed(&ch, 1);
      else
        state = reader.Feed(c.wire.data(), c.wire.size());
      EXPECT_EQ(state, c.state);
      // Body and raw bytes are left open once a request is too large; the zeros in the table are
      // not checked.
      if (c.state == State::kTooLarge) continue;
      if (c.state != State::kMalformed) {
        EXPECT_EQ(reader.Body(), c.body);
      }
      // Byte by byte, the number of bytes held when the reader gives up is left open, so a
      // malformed request is measured only when fed whole.
      if (c.state != State::kMalformed || !bytewise) {
        EXPECT_EQ(reader.Raw().size(), c.rawSize);
      }
    }
  }
}

TEST(RequestReaderTest, PipelinedRequestsComeOneAtATime) {
  CRequestReader reader(4096);
  const std::string second = "GET /crossdomain.xml HTTP/1.1\r\n\r\n";
  const std::string wire = kHead + kBody + kChunked + second;
  // One read delivers three requests, but only the first is presented; the others wait in the
  // buffer and come out through Next without another Feed.
  ASSERT_EQ(reader.Feed(wire.data(), wire.size()), State::kComplete);
  EXPECT_EQ(reader.Raw(), kHead + kBody);
  EXPECT_TRUE(reader.HasBufferedBytes());
  ASSERT_EQ(reader.Next(), State::kComplete);
  EXPECT_EQ(reader.Raw(), kChunked);
  EXPECT_EQ(reader.Body(), kBody);
  ASSERT_EQ(reader.Next(), State::kComplete);
  EXPECT_EQ(reader.Raw(), second);
  EXPECT_FALSE(reader.IsPost());
  // With the buffer used up, the reader is idle and waits for bytes, which differs from being
  // stuck in the middle of a request.
  EXPECT_EQ(reader.Next(), State::kNeedMore);
  EXPECT_TRUE(reader.Idle());
}

TEST(RequestReaderTest, NothingFollowsARequestThatWasNotHttp) {
  CRequestReader reader(4096);
  // The second header line has no colon. A well-formed request follows it, and it must not be
  // served, since after a bad head there is no reliable place where the next request begins.
  const std::string wire = "GET / HTTP/1.1\r\nBad Header\r\n\r\n" + kHead + kBody;
  EXPECT_EQ(reader.Feed(wire.data(), wire.size()), State::kMalformed);
  EXPECT_EQ(reader.Next(), State::kMalformed);
  EXPECT_TRUE(reader.Raw().empty());
  // New bytes do not revive the reader either: the malformed state is final.
  EXPECT_EQ(reader.Feed(wire.data(), wire.size()), State::kMalformed);
  EXPECT_TRUE(reader.Raw().empty());
}

TEST(RequestReaderTest, PostWithoutLengthRunsToTheEndOfTheStream) {
  CRequestReader reader(4096);
  // With neither a length nor chunks, only the closing of the connection can mark the end of the
  // body, so Feed keeps asking for more until EndOfStream.
  const std::string head = "POST / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(reader.Feed(head.data(), head.size()), State::kNeedMore);
  EXPECT_EQ(reader.Feed(kBody.data(), kBody.size()), State::kNeedMore);
  EXPECT_EQ(reader.EndOfStream(), State::kComplete);
  EXPECT_EQ(reader.Body(), kBody);
  EXPECT_EQ(reader.Raw(), head + kBody);

  // The cap holds without a declared length as well: 200 bytes of body against a limit of 100.
  CRequestReader small(100);
  const std::string big(200, 'x');
  small.Feed(head.data(), head.size());
  EXPECT_EQ(small.Feed(big.data(), big.size()), State::kTooLarge);
}

TEST(RequestReaderTest, WaitsForContinueOnlyWhileTheBodyIsMissing) {
  CRequestReader reader(4096);
  const std::string head = "POST / HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 39\r\n\r\n";
  // The request line takes 17 bytes, so the first 20 end three letters into the expect header, and
  // an incomplete head must not trigger a wait. The header's unusual case shows that it is matched
  // without regard to case.
  reader.Feed(head.data(), 20);
  EXPECT_FALSE(reader.WaitsForContinue());
  reader.Feed(head.data() + 20, head.size() - 20);
  EXPECT_TRUE(reader.WaitsForContinue());
  EXPECT_EQ(reader.Feed(kBody.data(), kBody.size()), State::kComplete);
  EXPECT_FALSE(reader.WaitsForContinue());
}

// Wraps the operation as it stands, without escaping, so callers pass finished XML. It declares
// the ns prefix which the operations use.
std::string Envelope(const std::string& operation) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"urn:e\" xmlns:ns=\"urn:ZentStream\"><s:Body>" + operation +
         "</s:Body></s:Envelope>";
}

std::string Attributes(int count) {
  std::string text;
  // Numbered names keep the attributes distinct, since a repeated name would make the XML
  // ill-formed by itself.
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"1\"";
  return text;
}

TEST(RequestCheckTest, RefusesWhatTheRuntimeWouldChokeOn) {
  // 71680 bytes, used under different operations: the same amount passes in setProperties and
  // startStream but is too large in TestConnect, so the size limit depends on the operation.
  const std::string big(70 * 1024, 'p');
  struct Case {
    const char* name;
    std::string body;
    RequestVerdict verdict;
  } cases[] = {
      {"usual", Envelope("<ns:TestConnect><password>x</password></ns:TestConnect>"), RequestVerdict::kAccept},
      {"64 attributes", Envelope("<ns:TestConnect" + Attributes(64) + "/>"), RequestVerdict::kAccept},
      {"65 attributes", Envelope("<ns:TestConnect" + Attributes(65) + "/>"), RequestVerdict::kTooManyAttributes},
      {"80000 attributes", Envelope("<ns:TestConnect" + Attributes(80000) + "/>"), RequestVerdict::kTooManyAttributes},
      {"many on many elements", Envelope("<ns:x" + Attributes(30) + "><y" + Attributes(30) + "/></ns:x>"),
       RequestVerdict::kAccept},
      {"'=' in text only", Envelope("<ns:TestConnect><password>" + std::string(500, '=') + "</password></ns:TestConnect>"),
       RequestVerdict::kAccept},
      {"large property list", Envelope("<ns:setProperties><v>" + big + "</v></ns:setProperties>"),
       RequestVerdict::kAccept},
      {"large start", Envelope("<ns:startStream><v>" + big + "</v></ns:startStream>"), RequestVerdict::kAccept},
      {"large password", Envelope("<ns:TestConnect><password>" + big + "</password></ns:TestConnect>"),
       RequestVerdict::kTooLarge},
      {"large and broken", "<a>" + big, RequestVerdict::kMalformed},
      {"many attributes, broken", "<a" + Attributes(100) + ">", RequestVerdict::kMalformed},
  };
  // The attribute limit lies between 64 and 65 on one element, and '=' signs in text do not count
  // towards it. A body that is also broken is reported as malformed, ahead of its size or its
  // attribute count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckRequestBody(c.body), c.verdict);
  }
}

}  // namespace
