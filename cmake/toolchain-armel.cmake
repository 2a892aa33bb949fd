# 32-bit ARM, soft-float EABI (ARMv5TE, no FPU), with Debian's cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MACRO_TRIPLE arm-linux-gnueabi)
set(MACRO_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)
