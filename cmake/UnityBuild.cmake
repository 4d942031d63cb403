# Targets compiled as one translation unit each (CMake's unity build). Their
# sources share heavy headers (CLI11, nlohmann-json, Boost.Beast, GoogleTest),
# whose inline code every translation unit would compile again; CLI11 alone
# costs seconds per unit at -O3. Sources with options of their own stay apart.
# The module and its core are not among them: they are compiled file by file.
set(CCDSIM_UNITY_TARGETS
  ccdhost_commands
  ccdhost_core
  ccdcheck
  ccdhost_tests
  ccdsim_unit_tests
  ccdsim_fastpath_tests
)
foreach(target IN LISTS CCDSIM_UNITY_TARGETS)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endforeach()
# Apart: two files whose check functions and constants share names with other
# files' own, and the platform parts.
if(TARGET ccdcheck)
  set_source_files_properties(
    host/check/expectation_checks.cpp host/check/side_effect_checks.cpp
    host/check/child_process_posix.cpp host/check/memory_figures_linux.cpp host/check/process_state_posix.cpp
    host/check/child_process_win.cpp host/check/memory_figures_win.cpp host/check/process_state_win.cpp
    TARGET_DIRECTORY ccdcheck PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
if(TARGET ccdsim_unit_tests)
  set_source_files_properties(tests/unit/golden_frame_test.cpp
    TARGET_DIRECTORY ccdsim_unit_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
