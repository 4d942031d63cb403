# CLI11 and nlohmann-json, which are header-only. A native build finds their
# packages; a cross build gets a folder holding only their headers, since the
# build machine's include folder holds headers of its own C library too.
# Included by each folder that uses them: a package's targets are that folder's.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  return()
endif()
if(TARGET CLI11::CLI11)
  return()
endif()

find_path(CCDSIM_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
find_path(CCDSIM_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT CCDSIM_CLI11_INCLUDE_DIR OR NOT CCDSIM_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "CLI11 and nlohmann-json headers are needed for the Windows ccdhost (tools/deps.sh installs them)")
endif()
set(header_only_dir ${CMAKE_BINARY_DIR}/header-only)
file(COPY ${CCDSIM_CLI11_INCLUDE_DIR}/CLI DESTINATION ${header_only_dir})
file(COPY ${CCDSIM_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${header_only_dir})

add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
# Ninja compiles from the top of the build tree, so there the folder is named
# relative to it: the same compile then reads the same in every tree of one
# target (a test build and a package build), and a compiler cache shares it.
if(CMAKE_GENERATOR MATCHES "Ninja")
  file(RELATIVE_PATH header_only_include ${CMAKE_BINARY_DIR} ${header_only_dir})
  foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json)
    target_compile_options(${target} INTERFACE "SHELL:-isystem ${header_only_include}")
  endforeach()
else()
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${header_only_dir})
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${header_only_dir})
endif()
