# cmake --install: popctl, the registration tool, the control module, the
# session library with its public headers, a pkg-config file, a CMake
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

# Consumers write <popclient/popclient.h>: the include root, never the
# project's own folder, so its net/ and platform/ stay out of their way.
foreach(target popclient platform popnet popresources)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# In the build only programs and tests link the resources; an installed
# consumer keeps getting them with popclient::popclient, for
# PopStartup(PopResourceModule()).
target_link_libraries(popclient INTERFACE $<INSTALL_INTERFACE:popclient::popresources>)

install(TARGETS popctl regsvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS popclient EXPORT popclientTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS popnet popresources platform EXPORT popclientTargets
        ARCHIVE DESTINATION ${POP_PRIVATE_LIBDIR}
        LIBRARY DESTINATION ${POP_PRIVATE_LIBDIR})
install(TARGETS ${POP_MODULES} popclientctrl LIBRARY DESTINATION ${POP_PRIVATE_LIBDIR})

# The public headers and the headers they include (source, then the place
# under include/popclient/). In the source tree they include each other from
# the tree's root ("platform/win_types.h"); the installed copies include
# each other relative to themselves, so they need no include path of their
# own. A header that includes one not listed here stops the configure.
set(POP_PUBLIC_HEADERS
  library/popclient.h     popclient.h
  module/resources.h      popclient_resources.h
  net/security_info.h     net/security_info.h
  platform/win_types.h    platform/win_types.h
  platform/wincrypt.h     platform/wincrypt.h)
function(pop_install_public_headers)
  set(sources)
  while(ARGN)
    list(POP_FRONT ARGN source installed)
    set(place_${source} ${installed})
    list(APPEND sources ${source})
  endwhile()
  foreach(source ${sources})
    set(installed ${place_${source}})
    get_filename_component(folder "${installed}" DIRECTORY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
    file(READ ${CMAKE_SOURCE_DIR}/${source} text)
    string(REGEX MATCHALL "#include \"[^\"]+\"" lines "${text}")
    foreach(line ${lines})
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
      if(NOT DEFINED place_${included})
        message(FATAL_ERROR "${source} includes ${included}, which is not installed: add it to POP_PUBLIC_HEADERS")
      endif()
      file(RELATIVE_PATH relative /include/${folder} /include/${place_${included}})
      string(REPLACE "${line}" "#include \"${relative}\"" text "${text}")
    endforeach()
    set(copy ${CMAKE_BINARY_DIR}/installed-headers/popclient/${installed})
    file(WRITE ${copy}.new "${text}")
    file(COPY_FILE ${copy}.new ${copy} ONLY_IF_DIFFERENT)
    file(REMOVE ${copy}.new)
    install(FILES ${copy} DESTINATION ${POP_INCLUDEDIR}/${folder})
  endforeach()
endfunction()
pop_install_public_headers(${POP_PUBLIC_HEADERS})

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
