# Install layout and the Debian package. Included at the end of the top
# CMakeLists.txt, so that every target, an engine built here included,
# exists when these rules ask for it.
#
# Under the prefix (/usr in the package):
#   lib/zentstream/      the programs, the update prompt's dialog and the
#                        engine beside the service, where it looks for them
#                        (its executable's folder)
#   bin/                 relative links to the three commands
#   share/zentstream/    the WSDL and the SOAP encoding schema it imports
#   share/doc/zentstream the example settings file and the copyright file

set(ZENT_INSTALL_PROGRAM_DIR lib/zentstream)
set(ZENT_COMMANDS zentstream zentstream-ctl zentstream-passwd)

# The update prompt's dialog is a program the service starts from its own
# folder; it is no command of its own.
install(TARGETS ${ZENT_COMMANDS} zentstream-prompt RUNTIME DESTINATION ${ZENT_INSTALL_PROGRAM_DIR})
if(TARGET p2pcore_http)
  # Loaded with dlopen, never run: no execute bit.
  install(TARGETS p2pcore_http LIBRARY DESTINATION ${ZENT_INSTALL_PROGRAM_DIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The links are made here and installed as links, relative so that they hold
# under any prefix and inside a root that is not /. The service resolves
# /proc/self/exe, so started through a link it still finds its engine and
# writes its real path into the unit.
set(links_dir ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${links_dir})
file(RELATIVE_PATH link_target /usr/bin /usr/${ZENT_INSTALL_PROGRAM_DIR})
set(links)
foreach(command ${ZENT_COMMANDS})
  file(CREATE_LINK ${link_target}/${command} ${links_dir}/${command} SYMBOLIC)
  list(APPEND links ${links_dir}/${command})
endforeach()
install(FILES ${links} DESTINATION bin)

install(FILES ${ZENT_SOAP_GEN_DIR}/ZentStream.wsdl ${ZENT_SOAP_GEN_DIR}/soap-encoding.xsd DESTINATION share/zentstream)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zentocx.ini.example ${CMAKE_SOURCE_DIR}/packaging/copyright
  DESTINATION share/doc/zentstream)

# The settings file itself is not shipped: it lives in $XDG_CONFIG_DIRS, the
# service only reads it and works without it, and it holds the
# administrator's password hash. With no file of ours in /etc there is no
# conffile, and an upgrade never asks about one.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentstream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 8d227115 maintainers <maintainers@users.noreply.c-seed-8d227115.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local stream service with a SOAP interface and a pluggable engine")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zentstream serves local players on 127.0.0.1: a SOAP service and an object
door that start, watch and stop live and on-demand streams through an engine
plug-in (p2pcore.so beside the service), and a self-updater that installs
only packages signed by the configured publisher. It runs as the systemd
unit vornik-zentstream-service; zentstream-ctl drives it from a shell.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
