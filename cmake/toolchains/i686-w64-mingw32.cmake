# Cross build for 32-bit Windows with Debian's mingw-w64 GCC, posix thread model
# (the flavour whose libstdc++ has std::thread and std::this_thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CCDSIM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CCDSIM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CCDSIM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CCDSIM_MINGW_TRIPLE}-windres)

# SSE2 doubles instead of x87's 80-bit intermediates, so star pixels round as on
# 64-bit targets. Hosts may call in with a 4-byte aligned stack: realign it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")

set(CMAKE_FIND_ROOT_PATH /usr/${CCDSIM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
