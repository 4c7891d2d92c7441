// The download writer copying a 256 MiB VOD file from the engine's reader
// (the fake engine, served from memory) into a download folder, beside dd
// with the same block size and cp of a file of the same size, in one run.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/CodePage.h"
#include "platform/Module.h"
#include "tests/fake_engine/FakeEngineClient.h"
#include "update/Task.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 268,435,456 bytes; the task's URL carries the same number as its size.
constexpr size_t kSize = 256u << 20;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The time includes starting the shell and the command, not just the copying.
double TimeCommand(const std::string& command) {
  const auto t = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(t);
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  ::setenv("ZENT_FAKE_ENGINE", (platform::GetModuleFolder() + "/../tests/p2pcore.so").c_str(), 0);
  // The process id keeps two runs at once out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("zent-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  std::string data(kSize, '\0');
  // Marks every 4096th byte with the low 8 bits of its block number: offset 8192 gets 2, and the
  // values repeat after 1 MiB.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  fake::Script script;
  script.vodSource = true;
  script.vodData = data;
  fake::Engine().SetScript(script);
  {
    // The temporary stream closes at the end of the statement, so the file is written out before
    // dd and cp read it.
    std::ofstream(folder / "source.bin", std::ios::binary).write(data.data(), data.size());
  }
  // Stays loaded for all rounds, since setup holds a function pointer into it.
  platform::CLibrary engine(fake::EnginePath());
  CTask::Setup setup{engine.Get<zentcore::HRESULT (*)(zentcore::ICoreStream**)>("Plugin_CreateInstance"), "s"};

  double writer = 0, dd = 0, cp = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts without a target file, as dd and cp do.
    fs::remove(folder / "pkg.exe");
    CTask task(platform::AnsiToWide("zentmsd://h/vod/cid=7&hash=ab&mime=b&time=1&bitrate=1&size=" +
                                    std::to_string(kSize) + "|pkg"),
               (folder / "pkg.exe").string(), setup);
    if (!task.StartTask()) {
      std::fprintf(stderr, "bench_download: the task did not start\n");
      return 1;
    }
    // Started after StartTask, so setting up the task is not counted; StopTask also falls outside
    // the time.
    const auto t = Clock::now();
    fake::Engine().Emit(1, zentcore::kEventStartResult, 1, 0);
    while (!task.WriterEnded()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    writer += Seconds(t);
    task.StopTask();

    // The block size does not divide the file evenly: 7281 full blocks leave a last one of 28,672
    // bytes.
    dd += TimeCommand("dd if='" + (folder / "source.bin").string() + "' of='" + (folder / "dd.bin").string() +
                      "' bs=36864 status=none");
    cp += TimeCommand("cp '" + (folder / "source.bin").string() + "' '" + (folder / "cp.bin").string() + "'");
    fs::remove(folder / "dd.bin");
    fs::remove(folder / "cp.bin");
  }
  // Rates come from the summed times, not from an average of each round's rate: 3 rounds make 768
  // MiB, so 1.5 s in total gives 512.
  const double mb = static_cast<double>(kSize) / (1 << 20) * kRounds;
  const double w = mb / writer, d = mb / dd, c = mb / cp;
  std::printf("256 MiB, %d rounds:  writer %.0f MB/s   dd bs=36864 %.0f MB/s   cp %.0f MB/s\n", kRounds, w, d, c);
  // A missed goal is only printed; the exit status stays 0.
  std::printf("writer/dd %.2fx   writer/cp %.2fx   goal >= 0.9x dd: %s\n", w / d, w / c, w >= 0.9 * d ? "met" : "missed");
  fs::remove_all(folder);
  return 0;
}
