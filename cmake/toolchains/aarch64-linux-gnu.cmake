# Cross build for 64-bit ARM Linux (Raspberry Pi 4/5 class boards) with Debian's
# cross GCC, against the arm64 libraries of Debian's multiarch packages, which
# sit beside the amd64 ones under /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CCDSIM_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CCDSIM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CCDSIM_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CCDSIM_CROSS_TRIPLE})
# Under /usr, libraries go to Debian's multiarch folder, as natively: GNUInstallDirs
# chooses it only for a native build, so a cross build is told, as Debian's own are.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CCDSIM_CROSS_TRIPLE} CACHE PATH "Object code libraries (LIBDIR)")
endif()

# Programs (fitsverify, indiserver, cmake -P) are the build machine's; libraries,
# headers and packages only the arm64 ones or the architecture-free ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CCDSIM_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode emulation. The arm64 C library and loader
# come from the multiarch packages, so no -L prefix is needed.
find_program(CCDSIM_QEMU_AARCH64 qemu-aarch64)
if(CCDSIM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CCDSIM_QEMU_AARCH64})
endif()
