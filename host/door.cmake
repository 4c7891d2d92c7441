# The object door: the socket server and client of the mini-COM's local
# servers, and the marshalling of IZentStreamSvr through it.
add_library(zent_door STATIC ${CMAKE_SOURCE_DIR}/platform/Door.cpp ${CMAKE_SOURCE_DIR}/platform/DoorWire.cpp ${CMAKE_SOURCE_DIR}/platform/DoorServer.cpp ${CMAKE_SOURCE_DIR}/platform/DoorChannel.cpp ${CMAKE_CURRENT_LIST_DIR}/ZentStreamMarshal.cpp)
target_link_libraries(zent_door PUBLIC zent_platform zent_stream_lib zent_log Threads::Threads)
