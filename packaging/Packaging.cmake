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
#   share/doc/zentstream the example settings file, the copyright file and
#                        the changelog
#   share/man/           the commands' manual pages
# and /lib/systemd/system the service's unit, the one /install would write.

set(ZENT_INSTALL_PROGRAM_DIR lib/zentstream)
set(ZENT_COMMANDS zentstream zentstream-ctl zentstream-passwd)

# The update prompt's dialog is a program the service starts from its own
# folder; it is no command of its own.
install(TARGETS ${ZENT_COMMANDS} zentstream-prompt RUNTIME DESTINATION ${ZENT_INSTALL_PROGRAM_DIR})
if(TARGET p2pcore_http)
  # Loaded with dlopen, never run: no execute bit.
  # The torrent module beside it: dpkg-shlibdeps makes the package depend
  # on the libtorrent runtime through it.
  install(TARGETS p2pcore_http p2pcore_torrent LIBRARY DESTINATION ${ZENT_INSTALL_PROGRAM_DIR}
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

# The unit the package ships comes from the program's own text, for the
# program's installed path.
set(ZENT_UNIT_NAME vornik-zentstream-service.service)
add_executable(zent-write-unit ${CMAKE_SOURCE_DIR}/packaging/WriteUnit.cpp)
target_link_libraries(zent-write-unit PRIVATE zent_platform)
set_target_properties(zent-write-unit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
set(packaged_unit ${CMAKE_BINARY_DIR}/packaging/${ZENT_UNIT_NAME})
add_custom_command(OUTPUT ${packaged_unit}
  COMMAND zent-write-unit "VORNIK ZentStream Service" /usr/${ZENT_INSTALL_PROGRAM_DIR}/zentstream > ${packaged_unit}
  DEPENDS zent-write-unit VERBATIM)

# Manual pages and the changelog, compressed as Debian wants them: the
# same bytes on every build (-n: no name, no time).
set(man_dir ${CMAKE_BINARY_DIR}/packaging/man)
set(doc_outputs)
foreach(page zentstream.8 zentstream-ctl.1 zentstream-passwd.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(out ${man_dir}/man${section}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}/man${section}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/man/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page} VERBATIM)
  install(FILES ${out} DESTINATION share/man/man${section})
  list(APPEND doc_outputs ${out})
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(zent_package_files ALL DEPENDS ${packaged_unit} ${doc_outputs} ${changelog})
install(FILES ${packaged_unit} DESTINATION /lib/systemd/system)
install(FILES ${changelog} DESTINATION share/doc/zentstream)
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
# The maintainer scripts enable the unit with deb-systemd-helper. libcurl is
# opened with dlopen when first needed (by the update origins and the
# engine), so dpkg-shlibdeps cannot see it; 7.85 for the protocol lists.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), libcurl4 (>= 7.85.0)")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
