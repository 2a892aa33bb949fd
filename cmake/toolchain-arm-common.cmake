# Shared part of the ARM toolchain files: MACRO_TRIPLE and MACRO_QEMU_CPU are
# set by the file that includes this one.
set(CMAKE_C_COMPILER ${MACRO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MACRO_TRIPLE}-g++)
set(CMAKE_READELF ${MACRO_TRIPLE}-readelf)
set(CMAKE_NM ${MACRO_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${MACRO_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under qemu with the core of the ABI, so that an instruction the
# oldest devices lack fails here too.
find_program(MACRO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${MACRO_QEMU_ARM} -cpu ${MACRO_QEMU_CPU} -L /usr/${MACRO_TRIPLE})
