// The executable's string resources, compiled in.
#pragma once

#include <string>

enum StringId : unsigned {
  IDS_START_DOWNLOAD = 101,
  IDS_LOGIN_FAILED = 102,
  IDS_START_DOWNLOAD_CODECS = 103,
  IDS_FINISH_DOWNLOAD_CODECS = 104,
  IDS_FAILED_DOWNLOAD_CODECS = 105,
  IDS_START_LOGIN = 111,
  IDS_LOGIN_OK = 112,
  IDS_LOGIN_FAILED_PHASE = 113,
  IDS_START_TRACK_PEERS = 114,
  IDS_TRACK_PEERS_OK = 115,
  IDS_TRACK_PEERS_FAILED = 116,
  IDS_START_CONNECT_PEERS = 117,
  IDS_WAIT_FOR_PLAYING_NEXT = 118,
  IDS_BUFFER_PERCENT = 119,
};

/// The text of string resource `id`; false and `text` untouched when the
/// table has no such string.
bool LoadString(unsigned id, std::u16string& text);
