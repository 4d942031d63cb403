# Hardening for the code that runs inside a host's process: stack canaries,
# checked libc calls in optimised builds, relocations read-only and bound at
# load time, and a stack that cannot be executed.
#
# The switches are recorded in the binary (.GCC.command.line), so that a test
# can check the module that was actually built, not only this file.

# Windows DLLs get none of this: mingw's canaries and checked calls need libssp
# at run time, and PE has no RELRO or GNU_STACK.
function(ccdsim_harden target)
  if(WIN32)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong -frecord-gcc-switches)
  # Checked calls need the optimiser, and they hide accesses from the sanitizers.
  if(NOT CCDSIM_SANITIZE)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  endif()
endfunction()
