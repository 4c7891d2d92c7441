// The optional export, in a file of its own: the plain build leaves it out
// and so shows the host an engine that cannot tell of its players.
#include "tests/fake_engine/FakeEngine.h"

extern "C" zentcore::HRESULT Plugin_GetPlayerIdle(zentcore::ICoreStream* instance, uint64_t* idleMs) {
  return FakeEngine_Control()->PlayerIdle(instance, idleMs);
}
