# Builds for 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu),
# without a sysroot: the target's libraries are in /usr/aarch64-linux-gnu. The
# programs built run under qemu-user, which ctest and gtest's test discovery
# put before them. .ci/run's aarch64 step shows the use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages are looked for under the target's root
# alone, so that the host's GoogleTest is never taken (an aarch64 one is
# named by GTest_DIR); programs on the host alone.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu)
