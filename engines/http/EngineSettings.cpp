#include "EngineSettings.h"

#include <string_view>

#include "platform/Profile.h"

namespace httpengine {
namespace {

constexpr char kSection[] = "engine";
constexpr char kFileInCommonFolder[] = "/corbelix/zentocx3/zentocx.ini";

}  // namespace

std::optional<uint64_t> ParseByteCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (at == 0 || text.size() - at > 1) return std::nullopt;
  if (at == text.size()) return n;
  static constexpr std::string_view kUnits = "KMGT";
  const size_t unit = kUnits.find(static_cast<char>(text[at] & ~0x20));
  if (unit == std::string_view::npos) return std::nullopt;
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
      if (!entry.empty() && entry[0] == '/') settings.media.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (const auto quota = platform::FindPrivateProfileString(kSection, "quota", path))
    settings.quota = ParseByteCount(*quota);
  if (const auto reserve = platform::FindPrivateProfileString(kSection, "reserve", path))
    settings.reserve = ParseByteCount(*reserve);
  if (const auto memory = platform::FindPrivateProfileString(kSection, "memory", path))
    settings.memory = ParseByteCount(*memory).value_or(EngineSettings::kDefaultMemory);
  return settings;
}

}  // namespace httpengine
