# OMBREL_FRAMEWORK=system: the lab's installed VELK framework and device library.
#
# Found like any other package, in this order:
#   1. by hand: OMBREL_VELK_INCLUDE_DIR (the directory holding velk/velk_api.h and
#      velk/velk_devices.h), OMBREL_VELK_LIBRARY (libvelk) and OMBREL_VELKDEV_LIBRARY
#      (libvelkdev), all three given;
#   2. the CMake package "velk" with the targets velk::velk and velk::velkdev
#      (find_package(velk CONFIG); CMAKE_PREFIX_PATH or velk_DIR say where);
#   3. the pkg-config module "velkdev" (which requires "velk"; PKG_CONFIG_PATH says where).
# The installed stand-in (component standin) provides 2 and 3 under these names; a lab's
# framework packaged the same way is found without any setting.
#
# The result is the targets velk::velk and velk::velkdev, which the tools link, and
# OMBREL_FRAMEWORK_LIBRARY_DIRS, where their libraries are (for dpkg-shlibdeps).
set(OMBREL_VELK_INCLUDE_DIR "" CACHE PATH
  "OMBREL_FRAMEWORK=system by hand: directory holding velk/velk_api.h and velk/velk_devices.h")
set(OMBREL_VELK_LIBRARY "" CACHE FILEPATH
  "OMBREL_FRAMEWORK=system by hand: the VELK framework library (libvelk.so)")
set(OMBREL_VELKDEV_LIBRARY "" CACHE FILEPATH
  "OMBREL_FRAMEWORK=system by hand: the VELK device library (libvelkdev.so)")

if(OMBREL_VELK_INCLUDE_DIR OR OMBREL_VELK_LIBRARY OR OMBREL_VELKDEV_LIBRARY)
  foreach(var OMBREL_VELK_INCLUDE_DIR OMBREL_VELK_LIBRARY OMBREL_VELKDEV_LIBRARY)
    if(NOT ${var} OR NOT EXISTS "${${var}}")
      message(FATAL_ERROR "OMBREL_FRAMEWORK=system by hand needs OMBREL_VELK_INCLUDE_DIR, "
        "OMBREL_VELK_LIBRARY and OMBREL_VELKDEV_LIBRARY; ${var} is '${${var}}', which does not exist")
    endif()
  endforeach()
  foreach(header velk/velk_api.h velk/velk_devices.h)
    if(NOT EXISTS "${OMBREL_VELK_INCLUDE_DIR}/${header}")
      message(FATAL_ERROR "OMBREL_VELK_INCLUDE_DIR (${OMBREL_VELK_INCLUDE_DIR}) has no ${header}")
    endif()
  endforeach()
  add_library(velk::velk UNKNOWN IMPORTED)
  set_target_properties(velk::velk PROPERTIES
    IMPORTED_LOCATION "${OMBREL_VELK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OMBREL_VELK_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES Boost::headers)
  add_library(velk::velkdev UNKNOWN IMPORTED)
  set_target_properties(velk::velkdev PROPERTIES
    IMPORTED_LOCATION "${OMBREL_VELKDEV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OMBREL_VELK_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES velk::velk)
  get_filename_component(_velk_dir "${OMBREL_VELK_LIBRARY}" DIRECTORY)
  get_filename_component(_velkdev_dir "${OMBREL_VELKDEV_LIBRARY}" DIRECTORY)
  set(OMBREL_FRAMEWORK_LIBRARY_DIRS "${_velk_dir}" "${_velkdev_dir}")
  set(_ombrel_framework_from "${OMBREL_VELK_LIBRARY}, ${OMBREL_VELKDEV_LIBRARY} (given by hand)")
else()
  find_package(velk CONFIG QUIET)
  if(velk_FOUND AND TARGET velk::velk AND TARGET velk::velkdev)
    set(OMBREL_FRAMEWORK_LIBRARY_DIRS "$<TARGET_FILE_DIR:velk::velk>" "$<TARGET_FILE_DIR:velk::velkdev>")
    set(_ombrel_framework_from "the CMake package in ${velk_DIR}")
  else()
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(OMBREL_PC_VELKDEV QUIET IMPORTED_TARGET velkdev)
      pkg_check_modules(OMBREL_PC_VELK QUIET IMPORTED_TARGET velk)
    endif()
    if(NOT OMBREL_PC_VELKDEV_FOUND OR NOT OMBREL_PC_VELK_FOUND)
      message(FATAL_ERROR "OMBREL_FRAMEWORK=system: no VELK framework found. Tried the CMake "
        "package velk (set CMAKE_PREFIX_PATH or velk_DIR) and the pkg-config modules velk and "
        "velkdev (set PKG_CONFIG_PATH); or give OMBREL_VELK_INCLUDE_DIR, OMBREL_VELK_LIBRARY "
        "and OMBREL_VELKDEV_LIBRARY.")
    endif()
    add_library(velk::velk INTERFACE IMPORTED)
    target_link_libraries(velk::velk INTERFACE PkgConfig::OMBREL_PC_VELK Boost::headers)
    add_library(velk::velkdev INTERFACE IMPORTED)
    target_link_libraries(velk::velkdev INTERFACE PkgConfig::OMBREL_PC_VELKDEV velk::velk)
    # The library takes the framework's include directories from these two targets.
    set_target_properties(velk::velk PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${OMBREL_PC_VELK_INCLUDE_DIRS}")
    set_target_properties(velk::velkdev PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${OMBREL_PC_VELKDEV_INCLUDE_DIRS}")
    set(OMBREL_FRAMEWORK_LIBRARY_DIRS ${OMBREL_PC_VELK_LIBRARY_DIRS} ${OMBREL_PC_VELKDEV_LIBRARY_DIRS})
    set(_ombrel_framework_from "pkg-config velkdev ${OMBREL_PC_VELKDEV_VERSION} (${OMBREL_PC_VELKDEV_LIBDIR})")
  endif()
endif()
message(STATUS "VELK framework: ${_ombrel_framework_from}")
