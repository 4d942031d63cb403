# Windows: the test cameras as DLLs of this build's architecture, checked by
# ccdhost.exe under Wine through its command line and JSON report, as a module's
# author runs it. Included by CMakeLists.txt, which defines add_test_camera.

# Every copy of the camera that the cases below use, and the conforming ones.
# crash_on_load is not among them: Windows' loader catches a fault in a DLL's
# initialisation itself, and Wine's lets LoadLibrary succeed after it.
set(windows_test_camera_faults
  none echo_light_flag empty_done_at_zero chatty
  crash_reading_closed short_buffer hang_odd_rows slow_status
  misnamed_export extra_export negative_subframe stride_sensor_width percent_backwards
  leaks_per_object open_leaks leaks_descriptor delay_ignored
  subframe_kept_on_reopen later_exposures_skip_reading reopen_shares_buffer late_poll_skips_reading
  exposure_leaks description_leaks reopen_maps exposure_thread done_early bins_itself
  pixel_size_binned always_false_one run_options_closed_ok run_options_closed_lost readout_per_thread
  keeps_status_pointer signal_at_load
  # The drivers' module host process must survive these (tests/engine, tests/alpaca).
  crash_reading chunk_zero exposing_forever)
foreach(fault IN LISTS windows_test_camera_faults)
  add_test_camera(${fault})
endforeach()

# Modules that crash in NewPlugIn, one per kind of fault.
set(crash_kinds stack_overflow illegal_instruction)
foreach(kind IN LISTS crash_kinds)
  set(target ccdcheck_crashing_${kind})
  add_library(${target} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/crashing_module.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE CRASH_KIND="${kind}")
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_link_options(${target} PRIVATE -static)
endforeach()

# The process figures of the leak rules, on Windows' own implementation, and
# the runner in-process.
add_executable(ccdcheck_windows_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/process_figures_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows_runner_test.cpp)
target_link_libraries(ccdcheck_windows_tests PRIVATE ccdcheck gtest)
target_compile_definitions(ccdcheck_windows_tests PRIVATE
  TEST_CAMERA_DLL="$<TARGET_FILE:ccdcheck_test_camera_none>"
  CRASHING_DLL="$<TARGET_FILE:ccdcheck_crashing_illegal_instruction>")
add_dependencies(ccdcheck_windows_tests ccdcheck_test_camera_none ccdcheck_crashing_illegal_instruction)

if(NOT wine)
  return()
endif()
ccdsim_discover_tests(ccdcheck_windows_tests PROPERTIES TIMEOUT 120 LABELS check)

# Wine starts every child process as a Wine process, and its first LoadLibrary
# reads the prefix: limits are scaled well past a native run's, so that a loaded
# machine fails no conforming DLL. Faults are far past even these limits.
set(wine_conforming_scale 10)
set(wine_broken_scale 5)
set(wine_check_jobs 8)
set(report_script ${CMAKE_CURRENT_SOURCE_DIR}/check_report.cmake)
set(wine_run_script ${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh)

# name, extra ctest properties via the arguments after ARGS ... END.
function(add_wine_check_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXIT;CHECK;VERDICT;REASON;OTHERS;OUTPUT;ERROR_HAS;STDOUT_HAS;SUBCOMMAND" "ARGS")
  # A list would be split into arguments of its own on the way.
  string(REPLACE ";" "|" args "${arg_ARGS}")
  set(defines -DWINE_RUN=${wine_run_script} -DPREFIX=${wine_prefix} -DWINE=${wine}
              -DCCDHOST=$<TARGET_FILE:ccdhost> "-DARGS=${args}" -DEXPECT_EXIT=${arg_EXIT})
  foreach(key CHECK VERDICT REASON OTHERS OUTPUT ERROR_HAS STDOUT_HAS SUBCOMMAND)
    if(DEFINED arg_${key})
      list(APPEND defines "-D${key}=${arg_${key}}")
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${defines} -P ${report_script})
  # The whole check run of a conforming module takes seconds; this is for a
  # machine loaded by the other suites' Wine processes.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600 LABELS check)
endfunction()

function(camera fault)
  set(${ARGV1} $<TARGET_FILE:ccdcheck_test_camera_${fault}> PARENT_SCOPE)
endfunction()

set(broken --json --jobs ${wine_check_jobs} --timeout-scale ${wine_broken_scale})
set(conforming --json --jobs ${wine_check_jobs} --timeout-scale ${wine_conforming_scale})
set(test_camera_expect ${CMAKE_CURRENT_SOURCE_DIR}/test_camera.expect.json)

# --- Faulty DLLs, each failing on the check that owns its rule ---
# fault | check | verdict | part of the reason
set(windows_cases
  "crash_reading_closed|robustness.call_order|FAIL|crashed (access violation, 0xC0000005) in ReadImage (ReadImage before Open)"
  "short_buffer|connection.buffer_size|FAIL|crashed (access violation, 0xC0000005) after GetImageBuffer returned (writing the last pixel"
  "hang_odd_rows|readout.subframe_7x3|FAIL|ReadImage did not return within"
  "slow_status|exposure.status_codes|FAIL|GetStatus"
  "misnamed_export|loading.entry_points|FAIL|does not export DeletePlugIn"
  "misnamed_export|loading.exports|WARN|DeletePlugin"
  "extra_export|loading.exports|WARN|1 symbol besides the two entry points: TestCameraDebugLevel"
  "negative_subframe|exposure.subframes|FAIL|accepted a subframe at a negative column"
  "stride_sensor_width|readout.inner_subframe|FAIL|past the subframe's"
  "percent_backwards|readout.full_frame|FAIL|the percentage went down from"
  "leaks_per_object|memory.object_cycles|FAIL|bytes per cycle"
  "open_leaks|memory.open_cycles|FAIL|bytes per cycle"
  # Rules checked again on later calls, after Close and Open, and over a whole phase.
  "subframe_kept_on_reopen|connection.fixed_answers|FAIL|the header promises zeros after Open"
  "later_exposures_skip_reading|exposure.dark_frame|FAIL|went from exposing straight to idle"
  "reopen_shares_buffer|loading.two_objects|FAIL|share frame buffer memory after the second object's Close and Open"
  "late_poll_skips_reading|exposure.phases_at_polls|FAIL|after StartExposure found the camera idle"
  # Leaks of what a host repeats, on each measure.
  "exposure_leaks|memory.exposure_cycles|FAIL|the heap in use grew by"
  "description_leaks|memory.description_cycles|FAIL|the heap in use grew by"
  "reopen_maps|memory.reopen_cycles|FAIL|the mapped memory grew by"
  "exposure_thread|memory.exposure_cycles|FAIL|the thread count grew by"
  # Done must mean every pixel written, binned readouts included.
  "done_early|readout.full_frame|FAIL|pixels never written, first at row 47, column 0"
  "bins_itself|readout.binned_2x2|FAIL|pixels never written"
  # Answers the header fixes.
  "pixel_size_binned|connection.fixed_answers|FAIL|GetPixelSize reported 10.8 x 10.8 um binned"
  "always_false_one|connection.fixed_answers|FAIL|QueryAlwaysFalse answered 1 on a fresh object"
  "run_options_closed_ok|connection.fixed_answers|FAIL|the header allows ErrNotOpen"
  "readout_per_thread|threads.handover|FAIL|handed from thread to thread reported done with 3072 of its 3072 pixels never written"
  "echo_light_flag|robustness.exposure_arguments|FAIL|light flag -1: GetStatus reported the shutter flag -1 while exposing"
  "keeps_status_pointer|robustness.kept_pointers|FAIL|a byte of memory the module was given by an earlier call changed"
  # Process-wide side effects warn: the C runtime's signal handlers, standard output.
  "signal_at_load|process.side_effects|WARN|while it was loaded the module changed the handler of SIGINT from default to handler"
  "chatty|process.side_effects|WARN|bytes to standard output")
# On i686 the test camera's runtime leaks handles over load cycles (below),
# which would hide its own leak.
if(win_bits EQUAL 64)
  list(APPEND windows_cases "leaks_descriptor|loading.cycles|FAIL|handles grew from")
endif()
foreach(case IN LISTS windows_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 fault)
  list(GET fields 1 check)
  list(GET fields 2 verdict)
  list(GET fields 3 reason)
  if(verdict STREQUAL "FAIL")
    set(exit 1)
  else()
    set(exit 0)
  endif()
  camera(${fault} path)
  add_wine_check_test(windows_check_${fault}_${check}
    ARGS ${broken} --only ${check} --module ${path}
    EXIT ${exit} CHECK ${check} VERDICT ${verdict} REASON "${reason}")
endforeach()

# Each kind of crash by its exception's name, with the call that was running.
foreach(kind IN LISTS crash_kinds)
  set(target ccdcheck_crashing_${kind})
  string(REPLACE "_" " " name ${kind})
  add_wine_check_test(windows_check_crash_${kind}
    ARGS ${broken} --only loading.two_objects --module $<TARGET_FILE:${target}>
    EXIT 1 CHECK loading.two_objects VERDICT FAIL REASON "crashed (${name}, 0xC000")
endforeach()

# A DLL linked against MinGW's runtime DLLs, which are not on Wine's path.
add_wine_check_test(windows_check_missing_dependency
  ARGS ${broken} --only loading.dlopen --module $<TARGET_FILE:ccdsim_leaky_module>
  EXIT 1 CHECK loading.dlopen VERDICT FAIL REASON "a DLL it imports is missing")

# What the module prints is kept out of the report and in its output.
camera(chatty path)
add_wine_check_test(windows_check_chatty_output
  ARGS ${conforming} --only description.texts --module ${path}
  EXIT 0 CHECK description.texts VERDICT PASS REASON "terminated" OUTPUT "test camera: describing myself")
camera(run_options_closed_lost path)
add_wine_check_test(windows_check_run_options_closed_lost_expect
  ARGS ${broken} --only expect.wait_delay --expect ${test_camera_expect} --module ${path}
  EXIT 1 CHECK expect.wait_delay VERDICT FAIL REASON "set while closed, then Open returned after")
camera(delay_ignored path)
add_wine_check_test(windows_check_delay_ignored_expect
  ARGS ${broken} --only expect.wait_delay --expect ${test_camera_expect} --module ${path}
  EXIT 1 CHECK expect.wait_delay VERDICT FAIL REASON "expected at least 0.20 s")

# --- Conforming DLLs pass every check ---
# An i686 test camera carries the unwinder (libstdc++'s steady_clock brings it),
# and libgcc registers its unwind tables under winpthread at load, leaving an
# event and a thread handle behind at every FreeLibrary: loading.cycles finds
# that, and these tests say so instead of hiding it. ccdsim.dll is built without
# the unwinder and passes on both.
if(win_bits EQUAL 32)
  set(runtime_leak CHECK loading.cycles VERDICT FAIL REASON "handles grew from" EXIT 1)
else()
  set(runtime_leak EXIT 0)
endif()
foreach(fault none empty_done_at_zero)
  camera(${fault} path)
  add_wine_check_test(windows_check_conforming_${fault}
    ARGS ${conforming} --module ${path} OTHERS PASS ${runtime_leak})
  add_wine_check_test(windows_check_conforming_${fault}_expected
    ARGS ${conforming} --expect ${test_camera_expect} --module ${path} OTHERS PASS ${runtime_leak})
endforeach()
add_wine_check_test(windows_check_ccdsim_expect
  ARGS ${conforming} --expect ${PROJECT_SOURCE_DIR}/plugin/ccdsim.expect.json --module $<TARGET_FILE:ccdsim>
  OTHERS PASS EXIT 0)

# describe works on a DLL as it does on a .so.
add_wine_check_test(windows_describe_ccdsim
  SUBCOMMAND describe ARGS --module $<TARGET_FILE:ccdsim> EXIT 0 STDOUT_HAS "Simulator")
# --help says what this build lacks.
add_wine_check_test(windows_help_names_the_missing_commands
  SUBCOMMAND --help EXIT 0 STDOUT_HAS "expose and guide are not in this build")

# --- Files that are no module of this architecture: exit 2 with the reason ---
if(win_bits EQUAL 64)
  set(other_triple i686-w64-mingw32)
  set(other_machine "i686")
else()
  set(other_triple x86_64-w64-mingw32)
  set(other_machine "x86_64")
endif()
find_program(CCDSIM_OTHER_MINGW_CXX NAMES ${other_triple}-g++-posix NO_CMAKE_FIND_ROOT_PATH)
if(NOT CCDSIM_OTHER_MINGW_CXX)
  message(FATAL_ERROR "${other_triple}-g++-posix is needed for the foreign-DLL test (tools/deps.sh installs it)")
endif()
set(foreign_dll ${CMAKE_CURRENT_BINARY_DIR}/foreign_${other_machine}.dll)
add_custom_command(OUTPUT ${foreign_dll}
  COMMAND ${CCDSIM_OTHER_MINGW_CXX} -std=c++20 -O1 -shared -static -I${PROJECT_SOURCE_DIR}
          -DTEST_CAMERA_FAULT=\"none\" -o ${foreign_dll} ${CMAKE_CURRENT_SOURCE_DIR}/test_camera.cpp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_camera.cpp
  VERBATIM
  COMMENT "The test camera built for ${other_machine}, which this build's ccdhost.exe must refuse")
# Cut off inside its code: the headers are whole, a section is not.
set(truncated_dll ${CMAKE_CURRENT_BINARY_DIR}/truncated.dll)
set(truncated_bytes 40000)
add_custom_command(OUTPUT ${truncated_dll}
  COMMAND sh -c "head -c ${truncated_bytes} \"$1\" > \"$2\"" sh $<TARGET_FILE:ccdcheck_test_camera_none> ${truncated_dll}
  DEPENDS ccdcheck_test_camera_none
  VERBATIM
  COMMENT "A truncated copy of the test camera")
add_custom_target(ccdcheck_windows_bad_files ALL DEPENDS ${foreign_dll} ${truncated_dll})

add_wine_check_test(windows_check_foreign_architecture
  ARGS --module ${foreign_dll} EXIT 2 ERROR_HAS "a DLL for ${other_machine}")
add_wine_check_test(windows_check_truncated
  ARGS --module ${truncated_dll} EXIT 2 ERROR_HAS "truncated: section")
add_wine_check_test(windows_describe_truncated
  SUBCOMMAND describe ARGS --module ${truncated_dll} EXIT 2 ERROR_HAS "truncated: section")
