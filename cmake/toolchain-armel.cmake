# 32-bit ARM, soft-float EABI (ARMv5TE, no FPU), with Debian's cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(MACRO_TRIPLE ${MACRO_armel_TRIPLE})
set(MACRO_QEMU_CPU ${MACRO_armel_QEMU_CPU})
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)
