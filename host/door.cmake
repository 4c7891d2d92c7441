# The object door: the socket server and client of the mini-COM's local
# servers, and the marshalling of IZentStreamSvr through it.
add_library(zent_door STATIC ${CMAKE_SOURCE_DIR}/platform/Door.cpp ${CMAKE_CURRENT_LIST_DIR}/ZentStreamMarshal.cpp)
target_link_libraries(zent_door PUBLIC zent_platform zent_stream_lib zent_log Threads::Threads)

# Command-line client of a running service, through the door or SOAP.
add_executable(zentstream-ctl ${CMAKE_CURRENT_LIST_DIR}/ZentStreamCtl.cpp)
target_link_libraries(zentstream-ctl PRIVATE zent_door zent_pack zent_soap_client)
set_target_properties(zentstream-ctl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_BIN_DIR})
