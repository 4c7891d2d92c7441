#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace platform {

std::string GetModuleFileName() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string GetModuleFolder() { return FolderOf(GetModuleFileName()); }

std::string GetLibraryFolder(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  return FolderOf(info.dli_fname);
}

bool CLibrary::Load(const std::string& path) {
  Free();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = why ? why : "dlopen failed";
    return false;
  }
  error_.clear();
  return true;
}

void CLibrary::Free() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* CLibrary::GetProcAddress(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace platform
