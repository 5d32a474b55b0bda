# Debian packages with CPack: `cpack -G DEB` in a build tree gives three packages.
#
#   ombrel                libombrel.so.1 and ombrel-fetch                (component runtime)
#   libombrel-dev         ombrel_api.h, libombrel.so, CMake package, ombrel.pc   (dev)
#   ombrel-velk-standin   the VELK framework and device library stand-ins with their
#                         headers, CMake targets and .pc files, and velk-board-emu (standin)
#
# ombrel only recommends the stand-in: a host with the real framework installs without it.
# ombrel-fetch needs a libvelk.so.1 and libvelkdev.so.1 at run time, from one or the other.
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the libraries go to Debian's multiarch
# directory (/usr/lib/<triplet>); the packages always install under /usr.
set(CPACK_PACKAGE_NAME ombrel)
set(CPACK_PACKAGE_VENDOR "ombrel developers")
set(CPACK_PACKAGE_CONTACT "ombrel developers <dev@ombrel.invalid>")
# Each package's summary is the first line of its component's description below.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The pkg-config files are written at install time with the install prefix in them; DESTDIR
# staging keeps that prefix /usr rather than CPack's staging folder.
set(CPACK_SET_DESTDIR ON)

set(CPACK_COMPONENTS_ALL runtime dev standin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ombrel.invalid/")
set(_ombrel_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# The C and C++ run-time dependencies come from dpkg-shlibdeps (dpkg-dev), run by cpack through
# cpack-shlibdeps.cmake; without it they are named without versions.
find_program(OMBREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OMBREL_DPKG_SHLIBDEPS)
  set(_ombrel_c_deps "")
else()
  set(_ombrel_c_deps "libc6, libstdc++6, libgcc-s1")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-shlibdeps.cmake.in
  ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake.genex @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake.genex)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "ombrel library and ombrel-fetch")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Library that fetches a board's configuration archive from its flash PROM\n\
libombrel.so.1 fetches the gzip tar archive that a network-attached FPGA board keeps\n\
in its Micron N25Q flash PROM, through the VELK register-access framework that the\n\
host process provides, and unpacks it with tar. ombrel-fetch does this from the\n\
command line.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ombrel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "tar, gzip")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "ombrel-velk-standin")

set(CPACK_COMPONENT_DEV_DISPLAY_NAME "ombrel development files")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of ombrel\n\
The public header ombrel/ombrel_api.h, the libombrel.so link, the CMake package\n\
(find_package(ombrel CONFIG), target ombrel::ombrel) and the pkg-config file ombrel.pc.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libombrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "ombrel (= ${_ombrel_deb_version}), libboost-dev")

set(CPACK_COMPONENT_STANDIN_DISPLAY_NAME "VELK stand-in and board emulator")
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
  "Stand-in for the VELK framework and device library, and a board emulator\n\
libvelk.so.1 and libvelkdev.so.1 with their headers in velk/, CMake targets velk::velk\n\
and velk::velkdev and pkg-config files, for hosts without the real framework. They\n\
speak TBQ version 2 over UDP. velk-board-emu serves an emulated board on an address\n\
of the machine.")
set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME ombrel-velk-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDIN_PACKAGE_RECOMMENDS "libboost-dev")

if(_ombrel_c_deps)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_ombrel_c_deps}, ${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}")
  set(CPACK_DEBIAN_STANDIN_PACKAGE_DEPENDS "${_ombrel_c_deps}")
endif()

include(CPack)
