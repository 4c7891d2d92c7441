#!/usr/bin/env python3
"""Independent SOAP clients built from the service's WSDL as installed (the
WSDL and the SOAP encoding schema beside it, nothing fetched) drive the real
server host: zeep, and a client generated from the WSDL by gSOAP's wsdl2h
(WsdlClient.cpp), both strict."""
import os
import subprocess
import sys
import unittest
import urllib.parse

import zeep
from zeep.transports import Transport

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_soap  # noqa: E402  (the Server fixture)

WSDL = None
GSOAP_CLIENT = None
ORIGIN = "http://mirror.example:8080/pkgs/"
URL = "http://127.0.0.1:5001/\u00e9"


class OfflineTransport(Transport):
    """Loads documents from local files only: the installed files must be enough."""

    def load(self, url):
        scheme = urllib.parse.urlsplit(url).scheme
        if scheme not in ("", "file"):
            raise AssertionError("the WSDL needs a document from the network: " + url)
        return super().load(url)


def update_server():
    return test_soap.Server(ini="[update]\nallow=%s\n" % ORIGIN)


class ZeepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = update_server()
        cls.clients = []

    @classmethod
    def tearDownClass(cls):
        for client in cls.clients:
            client.transport.session.close()  # let the worker go before the server stops
        cls.server.close()

    def service(self):
        client = zeep.Client(WSDL, transport=OfflineTransport(timeout=20), settings=zeep.Settings(strict=True))
        self.clients.append(client)
        return client.create_service("{urn:ZentStream}ZentStream", "http://127.0.0.1:%d/" % self.server.port)

    def test_every_operation(self):
        s, pw = self.service(), test_soap.PASSWORD
        self.assertEqual(s.TestConnect(password=pw), 1)
        info = {"strMovieURL": "http://media/\u00e9t\u00e9", "ulPortRange": 0x17701388,
                "propList": [{"szPropName": "channeid", "szPropValue": "7"}]}
        self.server.command("script live=1 channel=8589934593 url=" + URL.encode().hex())
        started = s.startStream(pwd=pw, pStreamInfo=info)
        self.assertEqual(started.result, 0)
        self.assertEqual(started.ulChannelID, 8589934593)
        self.assertTrue(started.bLiveStream)
        sid = started.nStreamID
        rec = self.server.command("record %d" % sid)
        self.assertIn("ports=5000-6000", rec)
        self.assertIn("movie=" + "http://media/\u00e9t\u00e9".encode().hex(), rec)

        url = s.getStreamURL(pwd=pw, nStreamID=sid)
        self.assertEqual((url.result, url.szStreamUrl), (0, URL))
        empty = s.getStreamState(pwd=pw, nStreamID=sid)
        self.assertEqual(empty.result, 0)
        self.assertFalse(empty.ssl)
        self.server.command("phase %d 2" % sid)
        self.server.command("phase %d 9 45" % sid)
        states = s.getStreamState(pwd=pw, nStreamID=sid)
        # SOAP-encoded array items reach zeep as plain elements (the schema's
        # Array holds "any"); their content is what counts here.
        def pair(item):
            if hasattr(item, "ulStateID"):
                return int(item.ulStateID), item.szStateDesc
            return int(item.findtext("ulStateID")), item.findtext("szStateDesc")
        self.assertEqual([pair(i) for i in states.ssl], [(9, "Login ok!"), (16, "Buffer 45%")])

        self.assertEqual(s.getStreamNetInfo(pwd=pw, nStreamID=sid).result, 0)
        self.assertEqual(s.notifyStreamPlay(pwd=pw, nStreamID=sid, nPlayState=2), 0)
        self.assertEqual(s.setProperties(pwd=pw, nStreamID=sid,
                                         propertylist=[{"szPropName": "maxuls", "szPropValue": "3"}]), 0)
        self.assertIn("map %s=%s" % (b"maxuls".hex(), b"3".hex()), self.server.command("record %d" % sid))
        self.assertEqual(s.startVodService(pwd=pw), 0)
        self.assertEqual(s.stopVodService(pwd=pw), 0)
        self.assertEqual(s.checkFileVersion(pwd=pw, szUpdateURL=ORIGIN + "setup"), 0)
        self.assertEqual(s.downloadCodecs(pwd=pw, pInfo={"nStreamID": sid, "szUpdateURL": ORIGIN + "codecs"}), 0)
        self.assertEqual(s.stopStream(pwd=pw, nStreamID=sid).bStop, True)

    def test_failed_stream_url(self):
        # A failed getStreamURL leaves its null szStreamUrl out.
        s = self.service()
        for pwd, result in [(test_soap.PASSWORD, -17), ("wrong", -1)]:
            failed = s.getStreamURL(pwd=pwd, nStreamID=999)
            self.assertEqual((failed.result, failed.szStreamUrl), (result, None))


class GsoapClientTest(unittest.TestCase):
    def test_every_operation(self):
        server = update_server()
        try:
            server.command("script live=1 channel=8589934593 url=" + URL.encode().hex())
            client = subprocess.Popen([GSOAP_CLIENT, str(server.port), test_soap.PASSWORD, ORIGIN + "codecs"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                lines = [client.stdout.readline().strip() for _ in range(2)]
                self.assertEqual(lines, ["TestConnect 1", "startStream 0 1 8589934593 1 0"])
                server.command("phase 1 2")
                server.command("phase 1 9 45")
                out, _ = client.communicate("go\n", timeout=120)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            self.assertEqual(client.returncode, 0, out)
            # The failed getStreamURL: "result" alone, szStreamUrl read as absent.
            self.assertEqual(out.splitlines(), [
                "getStreamURL 0 " + URL, "getStreamURL -17 (null)", "getStreamState 0 9:Login ok! 16:Buffer 45%",
                "getStreamNetInfo 0 0 0", "notifyStreamPlay 0", "setProperties 0", "startVodService 0",
                "stopVodService 0", "checkFileVersion 0", "downloadCodecs 0", "stopStream 0 1"])
        finally:
            server.close()


if __name__ == "__main__":
    WSDL = sys.argv.pop(1)
    test_soap.SERVER = sys.argv.pop(1)
    if "--gsoap-client" in sys.argv:
        at = sys.argv.index("--gsoap-client")
        GSOAP_CLIENT = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    unittest.main(verbosity=2)
