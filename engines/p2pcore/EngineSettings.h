// The engine's section of the service's settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/torrent/TorrentApi.h"

namespace p2pcore {

/// Section "engine" of the service's INI file: what the machine's owner
/// allows, where a caller's properties must not reach. Read afresh for each
/// stream as it starts; a missing file or section gives the
/// defaults, and so does a value that does not parse.
struct EngineSettings {
  /// "media": the folders local files may be played from, separated by ':'
  /// (absolute paths only). None by default: only http and https play.
  std::vector<std::string> media;
  /// "quota": bytes one stream's cache may hold; unset: the cache's default.
  std::optional<uint64_t> quota;
  /// "reserve": bytes the caches leave free on their file system; unset: the
  /// cache's default.
  std::optional<uint64_t> reserve;
  /// "memory": bytes the live windows of all streams together may hold
  /// (each stream's "memorysize", reserved when it starts); unset: 512 MiB.
  uint64_t memory = kDefaultMemory;
  static constexpr uint64_t kDefaultMemory = 512ull << 20;
  /// The torrent session's "bt_" keys: "bt_interfaces" (addresses and
  /// interface names, separated by blanks or commas), "bt_ports" (LOW-HIGH,
  /// or one port), and the switches "bt_utp", "bt_peers_per_ip",
  /// "bt_trace_peers", "bt_dht" and "bt_lsd" (0 or 1). A value that does not
  /// parse is named in `torrent.refused` and gives the default.
  zenttorrent::SessionSettings torrent;
};

EngineSettings ReadEngineSettings();

/// A size in bytes: decimal digits with an optional K, M, G or T (powers of
/// 1024); nullopt for anything else, and for what 64 bits do not hold.
std::optional<uint64_t> ParseByteCount(const std::string& text);

/// A list of listen interfaces: IPv4 or IPv6 addresses (the latter bare or
/// in brackets) and interface names (a letter, then letters, digits, '.',
/// '-' or '_', at most 15 in all), separated by blanks or commas; nullopt
/// when any entry is none of these (a port or libtorrent's option syntax
/// included) or there is none.
std::optional<std::vector<std::string>> ParseInterfaces(const std::string& text);

}  // namespace p2pcore
