# libvips without libvips-dev. Debian ships libvips' headers only in libvips-dev, which
# depends on the -dev package of every format libvips can load (ImageMagick, poppler,
# OpenEXR, HEIF, ...): on a fresh Debian 12 about 110 packages and 220 MB of disk that
# mundoscope-prepare never compiles against, as it uses only libvips' own API. So
# scripts/install-deps installs the library (libvips42) and GLib's headers, and unpacks
# the headers of the same libvips-dev version into build/vips-headers; they are used
# with the installed library here. With libvips-dev installed, pkg-config finds vips and
# this file is not read.
set(MUNDOSCOPE_VIPS_HEADERS ${PROJECT_SOURCE_DIR}/build/vips-headers/usr/include
    CACHE PATH "libvips' headers, when libvips-dev is not installed")
find_library(MUNDOSCOPE_VIPS_LIBRARY NAMES vips libvips.so.42 DOC "libvips (libvips42)")
pkg_check_modules(VIPS_GLIB QUIET IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
if(NOT EXISTS ${MUNDOSCOPE_VIPS_HEADERS}/vips/vips.h OR NOT MUNDOSCOPE_VIPS_LIBRARY OR NOT VIPS_GLIB_FOUND)
  message(FATAL_ERROR "mundoscope-prepare needs libvips: libvips-dev, or libvips42 and "
                      "libglib2.0-dev with libvips' headers in MUNDOSCOPE_VIPS_HEADERS "
                      "(scripts/install-deps build puts them there)")
endif()
add_library(mundoscope_vips INTERFACE)
target_include_directories(mundoscope_vips SYSTEM INTERFACE ${MUNDOSCOPE_VIPS_HEADERS})
target_link_libraries(mundoscope_vips INTERFACE ${MUNDOSCOPE_VIPS_LIBRARY} PkgConfig::VIPS_GLIB)
add_library(PkgConfig::VIPS ALIAS mundoscope_vips)
message(STATUS "libvips: ${MUNDOSCOPE_VIPS_LIBRARY} with the headers in ${MUNDOSCOPE_VIPS_HEADERS}")
