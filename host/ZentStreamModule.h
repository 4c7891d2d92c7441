// The server module: the table of classes this executable serves and the
// registration of their class objects.
#pragma once

#include "platform/ClassObjects.h"

/// One per process. The table has one entry, ZentStreamSvr; its class object
/// stays registered until the process ends. Lock and Unlock count the
/// server's users; the last Unlock does not end the process (the host ends
/// only with its service or from outside).
class CZentStreamModule {
 public:
  static CZentStreamModule& Instance();

  /// Registers every class object of the table with `context` and `flags`;
  /// the last result, S_FALSE when nothing was registered.
  HRESULT RegisterClassObjects(DWORD context, DWORD flags);

  ULONG Lock();
  ULONG Unlock();

  struct Entry {
    const CLSID* clsid;
    IClassFactory* (*createFactory)();
    IClassFactory* classObject;  // while registered
    DWORD cookie;
  };

 private:
  CZentStreamModule();
  Entry* table_;
  size_t entries_;
};
