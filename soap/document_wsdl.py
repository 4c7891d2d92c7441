#!/usr/bin/env python3
"""Rewrites the WSDL soapcpp2 writes (RPC/encoded, SOAP 1.1) as document/literal
with the same bytes on the wire, in place, and adds a SOAP 1.2 binding beside
the SOAP 1.1 one.

WSDL 1.1 gives an RPC part no occurrence, so the RPC description holds every
child of every answer required, while the service leaves a null text out (a
failed getStreamURL has no szStreamUrl): strict clients rejected the answer.
Described as elements, each child says what the wire does: a text that can be
null is minOccurs="0" (nillable in requests, where xsi:nil is read), and the
request element lies in urn:ZentStream while the answers but one lie in no
namespace, as the service writes them.

Toolkits read that description in their own terms, and each must come to the
wire's:
- The answers in no namespace are named by an unprefixed reference under an
  undeclared default namespace. Toolkits that follow XML namespaces (zeep,
  wsdl2h, PHP) find them in the schema without a target namespace; others
  (suds, node's soap) put every unprefixed name in the target namespace, so
  the same answers are declared there too.
- The one array in an answer carries xsi:type="SOAP-ENC:Array", which zeep,
  suds and node's soap follow to the encoding schema's Array of anything, and
  then leave its items untyped. zeep must find that type (it fetches the
  encoding namespace from the network for any reference it cannot resolve):
  it comes from soap-encoding.xsd, imported by a schema of its own that
  declares the array's type, which the answers in no namespace name. suds
  resolves an import of a namespace that a schema in the WSDL declares to
  that schema and loads nothing, and node's soap keeps only the last of two
  schemas of one namespace, so it never reads that one (the answers in the
  target namespace describe their array in place): neither sees Array, and
  both type the items from the declared type. zeep types them from the
  global element "item" in no namespace, which is how it reads the content
  of an Array; PHP reads SOAP-encoded arrays by itself.
- Arrays in requests are plain sequences of "item": literal toolkits send
  them so, and the service reads them as it reads SOAP-encoded ones.

usage: document_wsdl.py <ZentStream.wsdl> <soapZentStreamService.cpp>
"""
import re
import sys

# Types whose element the service reads as absent or null when left out or nil.
NULLABLE = ("xsd:string",)
# Parameters that are pointers in the service description (compounds).
COMPOUND = ("ns:stream-info", "ns:downcodecs-info")
ENCODING = "http://schemas.xmlsoap.org/soap/encoding/"
WSDL_SOAP12 = "http://schemas.xmlsoap.org/wsdl/soap12/"


def fail(path, what):
    sys.exit("%s: %s" % (path, what))


def occurs(ptype, request):
    if ptype in NULLABLE or ptype in COMPOUND:
        return ' minOccurs="0"' + (' nillable="true"' if request else "") + ' maxOccurs="1"'
    return ' minOccurs="1" maxOccurs="1"'


def element(name, parts, request, inline=None, prefix=""):
    """A global element of a message's parts; `inline` maps a part type to the
    lines of an anonymous type that replaces it."""
    p = prefix
    out = ['    <%selement name="%s">' % (p, name), "      <%scomplexType>" % p, "        <%ssequence>" % p]
    for part, ptype in parts:
        if inline and ptype in inline:
            out.append('          <%selement name="%s"%s>' % (p, part, occurs(ptype, request)))
            out += ["            " + line for line in inline[ptype]]
            out.append("          </%selement>" % p)
        else:
            out.append('          <%selement name="%s" type="%s"%s/>' % (p, part, ptype, occurs(ptype, request)))
    out += ["        </%ssequence>" % p, "      </%scomplexType>" % p, "    </%selement>" % p]
    return out


def array_types(schema, path):
    """The SOAP-encoded array types of soapcpp2's schema: name -> item element line."""
    pattern = re.compile(r'    <complexType name="([^"]+)">\n\s*<complexContent>\n\s*<restriction base="SOAP-ENC:Array">\n'
                         r'\s*<sequence>\n\s*(<element name="item"[^>]*/>)\n\s*</sequence>\n\s*<attribute [^>]*/>\n'
                         r'\s*</restriction>\n\s*</complexContent>\n\s*</complexType>\n')
    arrays = {m.group(1): m.group(2) for m in pattern.finditer(schema)}
    schema = pattern.sub("", schema)
    if not arrays or "SOAP-ENC:Array" in schema:
        fail(path, "array types not as expected")
    return arrays, schema


def soap12_binding(wsdl, path):
    """A copy of the SOAP 1.1 binding and port for SOAP 1.2. It has no
    soapAction: SOAP 1.2 clients would send an empty action parameter."""
    start = wsdl.index('<binding name="ZentStream"')
    end = wsdl.index("</binding>", start) + len("</binding>")
    binding = wsdl[start:end]
    binding = binding.replace('<binding name="ZentStream"', '<binding name="ZentStream12"', 1)
    binding = binding.replace("<SOAP:binding ", "<SOAP12:binding ")
    binding = binding.replace('<SOAP:operation style="document" soapAction=""/>', '<SOAP12:operation style="document"/>')
    binding = binding.replace("<SOAP:body ", "<SOAP12:body ")
    if "SOAP:" in binding:
        fail(path, "the SOAP 1.1 binding holds more than its SOAP 1.2 copy knows")
    wsdl = wsdl[:end] + "\n\n" + binding + wsdl[end:]
    port = re.search(r'  <port name="ZentStream" binding="tns:ZentStream">\n    <SOAP:address location="([^"]+)"/>\n'
                     r'  </port>\n', wsdl)
    if not port:
        fail(path, "no port to pair")
    port12 = ('  <port name="ZentStream12" binding="tns:ZentStream12">\n    <SOAP12:address location="%s"/>\n'
              '  </port>\n' % port.group(1))
    wsdl = wsdl[:port.end()] + port12 + wsdl[port.end():]
    return wsdl.replace('  xmlns:SOAP="http://schemas.xmlsoap.org/wsdl/soap/"\n',
                        '  xmlns:SOAP="http://schemas.xmlsoap.org/wsdl/soap/"\n  xmlns:SOAP12="%s"\n' % WSDL_SOAP12, 1)


def main(wsdl_path, service_path):
    with open(wsdl_path, encoding="utf-8") as f:
        wsdl = f.read()
    with open(service_path, encoding="utf-8") as f:
        service = f.read()
    # The answers the service writes qualified (postprocess.cmake decides).
    qualified = set(re.findall(r'"ns:([A-Za-z]+Response)", ""', service))

    messages = re.findall(r'<message name="([^"]+)">\n(.*?)</message>', wsdl, re.S)
    if not messages:
        fail(wsdl_path, "no messages")
    outputs = set(re.findall(r'<output message="tns:([^"]+)"/>', wsdl))
    parts_of = {name: re.findall(r'<part name="([^"]+)" type="([^"]+)"/>', body) for name, body in messages}

    head, rest = wsdl.split("  </schema>\n", 1)
    schema_start = head.index("  <schema ")
    prologue, schema = head[:schema_start], head[schema_start:]
    schema, count = re.subn(r'    <import namespace="%s"/>\n' % re.escape(ENCODING), "", schema)
    if count != 1:
        fail(wsdl_path, "no import of the SOAP encoding schema to replace")
    arrays, schema = array_types(schema, wsdl_path)
    answer_arrays = sorted({ptype[3:] for name in outputs for _, ptype in parts_of[name]
                            if ptype.startswith("ns:") and ptype[3:] in arrays})
    items = {re.search(r'type="([^"]+)"', arrays[a]).group(1) for a in answer_arrays}
    if len(items) > 1:
        fail(wsdl_path, "answer arrays of more than one item type: one global item cannot type them all")

    # Arrays in requests: plain sequences, in soapcpp2's schema.
    request_arrays = []
    for name in sorted(set(arrays) - set(answer_arrays)):
        request_arrays += ['    <complexType name="%s">' % name, "      <sequence>", "        " + arrays[name],
                           "      </sequence>", "    </complexType>"]
    # Arrays in answers: with the wire's arrayType, as zeep reads a SOAP array.
    answer_schema = ['  <xsd:schema targetNamespace="urn:ZentStream">',
                     '    <xsd:import namespace="%s" schemaLocation="soap-encoding.xsd"/>' % ENCODING]
    inline = {}
    for name in answer_arrays:
        item = arrays[name].replace("<element ", "<xsd:element ")
        answer_schema += ['    <xsd:complexType name="%s">' % name, "      <xsd:sequence>", "        " + item,
                          "      </xsd:sequence>",
                          '      <xsd:attributeGroup ref="SOAP-ENC:arrayType"/>',
                          "    </xsd:complexType>"]
        inline["ns:" + name] = ["<complexType>", "  <sequence>", "    " + arrays[name], "  </sequence>",
                                "</complexType>"]
    answer_schema.append("  </xsd:schema>\n")
    # The attribute the wire's arrays carry, here for the toolkits that read
    # no encoding schema (soap-encoding.xsd does not declare it again). zeep
    # takes a type for a SOAP array, and answers a list of its items, when
    # it names SOAP-ENC:arrayType among its attributes, and wsdl2h breaks on
    # an attribute of that name outside a restriction of Array: a group of
    # that name, holding the attribute, satisfies both. Declared locally, the
    # attribute refers to no name of its own namespace, which zeep would
    # fetch.
    encoding_schema = ['  <xsd:schema targetNamespace="%s">' % ENCODING, '    <xsd:attributeGroup name="arrayType">',
                       '      <xsd:attribute name="arrayType" type="xsd:string" form="qualified"/>',
                       "    </xsd:attributeGroup>", "  </xsd:schema>\n"]

    target_elements, unqualified_elements, new_messages = [], [], []
    for name, _ in messages:
        parts = parts_of[name]
        request = name not in outputs
        if request or name in qualified:
            target_elements += element(name, parts, request)
            new_messages.append('<message name="%s">\n  <part name="parameters" element="ns:%s"/>\n</message>'
                                % (name, name))
        else:
            target_elements += element(name, parts, request, inline)
            unqualified_elements += element(name, parts, request, prefix="xsd:")
            # A name in no namespace: the default namespace is undeclared on
            # the part, which therefore names its own namespace by prefix.
            new_messages.append('<message name="%s">\n  <WSDL:part xmlns="" name="parameters" element="%s"/>\n'
                                '</message>' % (name, name))
    # Some clients take a name declared in a schema without a target
    # namespace to lie in the default namespace: there is none in this one.
    unqualified_schema = (
        ['  <xsd:schema xmlns="" elementFormDefault="unqualified" attributeFormDefault="unqualified">',
         '    <xsd:import namespace="urn:ZentStream"/>'] + unqualified_elements
        + ['    <xsd:element name="item" type="%s"/>' % item for item in sorted(items)] + ["  </xsd:schema>\n"])

    # The answer arrays' schema comes first: node's soap keeps the later one.
    wsdl = (prologue + "\n".join(answer_schema) + "\n" + "\n".join(encoding_schema) + "\n" + schema
            + "\n".join(request_arrays + target_elements) + "\n  </schema>\n\n" + "\n".join(unqualified_schema) + rest)

    first = wsdl.index("<message ")
    last = wsdl.rindex("</message>") + len("</message>")
    wsdl = wsdl[:first] + "\n\n".join(new_messages) + wsdl[last:]

    wsdl = wsdl.replace('style="rpc"', 'style="document"')
    wsdl, count = re.subn(r'<SOAP:body use="encoded" encodingStyle="[^"]*" namespace="[^"]*"/>',
                          '<SOAP:body use="literal"/>', wsdl)
    if count != 2 * len(outputs):
        fail(wsdl_path, "%d bodies for %d operations" % (count, len(outputs)))
    wsdl = soap12_binding(wsdl, wsdl_path)
    with open(wsdl_path, "w", encoding="utf-8") as f:
        f.write(wsdl)


if __name__ == "__main__":
    main(*sys.argv[1:])
