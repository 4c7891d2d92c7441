// Named shared memory that other processes of the session open by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// A read-write mapping of the file <runtime folder>/<name>, shared with every
/// process that maps the same name. One owner; unmapped when the object goes
/// away, but the file stays until Remove, so without it the block outlives
/// this process. The object
/// itself is not synchronised: open and close it from one thread; what the
/// block's bytes mean, and who may write them when, is the caller's business.
class CSharedMemory {
 public:
  CSharedMemory() = default;
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;
  ~CSharedMemory() { Close(); }

  // Creates the block (mode 0644, zero-filled) or opens the existing one and
  // grows it to at least `size` bytes, then maps `size` bytes. A regular file
  // at the path that is not ours to write (another owner, or a second name
  // elsewhere) is never written: a fresh block is renamed over it. A name
  // with '/' or "..", a symbolic link or anything but a regular file at the
  // path, and a missing runtime folder all fail; on failure nothing stays
  // mapped and GetLastError says why.
  bool Open(const std::string& name, size_t size);
  void Close();
  // Removes the file at the block's path when it is still the file the last
  // Open mapped (same device and inode, which no other file can have while
  // the mapping holds it): a block that another process has put there since
  // is left alone. Only while open. Between the look and the removal nothing
  // is locked, so a caller that must never remove another's block holds
  // something that keeps other writers of the name away (the instance lock).
  // The mapping stays until Close. False when nothing was removed.
  bool Remove();

  void* Data() const { return data_; }  // null unless open
  size_t Size() const { return size_; }
  // Whether the last Open found a file there already (one it replaced too).
  bool Existed() const { return existed_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool existed_ = false;
  std::string path_;  // of the last successful Open
  uint64_t device_ = 0, inode_ = 0;
};

/// The first `size` bytes (fewer when the file is shorter) of the block
/// <name> as a service left it, for a reader that does not map it. The
/// block is looked for in each of ServiceFolders() in turn: the caller's own
/// runtime folder, then the system service's. Only a regular file of ours or
/// root's with no other name that group and others cannot write, in a
/// folder IsTrustedServiceFolder accepts, is read; nullopt otherwise, with
/// GetLastError ENOENT when nothing is there and EPERM when what is there is
/// refused. `foundAt`, when given, gets the path read or refused (the path in
/// the caller's own folder when nothing was found); `owner`, when given, the
/// user id that owns the file read (root's or the caller's), whom a client
/// expects to find serving at what the block names.
std::optional<std::string> ReadSharedMemory(const std::string& name, size_t size, std::string* foundAt = nullptr,
                                            uint32_t* owner = nullptr);

}  // namespace platform
