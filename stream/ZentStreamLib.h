// Interface description of the type library ZentStreamLib: the class
// ZentStreamSvr, its dual interface IZentStreamSvr and the empty event
// interface _IZentStreamSvrEvents. The dispatch ids are the wire numbers of
// the object door; they never change.
#pragma once

#include <cstdint>

#include "platform/Com.h"

using ULONGLONG = uint64_t;

extern const CLSID CLSID_ZentStreamSvr;
extern const IID IID_IZentStreamSvr;
extern const IID DIID__IZentStreamSvrEvents;
extern const GUID LIBID_ZentStreamLib;
extern const GUID APPID_ZentStream;

enum ZentStreamDispId : int32_t {
  kDispStartStream = 1,
  kDispStopStream = 2,
  kDispGetStreamURL = 3,
  kDispGetStreamState = 4,
  kDispGetNetInfo = 5,
  kDispGetVodDownInfo = 6,
  kDispGetVodFileBitrate = 7,
  kDispNotifyPlayState = 8,
  kDispIsLiveStream = 9,
  kDispCanWork = 10,
  kDispSetProperty = 11,
  kDispStartVodService = 12,
  kDispStopVodService = 13,
  kDispGetChannelID = 14,
  kDispCheckSetupVersion = 15,
  kDispDownloadCodecs = 16,
  kDispEnableCheckTimer = 17,
};

/// The players' interface of a stream object. Methods in dispatch-id order;
/// every method returns an HRESULT and never throws. Strings are BSTRs owned
/// by the caller; out strings are new BSTRs the caller frees.
struct IZentStreamSvr : IUnknown {
  virtual HRESULT StartStream(BSTR bsNat, BSTR bsCGI, BSTR bsAction, BSTR bsStun, ULONG ulPortRange,
                              BSTR bsMovieURL, const uint8_t* lpPropertiesData, ULONG ulSize,
                              ULONG* pulStreamID) = 0;                                               // 1
  virtual HRESULT StopStream(ULONG ulStreamID) = 0;                                                  // 2
  virtual HRESULT GetStreamURL(ULONG ulStreamID, BSTR* bsStreamURL) = 0;                             // 3
  virtual HRESULT GetStreamState(ULONG ulStreamID, ULONG* ulState, BSTR* bsStateDesc,
                                 VARIANT_BOOL* vbHaveMoreState) = 0;                                 // 4
  virtual HRESULT GetNetInfo(ULONG ulStreamID, ULONG* pulConnect, ULONG* pulDownSpeed, ULONG* pulUpSpeed,
                             ULONGLONG* pulTotalDown, ULONGLONG* pulTotalUp, double* pdbNetState) = 0;  // 5
  virtual HRESULT GetVodDownInfo(ULONG ulStreamID, ULONGLONG* pulDownloaded, double* pdbDownPercent) = 0;  // 6
  virtual HRESULT GetVodFileBitrate(ULONG ulStreamID, ULONG* pulVodBitrate) = 0;                    // 7
  virtual HRESULT NotifyPlayState(ULONG ulStreamID, ULONG ulState) = 0;                             // 8
  virtual HRESULT IsLiveStream(ULONG ulStreamID, VARIANT_BOOL* pvbLive) = 0;                        // 9
  virtual HRESULT CanWork(VARIANT_BOOL* pvbCanwork) = 0;                                             // 10
  virtual HRESULT SetProperty(ULONG ulStreamID, BSTR bsName, BSTR bsValue) = 0;                     // 11
  virtual HRESULT StartVodService() = 0;                                                             // 12
  virtual HRESULT StopVodService() = 0;                                                              // 13
  virtual HRESULT GetChannelID(ULONG ulStreamID, ULONGLONG* pulChannelId) = 0;                      // 14
  virtual HRESULT CheckSetupVersion(BSTR bsUpdateUrl) = 0;                                           // 15
  virtual HRESULT DownloadCodecs(ULONG ulStreamID, BSTR bsUpdateUrl) = 0;                           // 16
  virtual HRESULT get_EnableCheckTimer(VARIANT_BOOL* pVal) = 0;                                      // 17
  virtual HRESULT put_EnableCheckTimer(VARIANT_BOOL newVal) = 0;                                     // 17

 protected:
  ~IZentStreamSvr() = default;
};
