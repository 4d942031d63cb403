# Runs one program under Wine and checks both its exit code and its output, so
# that neither a crash after a success message nor a silent no-op passes.
# Usage: cmake -DWINE_RUN=... -DPREFIX=... -DWINE=... -DPROGRAM=... [-DARGUMENT=...]
#              -DEXPECT_EXIT=n -DEXPECT_OUTPUT=regex -P run_expect.cmake
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${WINE} ${PROGRAM} ${ARGUMENT}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message("${output}${errors}")
if(NOT status STREQUAL "${EXPECT_EXIT}")
  message(FATAL_ERROR "${PROGRAM} exited with '${status}', expected ${EXPECT_EXIT}")
endif()
if(NOT output MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "${PROGRAM}: output does not match '${EXPECT_OUTPUT}'")
endif()
