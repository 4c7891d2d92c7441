# The object door end to end: a player process of the test build, the door
# tests (which also drive zentstream-ctl, and soap_test_server when built).
add_executable(door_test_client ${CMAKE_CURRENT_LIST_DIR}/DoorTestClient.cpp)
target_link_libraries(door_test_client PRIVATE zent_door zent_pack)
set_target_properties(door_test_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_TEST_DIR})

zent_test(host_door_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DoorTest.cpp
  LIBS zent_door zent_stream zent_settings fake_engine_client LABELS concurrency)
add_dependencies(host_door_test door_test_client zentstream-ctl)
target_compile_definitions(host_door_test PRIVATE ZENT_CTL="$<TARGET_FILE:zentstream-ctl>")
