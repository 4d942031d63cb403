# Where everything is installed, in one place: `cmake --install` and the
# packages (cmake/Packaging.cmake) lay out the same files. Each file belongs to
# the component named after the Debian package that ships it.
#
# Linux: the module in lib/<multiarch>/ccdsim, where the loader's default rule
# looks from bin/ (loader/CMakeLists.txt computes the same path). Windows: one
# flat folder, so that every program finds ccdsim.dll beside it.
include(CMakePackageConfigHelpers)

if(WIN32)
  set(CCDSIM_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
  set(CCDSIM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_BINDIR})
  set(CCDSIM_INSTALL_EXPECTDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(CCDSIM_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/ccdsim)
  set(CCDSIM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ccdsim)
  set(CCDSIM_INSTALL_EXPECTDIR ${CMAKE_INSTALL_DATADIR}/ccdsim)
endif()
# Architecture-independent, so that ccdsim-dev is one package for every architecture.
set(CCDSIM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_DATADIR}/cmake/ccdsim)
set(CCDSIM_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_DATADIR}/pkgconfig)

# A package per program that this build has (no libindi, no indi-ccdsim).
set(CCDSIM_PACKAGES ccdsim ccdsim-dev)
if(TARGET indi_ccdsim_ccd)
  list(APPEND CCDSIM_PACKAGES indi-ccdsim)
endif()
if(TARGET ccdsim-alpaca)
  list(APPEND CCDSIM_PACKAGES ccdsim-alpaca)
  install(TARGETS ccdsim-alpaca RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ccdsim-alpaca)
endif()

# ccdsim: the module (ccdhost is installed by host/).
install(TARGETS ccdsim LIBRARY DESTINATION ${CCDSIM_INSTALL_MODULEDIR} COMPONENT ccdsim)

# ccdsim-dev: the interface as a header-only target, for module authors.
add_library(ccdsim_interface INTERFACE)
add_library(ccdsim::interface ALIAS ccdsim_interface)
target_include_directories(ccdsim_interface INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/plugin>
  $<INSTALL_INTERFACE:${CCDSIM_INSTALL_INCLUDEDIR}>)
target_compile_features(ccdsim_interface INTERFACE cxx_std_17)
set_target_properties(ccdsim_interface PROPERTIES EXPORT_NAME interface)
install(FILES plugin/telvo_ccd_plugin.h DESTINATION ${CCDSIM_INSTALL_INCLUDEDIR} COMPONENT ccdsim-dev)
install(FILES plugin/ccdsim.expect.json DESTINATION ${CCDSIM_INSTALL_EXPECTDIR} COMPONENT ccdsim-dev)

if(NOT WIN32)
  # The module template, where Debian keeps a package's examples.
  install(DIRECTORY examples/module-template
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ccdsim-dev/examples COMPONENT ccdsim-dev)
  install(TARGETS ccdsim_interface EXPORT ccdsimTargets COMPONENT ccdsim-dev)
  install(EXPORT ccdsimTargets NAMESPACE ccdsim:: DESTINATION ${CCDSIM_INSTALL_CMAKEDIR} COMPONENT ccdsim-dev)
  configure_package_config_file(packaging/ccdsimConfig.cmake.in ccdsimConfig.cmake
    INSTALL_DESTINATION ${CCDSIM_INSTALL_CMAKEDIR}
    PATH_VARS CCDSIM_INSTALL_EXPECTDIR)
  write_basic_package_version_file(ccdsimConfigVersion.cmake
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${PROJECT_BINARY_DIR}/ccdsimConfig.cmake ${PROJECT_BINARY_DIR}/ccdsimConfigVersion.cmake
    DESTINATION ${CCDSIM_INSTALL_CMAKEDIR} COMPONENT ccdsim-dev)

  configure_file(packaging/ccdsim.pc.in ccdsim.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ccdsim.pc DESTINATION ${CCDSIM_INSTALL_PKGCONFIGDIR} COMPONENT ccdsim-dev)
endif()

if(WIN32)
  # The zip: the copyright and a short how-to beside the programs.
  math(EXPR CCDSIM_WINDOWS_ARCH "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CCDSIM_WINDOWS_FILES "ccdsim.dll          the simulated camera, a module of the camera interface\n")
  if(TARGET ccdhost)
    string(APPEND CCDSIM_WINDOWS_FILES "ccdhost.exe         the reference host: describe, expose, guide, check\n")
  endif()
  if(TARGET ccdsim-alpaca)
    string(APPEND CCDSIM_WINDOWS_FILES "ccdsim-alpaca.exe   the camera served over ASCOM Alpaca\n"
      "ccdsim-module-host.exe  runs the module for ccdsim-alpaca.exe: a crash or hang ends it, not the server\n")
  endif()
  string(APPEND CCDSIM_WINDOWS_FILES
    "telvo_ccd_plugin.h  the interface that a host or a module includes\n"
    "ccdsim.expect.json  what ccdsim.dll is expected to do, for ccdhost check\n"
    "COPYRIGHT.txt       copyright and licence\n")
  configure_file(packaging/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(packaging/copyright COPYRIGHT.txt COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/COPYRIGHT.txt
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ccdsim)
  return()
endif()

# Debian wants in every package a copyright file and a compressed changelog,
# whose newest entry is this version.
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^ccdsim \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelog_top}\", not version ${PROJECT_VERSION}")
endif()
find_program(CCDSIM_GZIP gzip REQUIRED)
add_custom_command(OUTPUT changelog.gz
  COMMAND ${CCDSIM_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
  DEPENDS packaging/changelog
  COMMENT "Compressing the changelog")
set(docs_outputs changelog.gz)

# The programs' manual pages, from their --help. A cross build runs them in its emulator.
find_program(CCDSIM_HELP2MAN help2man)
function(ccdsim_manual_page program component summary)
  if(NOT TARGET ${program})
    return()
  elseif(NOT CCDSIM_HELP2MAN)
    message(STATUS "help2man not found: the ${program} manual page is not made")
    return()
  elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "no CMAKE_CROSSCOMPILING_EMULATOR to run ${program}: its manual page is not made")
    return()
  endif()
  # help2man names the page after the program it runs: a wrapper of that name.
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/help2man/${program}
    CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${program}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${program}.1.gz
    COMMAND ${CCDSIM_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=${summary}" --output=${program}.1 help2man/${program}
    COMMAND ${CCDSIM_GZIP} -9nf ${program}.1
    DEPENDS ${program}
    COMMENT "Writing ${program}'s manual page")
  set(docs_outputs ${docs_outputs} ${program}.1.gz PARENT_SCOPE)
  install(FILES ${PROJECT_BINARY_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
ccdsim_manual_page(ccdhost ccdsim "reference host for camera modules of the ccdsim interface")
ccdsim_manual_page(ccdsim-alpaca ccdsim-alpaca "a camera module of the ccdsim interface as an ASCOM Alpaca camera")
add_custom_target(ccdsim_package_docs ALL DEPENDS ${docs_outputs})

if(TARGET ccdsim-module-host)
  install(FILES packaging/ccdsim.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ccdsim COMPONENT ccdsim)
endif()
if(TARGET indi_ccdsim_ccd)
  install(FILES packaging/indi-ccdsim.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME indi-ccdsim COMPONENT indi-ccdsim)
endif()
foreach(package IN LISTS CCDSIM_PACKAGES)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()
