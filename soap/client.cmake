# The SOAP client: the proxy class and serializers generated at build time
# from the same service description as the service, so zentstream-ctl, the
# service and the WSDL cannot drift apart. The client reads any response
# element name, so the service's unqualified answers need no edit here.
set(ZENT_SOAP_CLIENT_GEN ${CMAKE_CURRENT_BINARY_DIR}/client)
set(ZENT_SOAP_CLIENT_GENERATED
  ${ZENT_SOAP_CLIENT_GEN}/soapC.cpp
  ${ZENT_SOAP_CLIENT_GEN}/soapH.h
  ${ZENT_SOAP_CLIENT_GEN}/soapStub.h
  ${ZENT_SOAP_CLIENT_GEN}/soapZentStreamProxy.cpp
  ${ZENT_SOAP_CLIENT_GEN}/soapZentStreamProxy.h
  ${ZENT_SOAP_CLIENT_GEN}/ZentStream.nsmap
)
add_custom_command(
  OUTPUT ${ZENT_SOAP_CLIENT_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENT_SOAP_CLIENT_GEN}
  COMMAND ${SOAPCPP2} -i -C -L -x -e -1 -z2 -d${ZENT_SOAP_CLIENT_GEN} -I/usr/share/gsoap/import
          ${CMAKE_CURRENT_SOURCE_DIR}/ZentStream.gsoap.h
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ZentStream.gsoap.h
  COMMENT "Generating the SOAP client stubs with soapcpp2"
  VERBATIM)

add_library(zent_soap_client STATIC ${ZENT_SOAP_CLIENT_GEN}/soapC.cpp ${ZENT_SOAP_CLIENT_GEN}/soapZentStreamProxy.cpp)
target_include_directories(zent_soap_client PUBLIC ${ZENT_SOAP_CLIENT_GEN})
target_link_libraries(zent_soap_client PUBLIC PkgConfig::GSOAP)
set_source_files_properties(${ZENT_SOAP_CLIENT_GEN}/soapC.cpp ${ZENT_SOAP_CLIENT_GEN}/soapZentStreamProxy.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
