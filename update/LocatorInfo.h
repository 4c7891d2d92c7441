// A package locator of the updater and the engine request it translates to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class LocatorKind : uint8_t { kUnparsed = 0, kLive = 1, kVod = 2 };

/// One parsed locator, of the form
///
///   scheme ":" two characters host [":" http-port [":" engine-port]] "/" kind "/" query ["|" suffix]
///
/// with kind "live" or "vod" and a query of name=value pairs joined by "&".
/// It yields what the engine takes for a channel (server address, CGI URL and
/// query) and what a download needs (size, hash, the file name in the suffix).
/// A plain value: copies are independent; not for use by two threads at once.
class LocatorInfo {
 public:
  LocatorInfo() = default;
  /// Sets the scheme to accept (empty means "zentms") and parses `locator`;
  /// the outcome shows in IsComplete and the fields.
  LocatorInfo(std::u16string_view scheme, std::u16string_view locator);

  /// Clears every field but the scheme and parses `locator`. The scheme part
  /// compares ignoring case; the two characters after its colon are skipped
  /// unread. The host must not be empty. Ports are decimal, 1 to 65535: HTTP
  /// 80 unless given, the engine port 3501 for VOD and 3502 for live unless
  /// given. Numbers must be plain decimal text of their type (counts without
  /// a sign, start and end finite). On false every field but the scheme is
  /// cleared.
  bool ParseLocator(std::u16string_view locator);

  /// The fields make an engine request: address, CGI URL, query, kind and a
  /// non-zero channel id, and for VOD a hash and a MIME type.
  bool IsComplete() const;

  const std::u16string& ServerAddress() const { return serverAddress_; }
  const std::u16string& CgiUrl() const { return cgiUrl_; }
  /// The engine query; its numbers are the locator's texts, not re-formatted.
  const std::u16string& Query() const { return query_; }
  /// The text after the first "|" of the locator's query part; empty without one.
  const std::u16string& Suffix() const { return suffix_; }
  /// VOD play range in seconds; 0 when absent, never negative, start <= end
  /// when both are non-zero.
  double Start() const { return start_; }
  double End() const { return end_; }
  LocatorKind Kind() const { return kind_; }
  const std::u16string& Hash() const { return hash_; }
  const std::u16string& Mime() const { return mime_; }
  uint64_t ChannelId() const { return channelId_; }
  /// VOD file size in bytes.
  uint64_t Size() const { return size_; }
  uint32_t Bitrate() const { return bitrate_; }
  /// Read as a 32-bit count; held wider for the engine.
  uint64_t Time() const { return time_; }
  const std::u16string& Scheme() const { return scheme_; }
  /// The locator without the bar and the suffix.
  const std::u16string& Locator() const { return locator_; }

 private:
  void Clear();
  bool Parse(std::u16string_view locator);

  std::u16string serverAddress_;
  std::u16string cgiUrl_;
  std::u16string query_;
  std::u16string suffix_;
  double start_ = 0;
  double end_ = 0;
  LocatorKind kind_ = LocatorKind::kUnparsed;
  std::u16string hash_;
  std::u16string mime_;
  uint64_t channelId_ = 0;
  uint64_t size_ = 0;
  uint32_t bitrate_ = 0;
  uint64_t time_ = 0;
  std::u16string scheme_;
  std::u16string locator_;
};
