#pragma once
// Spawn attributes for the programs this process starts: their signal mask
// empty and every signal at its default. The service blocks its stop
// signals on every thread to take them with sigwait; a program it starts
// must not inherit that, or it could never be stopped the ordinary way.
// One per spawn, on the spawning thread.

#include <signal.h>
#include <spawn.h>

namespace platform {

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace platform
