# The Debian packages: `cpack -G DEB` in a build folder configured with
# MUNDOSCOPE_PACKAGE_DEMO_MAP=ON (scripts/package does both) makes two, from the install
# components: mundoscope (the programs, for one architecture; its library dependencies
# read from the binaries) and mundoscope-data (the demo map, 98 % of the bytes, the same
# for every architecture). They install to /usr as `cmake --install` lays it out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mundoscope)
set(CPACK_PACKAGE_VENDOR "Haldrick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MUNDOSCOPE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it above both packages' texts;
# each package's description below begins with its own summary line.
set(MUNDOSCOPE_SUMMARY "viewer for a very large map of the whole Earth")
# Lines kept under 80 columns, as Debian wants them; CPack indents each one.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Mundoscope pans and zooms one world map of 21600 x 10800 pixels, stored\n"
  "as an ordinary TIFF or JPEG file that it never decodes whole: it reads\n"
  "only the rows the view needs. It has four zoom levels, goes to a typed\n"
  "latitude and longitude, and remembers the last view.\n"
  "\n"
  "It also opens any TIFF or JPEG image given on its command line.\n"
  "\n"
  "A demo map made from a NASA picture of the Earth comes in\n"
  "mundoscope-data, and mundoscope-prepare makes the viewer's files from any\n"
  "larger world map, such as NASA's Blue Marble at 21600 x 10800 pixels.")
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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL viewer data)
set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME mundoscope)
set(CPACK_DEBIAN_DATA_PACKAGE_NAME mundoscope-data)
set(CPACK_DEBIAN_DATA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DATA_PACKAGE_SHLIBDEPS OFF)
# The Information window is laid out for Times' widths: one font that fontconfig gives
# for Times. The icons' theme is what most desktops have already.
set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS
    "mundoscope-data (= ${MUNDOSCOPE_DEB_VERSION}), fonts-liberation | fonts-texgyre | fonts-urw-base35")
set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS hicolor-icon-theme)
set(CPACK_DEBIAN_VIEWER_DESCRIPTION "${MUNDOSCOPE_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
string(CONCAT CPACK_DEBIAN_DATA_DESCRIPTION
  "demo world map for the Mundoscope viewer\n"
  "A map of the whole Earth for Mundoscope, which pans and zooms maps of\n"
  "21600 x 10800 pixels: a full-resolution JPEG and its overview, made by\n"
  "mundoscope-prepare from the NASA picture of the Earth in xplanet-images.")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
