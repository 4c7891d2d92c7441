#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/Com.h"
#include "platform/ConnectionPoint.h"

TEST(Bstr, LengthPrefixAndTerminator) {
  struct Case {
    std::u16string text;
  } cases[] = {{u""}, {u"a"}, {u"ZentStream"}, {std::u16string(u"a\0b", 3)}};
  for (const auto& c : cases) {
    BSTR s = SysAllocString(c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), c.text.size());
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(bytes, c.text.size() * 2);
    EXPECT_EQ(s[c.text.size()], u'\0');
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), c.text);
    SysFreeString(s);
  }
}

TEST(Bstr, NullIsEmptyAndFreeable) {
  EXPECT_EQ(SysAllocString(static_cast<LPCOLESTR>(nullptr)), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR zeroed = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(SysStringLen(zeroed), 3u);
  EXPECT_EQ(zeroed[0], u'\0');
  SysFreeString(zeroed);
  EXPECT_EQ(SysAllocStringLen(u"x", UINT32_MAX), nullptr);
}

TEST(Guid, WindowsTextForm) {
  EXPECT_EQ(GuidToString(IID_IConnectionPointContainer), "{B196B284-BAB4-101A-B69C-00AA00341D07}");
  EXPECT_TRUE(IID_IUnknown == IID_IUnknown);
  EXPECT_FALSE(IID_IUnknown == IID_IDispatch);
}

TEST(Apartment, CountedPerThread) {
  EXPECT_FALSE(CoIsInitialized());
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  std::thread([] {
    EXPECT_FALSE(CoIsInitialized());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  EXPECT_TRUE(CoIsInitialized());
  CoUninitialize();
  EXPECT_FALSE(CoIsInitialized());
}

namespace {

// A minimal container and sink that count their references.
struct CountingObject : IConnectionPointContainer {
  int refs = 1;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
};

const IID kEvents = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

}  // namespace

TEST(ConnectionPoint, AdviseHoldsSinkUntilUnadvise) {
  CountingObject container, sink;
  {
    CConnectionPoint point(&container, kEvents);
    IID iid{};
    EXPECT_EQ(point.GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == kEvents);

    DWORD first = 0, second = 0;
    ASSERT_EQ(point.Advise(&sink, &first), S_OK);
    ASSERT_EQ(point.Advise(&sink, &second), S_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(sink.refs, 3);
    EXPECT_EQ(point.Unadvise(first), S_OK);
    EXPECT_EQ(point.Unadvise(first), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(sink.refs, 2);
    EXPECT_EQ(point.Advise(nullptr, &first), E_POINTER);

    // The point lives inside its container and shares its count.
    point.AddRef();
    EXPECT_EQ(container.refs, 2);
    point.Release();
  }
  EXPECT_EQ(sink.refs, 1);  // the destroyed point let go of the last sink
}
