// The signer check on a 50 MiB signed package beside hashing the file once
// (read and SHA-256, the least any check of the whole file must do), in one
// run; and the process's peak memory before and after the checks.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "tests/update/SignerFixtures.h"
#include "update/Signer.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double HashOnce(const std::string& path) {
  const auto t = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  const World& w = TheWorld();
  Bytes pe = MinimalPe();
  pe.resize(50u << 20, 0x5A);  // the image grows to 50 MiB
  const std::string path = TempPath("bench-signed.exe");
  WriteFile(path, Sign(w, pe, {w.signer, w.signerKey, {}}));
  pe.clear();
  pe.shrink_to_fit();
  const SignerPolicy policy{kSigner, w.bundle};

  const long before = PeakKiB();
  double check = 1e9, hash = 1e9;
  bool passed = true;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    passed = CheckSigner(path, policy) && passed;
    check = std::min(check, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    hash = std::min(hash, HashOnce(path));
  }
  const long after = PeakKiB();
  std::remove(path.c_str());
  std::printf("50 MiB signed package: CheckSigner %.1f ms (%s)   read + SHA-256 once %.1f ms   ratio %.2fx   goal < 2x: %s\n",
              check, passed ? "passed" : "FAILED", hash, check / hash, check < 2 * hash ? "met" : "missed");
  std::printf("peak memory: %ld KiB before the checks, %ld KiB after (+%ld KiB)\n", before, after, after - before);
  return passed ? 0 : 1;
}
