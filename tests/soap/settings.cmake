# The platform pieces the settings stand on are tested here too.
zent_test(platform_settings_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/ProfileTest.cpp ${CMAKE_SOURCE_DIR}/tests/platform/SharedMemoryTest.cpp
  LIBS zent_platform)

zent_test(soap_settings_test SOURCES SettingsTest.cpp LIBS zent_settings zent_update_settings LABELS concurrency)
add_dependencies(soap_settings_test zentstream-passwd)
target_compile_definitions(soap_settings_test PRIVATE ZENT_PASSWD_TOOL="$<TARGET_FILE:zentstream-passwd>")

zent_test(soap_request_test SOURCES RequestReaderTest.cpp LIBS zent_soap_request)
