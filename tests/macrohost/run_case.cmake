# Runs macrohost once and checks what it did:
#   cmake -DENV_FILE=f -DEXPECT_EXIT=n [-DSTDOUT_FILE=f] [-DSTDOUT_REGEX=r]
#         [-DSTDERR_REGEX=r] -P run_case.cmake -- MACROHOST ARG...
# ENV_FILE sets EMULATOR, the command that runs target programs (if any).
# Bad input (exit 2) must give one line on stderr and nothing on stdout.
include(${ENV_FILE})

# MACROHOST_WRAPPER, from the environment, runs macrohost under a checker
# such as valgrind.
set(command ${EMULATOR})
if(DEFINED ENV{MACROHOST_WRAPPER})
  separate_arguments(wrapper UNIX_COMMAND "$ENV{MACROHOST_WRAPPER}")
  list(APPEND command ${wrapper})
endif()
set(collect OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(collect AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(collect ON)
  endif()
endforeach()

execute_process(COMMAND ${command}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(problems "")
if(NOT status STREQUAL EXPECT_EXIT)
  string(APPEND problems "exit status ${status}, want ${EXPECT_EXIT}\n")
endif()
if(DEFINED STDOUT_FILE)
  file(READ ${STDOUT_FILE} want)
  if(NOT out STREQUAL want)
    string(APPEND problems "stdout differs from ${STDOUT_FILE}; want:\n${want}")
  endif()
endif()
if(DEFINED STDOUT_REGEX AND NOT out MATCHES "${STDOUT_REGEX}")
  string(APPEND problems "stdout does not match '${STDOUT_REGEX}'\n")
endif()
if(DEFINED STDERR_REGEX AND NOT err MATCHES "${STDERR_REGEX}")
  string(APPEND problems "stderr does not match '${STDERR_REGEX}'\n")
endif()
if(EXPECT_EXIT STREQUAL "2")
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines n)
  if(NOT n EQUAL 1 OR NOT err MATCHES "^macrohost: ")
    string(APPEND problems "bad input must give exactly one 'macrohost: ' line on stderr\n")
  endif()
  if(NOT out STREQUAL "")
    string(APPEND problems "bad input must print nothing on stdout\n")
  endif()
endif()

if(problems)
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown}\n${problems}--- stdout:\n${out}--- stderr:\n${err}")
endif()
