# soapcpp2 2.8 and its runtime do four things differently from what the
# service's clients know, and none has a runtime setting that fits:
# - every RPC response element qualified ("ns:xResponse"); the clients expect
#   them unqualified, all but ns:TestConnectResponse;
# - SOAP-encoded arrays without xsi:type="SOAP-ENC:Array"; the array start
#   is handed to ArrayStart.cpp, which writes it;
# - an unqualified child name matches only an unprefixed tag in no
#   namespace, so <ns:pwd> or <pwd xmlns="urn:x"> is skipped. The service's
#   clients qualify children as they please: every unprefixed child name a
#   reader expects gets a leading colon, which the runtime matches by local
#   name alone whatever the prefix. Request elements ("ns:...") keep their
#   namespace check, and writers are untouched. (SOAP_XML_IGNORENS would drop
#   that check too, and the envelope's and xsi:type's.)
# - texts are read by the runtime's soap_instring, which leaves the id of an
#   empty element out: StringIn.cpp reads them and enters it.
file(READ "${SERVICE}" text)
string(REGEX REPLACE "\"ns:([A-Za-z]+Response)\", \"\"" "\"\\1\", \"\"" text "${text}")
string(REPLACE "\"TestConnectResponse\", \"\"" "\"ns:TestConnectResponse\", \"\"" text "${text}")
file(WRITE "${SERVICE}" "${text}")

file(READ "${SERIALIZERS}" text)
string(REGEX REPLACE "(soap_in_[A-Za-z0-9_]+\\(soap, \")([A-Za-z][A-Za-z0-9_]*\")" "\\1:\\2" text "${text}")
string(REGEX REPLACE "soap_instring\\(soap, tag, a, type, (SOAP_TYPE_[A-Za-z0-9_]+), 1, 0, -1, NULL\\)"
  "zent_instring(soap, tag, a, type, \\1)" text "${text}")
string(REPLACE "soap_array_begin_out(soap, tag, id, t, NULL)" "zent_array_begin_out(soap, tag, id, t)" text "${text}")
string(REPLACE "#include \"soapH.h\"" "#include \"soapH.h\"\nint zent_array_begin_out(struct soap*, const char*, int, const char*);\nchar** zent_instring(struct soap*, const char*, char**, const char*, int);" text "${text}")
file(WRITE "${SERIALIZERS}" "${text}")
