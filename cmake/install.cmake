# Install rules, the CMake package and the pkg-config files.
#
# Three components:
#   runtime  libombrel.so.1 and ombrel-fetch
#   dev      the public header include/ombrel/ombrel_api.h, the libombrel.so link, the CMake
#            package (ombrel::ombrel) and ombrel.pc
#   standin  the VELK framework and device library stand-ins (libvelk, libvelkdev) with their
#            headers in include/velk/, their imported targets (velk::velk, velk::velkdev), their
#            pkg-config files and velk-board-emu. A lab whose hosts carry the real framework
#            installs only the first two.
#
# The version comes from project() in the root CMakeLists.txt and nowhere else.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OMBREL_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(OMBREL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ombrel")
set(OMBREL_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Versioned shared objects: libombrel.so -> libombrel.so.1 -> libombrel.so.1.0.0, SONAME
# libombrel.so.1. The stand-in libraries follow the same scheme.
foreach(lib ombrel velk velkdev)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# Installed programs find the libraries of their own prefix, wherever the prefix is: the run
# path is relative to the program's location.
file(RELATIVE_PATH _ombrel_bin_to_lib
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(ombrel-fetch velk-board-emu PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${_ombrel_bin_to_lib}")
# libvelkdev needs libvelk, which sits beside it.
set_target_properties(velkdev PROPERTIES INSTALL_RPATH "\$ORIGIN")

# --- the library and its tool -------------------------------------------------------------
install(TARGETS ombrel EXPORT ombrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/ombrel_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ombrel
  COMPONENT dev)
install(TARGETS ombrel-fetch
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT runtime)

# --- the stand-in framework, device library and board emulator -------------------------------
install(TARGETS velk velkdev EXPORT velkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT standin
    NAMELINK_COMPONENT standin)
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/platform/velk/include/velk/
    ${PROJECT_SOURCE_DIR}/platform/velkdev/include/velk/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk
  COMPONENT standin
  FILES_MATCHING PATTERN "*.h")
install(TARGETS velk-board-emu
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT standin)

# --- CMake package: find_package(ombrel CONFIG [COMPONENTS standin]) ------------------------
install(EXPORT ombrelTargets
  NAMESPACE ombrel::
  FILE ombrelTargets.cmake
  DESTINATION ${OMBREL_INSTALL_CMAKEDIR}
  COMPONENT dev)
install(EXPORT velkTargets
  NAMESPACE velk::
  FILE velkTargets.cmake
  DESTINATION ${OMBREL_INSTALL_CMAKEDIR}
  COMPONENT standin)
configure_package_config_file(
  ${OMBREL_CMAKE_DIR}/ombrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ombrelConfig.cmake
  INSTALL_DESTINATION ${OMBREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/ombrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/ombrelConfig.cmake
    ${PROJECT_BINARY_DIR}/package/ombrelConfigVersion.cmake
  DESTINATION ${OMBREL_INSTALL_CMAKEDIR}
  COMPONENT dev)

# --- pkg-config: ombrel.pc, and velk.pc / velkdev.pc for the stand-in ---------------------
# The prefix in a .pc file is the one the files are installed under, known only at install
# time (cmake --install --prefix, or the package's /usr), so the file is written then. The
# rest is filled in now; @OMBREL_PC_PREFIX@ survives this first pass.
function(ombrel_install_pkgconfig name component)
  set(OMBREL_PC_PREFIX "@OMBREL_PC_PREFIX@")
  set(stage "${PROJECT_BINARY_DIR}/package/${name}.pc.in")
  set(final "${PROJECT_BINARY_DIR}/package/pc-${component}/${name}.pc")
  configure_file(${OMBREL_CMAKE_DIR}/${name}.pc.in "${stage}" @ONLY)
  install(CODE "
    set(OMBREL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${stage}\" \"${final}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${OMBREL_INSTALL_PKGCONFIGDIR}\"
      TYPE FILE FILES \"${final}\")"
    COMPONENT ${component})
endfunction()
ombrel_install_pkgconfig(ombrel dev)
ombrel_install_pkgconfig(velk standin)
ombrel_install_pkgconfig(velkdev standin)
