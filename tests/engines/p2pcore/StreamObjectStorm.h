// A start/stop storm through the stream object, shared by the engines'
// storm tests: `threads` threads each start `rounds` streams of
// `movieFor(thread, round)`, wait a random few steps of `step`, attach a
// player to every third, ask for figures and states, and stop them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Com.h"
#include "platform/Mutex.h"
#include "stream/Pack.h"
#include "stream/ZentStreamSvr.h"
#include "tests/engines/p2pcore/EngineClient.h"

namespace httptest {

inline void StormThroughStreamObject(CZentStreamSvr* svr, const BlockBuffer& props, int threads, int rounds,
                                     std::chrono::milliseconds step,
                                     const std::function<std::string(int thread, int round)>& movieFor) {
  platform::CMutex playersMutex;
  std::vector<std::thread> players;  // guarded by playersMutex
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int round = 0; round < rounds; ++round) {
        CComBSTR movie(platform::AnsiToWide(movieFor(t, round)));
        ULONG id = 0;
        if (FAILED(svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, movie.get(), props.data(),
                                    static_cast<ULONG>(props.size()), &id)))
          continue;
        // Stopped at once, after a few events, or with a player attached.
        const int wait = static_cast<int>(random() % 4);
        if (wait > 0) std::this_thread::sleep_for(step * wait);
        if (round % 3 == 0) {
          BSTR url = nullptr;
          svr->GetStreamURL(id, &url);
          const std::string narrow = url ? platform::WideToAnsi(url) : std::string();
          SysFreeString(url);
          if (!narrow.empty()) {
            platform::CMutexLock lock(playersMutex);
            players.emplace_back([narrow] { Fetch(narrow, "0-1000"); });
          }
        }
        ULONG peers = 0, down = 0, up = 0, code = 0;
        ULONGLONG totalDown = 0, totalUp = 0;
        double state = 0;
        svr->GetNetInfo(id, &peers, &down, &up, &totalDown, &totalUp, &state);
        BSTR text = nullptr;
        svr->GetStreamState(id, &code, &text, nullptr);
        SysFreeString(text);
        svr->StopStream(id);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (auto& player : players) player.join();
}

}  // namespace httptest
