add_executable(soap_test_server SoapTestServer.cpp)
target_link_libraries(soap_test_server PRIVATE zent_soap fake_engine_client)
set_target_properties(soap_test_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_TEST_DIR})
add_dependencies(soap_test_server p2pcore_fake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME soap_end_to_end
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_soap.py $<TARGET_FILE:soap_test_server>)
set_tests_properties(soap_end_to_end PROPERTIES
  ENVIRONMENT "LC_ALL=C.UTF-8;ZENT_PASSWD_TOOL=$<TARGET_FILE:zentstream-passwd>" TIMEOUT 600 LABELS concurrency)
add_dependencies(soap_test_server zentstream-passwd)

# Debian's chromium, headless; the test skips with a message without it.
add_test(NAME soap_browser
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_browser.py $<TARGET_FILE:soap_test_server>)
set_tests_properties(soap_browser PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)

# A client generated from the WSDL as installed, at build time, in the
# runtime's strict mode (WsdlClient.cpp).
find_program(WSDL2H wsdl2h REQUIRED)
pkg_check_modules(GSOAP_CLIENT REQUIRED IMPORTED_TARGET gsoap++>=2.8)
set(wsdl_client_gen ${CMAKE_CURRENT_BINARY_DIR}/wsdl_client)
add_custom_command(
  OUTPUT ${wsdl_client_gen}/soapC.cpp ${wsdl_client_gen}/soapClient.cpp ${wsdl_client_gen}/soapH.h
         ${wsdl_client_gen}/ZentStream.nsmap
  COMMAND ${CMAKE_COMMAND} -E make_directory ${wsdl_client_gen}
  COMMAND ${WSDL2H} -W -x -L -o ${wsdl_client_gen}/client.h ${ZENT_SOAP_GEN_DIR}/ZentStream.wsdl
  COMMAND ${SOAPCPP2} -C -L -x -d${wsdl_client_gen} -I/usr/share/gsoap/import ${wsdl_client_gen}/client.h
  DEPENDS ${ZENT_SOAP_GEN_DIR}/ZentStream.wsdl ${ZENT_SOAP_GEN_DIR}/soap-encoding.xsd
  COMMENT "Generating a SOAP client from the service's WSDL"
  VERBATIM)
add_executable(soap_wsdl_client_program WsdlClient.cpp ${wsdl_client_gen}/soapC.cpp ${wsdl_client_gen}/soapClient.cpp)
target_include_directories(soap_wsdl_client_program PRIVATE ${wsdl_client_gen})
add_dependencies(soap_wsdl_client_program zent_wsdl)  # the WSDL is made in soap/
target_link_libraries(soap_wsdl_client_program PRIVATE PkgConfig::GSOAP_CLIENT)
set_source_files_properties(${wsdl_client_gen}/soapC.cpp ${wsdl_client_gen}/soapClient.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
set_target_properties(soap_wsdl_client_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_TEST_DIR})

# Clients that SOAP toolkits build from the WSDL as installed, each over
# SOAP 1.1 and, where the toolkit speaks it, 1.2 (test_wsdl_clients.py):
# Debian's python3-zeep, python3-suds and php-soap, node's soap from the npm
# registry (scripts/setup installs it beside its client), and a gSOAP client
# generated from the WSDL at build time in the runtime's strict mode.
set(wsdl_clients ${CMAKE_CURRENT_SOURCE_DIR}/wsdl_clients)
set(wsdl ${ZENT_SOAP_GEN_DIR}/ZentStream.wsdl)
find_program(NODE node REQUIRED)
find_program(PHP php REQUIRED)
function(zent_wsdl_client_test toolkit versions)
  add_test(NAME soap_wsdl_${toolkit}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_wsdl_clients.py $<TARGET_FILE:soap_test_server>
            ${versions} ${ARGN})
  set_tests_properties(soap_wsdl_${toolkit} PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 300)
endfunction()
zent_wsdl_client_test(zeep 1,2 /usr/bin/python3 ${wsdl_clients}/zeep_client.py ${wsdl})
zent_wsdl_client_test(suds 1 /usr/bin/python3 ${wsdl_clients}/suds_client.py ${wsdl})
# node's soap over SOAP 1.1 alone: the releases that type SOAP 1.2 answers
# (1.7 on) want node 20.19, newer than Debian 12's node 18; the one pinned
# here gives every 1.2 answer as text.
zent_wsdl_client_test(node 1 --wide-as-text ${NODE} ${wsdl_clients}/node_client.js ${wsdl})
zent_wsdl_client_test(php 1,2 ${PHP} ${wsdl_clients}/php_client.php ${wsdl})
zent_wsdl_client_test(gsoap 1,2 $<TARGET_FILE:soap_wsdl_client_program>)
