# The SOAP service: stubs generated from ZentStream.gsoap.h at build time into
# the build folder, the handlers, the policy answer and the server host.
pkg_check_modules(GSOAP REQUIRED IMPORTED_TARGET gsoap++>=2.8)
find_program(SOAPCPP2 soapcpp2 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(pugixml REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)

set(ZENT_SOAP_GEN ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(ZENT_SOAP_GEN_DIR ${ZENT_SOAP_GEN} PARENT_SCOPE)
set(ZENT_SOAP_GENERATED
  ${ZENT_SOAP_GEN}/soapC.cpp
  ${ZENT_SOAP_GEN}/soapH.h
  ${ZENT_SOAP_GEN}/soapStub.h
  ${ZENT_SOAP_GEN}/soapZentStreamService.cpp
  ${ZENT_SOAP_GEN}/soapZentStreamService.h
  ${ZENT_SOAP_GEN}/ZentStream.nsmap
  ${ZENT_SOAP_GEN}/ZentStream.wsdl
  ${ZENT_SOAP_GEN}/soap-encoding.xsd
)
add_custom_command(
  OUTPUT ${ZENT_SOAP_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENT_SOAP_GEN}
  COMMAND ${SOAPCPP2} -i -S -L -x -e -1 -z2 -d${ZENT_SOAP_GEN} -I/usr/share/gsoap/import
          ${CMAKE_CURRENT_SOURCE_DIR}/ZentStream.gsoap.h
  COMMAND ${CMAKE_COMMAND} -DSERVICE=${ZENT_SOAP_GEN}/soapZentStreamService.cpp
          -DSERIALIZERS=${ZENT_SOAP_GEN}/soapC.cpp -DWSDL=${ZENT_SOAP_GEN}/ZentStream.wsdl
          -P ${CMAKE_CURRENT_SOURCE_DIR}/postprocess.cmake
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/document_wsdl.py ${ZENT_SOAP_GEN}/ZentStream.wsdl
          ${ZENT_SOAP_GEN}/soapZentStreamService.cpp
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/soap-encoding.xsd ${ZENT_SOAP_GEN}/soap-encoding.xsd
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ZentStream.gsoap.h ${CMAKE_CURRENT_SOURCE_DIR}/postprocess.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/document_wsdl.py ${CMAKE_CURRENT_SOURCE_DIR}/soap-encoding.xsd
  COMMENT "Generating the SOAP stubs with soapcpp2"
  VERBATIM)

# What is read and checked before the runtime sees a request.
add_library(zent_soap_request STATIC RequestCheck.cpp RequestReader.cpp SoapConnection.cpp)
target_include_directories(zent_soap_request PUBLIC ${CMAKE_SOURCE_DIR} ${HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(zent_soap_request PUBLIC ${HTTP_PARSER_LIBRARY} PRIVATE pugixml::pugixml)

add_library(zent_soap STATIC
  ${ZENT_SOAP_GEN}/soapC.cpp
  ${ZENT_SOAP_GEN}/soapZentStreamService.cpp
  ArrayStart.cpp
  StringIn.cpp
  HandlerContext.cpp
  PasswordLimiter.cpp
  ZentStreamService.cpp
  WSServer.cpp
)
target_include_directories(zent_soap PUBLIC ${ZENT_SOAP_GEN})
# The handlers are the subclass's to write: no empty defaults in the generated class.
target_compile_definitions(zent_soap PUBLIC WITH_PURE_VIRTUAL)
target_link_libraries(zent_soap PUBLIC zent_soap_request zent_settings zent_update_settings zent_stream zent_platform zent_log PkgConfig::GSOAP
  Boost::thread Boost::chrono)
# Generated code is not ours to tidy.
set_source_files_properties(${ZENT_SOAP_GEN}/soapC.cpp ${ZENT_SOAP_GEN}/soapZentStreamService.cpp
  PROPERTIES COMPILE_OPTIONS "-w")

# The WSDL is an artefact of the build and is installed with the service
# (packaging/Packaging.cmake), the SOAP encoding schema it imports beside it.
add_custom_target(zent_wsdl ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZENT_SOAP_GEN}/ZentStream.wsdl ${ZENT_SOAP_GEN}/soap-encoding.xsd
          ${ZENT_BIN_DIR}
  DEPENDS ${ZENT_SOAP_GEN}/ZentStream.wsdl ${ZENT_SOAP_GEN}/soap-encoding.xsd)
