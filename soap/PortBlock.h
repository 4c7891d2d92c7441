// Publication of the SOAP listen port to local clients.
#pragma once

#include <cstddef>
#include <string>

#include "platform/SharedMemory.h"

/// The named 100-byte block in which local players and the browser plug-in
/// find the port the SOAP server bound: the text "ListenPort:<port>" and a
/// zero byte, or a zero first byte while nothing is published. One per server
/// object; another server process of the session opens the same block and
/// overwrites it. The file stays after the process unless Withdraw removes
/// it: a port named there after its server is gone could be anybody's.
/// Never fails outward: without a block, publishing does nothing.
/// PublishPort may be called from any number of threads at once; Withdraw
/// once no thread publishes any more.
class PortBlock {
 public:
  static constexpr char kName[] = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream";
  static constexpr size_t kSize = 100;

  // Creates or opens the block and clears its text. Tests pass a name of
  // their own.
  explicit PortBlock(const std::string& name = kName);
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  void PublishPort(int port);
  // Removes the block's file when it is still the one this object made or
  // opened; a block that a newer server wrote since is left to it. Nothing
  // is locked between the look and the removal: the host holds the instance
  // lock, so no other server of its runtime folder writes one meanwhile.
  void Withdraw();

 private:
  platform::CSharedMemory block_;
};
