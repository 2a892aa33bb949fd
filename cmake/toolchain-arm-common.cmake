# Shared part of the ARM toolchain files: MACRO_TRIPLE and MACRO_QEMU_CPU are
# set by the file that includes this one.

# The cross compiler must be there before CMake looks for it: without it,
# CMake's own message says nothing of the cause, and what its failed look
# leaves in the build folder breaks the next configure there.  Nothing is
# cached by this check, so the next configure in the same folder works.
find_program(_macro_cross_cc ${MACRO_TRIPLE}-gcc NO_CACHE)
find_program(_macro_cross_cxx ${MACRO_TRIPLE}-g++ NO_CACHE)
if(NOT _macro_cross_cc OR NOT _macro_cross_cxx)
  message(FATAL_ERROR "The cross compiler ${MACRO_TRIPLE}-g++ is not installed: install the Debian package "
                      "g++-${MACRO_TRIPLE} (in the macrolib tree, scripts/setup.sh does), then configure again.")
endif()
set(CMAKE_C_COMPILER ${MACRO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MACRO_TRIPLE}-g++)
set(CMAKE_READELF ${MACRO_TRIPLE}-readelf)
set(CMAKE_NM ${MACRO_TRIPLE}-nm)
set(CMAKE_OBJCOPY ${MACRO_TRIPLE}-objcopy)
set(CMAKE_STRIP ${MACRO_TRIPLE}-strip)

# Debian's cross toolchain keeps the target's C library here.
set(MACRO_SYSROOT /usr/${MACRO_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${MACRO_SYSROOT})
# Installed in an SDK (share/macrolib/), this file makes the SDK's own prefix
# a place to find packages in, so find_package(macrolib) needs no more.
get_filename_component(_macro_sdk "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS ${_macro_sdk}/lib/cmake/macrolib/macrolibConfig.cmake)
  list(APPEND CMAKE_FIND_ROOT_PATH ${_macro_sdk})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under qemu-arm with the oldest core of the ABI, so that
# an instruction the oldest devices lack fails here too.  Building only the
# plug-ins needs no emulator; the tests say when it is missing.
# In an SDK the emulator carries the sandbox's observer, which stops the
# system calls of a plug-in under test (the tree adds its own build's).
find_program(MACRO_QEMU_ARM qemu-arm)
if(MACRO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${MACRO_QEMU_ARM} -cpu ${MACRO_QEMU_CPU} -L ${MACRO_SYSROOT})
  if(EXISTS ${_macro_sdk}/libexec/macrolib/macrohost-observer.so)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -plugin ${_macro_sdk}/libexec/macrolib/macrohost-observer.so)
  endif()
endif()
