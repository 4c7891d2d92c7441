// Shared set-up of the stream object tests: a fresh fake engine script, an
// object over the fake p2pcore.so, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/Com.h"
#include "stream/ZentStreamSvr.h"
#include "tests/fake_engine/FakeEngineClient.h"

struct SvrReleaser {
  void operator()(CZentStreamSvr* svr) const {
    if (svr) svr->Release();
  }
};
using SvrPtr = std::unique_ptr<CZentStreamSvr, SvrReleaser>;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Engine().Reset(); }

  static CZentStreamSvr::Options Defaults() {
    CZentStreamSvr::Options options;
    options.enginePath = fake::EnginePath();
    return options;
  }

  static SvrPtr Make(CZentStreamSvr::Options options = Defaults()) {
    return SvrPtr(CZentStreamSvr::Create(options));
  }

  // Starts a stream with the given script; returns its id, 0 on failure.
  static ULONG Start(CZentStreamSvr* svr, const fake::Script& script = {}, HRESULT* result = nullptr,
                     ULONG portRange = 0, const uint8_t* props = nullptr, ULONG size = 0) {
    fake::Engine().SetScript(script);
    ULONG id = 0;
    const HRESULT hr = svr->StartStream(nullptr, nullptr, nullptr, nullptr, portRange, nullptr, props, size, &id);
    if (result) *result = hr;
    return SUCCEEDED(hr) ? id : 0;
  }

  struct State {
    ULONG code = 0xFFFF;
    std::u16string text;
    bool more = false;
    bool hasText = false;
  };
  static State Poll(CZentStreamSvr* svr, ULONG id) {
    State s;
    BSTR text = nullptr;
    VARIANT_BOOL more = VARIANT_TRUE;
    EXPECT_EQ(svr->GetStreamState(id, &s.code, &text, &more), S_OK);
    s.more = more != VARIANT_FALSE;
    s.hasText = text != nullptr;
    if (text) s.text.assign(text, SysStringLen(text));
    SysFreeString(text);
    return s;
  }

  // Waits up to `limit` for `done`; true when it came.
  template <class F>
  static bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static fake::Record Rec(ULONG id) {
    fake::Record r;
    EXPECT_TRUE(fake::Engine().FindRecord(id, &r)) << "no instance for stream " << id;
    return r;
  }
};
