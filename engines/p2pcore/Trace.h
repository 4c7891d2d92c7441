// The engine's trace lines.
#pragma once

namespace p2pcore {

/// Appends one line to the file $ZENTSTREAM_TRACE names ("-": standard
/// error), the trace the service writes when asked to; nothing when it is
/// unset. For rare lines only: the file is opened for each.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace p2pcore
