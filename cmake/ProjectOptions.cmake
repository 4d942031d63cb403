# Warnings and sanitizers for every target: one option feeds one INTERFACE
# target, and module, hosts and tests all link it, so a sanitized module loads.
set(CCDSIM_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")

add_library(ccdsim_project_options INTERFACE)
target_compile_options(ccdsim_project_options INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
# __FILE__ (in INDI's log macros, assert) names files from the top of the tree,
# so that no binary carries this machine's folders. Debug information keeps
# full paths, for debuggers and sanitizer reports; packages strip it. No map of
# the build folder: nothing generated there uses __FILE__, and the flag would
# tell every tree's compiles apart in the compiler cache the package stage uses.
target_compile_options(ccdsim_project_options INTERFACE
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(CCDSIM_SANITIZE)
  target_compile_options(ccdsim_project_options INTERFACE
    -fsanitize=${CCDSIM_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ccdsim_project_options INTERFACE -fsanitize=${CCDSIM_SANITIZE})
endif()
