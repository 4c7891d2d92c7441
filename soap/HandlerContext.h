// Per-worker state of the SOAP handlers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "stream/ZentStreamLib.h"

class AccessPassword;
class CPasswordLimiter;

/// One per SOAP worker thread, owned by the server host and reached from the
/// worker's service copy (its user-data field). Holds a counted reference to
/// the shared stream object (may be null) and the blocks handed out for the
/// current request's response. Used by its worker thread only: no lock.
class HandlerContext {
 public:
  HandlerContext(IZentStreamSvr* svr, const AccessPassword* password, CPasswordLimiter* limiter = nullptr,
                 const std::vector<std::string>* origins = nullptr);
  HandlerContext(const HandlerContext&) = delete;
  HandlerContext& operator=(const HandlerContext&) = delete;
  ~HandlerContext();

  IZentStreamSvr* StreamObject() const { return svr_; }
  const AccessPassword* Password() const { return password_; }
  // Shared by all workers; null: wrong passwords are answered at once.
  CPasswordLimiter* Limiter() const { return limiter_; }
  // Web origins whose pages may call; null or empty: any page may.
  const std::vector<std::string>* Origins() const { return origins_; }

  // A block that lives until ReleaseResponseBuffers; null when out of memory.
  void* AllocateResponseBuffer(size_t size);
  // Stores a copy of `text` in `*target` (untouched for a null text). With
  // `convert`, the text is taken as the thread's ANSI code page and written
  // as UTF-8, which is what goes on the wire.
  void CopyResponseText(const char* text, bool convert, char** target);
  void ReleaseResponseBuffers();

 private:
  IZentStreamSvr* const svr_;
  const AccessPassword* const password_;
  CPasswordLimiter* const limiter_;
  const std::vector<std::string>* const origins_;
  std::vector<void*> buffers_;
};
