#!/usr/bin/env python3
"""Rewrites the WSDL soapcpp2 writes (RPC/encoded) as document/literal with
the same bytes on the wire, in place.

WSDL 1.1 gives an RPC part no occurrence, so the RPC description holds every
child of every answer required, while the service leaves a null text out (a
failed getStreamURL has no szStreamUrl): strict clients rejected the answer.
Described as elements, each child says what the wire does: a text that can be
null is minOccurs="0" (nillable in requests, where xsi:nil is read), and the
request element lies in urn:ZentStream while the answers but one lie in no
namespace, as the service writes them.

usage: document_wsdl.py <ZentStream.wsdl> <soapZentStreamService.cpp>
"""
import re
import sys

# Types whose element the service reads as absent or null when left out or nil.
NULLABLE = ("xsd:string",)
# Parameters that are pointers in the service description (compounds).
COMPOUND = ("ns:stream-info", "ns:downcodecs-info")


def main(wsdl_path, service_path):
    with open(wsdl_path, encoding="utf-8") as f:
        wsdl = f.read()
    with open(service_path, encoding="utf-8") as f:
        service = f.read()
    # The answers the service writes qualified (postprocess.cmake decides).
    qualified = set(re.findall(r'"ns:([A-Za-z]+Response)", ""', service))

    messages = re.findall(r'<message name="([^"]+)">\n(.*?)</message>', wsdl, re.S)
    if not messages:
        sys.exit("%s: no messages" % wsdl_path)
    outputs = set(re.findall(r'<output message="tns:([^"]+)"/>', wsdl))

    def element(name, parts, request):
        out = ['    <element name="%s">' % name, "      <complexType>", "        <sequence>"]
        for part, ptype in parts:
            occurs = ' minOccurs="1"'
            if ptype in NULLABLE or ptype in COMPOUND:
                occurs = ' minOccurs="0"' + (' nillable="true"' if request else "")
            out.append('          <element name="%s" type="%s"%s maxOccurs="1"/>' % (part, ptype, occurs))
        out += ["        </sequence>", "      </complexType>", "    </element>"]
        return out

    qualified_elements, unqualified_elements, new_messages = [], [], []
    for name, body in messages:
        parts = re.findall(r'<part name="([^"]+)" type="([^"]+)"/>', body)
        request = name not in outputs
        if request or name in qualified:
            qualified_elements += element(name, parts, request)
            new_messages.append('<message name="%s">\n  <part name="parameters" element="ns:%s"/>\n</message>'
                                % (name, name))
        else:
            unqualified_elements += [line.replace("<", "<xsd:").replace("<xsd:/", "</xsd:")
                                     for line in element(name, parts, request)]
            # A name in no namespace: the default namespace is undeclared on
            # the part, which therefore names its own namespace by prefix.
            new_messages.append('<message name="%s">\n  <WSDL:part xmlns="" name="parameters" element="%s"/>\n'
                                '</message>' % (name, name))

    head, rest = wsdl.split("  </schema>\n", 1)
    # Some clients take a name declared in a schema without a target
    # namespace to lie in the default namespace: there is none in this one.
    unqualified_schema = "\n".join(
        ['  <xsd:schema xmlns="" elementFormDefault="unqualified" attributeFormDefault="unqualified">',
         '    <xsd:import namespace="urn:ZentStream"/>'] + unqualified_elements + ["  </xsd:schema>\n"])
    wsdl = head + "\n".join(qualified_elements) + "\n  </schema>\n\n" + unqualified_schema + rest

    first = wsdl.index("<message ")
    last = wsdl.rindex("</message>") + len("</message>")
    wsdl = wsdl[:first] + "\n\n".join(new_messages) + wsdl[last:]

    wsdl = wsdl.replace('style="rpc"', 'style="document"')
    wsdl, count = re.subn(r'<SOAP:body use="encoded" encodingStyle="[^"]*" namespace="[^"]*"/>',
                          '<SOAP:body use="literal"/>', wsdl)
    if count != 2 * len(outputs):
        sys.exit("%s: %d bodies for %d operations" % (wsdl_path, count, len(outputs)))
    with open(wsdl_path, "w", encoding="utf-8") as f:
        f.write(wsdl)


if __name__ == "__main__":
    main(*sys.argv[1:])
