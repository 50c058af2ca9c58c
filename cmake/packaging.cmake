# Debian packages, one per install component: `cpack -G DEB` in the build
# folder (configure with -DCMAKE_INSTALL_PREFIX=/usr for the multiarch
# libdir). dpkg-shlibdeps adds what the binaries link against.
set(CPACK_PACKAGE_NAME vantrodll)
set(CPACK_PACKAGE_VENDOR "VantroDll developers")
set(CPACK_PACKAGE_CONTACT "VantroDll developers <vantrodll@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library and bench tools for the hub of a wireless sensor network kit")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(VANTRO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

# Debian's names: the library package carries the SONAME's version.
set(vantro_lib_pkg libvantrodll-1-x-x${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vantro_lib_pkg})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Host library for the hub of a wireless sensor network kit\n"
    " The C-ABI shared library VantroDll_1_X_X, which talks to the hub behind its FTDI\n"
    " USB-serial bridge through the kernel's serial driver or libftdi1.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantrodll-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vantro_lib_pkg} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files of the VantroDll_1_X_X library\n"
    " The header VantroDll.h, the link to the library, its pkg-config file and CMake package.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantro-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${vantro_lib_pkg} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Bench tools for the hub of a wireless sensor network kit\n"
    " vantro-hub, a command-line client (commands, watch and logging, device list,\n"
    " diagnostics), vantro-hubsim, an emulated hub on a pseudo-terminal, and the udev\n"
    " rule that opens the hub's bridge to its users.")
include(CPack)
