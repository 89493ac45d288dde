# Cross build for the board: 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu. Programs and
# tests run on the PC through qemu-aarch64 (Debian's qemu-user) with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(BOARDTOOLS_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Target libraries for qemu-aarch64")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${BOARDTOOLS_AARCH64_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${BOARDTOOLS_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# Header-only packages (nlohmann-json) are found where Debian installs them for every arch.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
