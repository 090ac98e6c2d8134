# The packaged build (MUNDOSCOPE_PACKAGE_DEMO_MAP=ON) compiles and links with Debian's
# hardening flags as dpkg-buildflags gives them with every hardening feature on:
# fortified libc calls, stack protector, format checks, read-only relocations bound at
# start (relro, now). Asked once at configure time. Their -O2 and -g are left out: the
# build type gives the optimisation, and the package is stripped anyway. Their prefix
# map names the folder configure ran in; the sources' folder is the one to map.
if(NOT MUNDOSCOPE_PACKAGE_DEMO_MAP)
  return()
endif()
find_program(MUNDOSCOPE_DPKG_BUILDFLAGS dpkg-buildflags
             DOC "Debian's compiler flags for packages (dpkg-dev)")
if(NOT MUNDOSCOPE_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "MUNDOSCOPE_PACKAGE_DEMO_MAP needs dpkg-buildflags (apt-get install dpkg-dev)")
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${MUNDOSCOPE_DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g$|^-O|^-ffile-prefix-map=")
  set(deb_${kind} ${flags})
endforeach()
add_compile_options(${deb_CPPFLAGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. "$<$<COMPILE_LANGUAGE:C>:${deb_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${deb_CXXFLAGS}>")
add_link_options(${deb_LDFLAGS})
message(STATUS "Debian build flags: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
