# cmake --install: popctl, the registration tool, the control module, the
# session library with its public header, a pkg-config file, a CMake
# package, the manual page and the demo mailbox. The
# platform library and its loadable modules go into a private directory
# (lib/popclient), never under their generic names into the library path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(POP_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/popclient)
set(POP_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/popclient)

# Every loadable module under platform/ (the tests' modules live elsewhere).
function(pop_collect_modules directory result)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(sub ${subdirectories})
    pop_collect_modules(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()
pop_collect_modules(${CMAKE_SOURCE_DIR}/platform POP_MODULES)

file(RELATIVE_PATH POP_RPATH_FROM_BIN ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${POP_PRIVATE_LIBDIR})
set_target_properties(popctl regsvr PROPERTIES INSTALL_RPATH "$ORIGIN/${POP_RPATH_FROM_BIN}")
set_target_properties(platform ${POP_MODULES} popclientctrl PROPERTIES INSTALL_RPATH "$ORIGIN")

target_include_directories(popclient INTERFACE $<INSTALL_INTERFACE:${POP_INCLUDEDIR}>)
target_include_directories(platform INTERFACE $<INSTALL_INTERFACE:${POP_INCLUDEDIR}>)
target_include_directories(popnet INTERFACE $<INSTALL_INTERFACE:${POP_INCLUDEDIR}>)
target_include_directories(popresources INTERFACE $<INSTALL_INTERFACE:${POP_INCLUDEDIR}>)

install(TARGETS popctl regsvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS popclient EXPORT popclientTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS popnet popresources platform EXPORT popclientTargets
        ARCHIVE DESTINATION ${POP_PRIVATE_LIBDIR}
        LIBRARY DESTINATION ${POP_PRIVATE_LIBDIR})
install(TARGETS ${POP_MODULES} popclientctrl LIBRARY DESTINATION ${POP_PRIVATE_LIBDIR})

install(FILES library/popclient.h DESTINATION ${POP_INCLUDEDIR})
install(FILES module/resources.h DESTINATION ${POP_INCLUDEDIR} RENAME popclient_resources.h)
# The public header and the headers it includes, in their own tree.
install(FILES net/security_info.h DESTINATION ${POP_INCLUDEDIR}/net)
install(FILES platform/win_types.h platform/wincrypt.h DESTINATION ${POP_INCLUDEDIR}/platform)

install(EXPORT popclientTargets NAMESPACE popclient:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/popclient)
configure_package_config_file(cmake/popclientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/popclientConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/popclient)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/popclientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/popclientConfig.cmake ${CMAKE_BINARY_DIR}/cmake/popclientConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/popclient)

# The pkg-config file finds its prefix from its own place, so the tree can move.
file(RELATIVE_PATH POP_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" POP_PC_TO_PREFIX "${POP_PC_TO_PREFIX}")
configure_file(cmake/popclient.pc.in ${CMAKE_BINARY_DIR}/cmake/popclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/popclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES tools/popctl/popctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY tools/popctl/demo_mailbox/ DESTINATION ${CMAKE_INSTALL_DATADIR}/popclient/demo-mailbox
        FILES_MATCHING PATTERN "*.eml")
