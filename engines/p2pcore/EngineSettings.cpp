/*
 * Turns the engine's section of the INI file into a filled settings record. Reading starts from a
 * record of defaults, looks up one key after another, and hands each text to a small strict parser
 * that takes the whole value or refuses it. A refused value leaves its default in place, so a bad
 * line never stops the rest from being read. Only the torrent keys keep a record of what was
 * refused; the others fall back silently. Nothing is kept between calls.
 */
#include "EngineSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string_view>

#include "platform/Profile.h"

namespace p2pcore {
namespace {

constexpr char kSection[] = "engine";
constexpr char kFileInCommonFolder[] = "/corbelix/zentocx3/zentocx.ini";
constexpr size_t kMaxInterfaceName = 15;  // the kernel's, less its terminating NUL
// One day in milliseconds, which still fits the 32 bits of the setting.
constexpr uint32_t kMaxIdleReleaseMs = 86'400'000;

// The parsed address is thrown away; an in6_addr is large enough for either family. Only 1 means
// success, as inet_pton gives 0 for malformed text.
bool IsAddress(const std::string& text) {
  in6_addr any;
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

bool IsInterfaceName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || name.size() > kMaxInterfaceName || !letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// "LOW-HIGH" or one port, 1 to 65535.
bool ParsePorts(const std::string& text, uint16_t& low, uint16_t& high) {
  auto port = [](std::string_view digits, uint16_t& out) {
    // Five digits at most keep `n` below 100000, so the sum cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    out = static_cast<uint16_t>(n);
    return true;
  };
  const std::string_view all(text);
  const size_t dash = all.find('-');
  uint16_t a = 0, b = 0;
  if (dash == std::string_view::npos) {
    if (!port(all, a)) return false;
    b = a;
  } else if (!port(all.substr(0, dash), a) || !port(all.substr(dash + 1), b) || a > b) {
    return false;
  }
  // Written only once both ends are known good, so a refused text such as "6889-6881" leaves the
  // caller's defaults untouched.
  low = a;
  high = b;
  return true;
}

// A decimal count up to `most`.
bool ParseCount(const std::string& text, uint32_t most, uint32_t& out) {
  // Ten digits can exceed 32 bits but not the 64 of `n`. Empty text would count as 0; the caller
  // filters it out first.
  if (text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > most) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// The torrent session's keys; what does not parse keeps its default and is
// named in `s.refused`.
void ReadTorrentSession(const std::string& path, zenttorrent::SessionSettings& s) {
  // Records the pair as written, for example "bt_utp=yes". An empty value counts as unset and is
  // not recorded.
  auto refuse = [&](const char* key, const std::string& value) { s.refused.push_back(std::string(key) + "=" + value); };
  if (const auto text = platform::FindPrivateProfileString(kSection, "bt_interfaces", path); text && !text->empty()) {
    if (auto list = ParseInterfaces(*text)) s.interfaces = std::move(*list);
    else refuse("bt_interfaces", *text);
  }
  if (const auto text = platform::FindPrivateProfileString(kSection, "bt_ports", path); text && !text->empty()) {
    if (!ParsePorts(*text, s.portLow, s.portHigh)) refuse("bt_ports", *text);
  }
  const struct {
    const char* key;
    bool zenttorrent::SessionSettings::*member;
  } kSwitches[] = {{"bt_utp", &zenttorrent::SessionSettings::utp},
                   {"bt_peers_per_ip", &zenttorrent::SessionSettings::peersPerIp},
                   {"bt_trace_peers", &zenttorrent::SessionSettings::tracePeers},
                   {"bt_dht", &zenttorrent::SessionSettings::dht},
                   {"bt_lsd", &zenttorrent::SessionSettings::lsd}};
  if (const auto text = platform::FindPrivateProfileString(kSection, "bt_idle_release_ms", path); text && !text->empty()) {
    if (!ParseCount(*text, kMaxIdleReleaseMs, s.idleReleaseMs)) refuse("bt_idle_release_ms", *text);
  }
  for (const auto& sw : kSwitches) {
    const auto text = platform::FindPrivateProfileString(kSection, sw.key, path);
    if (!text || text->empty()) continue;
    if (*text == "0" || *text == "1") s.*sw.member = *text == "1";
    else refuse(sw.key, *text);
  }
}

}  // namespace

std::optional<std::vector<std::string>> ParseInterfaces(const std::string& text) {
  std::vector<std::string> list;
  size_t at = 0;
  while (at < text.size()) {
    // Adjacent separators give empty entries, which are skipped: "eth0, [::1]" yields "eth0", an
    // empty entry and "::1".
    const size_t end = text.find_first_of(" \t,", at);
    std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (entry.empty()) continue;
    // libtorrent's own syntax would take a port, an "s" for TLS or a second
    // entry from a name: only bare addresses and names pass.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
      if (entry.find(':') == std::string::npos || !IsAddress(entry)) return std::nullopt;
    } else if (!IsAddress(entry) && !IsInterfaceName(entry)) {
      return std::nullopt;
    }
    list.push_back(std::move(entry));
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::optional<uint64_t> ParseByteCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tests before multiplying, since a wrapped product would look valid: after
    // 1844674407370955161 a final 5 still fits, a 6 does not.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // Refuses a bare unit such as "K" and a longer suffix such as "10KB".
  if (at == 0 || text.size() - at > 1) return std::nullopt;
  if (at == text.size()) return n;
  static constexpr std::string_view kUnits = "KMGT";
  // Clearing bit 0x20 turns a lower-case letter into its capital, so "k" and "K" are the same
  // unit.
  const size_t unit = kUnits.find(static_cast<char>(text[at] & ~0x20));
  if (unit == std::string_view::npos) return std::nullopt;
  // For "2G" the index is 2 and the shift 30, giving 2147483648.
  const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

EngineSettings ReadEngineSettings() {
  EngineSettings settings;
  // The service's file: the same place and the same reading rules.
  const std::optional<std::string> common = platform::GetCommonAppDataFolder();
  if (!common) return settings;
  const std::string path = *common + kFileInCommonFolder;
  if (const auto media = platform::FindPrivateProfileString(kSection, "media", path)) {
    std::string_view rest(*media);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Relative entries are dropped without a word: "/srv/films:music:/mnt" keeps the first and
      // last. Each kept folder is copied, because `entry` only points into `media`.
      if (!entry.empty() && entry[0] == '/') settings.media.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (const auto quota = platform::FindPrivateProfileString(kSection, "quota", path))
    settings.quota = ParseByteCount(*quota);
  if (const auto reserve = platform::FindPrivateProfileString(kSection, "reserve", path))
    settings.reserve = ParseByteCount(*reserve);
  // Unlike quota and reserve, this field has no unset state, so a refused value must be replaced
  // by the default here.
  if (const auto memory = platform::FindPrivateProfileString(kSection, "memory", path))
    settings.memory = ParseByteCount(*memory).value_or(EngineSettings::kDefaultMemory);
  ReadTorrentSession(path, settings.torrent);
  return settings;
}

}  // namespace p2pcore
