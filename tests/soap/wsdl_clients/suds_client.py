#!/usr/bin/python3
"""suds drives the service from its WSDL as installed; suds speaks SOAP 1.1 only.
usage: suds_client.py <wsdl> <port> <password> <update origin> 1
The calls and the lines printed are those of test_wsdl_clients.py."""
import json
import os
import sys

from suds import WebFault
from suds.client import Client
from suds.plugin import MessagePlugin


class LastSent(MessagePlugin):
    def sending(self, context):
        envelope = context.envelope
        self.envelope = envelope.decode() if isinstance(envelope, bytes) else envelope


def main(wsdl, port, pwd, origin, version):
    if version != "1":
        sys.exit("suds speaks SOAP 1.1 only")
    sent = LastSent()
    client = Client("file://" + os.path.abspath(wsdl), port="ZentStream", location="http://127.0.0.1:%s/" % port,
                    cache=None, timeout=20, plugins=[sent])
    s = client.service

    def out(op, **fields):
        print(json.dumps(dict(op=op, **fields)), flush=True)

    def connect(password):
        try:
            out("TestConnect", result=s.TestConnect(password))
        except WebFault as fault:
            out("TestConnect", fault=fault.fault.faultstring)

    connect(pwd)
    info = client.factory.create("{urn:ZentStream}stream-info")
    info.strMovieURL = "http://media/\u00e9t\u00e9"
    info.ulPortRange = 0x17701388
    info.propList.item = [{"szPropName": "channeid", "szPropValue": "7"}]
    r = s.startStream(pwd, info)
    out("startStream", result=r.result, nStreamID=r.nStreamID, nVodFileBitrate=r.nVodFileBitrate,
        ulChannelID=r.ulChannelID, bLiveStream=r.bLiveStream)
    sid = r.nStreamID
    sys.stdin.readline()
    for password, stream in ((pwd, sid), (pwd, sid + 1000), (pwd + "x", sid)):
        r = s.getStreamURL(password, stream)
        out("getStreamURL", result=r.result, szStreamUrl=getattr(r, "szStreamUrl", None))
    r = s.getStreamState(pwd, sid)
    out("getStreamState", result=r.result, ssl=[[i.ulStateID, i.szStateDesc] for i in r.ssl.item])
    r = s.getStreamNetInfo(pwd, sid)
    out("getStreamNetInfo", result=r.result, ulConnectNums=r.ulConnectNums, ulTotalDown=r.ulTotalDown,
        dbVodDownPercent=r.dbVodDownPercent)
    out("notifyStreamPlay", result=s.notifyStreamPlay(pwd, sid, 2))
    out("setProperties", result=s.setProperties(pwd, sid, {"item": [{"szPropName": "maxuls", "szPropValue": "3"}]}))
    out("startVodService", result=s.startVodService(pwd))
    out("stopVodService", result=s.stopVodService(pwd))
    out("checkFileVersion", result=s.checkFileVersion(pwd, origin + "setup"))
    out("downloadCodecs", result=s.downloadCodecs(pwd, {"nStreamID": sid, "szUpdateURL": origin + "codecs"}))
    r = s.stopStream(pwd, sid)
    out("stopStream", result=r.result, bStop=r.bStop)
    connect(pwd + "x")
    out("sent", envelope=sent.envelope.split('SOAP-ENV="', 1)[1].split('"', 1)[0])


if __name__ == "__main__":
    main(*sys.argv[1:])
