// Names of the channel properties that the service and the engine share.
//
// Most are the engine's own vocabulary: callers pass them through in packed
// property lists or one at a time, and the service never reads them. The
// service itself writes only kPropPlayerState (set to kPropPlaying,
// kPropBuffering or kPropPaused) and, for update downloads, kPropVodCacheData,
// kPropVodDownFile and kPropVodP2pFirst.
#pragma once

#include <cstddef>

inline constexpr const char* kPropChanneId = "channeid";
inline constexpr const char* kPropStreamType = "streamtype";
inline constexpr const char* kPropLive = "live";
inline constexpr const char* kPropVod = "vod";
inline constexpr const char* kPropNatLoginState = "natloginstate";
inline constexpr const char* kPropDownSpeed = "downspeed";
inline constexpr const char* kPropUpSpeed = "upspeed";
inline constexpr const char* kPropDownTotal = "downtotal";
inline constexpr const char* kPropUpTotal = "uptotal";
inline constexpr const char* kPropConnectedPeers = "connectedpeers";
inline constexpr const char* kPropPlayUrl = "playurl";
inline constexpr const char* kPropDefaultDls = "defaultdls";
inline constexpr const char* kPropDefaultUls = "defaultuls";
inline constexpr const char* kPropMaxUls = "maxuls";
inline constexpr const char* kPropMemorySize = "memorysize";
inline constexpr const char* kPropMaxConnectPeers = "maxconnectpeers";
inline constexpr const char* kPropAuthInfo = "authinfo";
inline constexpr const char* kPropPlayerState = "playerstate";
// Values of kPropPlayerState, for play states 1, 2 and 3.
inline constexpr const char* kPropPlaying = "playing";
inline constexpr const char* kPropBuffering = "buffering";
inline constexpr const char* kPropPaused = "paused";
inline constexpr const char* kPropPlayerName = "playername";
inline constexpr const char* kPropSourceTcpFirst = "sourcetcpfirst";
inline constexpr const char* kPropSourceOnly = "sourceonly";
inline constexpr const char* kPropEnableStreamServer = "enablestreamserver";
inline constexpr const char* kPropCustomParam = "customparam";
inline constexpr const char* kPropZentMsSrc = "zentmssrc";
inline constexpr const char* kPropVodAccessUrl = "vod_accessurl";
inline constexpr const char* kPropVodDowned = "vod_downed";
inline constexpr const char* kPropVodDownPercent = "vod_downpercent";
inline constexpr const char* kPropVodCacheData = "vod_cachedata";
inline constexpr const char* kPropVodMaxTrackPeers = "vod_maxtrackpeers";
inline constexpr const char* kPropVodFullDataTime = "vod_fulldatatime";
inline constexpr const char* kPropVodMimeType = "vod_mimetype";
inline constexpr const char* kPropVodFileBitrate = "vod_filebitrate";
inline constexpr const char* kPropVodFileSize = "vod_filesize";
inline constexpr const char* kPropVodFileHash = "vod_filehash";
inline constexpr const char* kPropVodDownFile = "vod_downfile";
inline constexpr const char* kPropVodP2pFirst = "vod_p2pfirst";
inline constexpr const char* kPropVodAutoDeleteData = "vod_autodeletedata";
inline constexpr const char* kPropLiveDelayTime = "live_delaytime";
inline constexpr const char* kPropLiveBufferTime = "live_buffertime";
inline constexpr const char* kPropLiveHttpBufferTime = "live_httpbuffertime";
inline constexpr const char* kPropLiveSpecifiedIp = "live_specifiedip";
// The service's own: "1" on a stream a web page starts (a request with an
// Origin that `origins=` does not list), which may then reach only public
// addresses. The engine reads it at the start alone.
inline constexpr const char* kPropNetPublicOnly = "net_public_only";

/// Every name above but kPropNetPublicOnly, in the engine's order.
inline constexpr const char* kChannelPropertyNames[] = {
    kPropChanneId,
    kPropStreamType,
    kPropLive,
    kPropVod,
    kPropNatLoginState,
    kPropDownSpeed,
    kPropUpSpeed,
    kPropDownTotal,
    kPropUpTotal,
    kPropConnectedPeers,
    kPropPlayUrl,
    kPropDefaultDls,
    kPropDefaultUls,
    kPropMaxUls,
    kPropMemorySize,
    kPropMaxConnectPeers,
    kPropAuthInfo,
    kPropPlayerState,
    kPropPlaying,
    kPropBuffering,
    kPropPaused,
    kPropPlayerName,
    kPropSourceTcpFirst,
    kPropSourceOnly,
    kPropEnableStreamServer,
    kPropCustomParam,
    kPropZentMsSrc,
    kPropVodAccessUrl,
    kPropVodDowned,
    kPropVodDownPercent,
    kPropVodCacheData,
    kPropVodMaxTrackPeers,
    kPropVodFullDataTime,
    kPropVodMimeType,
    kPropVodFileBitrate,
    kPropVodFileSize,
    kPropVodFileHash,
    kPropVodDownFile,
    kPropVodP2pFirst,
    kPropVodAutoDeleteData,
    kPropLiveDelayTime,
    kPropLiveBufferTime,
    kPropLiveHttpBufferTime,
    kPropLiveSpecifiedIp,
};
inline constexpr size_t kChannelPropertyCount = sizeof kChannelPropertyNames / sizeof kChannelPropertyNames[0];
static_assert(kChannelPropertyCount == 44, "the engine knows 44 channel properties");
