# `cmake --install <build> [--prefix DIR]` lays Mundoscope out as a Linux desktop finds it:
#   lib/mundoscope/Mundoscope.app/Contents/Linux/mundoscope   the viewer in its bundle
#   lib/mundoscope/Mundoscope.app/Contents/Resources/         its maps (those prepared in
#                                                             the build's bundle, if any)
#   bin/mundoscope -> ../lib/mundoscope/.../mundoscope        a link; the viewer resolves
#                                                             its real path to find the bundle
#   bin/mundoscope-prepare
#   share/mundoscope/VisibleEarth{,_25}.dat                   the demo map, with
#                                                             MUNDOSCOPE_PACKAGE_DEMO_MAP
#   share/applications/mundoscope.desktop                     Exec names bin/mundoscope in full
#   share/icons/hicolor/scalable/apps/mundoscope.svg (and a 128 x 128 PNG of it)
#   share/man/man1/mundoscope.1.gz, mundoscope-prepare.1.gz
#   share/metainfo/org.example.mundoscope.metainfo.xml        for software centres
#   share/doc/mundoscope/copyright, changelog.Debian.gz
# Two components, one Debian package each (cmake/Package.cmake): `viewer` holds all but
# the demo map, which is `data`, with its own share/doc/mundoscope-data.
option(MUNDOSCOPE_PACKAGE_DEMO_MAP
       "Prepare the demo map from xplanet-images' Earth at build time and install it in \
share/mundoscope instead of the build bundle's maps (for the Debian package)" OFF)

set(MUNDOSCOPE_INSTALL_BUNDLE lib/mundoscope/Mundoscope.app)
set(MUNDOSCOPE_APPSTREAM_ID org.example.mundoscope)
set(MUNDOSCOPE_DEB_RELEASE 1)
set(MUNDOSCOPE_DEB_VERSION ${PROJECT_VERSION}-${MUNDOSCOPE_DEB_RELEASE})
set(MUNDOSCOPE_MAINTAINER "Mundoscope developers <mundoscope@example.org>")

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME viewer)
install(TARGETS mundoscope RUNTIME DESTINATION ${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Linux)
install(TARGETS mundoscope-prepare RUNTIME DESTINATION bin)
# A stripped install (CPack's) also drops the compiler's notes and version comments,
# which nothing reads at run time, as Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(exe ${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Linux/mundoscope bin/mundoscope-prepare)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${exe}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/mundoscope\")
  file(CREATE_LINK ../${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Linux/mundoscope \"\${bin}/mundoscope\" SYMBOLIC)
  message(STATUS \"Installing: \${bin}/mundoscope -> ../${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Linux/mundoscope\")
")

if(MUNDOSCOPE_PACKAGE_DEMO_MAP)
  # The map is made by the tool just built, as a user would make one; the viewer finds it
  # in share/mundoscope through XDG_DATA_DIRS, so the read-only bundle stays without maps.
  find_file(MUNDOSCOPE_DEMO_SOURCE earth.jpg PATHS /usr/share/xplanet/images NO_DEFAULT_PATH
            DOC "The world picture the demo map is made from (xplanet-images)")
  if(NOT MUNDOSCOPE_DEMO_SOURCE)
    message(FATAL_ERROR "MUNDOSCOPE_PACKAGE_DEMO_MAP needs xplanet-images' earth.jpg "
                        "(apt-get install xplanet-images), or MUNDOSCOPE_DEMO_SOURCE set to a world map")
  endif()
  # mundoscope-prepare writes BUNDLE/Contents/Resources/.
  set(demo ${CMAKE_BINARY_DIR}/demo-map)
  set(demo_files ${demo}/Contents/Resources/VisibleEarth.dat
                 ${demo}/Contents/Resources/VisibleEarth_25.dat)
  add_custom_command(OUTPUT ${demo_files}
    COMMAND mundoscope-prepare ${MUNDOSCOPE_DEMO_SOURCE} ${demo}
    DEPENDS mundoscope-prepare ${MUNDOSCOPE_DEMO_SOURCE}
    COMMENT "Preparing the demo map from ${MUNDOSCOPE_DEMO_SOURCE}"
    VERBATIM)
  add_custom_target(demo_map ALL DEPENDS ${demo_files})
  install(FILES ${demo_files} DESTINATION share/mundoscope COMPONENT data)
  install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${CMAKE_BINARY_DIR}/generated/changelog.Debian.gz
          DESTINATION share/doc/mundoscope-data COMPONENT data)
  install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides-data DESTINATION share/lintian/overrides
          RENAME mundoscope-data COMPONENT data)
else()
  install(DIRECTORY DESTINATION ${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Resources)
  install(FILES ${MUNDOSCOPE_BUNDLE_DIR}/Contents/Resources/VisibleEarth.dat
                ${MUNDOSCOPE_BUNDLE_DIR}/Contents/Resources/VisibleEarth_25.dat
          DESTINATION ${MUNDOSCOPE_INSTALL_BUNDLE}/Contents/Resources OPTIONAL)
endif()

# A desktop starts the entry without the user's PATH (~/.local/bin is often not on it),
# so Exec and TryExec name the link in full, for the prefix installed to. Made in the
# build folder, then installed with the mode every installed file has: configure_file
# would copy the source's, which a checkout's umask sets (0664 from `git archive`).
install(CODE "
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(made \"${CMAKE_BINARY_DIR}/generated/install/mundoscope.desktop\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/mundoscope.desktop.in\" \"\${made}\" @ONLY)
  file(INSTALL \"\${made}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(FILES ${PROJECT_SOURCE_DIR}/data/mundoscope.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/mundoscope-128.png DESTINATION share/icons/hicolor/128x128/apps
        RENAME mundoscope.png)
install(FILES ${PROJECT_SOURCE_DIR}/data/${MUNDOSCOPE_APPSTREAM_ID}.metainfo.xml DESTINATION share/metainfo)

# Manual pages and the Debian changelog, compressed as Debian wants them: -n leaves out
# the name and time stamp, so the same text always gives the same bytes.
set(gen ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${gen})
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.Debian.in ${gen}/changelog.Debian @ONLY)
set(gz_files)
foreach(src ${PROJECT_SOURCE_DIR}/data/man/mundoscope.1 ${PROJECT_SOURCE_DIR}/data/man/mundoscope-prepare.1
            ${gen}/changelog.Debian)
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${gen}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${src} ${gen}/${name}.gz
    DEPENDS ${src} VERBATIM)
  list(APPEND gz_files ${gen}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${gz_files})
install(FILES ${gen}/mundoscope.1.gz ${gen}/mundoscope-prepare.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${gen}/changelog.Debian.gz
        DESTINATION share/doc/mundoscope)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME mundoscope)
