# Debian's hardening flags for optimised builds that go into the package:
# fortified functions, stack protector, read-only relocations bound at
# start. Taken from dpkg-buildflags, as Debian's own packages take them;
# sanitizer and debug builds keep their own flags.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ZENT_SANITIZE AND NOT ZENT_FUZZ)
  find_program(ZENT_DPKG_BUILDFLAGS dpkg-buildflags)
  if(ZENT_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${ZENT_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # -O2 and -g stay the build type's business.
      list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g)$")
      set(ZENT_HARDENING_${kind} ${flags})
    endforeach()
    add_compile_options(${ZENT_HARDENING_CPPFLAGS})
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZENT_HARDENING_CXXFLAGS}>")
    add_compile_options("$<$<COMPILE_LANGUAGE:C>:${ZENT_HARDENING_CFLAGS}>")
    add_link_options(${ZENT_HARDENING_LDFLAGS})
  else()
    message(WARNING "dpkg-buildflags not found: the build has no Debian hardening flags")
  endif()
endif()
