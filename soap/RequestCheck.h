// Checks made on a SOAP request's body before the runtime parses it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

/// What a request may hold. The runtime's check for repeated attributes costs
/// the square of the attributes on one element, so a few thousand on one
/// element hold a worker for seconds; no client sends more than a handful.
/// Only the operations that carry a property list carry data that can be
/// large (a value may be 65,535 bytes, and a list has any number of them);
/// they are held to the runtime's request limit alone.
struct RequestLimits {
  size_t maxAttributes = 64;        // on any one element
  size_t maxSmallBody = 64 * 1024;  // for every operation but `largeOperations`
  std::array<std::string_view, 2> largeOperations{"setProperties", "startStream"};
};

enum class RequestVerdict {
  kAccept,
  kTooManyAttributes,
  kTooLarge,    // larger than its operation can need
  kMalformed,   // not XML: nothing to check, so nothing to let through
};

/// Linear in the body's size; the bodies of usual requests (a few hundred
/// bytes, a handful of attributes) are accepted without being parsed.
RequestVerdict CheckRequestBody(std::string_view body, const RequestLimits& limits = {});
