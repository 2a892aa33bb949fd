# Builds one target that must not build, and checks why it failed:
#   cmake -DBUILD_DIR=d -DTARGET=t -DWANT=regex -P expect_build_failure.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, but its build must fail")
endif()
# CMake folds its messages over lines: the regex is matched with every run
# of blanks and line breaks as one space.
string(REGEX REPLACE "[ \n]+" " " all "${out}${err}")
if(NOT all MATCHES "${WANT}")
  message(FATAL_ERROR "${TARGET} failed to build, but not with '${WANT}':\n${out}${err}")
endif()
message(STATUS "${TARGET} does not build, as it must: ${CMAKE_MATCH_0}")
