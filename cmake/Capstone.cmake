# The disassembler that the stand-in host follows a plug-in's code with:
# Debian's libcapstone-dev, whose static archive is linked into the tools and
# the test kit, so that nothing needs it installed where they run.  A cross
# build takes the target's package, unpacked by scripts/target-packages.sh
# into build/target-packages/<target> (never installed: see there).
# Sets MACRO_CAPSTONE_INCLUDE and MACRO_CAPSTONE_ARCHIVE.
if(CMAKE_CROSSCOMPILING)
  set(_macro_arch "")
  foreach(target IN LISTS MACRO_ARM_TARGETS)
    if(MACRO_${target}_TRIPLE STREQUAL MACRO_TRIPLE)
      set(_macro_arch ${target})
    endif()
  endforeach()
  set(MACRO_TARGET_PACKAGES "${PROJECT_SOURCE_DIR}/build/target-packages/${_macro_arch}" CACHE PATH
    "Debian packages of the target, unpacked (scripts/target-packages.sh)")
  find_path(MACRO_CAPSTONE_INCLUDE capstone/capstone.h PATHS ${MACRO_TARGET_PACKAGES}/usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_file(MACRO_CAPSTONE_ARCHIVE libcapstone.a PATHS ${MACRO_TARGET_PACKAGES}/usr/lib/${MACRO_TRIPLE}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(_macro_fix "run scripts/target-packages.sh ${_macro_arch}, which unpacks Debian's libcapstone-dev:${_macro_arch} into ${MACRO_TARGET_PACKAGES}")
else()
  find_path(MACRO_CAPSTONE_INCLUDE capstone/capstone.h)
  find_library(MACRO_CAPSTONE_ARCHIVE NAMES libcapstone.a)
  set(_macro_fix "install the Debian package libcapstone-dev")
endif()
if(NOT MACRO_CAPSTONE_INCLUDE OR NOT MACRO_CAPSTONE_ARCHIVE)
  message(FATAL_ERROR "The stand-in host needs the capstone disassembler's static library: ${_macro_fix}")
endif()
