# What `cmake --install` puts into an SDK for this build's target, and the
# CPack archive of it (macrolib-<version>-<target>.tar.gz).  Every path in it
# is relative, so the SDK works wherever it is unpacked.
include(CMakePackageConfigHelpers)

if(MACRO_TRIPLE STREQUAL "arm-linux-gnueabihf")
  set(MACRO_TARGET armhf)
elseif(MACRO_TRIPLE STREQUAL "arm-linux-gnueabi")
  set(MACRO_TARGET armel)
else()
  set(MACRO_TARGET native)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE MACRO_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-unknown-" "-" MACRO_TARGET_TRIPLE "${MACRO_TARGET_TRIPLE}")
string(REPLACE "-pc-" "-" MACRO_TARGET_TRIPLE "${MACRO_TARGET_TRIPLE}")

set(cmake_dir lib/cmake/macrolib)
set(data_dir share/macrolib)

# The header and the support library, taken whole into every plug-in.
install(FILES macrolib/include/macrolib.h DESTINATION include)
install(TARGETS macrolib macrolib_headers EXPORT macrolibTargets
  ARCHIVE DESTINATION lib)
install(EXPORT macrolibTargets NAMESPACE macrolib:: DESTINATION ${cmake_dir})

# add_macro_plugin, and the same link rules for a Makefile through pkg-config.
install(FILES cmake/MacroPlugin.cmake cmake/MacroTest.cmake DESTINATION ${cmake_dir})
configure_file(cmake/sdk/macrolibConfig.cmake.in ${PROJECT_BINARY_DIR}/sdk/macrolibConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sdk/macrolibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/sdk/macrolibConfig.cmake
  ${PROJECT_BINARY_DIR}/sdk/macrolibConfigVersion.cmake DESTINATION ${cmake_dir})
configure_file(cmake/sdk/macrolib.pc.in ${PROJECT_BINARY_DIR}/sdk/macrolib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sdk/macrolib.pc DESTINATION lib/pkgconfig)
_macro_plugin_export_scripts(${PROJECT_BINARY_DIR}/sdk/plugin.map ${PROJECT_BINARY_DIR}/sdk/plugin.ld
  "the plug-in" ${MACRO_PLUGIN_NAMES})
install(FILES ${PROJECT_BINARY_DIR}/sdk/plugin.map ${PROJECT_BINARY_DIR}/sdk/plugin.ld
  DESTINATION ${data_dir})

# The toolchain file an author passes as CMAKE_TOOLCHAIN_FILE.
if(NOT MACRO_TARGET STREQUAL "native")
  install(FILES cmake/toolchain-${MACRO_TARGET}.cmake DESTINATION ${data_dir} RENAME toolchain.cmake)
  install(FILES cmake/toolchain-arm-common.cmake DESTINATION ${data_dir})
endif()

# macrohost, and the test kit with the GoogleTest it is built with.
if(MACRO_TOOLS)
  install(TARGETS macrohost RUNTIME DESTINATION bin)
endif()
if(MACRO_TESTS)
  install(TARGETS macrohost_loader macrohost_calls macrohost_sandbox macrohost_testkit EXPORT macrolibTestkitTargets
    ARCHIVE DESTINATION lib)
  install(EXPORT macrolibTestkitTargets NAMESPACE macrolib:: DESTINATION ${cmake_dir})
  install(FILES host/loader/plugin.h host/calls/host_slots.h host/calls/recording_host.h
    host/sandbox/guarded_block.h host/testkit/macrolib_testkit.h DESTINATION include/macrohost)
  install(FILES $<TARGET_FILE:gtest> $<TARGET_FILE:gtest_main> DESTINATION lib/macrolib/googletest)
  install(DIRECTORY ${MACRO_GTEST_SOURCE}/googletest/include/ DESTINATION lib/macrolib/googletest/include)
endif()
install(FILES README.md DESTINATION share/doc/macrolib)

set(CPACK_PACKAGE_NAME macrolib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME macrolib-${PROJECT_VERSION}-${MACRO_TARGET})
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
