# Packages from the install rules (cmake/Install.cmake and each folder's own):
# on Linux one Debian package per component, on Windows one zip. `cpack` in any
# build folder writes them to its packages/ folder; the `package` workflow also
# builds and packages the cross builds named in CCDSIM_PACKAGE_CROSS_PRESETS.
set(CPACK_PACKAGE_NAME ccdsim)
set(CPACK_PACKAGE_VENDOR "the ccdsim developers")
set(CPACK_PACKAGE_CONTACT "ccdsim developers <ccdsim@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# A cross build packaged beside the native one leaves the architecture-free
# packages (ccdsim-dev) to the native build, which writes them once.
option(CCDSIM_PACKAGE_ARCH_ALL "Also make the packages of architecture all" ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME ccdsim-${PROJECT_VERSION}-windows-x86_64)
  else()
    set(CPACK_PACKAGE_FILE_NAME ccdsim-${PROJECT_VERSION}-windows-i686)
  endif()
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${CCDSIM_PACKAGES})
if(NOT CCDSIM_PACKAGE_ARCH_ALL)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL ccdsim-dev)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Read by cpack itself. Each package's description starts with its own
# synopsis, which CPack would otherwise put under the project's summary.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackDebSettings.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)\n")
# The Debian architecture of the binaries: the target's, also in a cross build,
# where dpkg-shlibdeps must look for that architecture's libraries too. Only
# packaging needs it (dpkg-dev, which the demo does not install).
if(CMAKE_CROSSCOMPILING)
  find_program(CCDSIM_DPKG_ARCHITECTURE dpkg-architecture)
  if(CCDSIM_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${CCDSIM_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      COMMAND_ERROR_IS_FATAL ANY)
    file(APPEND ${CPACK_PROJECT_CONFIG_FILE}
      "set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})\n"
      "set(ENV{DEB_HOST_MULTIARCH} ${CMAKE_LIBRARY_ARCHITECTURE})\n")
  else()
    message(WARNING "dpkg-architecture not found: this cross build cannot be packaged for Debian")
  endif()
endif()

# Component variables are spelt in capitals.
macro(ccdsim_deb package section summary description)
  string(TOUPPER ${package} var)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${section})
  # The first line is the synopsis.
  set(CPACK_DEBIAN_${var}_DESCRIPTION "${summary}\n${description}")
endmacro()

ccdsim_deb(ccdsim science "simulated CCD camera module and its reference host"
  "ccdsim is a simulated CCD camera, shipped as a plug-in module that a
camera-control program loads and drives through a fixed C++ interface. Every
frame is reproducible bit for bit: a noise floor, five stars and simulated
guide errors. This package holds the module and ccdhost, a host that
describes a module, takes frames, guides, and checks any module of the
interface against its contract.")
ccdsim_deb(indi-ccdsim science "INDI driver for the ccdsim simulated camera"
  "indi_ccdsim_ccd serves ccdsim, or any other module of its camera interface,
to INDI clients as a camera with a guide port. Its driver listing in
/usr/share/indi makes it appear among the CCDs of INDI clients.")
set(CPACK_COMPONENT_INDI-CCDSIM_DEPENDS ccdsim)
set(CPACK_DEBIAN_INDI-CCDSIM_PACKAGE_DEPENDS indi-bin)
ccdsim_deb(ccdsim-dev devel "camera interface of ccdsim, for module and host authors"
  "The one header of the ccdsim camera interface, a CMake package
(find_package(ccdsim) gives the target ccdsim::interface), a pkg-config file,
and the expectations file that ccdhost check holds ccdsim's module to.")
set(CPACK_COMPONENT_CCDSIM-DEV_DEPENDS ccdsim)
set(CPACK_DEBIAN_CCDSIM-DEV_PACKAGE_ARCHITECTURE all)
if(TARGET ccdsim-alpaca)
  ccdsim_deb(ccdsim-alpaca science "ASCOM Alpaca server for the ccdsim simulated camera"
    "ccdsim-alpaca serves ccdsim, or any other module of its camera interface,
as an ASCOM Alpaca camera over HTTP.")
  set(CPACK_COMPONENT_CCDSIM-ALPACA_DEPENDS ccdsim)
endif()

include(CPack)

# The cross builds the `package` workflow packages too, each one a preset of
# this project built in its own folder below this one.
set(CCDSIM_PACKAGE_CROSS_PRESETS "" CACHE STRING "Presets whose packages the cross_packages target makes")
if(CCDSIM_PACKAGE_CROSS_PRESETS)
  # Stale packages of an earlier run would be checked as this run's.
  set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${CPACK_PACKAGE_DIRECTORY})
  foreach(preset IN LISTS CCDSIM_PACKAGE_CROSS_PRESETS)
    set(dir ${PROJECT_BINARY_DIR}/cross/${preset})
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} --preset ${preset} -B ${dir} --no-warn-unused-cli
              -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
              -DCCDSIM_BUILD_TESTS=OFF -DCCDSIM_BUILD_BENCH=OFF -DCCDSIM_PACKAGE_ARCH_ALL=OFF
      COMMAND ${CMAKE_COMMAND} --build ${dir}
      COMMAND ${CMAKE_CPACK_COMMAND} --config ${dir}/CPackConfig.cmake -B ${CPACK_PACKAGE_DIRECTORY})
  endforeach()
  add_custom_target(cross_packages ${commands} VERBATIM
    COMMENT "Building and packaging ${CCDSIM_PACKAGE_CROSS_PRESETS}")
endif()
