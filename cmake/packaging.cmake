# Debian packages with CPack: `cpack -G DEB` in a build tree gives one package per component
# (cmake/install.cmake):
#
#   libombrel1           libombrel.so.1, ombrel/ombrel-tar-guard               (runtime)
#   libombrel-dev        ombrel_api.h, libombrel.so, CMake package, ombrel.pc  (dev)
#   ombrel-tools         ombrel-fetch and the other product tools, manual pages (tools)
#   ombrel-velk-standin  the VELK framework and device library stand-ins with their
#                        headers, CMake package and .pc files                  (standin)
#   ombrel-board-emu     velk-board-emu, the board emulator                    (emulator)
#   python3-ombrel       the Python package ombrel, in dist-packages           (python)
#
# ombrel-velk-standin and ombrel-board-emu only with OMBREL_FRAMEWORK=standin, python3-ombrel
# only where the Python package is built. Every package has its copyright file and
# changelog.Debian.gz.
#
# The framework: libombrel1 leaves the VELK framework's symbols to the host process, so it
# depends on no framework. ombrel-fetch links libvelk.so.1 and libvelkdev.so.1 itself, so
# ombrel-tools depends on the virtual package velk-framework1 ("a VELK framework and device
# library with the SONAMEs libvelk.so.1 and libvelkdev.so.1"). ombrel-velk-standin provides
# it; a lab's package of the real framework provides it too (Provides: velk-framework1), and
# ombrel-tools installs on either.
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the libraries go to Debian's multiarch
# directory (/usr/lib/<triplet>); the packages always install under /usr. scripts/lintian.sh
# (run by scripts/install-check.sh) checks the packages with lintian.
set(OMBREL_VIRTUAL_FRAMEWORK velk-framework${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME ombrel)
set(CPACK_PACKAGE_VENDOR "ombrel developers")
set(CPACK_PACKAGE_CONTACT "ombrel developers <dev@ombrel.invalid>")
# Each package's summary is the first line of its component's description below.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)

set(CPACK_COMPONENTS_ALL ${OMBREL_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Programs and libraries stripped, as Debian ships them.
set(CPACK_STRIP_FILES ON)
# A shlibs file for every package with a shared library, and an ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/triggers)
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/triggers)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ombrel.invalid/")
set(_ombrel_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

foreach(component IN LISTS OMBREL_COMPONENTS)
  string(TOUPPER ${component} _c)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${OMBREL_PACKAGE_${component}})
endforeach()

# The C and C++ run-time dependencies come from dpkg-shlibdeps (dpkg-dev), run by cpack through
# cpack-shlibdeps.cmake; without it they are named without versions.
find_program(OMBREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OMBREL_DPKG_SHLIBDEPS)
  set(_ombrel_c_deps "")
else()
  set(_ombrel_c_deps "libc6, libstdc++6, libgcc-s1")
endif()
# The built files of each package with programs or libraries.
set(_ombrel_tool_files "")
foreach(tool IN LISTS OMBREL_TOOLS)
  string(APPEND _ombrel_tool_files " \"$<TARGET_FILE:${tool}>\"")
endforeach()
set(OMBREL_SHLIBDEPS_CALLS "  _ombrel_package_depends(RUNTIME \"$<TARGET_FILE:ombrel>\" \"$<TARGET_FILE:ombrel-tar-guard>\")
  _ombrel_package_depends(TOOLS${_ombrel_tool_files})")
if(OMBREL_STANDIN)
  set(OMBREL_FRAMEWORK_LIBRARY_DIRS "$<TARGET_FILE_DIR:velk>")
  string(APPEND OMBREL_SHLIBDEPS_CALLS "
  _ombrel_package_depends(STANDIN \"$<TARGET_FILE:velk>\" \"$<TARGET_FILE:velkdev>\")
  _ombrel_package_depends(EMULATOR \"$<TARGET_FILE:velk-board-emu>\")")
endif()
if(TARGET ombrel_python)
  string(APPEND OMBREL_SHLIBDEPS_CALLS "
  _ombrel_package_depends(PYTHON \"$<TARGET_FILE:ombrel_python>\")")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-shlibdeps.cmake.in
  ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake.genex @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake.genex)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/cpack-shlibdeps.cmake)

# --- libombrel1 ---------------------------------------------------------------------------------
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "library that fetches a board's configuration archive from its flash PROM\n\
libombrel.so.1 fetches the gzip tar archive that a network-attached FPGA\n\
board keeps in its Micron N25Q flash PROM, through the VELK register-access\n\
framework that the host process provides, and unpacks it with tar.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# untar runs tar and gzip, which are essential packages and so are not named, through the guard
# program of the package, which links libseccomp (named by dpkg-shlibdeps when it is there).
if(NOT OMBREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libseccomp2")
endif()

# --- libombrel-dev ------------------------------------------------------------------------------
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "development files of ombrel\n\
The public header ombrel/ombrel_api.h, the libombrel.so link, the CMake\n\
package (find_package(ombrel CONFIG), target ombrel::ombrel) and the\n\
pkg-config file ombrel.pc. A host also links a VELK framework and device\n\
library: the lab's, or the stand-in of ombrel-velk-standin.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${OMBREL_PACKAGE_runtime} (= ${_ombrel_deb_version}), libboost-dev")

# --- ombrel-tools -------------------------------------------------------------------------------
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "command-line tools of ombrel\n\
ombrel-fetch fetches a board's configuration archive from its flash PROM\n\
and unpacks it, through libombrel and a VELK framework and device library\n\
(any package that provides ${OMBREL_VIRTUAL_FRAMEWORK}).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${OMBREL_PACKAGE_runtime} (= ${_ombrel_deb_version}), ${OMBREL_VIRTUAL_FRAMEWORK}")

# --- ombrel-velk-standin ----------------------------------------------------------------------
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
  "stand-in for the VELK framework and device library\n\
libvelk.so.1 and libvelkdev.so.1 with their headers, the CMake package velk\n\
(velk::velk, velk::velkdev) and pkg-config files velk and velkdev, for machines\n\
without the real framework. They speak TBQ version 2 over UDP.")
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDIN_PACKAGE_PROVIDES "${OMBREL_VIRTUAL_FRAMEWORK}")
set(CPACK_DEBIAN_STANDIN_PACKAGE_RECOMMENDS "libboost-dev")

# --- ombrel-board-emu ---------------------------------------------------------------------------
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
  "emulated network-attached FPGA board for ombrel\n\
velk-board-emu serves one emulated board, with a PROM holding a configuration\n\
archive, over UDP (TBQ version 2) on an address of the machine.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
# It is built on the stand-in's transport layer, so only the stand-in will do.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS "${OMBREL_PACKAGE_standin} (= ${_ombrel_deb_version})")

# --- python3-ombrel -----------------------------------------------------------------------------
if(TARGET ombrel_python)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python package of ombrel\n\
import ombrel fetches a board's configuration archive, or a rack of boards,\n\
with the rules, results and exit statuses of ombrel-fetch, and packs and\n\
checks PROM images as ombrel-pack does, printing nothing (its warnings and\n\
progress go to Python's logging). ombrel.testing starts emulated boards\n\
(ombrel-board-emu) for the tests of a lab's scripts.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for this Python's ABI, and links ombrel-fetch's parts, which call
  # the framework.
  math(EXPR _ombrel_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${OMBREL_PACKAGE_runtime} (= ${_ombrel_deb_version}), ${OMBREL_VIRTUAL_FRAMEWORK}, python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${_ombrel_python_next})")
  if(OMBREL_STANDIN)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "${OMBREL_PACKAGE_emulator}")
  endif()
endif()

if(_ombrel_c_deps)
  foreach(_c RUNTIME TOOLS STANDIN EMULATOR PYTHON)
    if(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS)
      set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${_ombrel_c_deps}, ${CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS}")
    else()
      set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${_ombrel_c_deps}")
    endif()
  endforeach()
endif()

include(CPack)
