/*
 * Keeps a counted reference to the stream object and owns the blocks given out for a response.
 * They are freed together by ReleaseResponseBuffers, which the destructor also calls, so pointers
 * to them must not be used after either.
 */
#include "soap/HandlerContext.h"

#include <cstdlib>
#include <cstring>

#include "platform/CodePage.h"

HandlerContext::HandlerContext(IZentStreamSvr* svr, const AccessPassword* password, CPasswordLimiter* limiter,
                               const std::vector<std::string>* origins)
    : svr_(svr), password_(password), limiter_(limiter), origins_(origins) {
  if (svr_) svr_->AddRef();
}

HandlerContext::~HandlerContext() {
  ReleaseResponseBuffers();
  if (svr_) svr_->Release();
}

void* HandlerContext::AllocateResponseBuffer(size_t size) {
  // malloc(0) may return null, which would look like running out of memory.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  try {
    // Growing the vector can throw; the block is then freed because nothing would own it.
    buffers_.push_back(block);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void HandlerContext::CopyResponseText(const char* text, bool convert, char** target) {
  if (!text || !target) return;
  std::string converted;
  const char* bytes = text;
  size_t length = std::strlen(text);
  if (convert) {
    converted = platform::WideToUtf8(platform::AnsiToWide(std::string_view(text, length)));
    bytes = converted.c_str();
    length = converted.size();
  }
  auto* block = static_cast<char*>(AllocateResponseBuffer(length + 1));
  if (!block) return;
  std::memcpy(block, bytes, length + 1);
  *target = block;
}

void HandlerContext::ReleaseResponseBuffers() {
  for (void* block : buffers_) std::free(block);
  buffers_.clear();
}
