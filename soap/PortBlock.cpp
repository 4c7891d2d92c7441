#include "soap/PortBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/TraceLog.h"

namespace {

// Readers take a zero first byte as "nothing published".
constexpr size_t kClearedBytes = 4;

// A byte store that no earlier store of this thread can be seen after.
void StoreInOrder(char* at, char value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

}  // namespace

PortBlock::PortBlock(const std::string& name) {
  if (!block_.Open(name, kSize)) {
    TraceLog("CreateFileMap fail.\n");
    return;
  }
  if (block_.Existed()) TraceLog("CreateFileMap already exist.\n");
  std::memset(block_.Data(), 0, kClearedBytes);
}

void PortBlock::PublishPort(int port) {
  char* const block = static_cast<char*>(block_.Data());
  if (!block) return;

  char text[kSize];
  const int n = std::snprintf(text, sizeof text, "%s:%d", "ListenPort", port);
  if (n <= 0) return;
  const size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
  // Nobody takes a lock: the workers of this process write the same text, and
  // readers elsewhere cannot. The first byte goes last and every store is
  // ordered, so a reader sees either the cleared start or the whole new text,
  // never the start of the previous text on a new tail.
  for (size_t i = 0; i < kClearedBytes; ++i) StoreInOrder(block + i, '\0');
  for (size_t i = 1; i <= length; ++i) StoreInOrder(block + i, text[i]);  // with the terminating zero
  StoreInOrder(block, text[0]);
  TraceLog("%s\n", text);
}

void PortBlock::Withdraw() {
  if (block_.Data() && block_.Remove()) TraceLog("port block removed.\n");
}
