// The running executable's own path, and loading of plug-in modules.
#pragma once

#include <string>

namespace platform {

/// Absolute path of the running executable (empty when /proc is unreadable).
std::string GetModuleFileName();

/// The folder that holds the executable, without a trailing separator.
std::string GetModuleFolder();

/// The folder of the executable or shared library that holds `address`,
/// without a trailing separator (empty when it cannot be told): how a
/// plug-in finds the files beside itself.
std::string GetLibraryFolder(const void* address);

/// A loaded shared library; unloaded when the object goes away.
/// Not copyable; one owner. Lookups may come from any thread.
class CLibrary {
 public:
  CLibrary() = default;
  explicit CLibrary(const std::string& path) { Load(path); }
  CLibrary(const CLibrary&) = delete;
  CLibrary& operator=(const CLibrary&) = delete;
  ~CLibrary() { Free(); }

  // Loads `path`; on failure the object stays empty and Error() says why.
  bool Load(const std::string& path);
  void Free();
  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }

  // The export `name`, or null.
  void* GetProcAddress(const char* name) const;
  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(GetProcAddress(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
