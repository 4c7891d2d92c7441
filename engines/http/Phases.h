// The phases the engine reports to the host (the first argument of
// kEventPhase, from the host's table), shared by the HTTP source and the
// torrent module.
#pragma once

#include <cstdint>

namespace enginephase {

constexpr uint32_t kPhaseStartLogin = 1;
constexpr uint32_t kPhaseLoginOk = 2;
constexpr uint32_t kPhaseLoginFailed = 3;
constexpr uint32_t kPhaseStartTrack = 4;
constexpr uint32_t kPhaseTrackOk = 5;
constexpr uint32_t kPhaseTrackFailed = 6;
constexpr uint32_t kPhaseConnectPeers = 7;
constexpr uint32_t kPhaseBuffer = 9;

}  // namespace enginephase
