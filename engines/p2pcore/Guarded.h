// The engine's C boundaries: what libevent and curl call back.
#pragma once

namespace p2pcore {

/// Runs the body of a callback that a C library (libevent, curl) calls:
/// an exception crossing its frames would end the process. Whatever
/// escapes is dropped here; a body whose stream must hear of a failure
/// catches it itself, first, and fails that stream.
template <class Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace p2pcore
