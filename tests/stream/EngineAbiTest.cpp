// The engine header's slot layout: a plug-in built from it answers every slot
// at the documented vtable index.
#include <gtest/gtest.h>

#include "platform/Module.h"
#include "tests/fake_engine/FakeEngineClient.h"

using namespace zentcore;

namespace {

template <class R, class... A>
R CallSlot(ICoreStream* core, int slot, A... args) {
  void** vtable = *reinterpret_cast<void***>(core);
  return reinterpret_cast<R (*)(ICoreStream*, A...)>(vtable[slot])(core, args...);
}

}  // namespace

TEST(EngineAbi, EverySlotAtItsIndex) {
  fake::Engine().Reset();
  platform::CLibrary plugin(fake::EnginePath());
  auto create = plugin.Get<Plugin_CreateInstance_t>("Plugin_CreateInstance");
  ASSERT_NE(create, nullptr);
  for (const char* name : {"Plugin_GetURLInfo", "Plugin_PostURLData", "StartVodClientService",
                           "StopVodClientService"})
    EXPECT_NE(plugin.GetProcAddress(name), nullptr) << name;

  ICoreStream* core = nullptr;
  ASSERT_GE(create(&core), 0);
  ASSERT_NE(core, nullptr);
  uint32_t u32;
  uint64_t u64;
  uint8_t u8;
  double d;
  char buf[16];
  IVodFileSource* source;
  PropertyMap map{{"a", "1"}};
  StartParams params{1, 2, "", "", "", "", ""};

  EXPECT_EQ((CallSlot<HRESULT, IEventNotify*, uint32_t, uint32_t, uint32_t>(core, 0, nullptr, 5u, 20u, 20u)), 0);
  CallSlot<void>(core, 1);
  EXPECT_EQ((CallSlot<HRESULT, const StartParams*>(core, 3, &params)), 0);
  CallSlot<void>(core, 4);
  EXPECT_EQ((CallSlot<HRESULT, const PropertyMap*>(core, 5, &map)), 0);
  CallSlot<HRESULT, uint64_t*>(core, 6, &u64);
  CallSlot<HRESULT, uint8_t*>(core, 7, &u8);
  CallSlot<void>(core, 8);
  for (int slot : {9, 10, 13}) CallSlot<HRESULT, uint32_t*>(core, slot, &u32);
  for (int slot : {11, 12, 15}) CallSlot<HRESULT, uint64_t*>(core, slot, &u64);
  CallSlot<HRESULT, char*, uint32_t>(core, 14, buf, static_cast<uint32_t>(sizeof buf));
  CallSlot<HRESULT, double*>(core, 16, &d);
  CallSlot<HRESULT, uint32_t*>(core, 17, &u32);
  CallSlot<HRESULT, uint64_t*>(core, 18, &u64);
  CallSlot<HRESULT, IVodFileSource**>(core, 19, &source);
  CallSlot<void>(core, 2);  // Release destroys the instance

  const fake::Record r = fake::Engine().GetRecord(0);
  EXPECT_EQ(r.slots, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 13, 11, 12, 15, 14, 16, 17, 18, 19, 2}));
  EXPECT_EQ(r.streamId, 5u);
  EXPECT_EQ(r.properties.at(0), map);
  EXPECT_TRUE(r.released);
}
