# Install rules: the header, the shared library with its SONAME links, a CMake
# package (quorvelin::quorvelin) and a pkg-config file, at the GNU paths.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(quorvelin INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quorvelin EXPORT quorvelinTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/quorvelin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUORVELIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvelin)
install(EXPORT quorvelinTargets NAMESPACE quorvelin:: DESTINATION ${QUORVELIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvelinConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/quorvelinConfig.cmake
                              INSTALL_DESTINATION ${QUORVELIN_CMAKE_DIR})
# One SONAME per major version, so the same major is what a request accepts.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/quorvelinConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/quorvelinConfig.cmake
              ${CMAKE_BINARY_DIR}/package/quorvelinConfigVersion.cmake
        DESTINATION ${QUORVELIN_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so `cmake --install
# --prefix P` gives a usable file wherever P is.
set(QUORVELIN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(QUORVELIN_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH relative /prefix/${QUORVELIN_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" relative "${relative}")
  set(QUORVELIN_PC_PREFIX "\${pcfiledir}/${relative}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(QUORVELIN_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(QUORVELIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(QUORVELIN_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(QUORVELIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvelin.pc.in ${CMAKE_BINARY_DIR}/package/quorvelin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/quorvelin.pc DESTINATION ${QUORVELIN_PC_DIR})
