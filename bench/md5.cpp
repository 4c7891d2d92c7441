// CMD5 over 100 MiB in memory beside OpenSSL's one-shot MD5 (EVP_Digest
// with EVP_md5) over the same bytes, in one run. CMD5 runs OpenSSL's MD5
// through a context of its own, so the goal is that this costs nothing that
// shows: CMD5 at 0.9x the one-shot throughput or better.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "update/MD5.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 100u << 20;
constexpr int kRounds = 7;  // the best round of each counts; the others absorb noise
constexpr double kGoalRatio = 0.9;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void OurDigest(const std::vector<uint8_t>& data, uint8_t digest[16]) {
  CMD5 md5;
  md5.AddData(data.data(), static_cast<int32_t>(data.size()));
  md5.FinalDigest(digest);
}

bool OpenSslDigest(const std::vector<uint8_t>& data, uint8_t digest[16]) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) == 1 && length == 16;
}

}  // namespace

int main() {
  // Arbitrary bytes (xorshift), so neither side meets a pattern it favours.
  std::vector<uint8_t> data(kSize);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }

  // Rounds alternate between the two so drifts of clock speed hit both alike.
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    uint8_t a[16], b[16];
    auto t = Clock::now();
    OurDigest(data, a);
    ours = std::min(ours, Seconds(t));
    t = Clock::now();
    if (!OpenSslDigest(data, b)) {
      std::fprintf(stderr, "bench_md5: EVP_Digest failed\n");
      return 1;
    }
    theirs = std::min(theirs, Seconds(t));
    if (std::memcmp(a, b, 16) != 0) {
      std::fprintf(stderr, "bench_md5: the digests differ\n");
      return 1;
    }
  }

  const double mb = static_cast<double>(kSize) / 1e6;
  const double o = mb / ours, s = mb / theirs;
  std::printf("100 MiB, best of %d rounds (MB = 10^6 bytes):  CMD5 %.0f MB/s   OpenSSL MD5 %.0f MB/s\n", kRounds, o,
              s);
  std::printf("CMD5/OpenSSL %.2fx   goal >= %.1fx: %s\n", o / s, kGoalRatio, o >= kGoalRatio * s ? "met" : "missed");
  return 0;
}
