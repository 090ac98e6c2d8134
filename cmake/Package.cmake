# The Debian package: `cpack -G DEB` in a build folder configured with
# MUNDOSCOPE_PACKAGE_DEMO_MAP=ON (scripts/package does both). The package installs to
# /usr as `cmake --install` lays it out; its dependencies are read from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mundoscope)
set(CPACK_PACKAGE_VENDOR "Haldrick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MUNDOSCOPE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for a very large map of the whole Earth")
# Lines kept under 80 columns, as Debian wants them; CPack indents each one.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Mundoscope pans and zooms one world map of 21600 x 10800 pixels, stored\n"
  "as an ordinary TIFF or JPEG file that it never decodes whole: it reads\n"
  "only the rows the view needs. It has four zoom levels, goes to a typed\n"
  "latitude and longitude, and remembers the last view.\n"
  "\n"
  "A demo map made from a NASA picture of the Earth is included, and\n"
  "mundoscope-prepare makes the viewer's files from any larger world map,\n"
  "such as NASA's Blue Marble at 21600 x 10800 pixels.")
# The package holds a /usr tree: DESTDIR staging with the prefix the install rules see,
# so the desktop entry names /usr/bin/mundoscope and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MUNDOSCOPE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MUNDOSCOPE_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://mundoscope.example.org)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
