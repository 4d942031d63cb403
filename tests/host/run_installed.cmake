# Installs the build into PREFIX, then runs the installed ccdhost without
# --module from another directory and checks it loaded the installed module.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file ${BINDIR}/ccdhost ${LIBDIR}/ccdsim/ccdsim.so include/ccdsim/telvo_ccd_plugin.h)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# EMULATOR: what a cross build's programs run under, empty for a native build.
execute_process(COMMAND ${EMULATOR} ${PREFIX}/${BINDIR}/ccdhost describe
                WORKING_DIRECTORY ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installed ccdhost describe failed (${result}):\n${output}")
endif()
file(REAL_PATH ${PREFIX}/${LIBDIR}/ccdsim/ccdsim.so module)
string(FIND "${output}" "Module:  ${module}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "installed ccdhost did not load ${module}:\n${output}")
endif()
