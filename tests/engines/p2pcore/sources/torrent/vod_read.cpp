// Reads a torrent stream's file through the engine's VOD file source, the
// way the updater does (its block size, waiting while a piece is missing),
// for the swarm test: vod_read MOVIE_URL OUT_FILE [NAME=VALUE]...
// Exit 0 with the whole file written, 1 when the reader failed (its read
// time-out), 2 when the stream never had a file, 3 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engines/p2pcore/EngineClient.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vod_read MOVIE_URL OUT_FILE [NAME=VALUE]...\n");
    return 3;
  }
  zentcore::PropertyMap props;
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) return 3;
    props[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }
  static httptest::CTestHost* host = new httptest::CTestHost;  // outlives the engine's threads
  httptest::CInstance instance(*host, 1, argv[1], props);
  if (instance.StartResult() != 0) return 2;
  uint64_t size = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((instance->GetVodFileSize(&size), size == 0)) {
    if (std::chrono::steady_clock::now() > deadline) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zentcore::IVodFileSource* source = nullptr;
  if (instance->GetVodFileSource(&source) != 0) return 2;
  zentcore::IVodFileReader* reader = source->OpenReader(0, 0, 0);
  if (!reader) return 2;
  std::ofstream out(argv[2], std::ios::binary);
  std::vector<char> block(36864);
  int status = 0;
  for (uint64_t at = 0; at < size;) {
    const int32_t got = reader->Read(static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), block.data(),
                                     static_cast<uint32_t>(block.size()));
    if (got < 0) {
      status = 1;
      break;
    }
    out.write(block.data(), got);
    at += static_cast<uint64_t>(got);
  }
  std::printf("read %llu of %llu bytes\n", static_cast<unsigned long long>(out.tellp()),
              static_cast<unsigned long long>(size));
  return status;
}
