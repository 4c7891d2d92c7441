#!/usr/bin/python3
"""zeep, strict and offline, drives the service from its WSDL as installed.
usage: zeep_client.py <wsdl> <port> <password> <update origin> <SOAP version 1|2>
The calls and the lines printed are those of test_wsdl_clients.py."""
import json
import sys
import urllib.parse

import zeep
from zeep.plugins import HistoryPlugin
from zeep.transports import Transport


class OfflineTransport(Transport):
    """Loads documents from local files only: the installed files must be enough."""

    def load(self, url):
        if urllib.parse.urlsplit(url).scheme not in ("", "file"):
            raise AssertionError("the WSDL needs a document from the network: " + url)
        return super().load(url)


def main(wsdl, port, pwd, origin, version):
    history = HistoryPlugin()
    client = zeep.Client(wsdl, transport=OfflineTransport(timeout=20), plugins=[history],
                         settings=zeep.Settings(strict=True))
    s = client.create_service("{urn:ZentStream}ZentStream" + ("12" if version == "2" else ""),
                              "http://127.0.0.1:%s/" % port)

    def out(op, **fields):
        print(json.dumps(dict(op=op, **fields)), flush=True)

    def connect(password):
        try:
            out("TestConnect", result=s.TestConnect(password=password))
        except zeep.exceptions.Fault as fault:
            out("TestConnect", fault=fault.message)

    connect(pwd)
    r = s.startStream(pwd=pwd, pStreamInfo={
        "strMovieURL": "http://media/\u00e9t\u00e9", "ulPortRange": 0x17701388,
        "propList": {"item": [{"szPropName": "channeid", "szPropValue": "7"}]}})
    out("startStream", result=r.result, nStreamID=r.nStreamID, nVodFileBitrate=r.nVodFileBitrate,
        ulChannelID=r.ulChannelID, bLiveStream=r.bLiveStream)
    sid = r.nStreamID
    sys.stdin.readline()
    for password, stream in ((pwd, sid), (pwd, sid + 1000), (pwd + "x", sid)):
        r = s.getStreamURL(pwd=password, nStreamID=stream)
        out("getStreamURL", result=r.result, szStreamUrl=r.szStreamUrl)
    r = s.getStreamState(pwd=pwd, nStreamID=sid)
    out("getStreamState", result=r.result, ssl=[[i.ulStateID, i.szStateDesc] for i in r.ssl])
    r = s.getStreamNetInfo(pwd=pwd, nStreamID=sid)
    out("getStreamNetInfo", result=r.result, ulConnectNums=r.ulConnectNums, ulTotalDown=r.ulTotalDown,
        dbVodDownPercent=r.dbVodDownPercent)
    out("notifyStreamPlay", result=s.notifyStreamPlay(pwd=pwd, nStreamID=sid, nPlayState=2))
    out("setProperties", result=s.setProperties(pwd=pwd, nStreamID=sid, propertylist={
        "item": [{"szPropName": "maxuls", "szPropValue": "3"}]}))
    out("startVodService", result=s.startVodService(pwd=pwd))
    out("stopVodService", result=s.stopVodService(pwd=pwd))
    out("checkFileVersion", result=s.checkFileVersion(pwd=pwd, szUpdateURL=origin + "setup"))
    out("downloadCodecs", result=s.downloadCodecs(pwd=pwd, pInfo={"nStreamID": sid, "szUpdateURL": origin + "codecs"}))
    r = s.stopStream(pwd=pwd, nStreamID=sid)
    out("stopStream", result=r.result, bStop=r.bStop)
    connect(pwd + "x")
    out("sent", envelope=history.last_sent["envelope"].tag.split("}")[0][1:])
    client.transport.session.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
