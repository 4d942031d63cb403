# Windows cross builds: googletest built from Debian's sources for this target,
# and one Wine prefix per build folder in which every test program runs.
# Included by tests/CMakeLists.txt before any suite, so every suite runs under Wine.

set(CCDSIM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "googletest sources for cross builds")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${CCDSIM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Test programs carry their runtimes, so Wine needs no MinGW DLLs on its path.
# DLLs are left alone: a fixture is linked wrongly on purpose.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(win_bits 64)
else()
  set(win_bits 32)
endif()

# --- Wine: headless, quiet, every run bounded ---
find_program(CCDSIM_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CACHE)
find_program(CCDSIM_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CACHE)
find_program(CCDSIM_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine NO_CACHE)
if(win_bits EQUAL 64)
  set(wine ${CCDSIM_WINE64})
else()
  set(wine ${CCDSIM_WINE32})
endif()
set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
set(wine_run ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${wine_prefix} ${wine})

# Without a Wine that runs this build's programs, everything is built and one
# test says so: skipped, or failed where the run requires Wine (tools/test.sh).
if(NOT wine)
  add_test(NAME windows_wine_missing
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_missing.sh ${win_bits})
  set_tests_properties(windows_wine_missing PROPERTIES SKIP_REGULAR_EXPRESSION "DLL not run")
else()
  # Programs named in add_test and gtest_discover_tests start through Wine.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_run})
  add_test(NAME windows_wine_prefix
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_start.sh ${wine_prefix} ${wine} ${CCDSIM_WINESERVER})
  add_test(NAME windows_wine_server_stop
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_stop.sh ${wine_prefix} ${CCDSIM_WINESERVER})
  set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(windows_wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
