# Run at install time (install(CODE) of install.cmake): writes OMBREL_PC_FILE from its template
# OMBREL_PC_TEMPLATE with the prefix line for the prefix being installed. An installed /usr or
# /usr/local gets its directories as they are (/usr/include, /usr/lib/<triplet>), which
# pkg-config leaves out of its output where they are the compiler's own; any other prefix
# finds itself from the .pc file's place (${pcfiledir}/OMBREL_PC_PREFIX_FROM_PCFILEDIR), so that
# it can be moved and a package's files work wherever they are unpacked.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  string(REGEX REPLACE "/+$" "" OMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(OMBREL_PC_PREFIX "\${pcfiledir}/${OMBREL_PC_PREFIX_FROM_PCFILEDIR}")
endif()
configure_file("${OMBREL_PC_TEMPLATE}" "${OMBREL_PC_FILE}" @ONLY)
