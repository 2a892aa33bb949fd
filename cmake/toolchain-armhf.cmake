# 32-bit ARM, hard-float EABI (ARMv7-A, VFPv3-D16, no NEON), with Debian's cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(MACRO_TRIPLE ${MACRO_armhf_TRIPLE})
set(MACRO_QEMU_CPU ${MACRO_armhf_QEMU_CPU})
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)
