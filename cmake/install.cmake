# Install rules, the CMake packages and the pkg-config files.
#
# Components (each one Debian package, see cmake/packaging.cmake):
#   runtime   libombrel.so.1 (the SONAME) and libombrel.so.1.0.0, and beside them
#             ombrel/ombrel-tar-guard, the program that starts tar (its rule is in guard/)
#   dev       the public header include/ombrel/ombrel_api.h, the libombrel.so link, the CMake
#             package ombrel (target ombrel::ombrel) and ombrel.pc
#   tools     the product tools of OMBREL_TOOLS (ombrel-fetch, ...) and their manual pages
#   standin   the VELK framework and device library stand-ins: libvelk, libvelkdev, their
#             user-facing headers include/velk/velk_api.h and velk_devices.h, the transport
#             layer's headers in include/velk-standin/velk/, the CMake package velk (targets
#             velk::velk, velk::velkdev, velk::transport) and velk.pc, velkdev.pc
#   emulator  velk-board-emu and its manual page
#   python    the Python package ombrel (python/CMakeLists.txt has its rules) in the prefix's
#             site-packages, Debian's dist-packages for /usr
# The standin and emulator components exist only with OMBREL_FRAMEWORK=standin, python only
# where Python 3's development files and pybind11 were found. A lab whose hosts carry the real
# framework installs the first three (and python).
#
# Every component also installs share/doc/<its package>/copyright and changelog.Debian.gz.
# The version comes from project() in the root CMakeLists.txt and nowhere else.
include(CMakePackageConfigHelpers)

set(OMBREL_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(OMBREL_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(OMBREL_STANDIN OFF)
if(OMBREL_FRAMEWORK STREQUAL "standin")
  set(OMBREL_STANDIN ON)
endif()

# The Debian package of each component; the doc directories are named after them.
set(OMBREL_PACKAGE_runtime libombrel${PROJECT_VERSION_MAJOR})
set(OMBREL_PACKAGE_dev libombrel-dev)
set(OMBREL_PACKAGE_tools ombrel-tools)
set(OMBREL_PACKAGE_standin ombrel-velk-standin)
set(OMBREL_PACKAGE_emulator ombrel-board-emu)
set(OMBREL_PACKAGE_python python3-ombrel)
set(OMBREL_COMPONENTS runtime dev tools)
if(OMBREL_STANDIN)
  list(APPEND OMBREL_COMPONENTS standin emulator)
endif()
if(TARGET ombrel_python)
  list(APPEND OMBREL_COMPONENTS python)
endif()

# Versioned shared objects: libombrel.so -> libombrel.so.1 -> libombrel.so.1.0.0, SONAME
# libombrel.so.1. The stand-in libraries follow the same scheme.
set(_ombrel_libraries ombrel)
if(OMBREL_STANDIN)
  list(APPEND _ombrel_libraries velk velkdev)
endif()
foreach(lib IN LISTS _ombrel_libraries)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# Installed programs find the libraries of their own prefix, wherever the prefix is: the run
# path is relative to the program's location.
set(_ombrel_programs ${OMBREL_TOOLS})
if(OMBREL_STANDIN)
  list(APPEND _ombrel_programs velk-board-emu)
endif()
file(RELATIVE_PATH _ombrel_bin_to_lib
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(${_ombrel_programs} PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${_ombrel_bin_to_lib}")
if(OMBREL_STANDIN)
  # libvelkdev needs libvelk, which sits beside it.
  set_target_properties(velkdev PROPERTIES INSTALL_RPATH "\$ORIGIN")
endif()

# --- the library ------------------------------------------------------------------------------
install(TARGETS ombrel EXPORT ombrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/ombrel_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ombrel
  COMPONENT dev)

# --- the tools: programs and manual pages -----------------------------------------------------
# A program of the development kit's: tools/NAME/NAME.1 or emulator/NAME.1 is its manual page.
function(ombrel_install_program target component manpage)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(EXISTS "${manpage}")
    # Installed compressed, as Debian's policy has manual pages; man reads them as they are.
    get_filename_component(page "${manpage}" NAME)
    set(compressed "${PROJECT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" "${manpage}" "${compressed}"
      DEPENDS "${manpage}"
      VERBATIM)
    add_custom_target(${target}-manpage ALL DEPENDS "${compressed}")
    # Whoever builds the program alone, to install it, gets its page too.
    add_dependencies(${target} ${target}-manpage)
    install(FILES "${compressed}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()
foreach(tool IN LISTS OMBREL_TOOLS)
  ombrel_install_program(${tool} tools "${PROJECT_SOURCE_DIR}/tools/${tool}/${tool}.1")
endforeach()

# --- the stand-in framework and device library, and the board emulator -------------------------
if(OMBREL_STANDIN)
  install(TARGETS velk velkdev velk_transport EXPORT velkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT standin
      NAMELINK_COMPONENT standin)
  install(FILES
      ${PROJECT_SOURCE_DIR}/platform/velk/include/velk/velk_api.h
      ${PROJECT_SOURCE_DIR}/platform/velkdev/include/velk/velk_devices.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk
    COMPONENT standin)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/velk/include-standin/velk/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk-standin/velk
    COMPONENT standin
    FILES_MATCHING PATTERN "*.h")
  ombrel_install_program(velk-board-emu emulator "${PROJECT_SOURCE_DIR}/emulator/velk-board-emu.1")
endif()

# --- CMake packages -----------------------------------------------------------------------------
#   find_package(ombrel 1 CONFIG REQUIRED)   ombrel::ombrel
#   find_package(velk 1 CONFIG REQUIRED)     velk::velk, velk::velkdev (the stand-in)
function(ombrel_install_cmake_package name component)
  set(dir "${CMAKE_INSTALL_LIBDIR}/cmake/${name}")
  install(EXPORT ${name}Targets
    NAMESPACE ${name}::
    FILE ${name}Targets.cmake
    DESTINATION ${dir}
    COMPONENT ${component})
  configure_package_config_file(
    ${OMBREL_CMAKE_DIR}/${name}Config.cmake.in
    ${PROJECT_BINARY_DIR}/package/${name}Config.cmake
    INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES
      ${PROJECT_BINARY_DIR}/package/${name}Config.cmake
      ${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake
    DESTINATION ${dir}
    COMPONENT ${component})
endfunction()
ombrel_install_cmake_package(ombrel dev)
if(OMBREL_STANDIN)
  ombrel_install_cmake_package(velk standin)
endif()

# --- pkg-config: ombrel.pc, and velk.pc / velkdev.pc for the stand-in -------------------------
# The prefix line is written at install time, for the prefix then installed (cmake --install
# --prefix, or /usr for the Debian packages): plain directories for /usr and /usr/local, which
# pkg-config drops where they are the system's; otherwise relocatable, the prefix found from the
# .pc file's own place (${pcfiledir}), so that a prefix can be moved
# (cmake/pkgconfig-prefix.cmake).
file(RELATIVE_PATH OMBREL_PC_PREFIX_FROM_PCFILEDIR
  "/prefix/${OMBREL_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" OMBREL_PC_PREFIX_FROM_PCFILEDIR "${OMBREL_PC_PREFIX_FROM_PCFILEDIR}")
function(ombrel_install_pkgconfig name component)
  set(template "${PROJECT_BINARY_DIR}/package/pkgconfig/${name}.pc.in")
  set(file "${PROJECT_BINARY_DIR}/package/pkgconfig/${name}.pc")
  # Everything but the prefix now; the prefix line keeps its placeholder for the install.
  set(OMBREL_PC_PREFIX "@OMBREL_PC_PREFIX@")
  configure_file(${OMBREL_CMAKE_DIR}/${name}.pc.in "${template}" @ONLY)
  install(CODE "set(OMBREL_PC_TEMPLATE \"${template}\")
set(OMBREL_PC_FILE \"${file}\")
set(OMBREL_PC_PREFIX_FROM_PCFILEDIR \"${OMBREL_PC_PREFIX_FROM_PCFILEDIR}\")
include(\"${OMBREL_CMAKE_DIR}/pkgconfig-prefix.cmake\")"
    COMPONENT ${component})
  install(FILES "${file}" DESTINATION ${OMBREL_INSTALL_PKGCONFIGDIR} COMPONENT ${component})
endfunction()
ombrel_install_pkgconfig(ombrel dev)
if(OMBREL_STANDIN)
  ombrel_install_pkgconfig(velk standin)
  ombrel_install_pkgconfig(velkdev standin)
endif()

# --- copyright and changelog of every package ------------------------------------------------
# The Debian changelog goes compressed with gzip -9n (no name, no time stamp), as Debian has it.
set(_ombrel_changelog_gz "${PROJECT_BINARY_DIR}/package/changelog.Debian.gz")
find_program(OMBREL_GZIP gzip)
if(NOT OMBREL_GZIP)
  message(FATAL_ERROR "gzip is needed to compress the Debian changelog")
endif()
execute_process(
  COMMAND ${OMBREL_GZIP} -9nc ${OMBREL_CMAKE_DIR}/debian/changelog
  OUTPUT_FILE "${_ombrel_changelog_gz}"
  RESULT_VARIABLE _ombrel_gzip_result)
if(NOT _ombrel_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of ${OMBREL_CMAKE_DIR}/debian/changelog failed: ${_ombrel_gzip_result}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OMBREL_CMAKE_DIR}/debian/changelog)
foreach(component IN LISTS OMBREL_COMPONENTS)
  install(FILES ${OMBREL_CMAKE_DIR}/debian/copyright "${_ombrel_changelog_gz}"
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OMBREL_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()
