/*
 * Finds a fixed UTF-16 text by its numeric id with a binary search over a constant table, and
 * writes to the caller's string only on a hit. The search needs ascending ids, so a new entry goes
 * in at its numeric place; one out of order can make ids that are present look missing.
 */
#include "resources/StringTable.h"

#include <algorithm>
#include <iterator>

namespace {

struct Entry {
  unsigned id;
  const char16_t* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {IDS_START_DOWNLOAD, u"Start download..."},
    {IDS_LOGIN_FAILED, u"Login failed."},
    {IDS_START_DOWNLOAD_CODECS, u"Start download codecs..."},
    {IDS_FINISH_DOWNLOAD_CODECS, u"Finish download codecs."},
    {IDS_FAILED_DOWNLOAD_CODECS, u"Failed to download codecs."},
    {IDS_START_LOGIN, u"Start login..."},
    {IDS_LOGIN_OK, u"Login ok!"},
    {IDS_LOGIN_FAILED_PHASE, u"Login failed!"},
    {IDS_START_TRACK_PEERS, u"Start track peers..."},
    {IDS_TRACK_PEERS_OK, u"Track peers ok!"},
    {IDS_TRACK_PEERS_FAILED, u"Track peers failed!"},
    {IDS_START_CONNECT_PEERS, u"Start connect peers..."},
    {IDS_WAIT_FOR_PLAYING_NEXT, u"Wait for playing next."},
    {IDS_BUFFER_PERCENT, u"Buffer %d%%"},
};

}  // namespace

bool LoadString(unsigned id, std::u16string& text) {
  const auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                   [](const Entry& e, unsigned key) { return e.id < key; });
  // The search gives the first entry not below `id`, which for a gap is the next one up: 106 lands
  // on the entry for 111, so the ids are compared once more.
  if (it == std::end(kStrings) || it->id != id) return false;
  text = it->text;
  return true;
}
