#include "update/Verify.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "update/MD5.h"

namespace {

// Large enough that the per-read cost vanishes beside the digest, small
// enough to leave the run thread's memory alone whatever the file's size.
constexpr size_t kReadBlock = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// `computed` holds lowercase digits only, so folding `expected` suffices; a
// unit outside ASCII never equals one of them.
bool EqualsIgnoringCase(const std::string& computed, const std::u16string& expected) {
  if (computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    char16_t unit = expected[i];
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    if (unit != static_cast<unsigned char>(computed[i])) return false;
  }
  return true;
}

}  // namespace

std::string FinishHex(IMessageDigest& digest) {
  uint8_t bytes[IMessageDigest::kDigestBytes];
  digest.FinalDigest(bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string GetFileDigest(const std::string& path) {
  try {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return {};

    std::vector<uint8_t> block(kReadBlock);
    CMD5 md5;
    uint64_t total = 0;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), file.get());
      if (got == 0) break;
      md5.AddData(block.data(), static_cast<int32_t>(got));
      total += got;
    }
    if (std::ferror(file.get()) || total == 0) return {};

    return FinishHex(md5);
  } catch (const std::exception&) {
    return {};
  }
}

bool VerifyDownload(const std::string& path, const std::u16string& expectedDigest, std::string* refusal) {
  const std::string digest = GetFileDigest(path);
  if (digest.empty()) {
    if (refusal) *refusal = "it cannot be read or is empty";
    return false;
  }
  if (!EqualsIgnoringCase(digest, expectedDigest)) {
    std::remove(path.c_str());
    if (refusal) *refusal = "its MD5 is not the one the manifest gives";
    return false;
  }
  return true;
}
