// The phases an engine reports to the host: the first argument of
// kEventPhase. The engine posts them; the host's table of states turns them
// into its codes and texts, in this order. Standard headers only, as the
// plug-in header.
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
constexpr uint32_t kPhaseWaitNext = 8;  // in the table; the engine here never posts it
constexpr uint32_t kPhaseBuffer = 9;  // the second argument is the percent

constexpr uint32_t kPhaseFirst = kPhaseStartLogin;
constexpr uint32_t kPhaseLast = kPhaseBuffer;

}  // namespace enginephase
