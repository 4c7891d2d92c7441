# soapcpp2 2.8 writes two things differently from what the service's clients
# know, and neither has a runtime setting:
# - every RPC response element qualified ("ns:xResponse"); the clients expect
#   them unqualified, all but ns:TestConnectResponse;
# - SOAP-encoded arrays without xsi:type="SOAP-ENC:Array"; the array start
#   is handed to ArrayStart.cpp, which writes it.
file(READ "${SERVICE}" text)
string(REGEX REPLACE "\"ns:([A-Za-z]+Response)\", \"\"" "\"\\1\", \"\"" text "${text}")
string(REPLACE "\"TestConnectResponse\", \"\"" "\"ns:TestConnectResponse\", \"\"" text "${text}")
file(WRITE "${SERVICE}" "${text}")

file(READ "${SERIALIZERS}" text)
string(REPLACE "soap_array_begin_out(soap, tag, id, t, NULL)" "zent_array_begin_out(soap, tag, id, t)" text "${text}")
string(REPLACE "#include \"soapH.h\"" "#include \"soapH.h\"\nint zent_array_begin_out(struct soap*, const char*, int, const char*);" text "${text}")
file(WRITE "${SERIALIZERS}" "${text}")
