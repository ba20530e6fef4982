# What `cmake --install` puts under the prefix: the shared library (on Windows the DLL and its
# import library), the header, a CMake package (find_package(brisel CONFIG) gives
# brisel::brisel), a pkg-config file, and with BRISEL_PROGRAM the brisel program and the default
# model it runs.
include(CMakePackageConfigHelpers)
set(brisel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brisel)

if(NOT WIN32)
  # A library of the same major version installed before is replaced, not left beside this one
  # once nothing points at it; other majors stay for the programs bound to them.
  install(CODE "
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    cmake_path(ABSOLUTE_PATH libdir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
    file(GLOB stale \"\$ENV{DESTDIR}\${libdir}/libbrisel.so.${PROJECT_VERSION_MAJOR}.*\")
    list(REMOVE_ITEM stale \"\$ENV{DESTDIR}\${libdir}/libbrisel.so.${PROJECT_VERSION}\")
    foreach(file \${stale})
      message(STATUS \"Removing: \${file}\")
      file(REMOVE \${file})
    endforeach()")
endif()
install(TARGETS brisel EXPORT brisel-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/brisel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT brisel-targets NAMESPACE brisel:: DESTINATION ${brisel_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brisel-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/brisel-config.cmake INSTALL_DESTINATION ${brisel_package_dir})
# A program built against 1.x runs with any later 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/brisel-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/brisel-config.cmake
              ${PROJECT_BINARY_DIR}/package/brisel-config-version.cmake
        DESTINATION ${brisel_package_dir})

# The pkg-config file names its directories relative to its own place, so the installed tree
# (or an unpacked release archive) can move; directories given as absolute paths stay absolute.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_prefix "\${pcfiledir}/${pc_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(pc_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/brisel.pc.in ${PROJECT_BINARY_DIR}/package/brisel.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/brisel.pc DESTINATION ${pkgconfig_dir})

if(BRISEL_PROGRAM)
  install(TARGETS brisel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Where the program looks for it (BRISEL_INSTALLED_MODEL is the same path from its directory).
  install(FILES ${BRISEL_DEFAULT_MODEL} DESTINATION ${CMAKE_INSTALL_DATADIR}/brisel
          RENAME default.tarn)
endif()
