// One published class on one socket of the object door: PublishDoor makes
// one per class, ShutdownDoor stops them all.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "platform/Door.h"

/// Serves one class on one socket. The accept thread owns the connection
/// list until Stop has joined it; each connection thread only touches its
/// own entry and announces its end through the wake pipe.
class DoorServer {
 public:
  DoorServer(const CLSID& clsid, IClassFactory* factory, std::string path)
      : clsid_(clsid), factory_(factory), path_(std::move(path)) {
    factory_->AddRef();
  }
  DoorServer(const DoorServer&) = delete;
  DoorServer& operator=(const DoorServer&) = delete;
  ~DoorServer() {
    Stop();
    factory_->Release();
  }

  HRESULT Start();
  void Stop();

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  HRESULT ClaimPath();
  void AcceptLoop();
  void Accept();
  void Reap(bool all);
  void Serve(Connection* connection);
  void ServeCalls(int fd, DoorStub* stub);
  void Wake();

  const CLSID clsid_;
  IClassFactory* const factory_;
  const std::string path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::list<Connection> connections_;
};
