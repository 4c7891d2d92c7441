add_executable(soap_test_server SoapTestServer.cpp)
target_link_libraries(soap_test_server PRIVATE zent_soap fake_engine_client)
set_target_properties(soap_test_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_TEST_DIR})
add_dependencies(soap_test_server p2pcore_fake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME soap_end_to_end
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_soap.py $<TARGET_FILE:soap_test_server>)
set_tests_properties(soap_end_to_end PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600 LABELS concurrency)

# Debian's chromium, headless; the test skips with a message without it.
add_test(NAME soap_browser
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_browser.py $<TARGET_FILE:soap_test_server>)
set_tests_properties(soap_browser PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)

# zeep comes from Debian's python3-zeep, installed for the system interpreter.
add_test(NAME soap_wsdl_client
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_zeep.py
          ${ZENT_SOAP_GEN_DIR}/ZentStream.wsdl $<TARGET_FILE:soap_test_server>)
set_tests_properties(soap_wsdl_client PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 300)
