# 32-bit ARM, hard-float EABI (ARMv7-A, VFPv3-D16, no NEON), with Debian's cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MACRO_TRIPLE arm-linux-gnueabihf)
set(MACRO_QEMU_CPU cortex-a8)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)
