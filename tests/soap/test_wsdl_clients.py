#!/usr/bin/env python3
"""SOAP toolkits build clients from the service's WSDL as installed (the WSDL
and the SOAP encoding schema beside it, nothing fetched) and drive the real
server host over the fake engine: zeep (strict), suds, node's soap, PHP's
SoapClient and a client gSOAP's wsdl2h generated (WsdlClient.cpp, strict).

Each client (wsdl_clients/ and WsdlClient.cpp) makes the same calls and
prints one JSON line per call with the values as its toolkit typed them; it
is given the port, the password, the update origin and the SOAP version.

usage: test_wsdl_clients.py <soap_test_server> <SOAP versions: 1 or 1,2> [--wide-as-text] <client command...>
--wide-as-text: the toolkit gives 64-bit numbers as text (node's soap, as
JavaScript's numbers would round them); every other number it types.
"""
import json
import subprocess
import sys
import unittest

import test_soap  # the Server fixture

CLIENT = None
VERSIONS = ()
WIDE = int
ORIGIN = "http://mirror.example:8080/pkgs/"
URL = "http://127.0.0.1:5001/\u00e9"
MOVIE = "http://media/\u00e9t\u00e9"
ENVELOPES = {"1": "http://schemas.xmlsoap.org/soap/envelope/", "2": "http://www.w3.org/2003/05/soap-envelope"}


def hexed(text):
    return text.encode().hex()


def expected(sid, wide):
    """The lines of every client; `wide` turns 64-bit numbers into what the
    toolkit gives for them."""
    return [
        {"op": "TestConnect", "result": 1},
        {"op": "startStream", "result": 0, "nStreamID": sid, "nVodFileBitrate": 0, "ulChannelID": wide(8589934593),
         "bLiveStream": True},
        {"op": "getStreamURL", "result": 0, "szStreamUrl": URL},
        {"op": "getStreamURL", "result": -17, "szStreamUrl": None},
        {"op": "getStreamURL", "result": -1, "szStreamUrl": None},
        {"op": "getStreamState", "result": 0, "ssl": [[9, "Login ok!"], [16, "Buffer 45%"]]},
        {"op": "getStreamNetInfo", "result": 0, "ulConnectNums": 0, "ulTotalDown": wide(0), "dbVodDownPercent": 0},
        {"op": "notifyStreamPlay", "result": 0},
        {"op": "setProperties", "result": 0},
        {"op": "startVodService", "result": 0},
        {"op": "stopVodService", "result": 0},
        {"op": "checkFileVersion", "result": 0},
        {"op": "downloadCodecs", "result": 0},
        {"op": "stopStream", "result": 0, "bStop": True},
    ]


class WsdlClientTest(unittest.TestCase):
    def run_client(self, version):
        server = test_soap.Server(ini="[update]\nallow=%s\n" % ORIGIN)
        try:
            server.command("script live=1 channel=8589934593 url=" + hexed(URL))
            client = subprocess.Popen(CLIENT + [str(server.port), test_soap.PASSWORD, ORIGIN, version],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                lines = [client.stdout.readline() for _ in range(2)]
                sid = json.loads(lines[1]).get("nStreamID") if lines[1] else None
                started = server.command("record %s" % sid)
                server.command("phase %s 2" % sid)
                server.command("phase %s 9 45" % sid)
                out, _ = client.communicate("go\n", timeout=120)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            self.assertEqual(client.returncode, 0, "".join(lines) + out)
            return sid, [json.loads(line) for line in lines + out.splitlines()], started, server.command(
                "record %s" % sid)
        finally:
            server.close()

    def test_every_operation(self):
        for version in VERSIONS:
            with self.subTest(soap=version):
                sid, lines, started, ended = self.run_client(version)
                self.assertEqual(lines[:-2], expected(sid, WIDE))
                for line in lines[:-2]:
                    self.assertIs(type(line["result"]), int)
                # A wrong password on TestConnect answers a fault.
                self.assertEqual(lines[-2]["op"], "TestConnect")
                self.assertIn("prohibited attribute present", lines[-2].get("fault", ""))
                self.assertEqual(lines[-1], {"op": "sent", "envelope": ENVELOPES[version]})
                # What the requests carried, as the engine got it.
                self.assertIn("ports=5000-6000", started)
                self.assertIn("movie=" + hexed(MOVIE), started)
                self.assertIn("map %s=%s" % (hexed("channeid"), hexed("7")), started)
                self.assertIn("stops=1", ended)
                self.assertIn("map %s=%s" % (hexed("maxuls"), hexed("3")), ended)


if __name__ == "__main__":
    test_soap.SERVER = sys.argv.pop(1)
    VERSIONS = sys.argv.pop(1).split(",")
    if sys.argv[1] == "--wide-as-text":
        WIDE = str
        del sys.argv[1]
    CLIENT = sys.argv[1:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
