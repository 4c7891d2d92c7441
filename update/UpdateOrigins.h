// Where update and setup checks may fetch from: the URL prefixes a run's base
// URL must lie under.
#pragma once

#include <string>
#include <vector>

/// The allowed update origins, one list per stream object, fixed at its
/// construction. Whatever a run fetches from a base URL is verified and run as
/// the service's user, so a base URL that a caller names is taken only when
/// it lies under one of these. Immutable: Allows may be called from any
/// number of threads.
class CUpdateOrigins {
 public:
  explicit CUpdateOrigins(const std::vector<std::string>& prefixes);

  /// True when `url` equals one of the prefixes byte for byte, or lies under
  /// one: the same scheme and host (both ignoring case), the same port (a
  /// scheme's default port counts as written), and a path that is the
  /// prefix's path or goes on from it after a '/'. A URL with user
  /// information, a query or a fragment, a "." or ".." segment, a
  /// percent-encoded '.', '/', '\' or '%', or any byte that is not printable
  /// ASCII lies under none; so does anything the URL parser refuses.
  bool Allows(const std::string& url) const;

 private:
  struct Origin {
    std::string text;  // as configured, for the exact match
    bool usable = false;  // parsed and clean: URLs may lie under it
    std::string scheme, host, port, path;  // scheme and host in lower case; path without its final '/'
  };
  std::vector<Origin> origins_;
};
