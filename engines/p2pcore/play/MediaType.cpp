/*
 * Picks the Content-Type for a reply by testing the origin's label first and falling back to a
 * case-blind lookup of the name's extension in a fixed table.
 */
#include "MediaType.h"

#include <strings.h>

#include <cstring>
#include <utility>

namespace p2pcore {
namespace {

// Each entry keeps its dot, so ".ts" cannot match the end of "film.m2ts".
constexpr std::pair<const char*, const char*> kTypes[] = {
    {".ts", "video/mp2t"},         {".m2ts", "video/mp2t"},        {".mts", "video/mp2t"},
    {".mp4", "video/mp4"},         {".m4v", "video/mp4"},          {".m4a", "audio/mp4"},
    {".mkv", "video/x-matroska"},  {".mka", "audio/x-matroska"},   {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},        {".aac", "audio/aac"},          {".flac", "audio/flac"},
    {".wav", "audio/wav"},         {".flv", "video/x-flv"},        {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},         {".opus", "audio/ogg"},         {".ogv", "video/ogg"},
    {".avi", "video/x-msvideo"},   {".mov", "video/quicktime"},    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},       {".m3u8", "application/vnd.apple.mpegurl"},
    {".exe", "application/octet-stream"},
};

// Types that name media themselves; anything else is taken for a label the
// origin had no better one for.
bool NamesMedia(const std::string& type) {
  // Parameters are cut off for the comparison only: "video/mp4 ; codecs=x" is judged as
  // "video/mp4".
  std::string bare = type.substr(0, type.find(';'));
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.pop_back();
  const char* t = bare.c_str();
  static const char* const kOthers[] = {"application/ogg", "application/mp4", "application/vnd.apple.mpegurl",
                                        "application/x-mpegurl", "application/dash+xml"};
  // A bare "video/" or "audio/" with no subtype does not count.
  if (::strncasecmp(t, "video/", 6) == 0 || ::strncasecmp(t, "audio/", 6) == 0) return bare.size() > 6;
  for (const char* other : kOthers)
    if (::strcasecmp(t, other) == 0) return true;
  return false;
}

}  // namespace

std::string MediaTypeOfName(const std::string& name) {
  // Cutting at the first mark keeps a query from posing as the extension: "a.mp4?x=.ts" is looked
  // up as "a.mp4".
  const std::string path = name.substr(0, name.find_first_of("?#"));
  for (const auto& [ext, type] : kTypes) {
    const size_t n = std::strlen(ext);
    // The size test keeps the pointer inside the string, and a name that is only ".ts" gets no
    // type.
    if (path.size() > n && ::strcasecmp(path.c_str() + path.size() - n, ext) == 0) return type;
  }
  return {};
}

std::string PlayContentType(const std::string& origin, const std::string& name) {
  // Returned whole, parameters included.
  if (NamesMedia(origin)) return origin;
  std::string named = MediaTypeOfName(name);
  if (!named.empty()) return named;
  return origin.empty() ? "application/octet-stream" : origin;
}

}  // namespace p2pcore
