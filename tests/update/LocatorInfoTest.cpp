#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/CodePage.h"
#include "update/LocatorInfo.h"

namespace {

constexpr std::u16string_view kScheme = u"zentmsd";

std::string Narrow(std::u16string_view text) { return platform::WideToUtf8(text); }

// The query of the example package, a VOD file with every field it needs:
// `name` gets `value`, or is left out for nullopt; a name not in the list is
// appended.
std::u16string VodQuery(std::u16string_view name = {}, std::optional<std::u16string_view> value = std::nullopt) {
  const std::pair<std::u16string_view, std::u16string_view> params[] = {
      {u"cid", u"7"}, {u"hash", u"ab"}, {u"mime", u"video/x"}, {u"time", u"60"}, {u"size", u"1000"}, {u"bitrate", u"500"},
  };
  std::u16string query;
  bool found = false;
  for (const auto& [key, text] : params) {
    std::u16string_view v = text;
    if (key == name) {
      found = true;
      if (!value) continue;
      v = *value;
    }
    if (!query.empty()) query += u'&';
    query.append(key).append(u"=").append(v);
  }
  if (!found && value) query.append(u"&").append(name).append(u"=").append(*value);
  return query;
}

// The example package on the bare host 10.0.0.1.
std::u16string VodWith(std::u16string_view name = {}, std::optional<std::u16string_view> value = std::nullopt) {
  return u"zentmsd://10.0.0.1/vod/" + VodQuery(name, value);
}

}  // namespace

TEST(LocatorInfo, ExampleVodPackage) {
  const LocatorInfo info(kScheme, VodWith() + u"|setup.exe");
  ASSERT_TRUE(info.IsComplete());
  EXPECT_EQ(info.Kind(), LocatorKind::kVod);
  EXPECT_EQ(info.ServerAddress(), u"10.0.0.1:3501");
  EXPECT_EQ(info.CgiUrl(), u"http://10.0.0.1:80/cgi-bin/vod.fcgi");
  EXPECT_EQ(info.Query(), u"type=vod&cid=7&hash=ab&mime=video/x&time=60&size=1000&bitrate=500");
  EXPECT_EQ(info.ChannelId(), 7u);
  EXPECT_EQ(info.Hash(), u"ab");
  EXPECT_EQ(info.Mime(), u"video/x");
  EXPECT_EQ(info.Time(), 60u);
  EXPECT_EQ(info.Size(), 1000u);
  EXPECT_EQ(info.Bitrate(), 500u);
  EXPECT_EQ(info.Start(), 0);
  EXPECT_EQ(info.End(), 0);
  EXPECT_EQ(info.Suffix(), u"setup.exe");
  EXPECT_EQ(info.Locator(), VodWith());
  EXPECT_EQ(info.Scheme(), kScheme);
}

TEST(LocatorInfo, AuthorityPorts) {
  struct Case {
    std::u16string_view authority;
    std::u16string_view kind;
    const char16_t* address;  // nullptr: the parse fails
    const char16_t* cgi;
  } cases[] = {
      {u"10.0.0.1", u"vod", u"10.0.0.1:3501", u"http://10.0.0.1:80/cgi-bin/vod.fcgi"},
      {u"10.0.0.1:8080", u"vod", u"10.0.0.1:3501", u"http://10.0.0.1:8080/cgi-bin/vod.fcgi"},
      {u"10.0.0.1::4000", u"vod", u"10.0.0.1:4000", u"http://10.0.0.1:80/cgi-bin/vod.fcgi"},
      {u"10.0.0.1:8080:4000", u"vod", u"10.0.0.1:4000", u"http://10.0.0.1:8080/cgi-bin/vod.fcgi"},
      {u"10.0.0.1", u"live", u"10.0.0.1:3502", u"http://10.0.0.1:80/cgi-bin/live.fcgi"},
      {u"10.0.0.1:8080", u"live", u"10.0.0.1:3502", u"http://10.0.0.1:8080/cgi-bin/live.fcgi"},
      {u"h:1:65535", u"live", u"h:65535", u"http://h:1/cgi-bin/live.fcgi"},
      // Ports are numbers: the texts are not copied.
      {u"h:0080:04000", u"live", u"h:4000", u"http://h:80/cgi-bin/live.fcgi"},
      {u"h:", u"live", nullptr, nullptr},
      {u"h::", u"live", nullptr, nullptr},
      {u"h:8080:", u"live", nullptr, nullptr},
      {u"h:x", u"live", nullptr, nullptr},
      {u"h:80x", u"live", nullptr, nullptr},
      {u"h: 80", u"live", nullptr, nullptr},
      {u"h:80 ", u"live", nullptr, nullptr},
      {u"h:-1", u"live", nullptr, nullptr},
      {u"h:+80", u"live", nullptr, nullptr},
      {u"h:0", u"live", nullptr, nullptr},
      {u"h:65536", u"live", nullptr, nullptr},
      {u"h::4294967297", u"live", nullptr, nullptr},
      {u"h:1:2:3", u"live", nullptr, nullptr},
      {u"", u"live", nullptr, nullptr},
      {u":8080", u"live", nullptr, nullptr},
      {u"::4000", u"vod", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::u16string locator = u"zentmsd://";
    locator.append(c.authority).append(u"/").append(c.kind).append(u"/");
    locator += c.kind == u"vod" ? VodQuery() : u"cid=1";
    SCOPED_TRACE(Narrow(locator));
    LocatorInfo info(kScheme, {});
    ASSERT_EQ(info.ParseLocator(locator), c.address != nullptr);
    if (!c.address) continue;
    EXPECT_EQ(info.ServerAddress(), c.address);
    EXPECT_EQ(info.CgiUrl(), c.cgi);
  }
}

TEST(LocatorInfo, Grammar) {
  struct Case {
    std::u16string_view locator;
    const char16_t* address;  // nullptr: the parse fails
  } cases[] = {
      {u"zentmsd://h/live/cid=1", u"h:3502"},
      {u"ZENTMSD://h/live/cid=1", u"h:3502"},
      {u"ZentMsd://h/LIVE/cid=1", u"h:3502"},
      {u"zentmsd://h/Vod/cid=1&hash=a&mime=b&time=1&size=2&bitrate=3", u"h:3501"},
      // The two characters after the colon are skipped, whatever they are.
      {u"zentmsd:xxh/live/cid=1", u"h:3502"},
      {u"zentmsd:/h/live/cid=1", nullptr},
      {u"zentmsd://h/live/cid=1&note=a/b", u"h:3502"},
      {u"", nullptr},
      {u"zentmsd", nullptr},
      {u"zentmsd:", nullptr},
      {u"zentmsd:/", nullptr},
      {u"zentmsd://", nullptr},
      {u"zentmsd://h", nullptr},
      {u"zentmsd://h/live", nullptr},
      {u"zentmsd://h/live/", nullptr},
      {u"zentmsd://h//cid=1", nullptr},
      {u"zentmsd://h/stream/cid=1", nullptr},
      {u"zentmsd://h/lives/cid=1", nullptr},
      {u"zentmsd://h/live/id=1", nullptr},
      {u"zentmsd://h/live/cid", nullptr},
      // The query ends at the bar; what follows is the suffix.
      {u"zentmsd://h/live/x=1|cid=2", nullptr},
      {u"zentms://h/live/cid=1", nullptr},
      {u"zentmsdx://h/live/cid=1", nullptr},
      {u"http://h/live/cid=1", nullptr},
      {u"://h/live/cid=1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.locator));
    LocatorInfo info(kScheme, {});
    ASSERT_EQ(info.ParseLocator(c.locator), c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(info.ServerAddress(), c.address);
    }
  }

  for (std::u16string_view name : {u"cid", u"hash", u"mime", u"time", u"size", u"bitrate"}) {
    SCOPED_TRACE(Narrow(name) + " missing");
    EXPECT_FALSE(LocatorInfo(kScheme, {}).ParseLocator(VodWith(name, std::nullopt)));
  }
}

TEST(LocatorInfo, SchemeAtConstruction) {
  struct Case {
    std::u16string_view scheme;
    std::u16string_view locator;
    bool ok;
    std::u16string_view schemeAfter;
  } cases[] = {
      {u"", u"zentms://h/live/cid=1", true, u"zentms"},
      {u"", u"ZENTMS://h/live/cid=1", true, u"zentms"},
      {u"", u"zentmsd://h/live/cid=1", false, u"zentms"},
      {u"ZentMSD", u"zentmsd://h/live/cid=1", true, u"ZentMSD"},
      {u"zentmsd", u"zentms://h/live/cid=1", false, u"zentmsd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.locator));
    const LocatorInfo info(c.scheme, c.locator);
    EXPECT_EQ(info.Kind() == LocatorKind::kLive, c.ok);
    EXPECT_EQ(info.Scheme(), c.schemeAfter);
  }
}

TEST(LocatorInfo, UnsignedNumbers) {
  struct Case {
    std::u16string_view name;
    std::u16string_view text;
    std::optional<uint64_t> value;  // nullopt: the parse fails
  } cases[] = {
      {u"cid", u"0", 0},
      {u"cid", u"007", 7},
      {u"cid", u"18446744073709551615", UINT64_MAX},
      {u"cid", u"18446744073709551616", std::nullopt},
      {u"cid", u"-1", std::nullopt},
      {u"cid", u"-0", std::nullopt},
      {u"cid", u"+1", std::nullopt},
      {u"cid", u" 1", std::nullopt},
      {u"cid", u"1 ", std::nullopt},
      {u"cid", u"", std::nullopt},
      {u"cid", u"1x", std::nullopt},
      {u"cid", u"0x1", std::nullopt},
      {u"cid", u"1.0", std::nullopt},
      {u"cid", u"\uFF11", std::nullopt},   // a full-width digit one
      {u"cid", u"1\u0131", std::nullopt},  // its low byte is the digit one
      {u"size", u"18446744073709551615", UINT64_MAX},
      {u"size", u"18446744073709551616", std::nullopt},
      {u"size", u"-1000", std::nullopt},
      {u"size", u"", std::nullopt},
      {u"size", u"1e3", std::nullopt},
      {u"bitrate", u"4294967295", UINT32_MAX},
      {u"bitrate", u"4294967296", std::nullopt},
      {u"bitrate", u"-1", std::nullopt},
      {u"bitrate", u"abc", std::nullopt},
      // Time is held in 64 bits but read as a 32-bit count.
      {u"time", u"4294967295", UINT32_MAX},
      {u"time", u"4294967296", std::nullopt},
      {u"time", u"-4294967295", std::nullopt},
      {u"time", u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name) + "=" + Narrow(c.text));
    LocatorInfo info(kScheme, {});
    ASSERT_EQ(info.ParseLocator(VodWith(c.name, c.text)), c.value.has_value());
    if (!c.value) {
      EXPECT_EQ(info.Kind(), LocatorKind::kUnparsed);
      EXPECT_TRUE(info.Query().empty());
      continue;
    }
    const uint64_t got = c.name == u"cid"    ? info.ChannelId()
                         : c.name == u"size" ? info.Size()
                         : c.name == u"time" ? info.Time()
                                             : info.Bitrate();
    EXPECT_EQ(got, *c.value);
    // The engine query carries the text as written.
    EXPECT_NE(info.Query().find(std::u16string(c.name) + u"=" + std::u16string(c.text)), std::u16string::npos);
  }
}

TEST(LocatorInfo, StartAndEnd) {
  struct Case {
    std::optional<std::u16string_view> start, end;  // nullopt: left out
    bool ok;
    double wantStart, wantEnd;
  } cases[] = {
      {std::nullopt, std::nullopt, true, 0, 0},
      {u"", u"", true, 0, 0},
      {u"10", u"30", true, 10, 30},
      {u"30", u"10", true, 10, 30},
      {u"30", std::nullopt, true, 30, 0},
      {std::nullopt, u"10", true, 0, 10},
      {u"-5", std::nullopt, true, 0, 0},
      {u"-5", u"10", true, 0, 10},
      // End becomes 0 before the order is looked at, so nothing is swapped.
      {u"30", u"-1", true, 30, 0},
      {u"1.5", u"2.5e1", true, 1.5, 25},
      {u"+2", u"", true, 2, 0},
      {u"nan", std::nullopt, false, 0, 0},
      {u"inf", std::nullopt, false, 0, 0},
      {std::nullopt, u"-inf", false, 0, 0},
      {u"1e400", std::nullopt, false, 0, 0},
      {u" 1", std::nullopt, false, 0, 0},
      {u"1 ", std::nullopt, false, 0, 0},
      {u"1,5", std::nullopt, false, 0, 0},
      {std::nullopt, u"0x10", false, 0, 0},
      {std::nullopt, u"ten", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::u16string locator = VodWith();
    if (c.start) locator.append(u"&start=").append(*c.start);
    if (c.end) locator.append(u"&end=").append(*c.end);
    SCOPED_TRACE(Narrow(locator));
    LocatorInfo info(kScheme, {});
    ASSERT_EQ(info.ParseLocator(locator), c.ok);
    EXPECT_EQ(info.Start(), c.wantStart);
    EXPECT_EQ(info.End(), c.wantEnd);
    if (!c.ok) {
      EXPECT_TRUE(info.ServerAddress().empty());
    }
  }
}

TEST(LocatorInfo, ParameterLookupIsASubstringSearch) {
  struct Case {
    std::u16string_view query;
    uint64_t cid;
    std::u16string_view engineQuery;
  } cases[] = {
      {u"xcid=5", 5, u"type=live&cid=5"},
      {u"cid=1&cid=2", 1, u"type=live&cid=1"},
      {u"a=1&cid=007&b=2", 7, u"type=live&cid=007"},
      {u"name=acid=9&x=1", 9, u"type=live&cid=9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.query));
    const LocatorInfo info(kScheme, u"zentmsd://h/live/" + std::u16string(c.query));
    ASSERT_EQ(info.Kind(), LocatorKind::kLive);
    EXPECT_EQ(info.ChannelId(), c.cid);
    EXPECT_EQ(info.Query(), c.engineQuery);
  }

  // "hash=" is found first inside "filehash=", and "time=" inside "runtime=".
  const LocatorInfo info(kScheme, u"zentmsd://h/vod/filehash=zz&runtime=5&" + VodQuery());
  ASSERT_EQ(info.Kind(), LocatorKind::kVod);
  EXPECT_EQ(info.Hash(), u"zz");
  EXPECT_EQ(info.Time(), 5u);
}

TEST(LocatorInfo, SuffixAndLocator) {
  struct Case {
    std::u16string_view locator;
    std::u16string_view suffix, bare, engineQuery;
  } cases[] = {
      {u"zentmsd://h/live/cid=1", u"", u"zentmsd://h/live/cid=1", u"type=live&cid=1"},
      {u"zentmsd://h/live/cid=1|", u"", u"zentmsd://h/live/cid=1", u"type=live&cid=1"},
      {u"zentmsd://h/live/cid=1|setup.exe", u"setup.exe", u"zentmsd://h/live/cid=1", u"type=live&cid=1"},
      {u"zentmsd://h/live/cid=1|a|b", u"a|b", u"zentmsd://h/live/cid=1", u"type=live&cid=1"},
      // The value runs to the bar, not past it.
      {u"zentmsd://h/live/cid=12|&cid=3", u"&cid=3", u"zentmsd://h/live/cid=12", u"type=live&cid=12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.locator));
    const LocatorInfo info(kScheme, c.locator);
    ASSERT_EQ(info.Kind(), LocatorKind::kLive);
    EXPECT_EQ(info.Suffix(), c.suffix);
    EXPECT_EQ(info.Locator(), c.bare);
    EXPECT_EQ(info.Query(), c.engineQuery);
  }
}

TEST(LocatorInfo, IsComplete) {
  EXPECT_FALSE(LocatorInfo().IsComplete());
  struct Case {
    std::u16string locator;
    bool parses, complete;
  } cases[] = {
      {u"zentmsd://h/live/cid=1", true, true},
      {u"zentmsd://h/live/cid=0", true, false},
      {VodWith(), true, true},
      {VodWith(u"cid", u"0"), true, false},
      // Present with an empty value still counts as present.
      {VodWith(u"hash", u""), true, false},
      {VodWith(u"mime", u""), true, false},
      {u"zentmsd://h/vod/cid=1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.locator));
    LocatorInfo info(kScheme, {});
    EXPECT_EQ(info.ParseLocator(c.locator), c.parses);
    EXPECT_EQ(info.IsComplete(), c.complete);
  }
}

TEST(LocatorInfo, ReparseStartsFromNothing) {
  LocatorInfo info(kScheme, VodWith(u"start", u"12") + u"|setup.exe");
  ASSERT_EQ(info.Kind(), LocatorKind::kVod);

  ASSERT_TRUE(info.ParseLocator(u"zentmsd://h/live/cid=2"));
  EXPECT_EQ(info.Kind(), LocatorKind::kLive);
  EXPECT_TRUE(info.Hash().empty());
  EXPECT_TRUE(info.Mime().empty());
  EXPECT_TRUE(info.Suffix().empty());
  EXPECT_EQ(info.Size(), 0u);
  EXPECT_EQ(info.Bitrate(), 0u);
  EXPECT_EQ(info.Time(), 0u);
  EXPECT_EQ(info.Start(), 0);

  // A parse that fails late (an unreadable size) leaves nothing usable behind.
  ASSERT_FALSE(info.ParseLocator(VodWith(u"size", u"big") + u"|setup.exe"));
  EXPECT_EQ(info.Kind(), LocatorKind::kUnparsed);
  EXPECT_TRUE(info.ServerAddress().empty());
  EXPECT_TRUE(info.CgiUrl().empty());
  EXPECT_TRUE(info.Query().empty());
  EXPECT_TRUE(info.Hash().empty());
  EXPECT_TRUE(info.Suffix().empty());
  EXPECT_TRUE(info.Locator().empty());
  EXPECT_EQ(info.ChannelId(), 0u);
  EXPECT_EQ(info.Scheme(), kScheme);
}
