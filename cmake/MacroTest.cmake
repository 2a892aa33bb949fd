# add_macro_test(<name> SOURCES <file>... PLUGIN <plug-in> [TIMEOUT <seconds>])
#
# Builds GoogleTest tests of a plug-in with the test kit (macrolib_testkit.h)
# and registers each test with ctest; a cross build runs them under its
# emulator (qemu-arm, through the SDK's toolchain file).  <plug-in> is a
# target made by add_macro_plugin or the path of a plug-in file.  Each test
# may take TIMEOUT seconds as a whole (default 60); each call of the plug-in
# has its own limit in the kit (macrotest::setTimeout, default 10 s).
#
#   add_macro_test(double_test SOURCES double_test.cpp PLUGIN double)
function(add_macro_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "PLUGIN;TIMEOUT" "SOURCES")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_SOURCES OR NOT T_PLUGIN)
    message(FATAL_ERROR "add_macro_test(${name}) needs SOURCES and PLUGIN")
  endif()
  if(TARGET ${T_PLUGIN})
    set(file "$<TARGET_FILE:${T_PLUGIN}>")
  else()
    get_filename_component(file "${T_PLUGIN}" ABSOLUTE)
  endif()
  set(path_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_plugin_path.cpp)
  file(GENERATE OUTPUT ${path_source} CONTENT
    "// Written by add_macro_test: the plug-in that ${name} tests.\nextern \"C\" const char *macrotest_plugin_path(void) { return \"${file}\"; }\n")

  add_executable(${name} ${T_SOURCES} ${path_source})
  target_link_libraries(${name} PRIVATE macrolib::testkit macrolib::gtest_main)
  if(TARGET ${T_PLUGIN})
    add_dependencies(${name} ${T_PLUGIN})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
