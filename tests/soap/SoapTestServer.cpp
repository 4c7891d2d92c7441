// The real SOAP server host in a process of its own, over the fake engine,
// for the end-to-end tests. It prints "ready <port>" once it serves, then
// takes one command per line on standard input:
//   script key=value...      what new engine instances answer
//   phase <id> <n> [<arg2>]  the engine reports phase n (event 0x512)
//   text <id> <hex>          the engine sends a player text (event 0x621)
//   record <id>              prints what the stream's instance was given
//   urls                     prints the URLs the updater asked the engine for, in hex
//   vod                      prints how often the VOD service was started and stopped
//   stop                     stops the server; prints "stopped" when Run returned
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/TraceLog.h"
#include "soap/WSServer.h"
#include "stream/ZentStreamSvr.h"
#include "tests/fake_engine/FakeEngineClient.h"

namespace {

IZentStreamSvr* MakeStreamObject() {
  CZentStreamSvr::Options options;
  options.enginePath = fake::EnginePath();
  return CZentStreamSvr::Create(options);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void ApplyScript(std::istringstream& in) {
  fake::Script s;
  std::string pair;
  while (in >> pair) {
    const auto eq = pair.find('=');
    const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (key == "live") s.live = static_cast<uint8_t>(std::stoi(value));
    else if (key == "down") s.downSpeed = static_cast<uint32_t>(std::stoul(value));
    else if (key == "up") s.upSpeed = static_cast<uint32_t>(std::stoul(value));
    else if (key == "peers") s.peers = static_cast<uint32_t>(std::stoul(value));
    else if (key == "totaldown") s.totalDown = std::stoull(value);
    else if (key == "totalup") s.totalUp = std::stoull(value);
    else if (key == "channel") s.channelId = std::stoull(value);
    else if (key == "bitrate") s.vodBitrate = static_cast<uint32_t>(std::stoul(value));
    else if (key == "vodbytes") s.vodDownloaded = std::stoull(value);
    else if (key == "vodpercent") s.vodPercent = std::stod(value);
    else if (key == "url") s.streamUrl = Unhex(value);
    else if (key == "start") s.startResult = std::stoi(value);
  }
  fake::Engine().SetScript(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  InstallTraceSinkFromEnvironment();
  CWSServer::Options options;
  options.acceptTimeout = std::chrono::seconds(1);
  options.createStreamObject = &MakeStreamObject;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") options.firstPort = std::stoi(value);
    else if (flag == "--portblock") options.portBlockName = value;
    else if (flag == "--io-timeout") options.ioTimeout = std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000));
    else if (flag == "--wrong-rate") options.wrongPasswords.perSecond = std::stod(value);
    else if (flag == "--wrong-burst") options.wrongPasswords.burst = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--wrong-pending") options.wrongPasswords.maxPending = std::stoul(value);
  }
  fake::Engine().Reset();
  CWSServer server(options);
  std::atomic<bool> ended{false};
  std::thread listen([&] {
    const bool ok = server.Run();
    ended = true;
    if (!ok) std::printf("failed\n");
    std::fflush(stdout);
  });
  while (!server.IsRunning() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("ready %d\n", server.Port());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "script") {
      ApplyScript(in);
      std::printf("ok\n");
    } else if (command == "phase") {
      uint32_t id = 0;
      uintptr_t phase = 0, arg2 = 0;
      in >> id >> phase >> arg2;
      std::printf("ok %d\n", fake::Engine().Emit(id, zentcore::kEventPhase, phase, arg2));
    } else if (command == "text") {
      uint32_t id = 0;
      std::string hex;
      in >> id >> hex;
      const std::string text = Unhex(hex);
      std::printf("ok %d\n", fake::Engine().Emit(id, zentcore::kEventPlayerText, reinterpret_cast<uintptr_t>(&text), 0));
    } else if (command == "record") {
      uint32_t id = 0;
      in >> id;
      fake::Record r;
      if (!fake::Engine().FindRecord(id, &r)) {
        std::printf("none\n");
      } else {
        std::printf("record ports=%u-%u nat=%s cgi=%s action=%s stun=%s movie=%s stops=%d props=%zu", r.portLow,
                    r.portHigh, Hex(r.nat).c_str(), Hex(r.cgi).c_str(), Hex(r.action).c_str(), Hex(r.stun).c_str(),
                    Hex(r.movieUrl).c_str(), r.stopCalls, r.properties.size());
        for (const auto& map : r.properties) {
          std::printf(" map");
          for (const auto& [k, v] : map) std::printf(" %s=%s", Hex(k).c_str(), Hex(v).c_str());
        }
        std::printf("\n");
      }
    } else if (command == "urls") {
      std::printf("urls");
      for (const auto& request : fake::Engine().UrlRequests()) std::printf(" %s", Hex(request.first).c_str());
      std::printf("\n");
    } else if (command == "vod") {
      std::printf("vod %d %d\n", fake::Engine().VodStarts(), fake::Engine().VodStops());
    } else if (command == "stop") {
      server.Stop();
      listen.join();
      std::printf("stopped\n");
      std::fflush(stdout);
      return 0;
    }
    std::fflush(stdout);
  }
  server.Stop();
  listen.join();
  return 0;
}
