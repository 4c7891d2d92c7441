#!/usr/bin/env python3
"""An independent SOAP client (zeep) built from the service's generated WSDL
drives the real server host: the WSDL and the wire must agree with what real
clients expect."""
import os
import sys
import unittest

import zeep
from zeep.transports import Transport

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_soap  # noqa: E402  (the Server fixture)

WSDL = None
ENCODING_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soap-encoding.xsd")


class LocalTransport(Transport):
    """Serves the SOAP encoding schema from the tests' own copy: no network."""

    def load(self, url):
        if url.startswith("http://schemas.xmlsoap.org/soap/encoding"):
            with open(ENCODING_SCHEMA, "rb") as f:
                return f.read()
        return super().load(url)


class ZeepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = test_soap.Server()
        # Not strict: the service leaves null texts out of a response (a
        # failed getStreamURL has no szStreamUrl), which RPC parts call required.
        client = zeep.Client(WSDL, transport=LocalTransport(timeout=20), settings=zeep.Settings(strict=False))
        cls.client = client
        cls.service = client.create_service("{urn:ZentStream}ZentStream", "http://127.0.0.1:%d/" % cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.client.transport.session.close()  # let the worker go before the server stops
        cls.server.close()

    def test_session(self):
        s = self.service
        self.assertEqual(s.TestConnect(password=test_soap.PASSWORD), 1)
        info = {"strMovieURL": "http://media/\u00e9t\u00e9", "ulPortRange": 0x17701388,
                "propList": [{"szPropName": "channeid", "szPropValue": "7"}]}
        self.server.command("script live=1 channel=8589934593")
        started = s.startStream(pwd=test_soap.PASSWORD, pStreamInfo=info)
        self.assertEqual(started.result, 0)
        self.assertEqual(started.ulChannelID, 8589934593)
        self.assertTrue(started.bLiveStream)
        sid = started.nStreamID
        rec = self.server.command("record %d" % sid)
        self.assertIn("ports=5000-6000", rec)
        self.assertIn("movie=" + "http://media/\u00e9t\u00e9".encode().hex(), rec)

        empty = s.getStreamState(pwd=test_soap.PASSWORD, nStreamID=sid)
        self.assertEqual(empty.result, 0)
        self.assertFalse(empty.ssl)
        self.server.command("phase %d 2" % sid)
        self.server.command("phase %d 9 45" % sid)
        states = s.getStreamState(pwd=test_soap.PASSWORD, nStreamID=sid)
        # SOAP-encoded array items reach zeep as plain elements (the schema's
        # Array holds "any"); their content is what counts here.
        def pair(item):
            if hasattr(item, "ulStateID"):
                return int(item.ulStateID), item.szStateDesc
            return int(item.findtext("ulStateID")), item.findtext("szStateDesc")
        self.assertEqual([pair(i) for i in states.ssl], [(9, "Login ok!"), (16, "Buffer 45%")])

        net = s.getStreamNetInfo(pwd=test_soap.PASSWORD, nStreamID=sid)
        self.assertEqual(net.result, 0)
        self.assertEqual(s.stopStream(pwd=test_soap.PASSWORD, nStreamID=sid).bStop, True)
        self.assertEqual(s.getStreamURL(pwd="wrong", nStreamID=sid).result, -1)


if __name__ == "__main__":
    WSDL = sys.argv.pop(1)
    test_soap.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
