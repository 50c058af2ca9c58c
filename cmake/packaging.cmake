# Debian packages, one per install component: `cpack -G DEB` in the build
# folder (configure with -DCMAKE_INSTALL_PREFIX=/usr for the multiarch
# libdir). dpkg-shlibdeps adds what the binaries link against. The binaries
# are shipped stripped; their debug information goes to a -dbgsym package
# each (.ddeb), found by build ID.

# Who answers for the packages: -DVANTRO_MAINTAINER="Name <address>", or
# Debian's DEBFULLNAME and DEBEMAIL at the first configure.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(vantro_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(vantro_maintainer_default "VantroDll developers <vantrodll@example.org>")
endif()
set(VANTRO_MAINTAINER "${vantro_maintainer_default}" CACHE STRING
    "Maintainer of the Debian packages: Name <address>")
if(NOT VANTRO_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "VANTRO_MAINTAINER '${VANTRO_MAINTAINER}': expected Name <user@host.domain>")
endif()

set(CPACK_PACKAGE_NAME vantrodll)
set(CPACK_PACKAGE_VENDOR "VantroDll developers")
set(CPACK_PACKAGE_CONTACT "${VANTRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTRO_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every
# package's own synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(VANTRO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/device)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's names: the library package carries the SONAME's version.
set(vantro_lib_pkg libvantrodll-1-x-x${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vantro_lib_pkg})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"host library for the hub of a wireless sensor network kit
The C-ABI shared library VantroDll_1_X_X and its device library VantroDev,
through which an application talks to the hub of the kit behind its FTDI
USB-serial bridge: through the kernel's serial driver, libftdi1, or a serial
port served over TCP.")
# An shlibs file (packages built against the library depend on this version
# or later: the ABI only grows within one SONAME) and a trigger for the
# loader cache in place of ldconfig calls.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantrodll-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vantro_lib_pkg} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files for the VantroDll_1_X_X library
The C header VantroDll.h, the link to the shared library, its pkg-config
file and CMake package, and the API reference: VantroDll(3) and a page per
function of the header.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantro-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${vantro_lib_pkg} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"bench client and emulator for the hub of a wireless sensor network kit
vantro-hub is a command-line client of the hub: its commands, a watch that
repeats a read and logs it, the device list and diagnostics of a hub that
cannot be opened. vantro-hubsim serves an emulated hub on a
pseudo-terminal. The package also holds the udev rule that opens the hub's
USB-serial bridge to its users.")

# Each package's copyright and changelog (Debian's format, compressed as
# Debian compresses it: -9, no name or time stamp).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
find_program(VANTRO_GZIP gzip)
if(VANTRO_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
    COMMAND ${VANTRO_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
  add_custom_target(vantro-debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  set(vantro_deb_docs ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  set(vantro_deb_pkg_runtime ${vantro_lib_pkg})
  set(vantro_deb_pkg_development libvantrodll-dev)
  set(vantro_deb_pkg_tools vantro-tools)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    install(FILES ${vantro_deb_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vantro_deb_pkg_${component}}
      COMPONENT ${component})
  endforeach()
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/fix_packages.cmake)
include(CPack)
