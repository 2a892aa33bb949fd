# What `cmake --install` puts into an SDK for this build's target, and the
# CPack packages of it: macrolib-<version>-<target>.tar.gz, relocatable, and
# macrolib-<target>-dev_<version>_<arch>.deb, which installs into
# /usr/lib/macrolib/<target> and brings the compilers and qemu-user with it.
# Every path in the SDK is relative, so it works wherever it is unpacked.
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/MacrolibTarget.cmake)

# The target and its triple both from the compiler that built the tree, so
# that they agree whether or not a toolchain file named them; sdk_triple is
# the cross triple of an ARM SDK, empty for the PC's.
macrolib_compiler_triple(${CMAKE_CXX_COMPILER} MACRO_TARGET_TRIPLE)
macrolib_target_of("${MACRO_TARGET_TRIPLE}" MACRO_TARGET)
set(sdk_triple "")
if(NOT MACRO_TARGET STREQUAL "native")
  set(sdk_triple ${MACRO_${MACRO_TARGET}_TRIPLE})
  set(MACRO_QEMU_CPU ${MACRO_${MACRO_TARGET}_QEMU_CPU})
  set(MACRO_SYSROOT /usr/${sdk_triple})
endif()

set(cmake_dir lib/cmake/macrolib)
set(data_dir share/macrolib)
set(doc_dir share/doc/macrolib)
set(sdk ${PROJECT_BINARY_DIR}/sdk)

# An install of a tree that is not fully built would stop half-way and leave
# half an SDK: it is refused before the first file is copied.
set(needed $<TARGET_FILE:macrolib>)
if(MACRO_TOOLS)
  list(APPEND needed $<TARGET_FILE:macrohost>)
endif()
if(MACRO_TESTS)
  list(APPEND needed $<TARGET_FILE:macrohost_format> $<TARGET_FILE:macrohost_rules> $<TARGET_FILE:macrohost_loader> $<TARGET_FILE:macrohost_calls>
    $<TARGET_FILE:macrohost_sandbox>
    $<TARGET_FILE:macrohost_testkit> $<TARGET_FILE:gtest> $<TARGET_FILE:gtest_main>)
endif()
install(CODE "
  set(missing \"\")
  foreach(f ${needed})
    if(NOT EXISTS \"\${f}\")
      list(APPEND missing \"\${f}\")
    endif()
  endforeach()
  if(missing)
    string(REPLACE \";\" \", \" missing \"\${missing}\")
    message(FATAL_ERROR \"${PROJECT_BINARY_DIR} is not fully built, so nothing was installed (missing: \${missing}): \"
                        \"run cmake --build ${PROJECT_BINARY_DIR} first\")
  endif()")

# The header, with a check that the compiler builds for this SDK's target.
if(MACRO_TARGET STREQUAL "armhf")
  set(wrong "!defined(__arm__) || !defined(__ARM_PCS_VFP)")
elseif(MACRO_TARGET STREQUAL "armel")
  set(wrong "!defined(__arm__) || defined(__ARM_PCS_VFP)")
else()
  set(wrong "!defined(__x86_64__)")
endif()
if(sdk_triple)
  set(use "compile with ${sdk_triple}-gcc or ${sdk_triple}-g++ (CMake: -DCMAKE_TOOLCHAIN_FILE=<the SDK>/share/macrolib/toolchain.cmake)")
else()
  set(use "compile with the PC's own gcc or g++, or use the SDK of the target you build for")
endif()
# The tree's header as it is; beside it, the check that macrolib.h makes
# where it finds one.
file(WRITE ${sdk}/macrolib_sdk_target.h
  "/* macrolib_sdk_target.h - included by macrolib.h: this SDK is for ${MACRO_TARGET}. */\n"
  "#if ${wrong}\n"
  "#error \"this macrolib.h is the ${MACRO_TARGET} SDK's (${MACRO_TARGET_TRIPLE}), but the compiler builds for another target: ${use}\"\n"
  "#endif\n")
install(FILES macrolib/include/macrolib.h macrolib/include/macrolib_lists.def ${sdk}/macrolib_sdk_target.h
  DESTINATION include)

# The support library, taken whole into every plug-in, and the plug-in rules.
install(TARGETS macrolib macrolib_headers macrolib_plugin_options EXPORT macrolibTargets ARCHIVE DESTINATION lib)
install(EXPORT macrolibTargets NAMESPACE macrolib:: DESTINATION ${cmake_dir})

# add_macro_plugin, and the same rules for a Makefile through pkg-config.
install(FILES cmake/MacroPlugin.cmake cmake/MacroTest.cmake cmake/MacrolibHeader.cmake cmake/MacrolibTarget.cmake
  cmake/targets.cmake cmake/CheckExports.cmake cmake/CheckState.cmake DESTINATION ${cmake_dir})
configure_file(cmake/sdk/macrolibConfig.cmake.in ${sdk}/macrolibConfig.cmake @ONLY)
write_basic_package_version_file(${sdk}/macrolibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${sdk}/macrolibConfig.cmake ${sdk}/macrolibConfigVersion.cmake DESTINATION ${cmake_dir})
list(JOIN MACRO_PLUGIN_COMPILE_FLAGS " " MACRO_PC_CFLAGS)
string(REPLACE "-include macrolib.h" "-include \${includedir}/macrolib.h" MACRO_PC_CFLAGS "${MACRO_PC_CFLAGS}")
list(JOIN MACRO_PLUGIN_CXX_FLAGS " " MACRO_PC_CXXFLAGS)
list(JOIN MACRO_PLUGIN_STRICT_LINK_FLAGS " " MACRO_PC_STRICT)
list(JOIN MACRO_PLUGIN_LIBS " " MACRO_PC_LIBS)
list(JOIN MACRO_PLUGIN_LINK_FLAGS " " MACRO_PC_LINK)
configure_file(cmake/sdk/macrolib.pc.in ${sdk}/macrolib.pc @ONLY)
install(FILES ${sdk}/macrolib.pc DESTINATION lib/pkgconfig)
_macro_plugin_export_scripts(${sdk}/plugin.map ${sdk}/plugin.ld "the plug-in" ${MACRO_PLUGIN_NAMES})
# The documented names, one per line, for check-exports.sh.
list(JOIN MACRO_PLUGIN_NAMES "\n" _names)
file(WRITE ${sdk}/documented-names "${_names}\n")
install(FILES ${sdk}/plugin.map ${sdk}/plugin.ld ${sdk}/documented-names DESTINATION ${data_dir})
install(PROGRAMS cmake/sdk/check-exports.sh DESTINATION ${data_dir})

# The toolchain file an author passes as CMAKE_TOOLCHAIN_FILE.
if(sdk_triple)
  install(FILES cmake/toolchain-${MACRO_TARGET}.cmake DESTINATION ${data_dir} RENAME toolchain.cmake)
  install(FILES cmake/toolchain-arm-common.cmake cmake/targets.cmake DESTINATION ${data_dir})
endif()

# macrohost.  On ARM the program goes to libexec, and bin/macrohost is a
# script that runs it directly on the device and under qemu-arm on a PC.
if(MACRO_TOOLS)
  if(sdk_triple)
    install(TARGETS macrohost RUNTIME DESTINATION libexec/macrolib)
    install(PROGRAMS ${MACRO_OBSERVER} DESTINATION libexec/macrolib)
    configure_file(cmake/sdk/macrohost.sh.in ${sdk}/macrohost @ONLY)
    install(PROGRAMS ${sdk}/macrohost DESTINATION bin)
  else()
    install(TARGETS macrohost RUNTIME DESTINATION bin)
  endif()
endif()
# The test kit, with the GoogleTest it is built with.
if(MACRO_TESTS)
  install(TARGETS macrohost_format macrohost_rules macrohost_loader macrohost_calls macrohost_sandbox macrohost_testkit EXPORT macrolibTestkitTargets
    ARCHIVE DESTINATION lib)
  install(EXPORT macrolibTestkitTargets NAMESPACE macrolib:: DESTINATION ${cmake_dir})
  install(FILES host/loader/plugin.h host/calls/host_slots.h host/calls/recording_host.h
    host/sandbox/guarded_block.h host/testkit/macrolib_testkit.h DESTINATION include/macrohost)
  install(FILES $<TARGET_FILE:gtest> $<TARGET_FILE:gtest_main> DESTINATION lib/macrolib/googletest)
  install(FILES ${MACRO_CAPSTONE_ARCHIVE} DESTINATION lib/macrolib/capstone)
  # The same for a Makefile; on ARM the emulator that runs the tests, with
  # the sandbox's observer.
  set(MACRO_PC_EMULATOR "")
  if(sdk_triple)
    set(MACRO_PC_EMULATOR "qemu-arm -cpu ${MACRO_QEMU_CPU} -L ${MACRO_SYSROOT} -plugin \${prefix}/libexec/macrolib/macrohost-observer.so")
  endif()
  configure_file(cmake/sdk/macrolib-testkit.pc.in ${sdk}/macrolib-testkit.pc @ONLY)
  install(FILES ${sdk}/macrolib-testkit.pc DESTINATION lib/pkgconfig)
  install(DIRECTORY ${MACRO_GTEST_SOURCE}/googletest/include/ DESTINATION lib/macrolib/googletest/include)
endif()

# The SDK's own documents and the example, with links within the SDK.
install(FILES docs/sdk-readme.md DESTINATION ${doc_dir} RENAME README.md)
install(FILES docs/macrohost.md docs/scene.txt docs/scene-16.png docs/scene-8.png DESTINATION ${doc_dir})
if(MACRO_TOOLS)
  install(FILES ${MACRO_REFERENCE} DESTINATION ${doc_dir})
endif()
install(DIRECTORY examples/ DESTINATION ${doc_dir}/examples)

# What a Debian package carries beside the SDK: its copyright, its
# changelog and, for an ARM SDK, the reason lintian is told why the ARM
# macrohost is in a package of the PC's architecture.  Installed where
# Debian wants them whenever the SDK goes to its Debian folder.
set(MACRO_DEB_MAINTAINER "macrolib maintainers <maintainers@macrolib.invalid>" CACHE STRING
  "the Maintainer of the SDK's Debian package, as Name <address>")
set(MACRO_DEB_COPYRIGHT "2026 the macrolib maintainers" CACHE STRING "the SDK's copyright line in its package")
set(MACRO_DEB_LICENSE "the terms the macrolib maintainers give with the SDK" CACHE STRING
  "the SDK's license in its package")
set(MACRO_DEB_PACKAGE macrolib-${MACRO_TARGET}-dev)
set(MACRO_DEB_PREFIX /usr/lib/macrolib/${MACRO_TARGET})
set(MACRO_GTEST_COPYRIGHT "")
if(EXISTS /usr/share/doc/googletest/copyright)
  file(READ /usr/share/doc/googletest/copyright MACRO_GTEST_COPYRIGHT)
endif()
set(MACRO_CAPSTONE_COPYRIGHT "")
if(EXISTS /usr/share/doc/libcapstone-dev/copyright)
  file(READ /usr/share/doc/libcapstone-dev/copyright MACRO_CAPSTONE_COPYRIGHT)
endif()
# The changelog's date: the build's, or SOURCE_DATE_EPOCH's where it is set.
string(TIMESTAMP MACRO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(deb_doc ${sdk}/deb)
configure_file(cmake/sdk/copyright.in ${deb_doc}/copyright @ONLY)
configure_file(cmake/sdk/changelog.in ${deb_doc}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${deb_doc}/changelog RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "cannot compress ${deb_doc}/changelog with gzip")
endif()
configure_file(cmake/sdk/lintian-overrides-common.in ${deb_doc}/lintian-overrides @ONLY)
if(sdk_triple)
  configure_file(cmake/sdk/lintian-overrides.in ${deb_doc}/lintian-overrides-target @ONLY)
  file(READ ${deb_doc}/lintian-overrides-target target_overrides)
  file(APPEND ${deb_doc}/lintian-overrides "${target_overrides}")
endif()
if(sdk_triple)
  set(MACRO_DEB_COMMAND macrohost-${MACRO_TARGET})
else()
  set(MACRO_DEB_COMMAND macrohost)
endif()
string(TOUPPER ${MACRO_DEB_COMMAND} MACRO_DEB_COMMAND_UPPER)
configure_file(cmake/sdk/macrohost.1.in ${deb_doc}/${MACRO_DEB_COMMAND}.1 @ONLY)
configure_file(cmake/sdk/pkg-config.1.in ${deb_doc}/pkg-config.1 @ONLY)
foreach(page ${MACRO_DEB_COMMAND}.1 pkg-config.1)
  execute_process(COMMAND gzip -9nf ${deb_doc}/${page} RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "cannot compress ${deb_doc}/${page} with gzip")
  endif()
endforeach()
configure_file(cmake/sdk/debian-files.cmake.in ${deb_doc}/debian-files.cmake @ONLY)

# Last: it reads what the rules above installed.
install(SCRIPT ${deb_doc}/debian-files.cmake)

set(CPACK_PACKAGE_NAME macrolib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "macrolib")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK of the macro plug-ins for ${MACRO_TARGET}")
set(CPACK_PACKAGE_FILE_NAME macrolib-${PROJECT_VERSION}-${MACRO_TARGET})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# One package per SDK, installable side by side: each keeps to its folder.
set(CPACK_DEBIAN_PACKAGE_NAME ${MACRO_DEB_PACKAGE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MACRO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
if(sdk_triple)
  set(deb_runs "It builds macros with the ${sdk_triple} cross compilers,
and runs the ${MACRO_TARGET} macrohost and the tests under qemu-arm.")
else()
  set(deb_runs "It builds macros with the PC's own compilers.")
endif()
# The extended description; CPack puts the summary before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The SDK with which a macro author builds a macro into a plug-in for the
${MACRO_TARGET} host runtime: the support library that every plug-in
carries, its header, the CMake package and pkg-config module, the
macrohost tool, which runs, draws and checks a plug-in, and a test kit.
${deb_runs}
The SDK lives in ${MACRO_DEB_PREFIX}, so that the packages of
the targets install side by side.")

# Built on the PC for the PC: the package's own architecture is the PC's.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MACRO_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT MACRO_DEB_ARCH)
  set(MACRO_DEB_ARCH amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MACRO_DEB_ARCH})
set(common_depends "cmake (>= 3.25), make, pkg-config")
# The programs stripped, their debug information in a -dbgsym package
# (where gdb finds it by the build ID), which debian-dbgsym.cmake completes
# with what CPack leaves out.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
configure_file(cmake/sdk/debian-dbgsym.cmake.in ${deb_doc}/debian-dbgsym.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${deb_doc}/debian-dbgsym.cmake)
# The C library that macrohost runs with: the PC's, or the target's as
# Debian's cross packages install it for qemu-arm.
if(sdk_triple)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gcc-${sdk_triple}, g++-${sdk_triple}, qemu-user, libc6-${MACRO_TARGET}-cross, libstdc++6-${MACRO_TARGET}-cross, ${common_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, gcc, g++, libcairo2, ${common_depends}")
endif()
configure_file(cmake/sdk/CPackOptions.cmake.in ${sdk}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${sdk}/CPackOptions.cmake)
include(CPack)
