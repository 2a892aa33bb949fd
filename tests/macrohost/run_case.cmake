# Runs macrohost once and checks what it did:
#   cmake -DENV_FILE=f -DEXPECT_EXIT=n [-DSTDOUT_FILE=f] [-DSTDOUT_REGEX=r]
#         [-DSTDERR_REGEX=r] [-DDEVICE_STDERR_REGEX=r] [-DWRAP=how] [-DJSON_EXPECT=a.b=v;...]
#         [-DALLOW_STDOUT=ON] [-DKEEP_NOTE=ON] -P run_case.cmake -- MACROHOST ARG...
# ENV_FILE sets EMULATOR, the command that runs target programs (if any).
# WRAP runs it with SIGCHLD ignored (sigchld_ignored), its stdout closed
# (stdout_closed), on a full disk (stdout_full) or into a pipe nobody reads
# (stdout_no_reader), with an endless line on its standard input
# (stdin_zero), with 16 descriptors at most (few_files), its standard
# output a file of its own (stdout_file), or with one more
# argument, an empty one (empty_last).  JSON_EXPECT parses stdout as JSON and checks the
# members named by their path, dots between the keys and the indices.
# The line in which a sanitizer build says what of the sandbox did not
# apply is left out before matching, unless KEEP_NOTE.
# DEVICE_STDERR_REGEX takes the place of STDERR_REGEX on a booted ARM kernel
# (MACRO_DEVICE set, as scripts/device.sh does), where the watcher is the
# kernel's tracer and not the emulator's observer.
# Bad input (exit 2) must give one line on stderr and nothing on stdout,
# unless ALLOW_STDOUT (a check that reports the files it could read, or a
# document in a machine format).
include(${ENV_FILE})
if(DEFINED ENV{MACRO_DEVICE} AND DEFINED DEVICE_STDERR_REGEX)
  set(STDERR_REGEX "${DEVICE_STDERR_REGEX}")
endif()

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

# The scripts separate their commands with newlines: a semicolon would
# split the list.
if(WRAP STREQUAL "sigchld_ignored")
  list(PREPEND command bash -c "trap '' CHLD\nexec \"$@\"" bash)
elseif(WRAP STREQUAL "stdout_closed")
  list(PREPEND command bash -c "exec \"$@\" >&-" bash)
elseif(WRAP STREQUAL "stdout_full")
  list(PREPEND command bash -c "exec \"$@\" >/dev/full" bash)
elseif(WRAP STREQUAL "empty_last")
  list(PREPEND command bash -c "exec \"$@\" ''" bash)
elseif(WRAP STREQUAL "stdout_file")
  list(PREPEND command bash -c "f=$(mktemp)\n\"$@\" >\"$f\"\ns=$?\nrm -f \"$f\"\nexit $s" bash)
elseif(WRAP STREQUAL "few_files")
  list(PREPEND command bash -c "ulimit -n 16\nexec \"$@\"" bash)
elseif(WRAP STREQUAL "stdin_zero")
  list(PREPEND command bash -c "exec \"$@\" </dev/zero" bash)
elseif(WRAP STREQUAL "stdout_no_reader")
  # The reader has closed the pipe well before macrohost starts.
  list(PREPEND command bash -c "(sleep 0.5\nexec \"$@\") | (exec 0<&-\nsleep 1)\nexit \${PIPESTATUS[0]}" bash)
endif()

execute_process(COMMAND ${command}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The checker's own lines are not macrohost's ("==PID==" and "--PID--" from
# valgrind, such as its warning about a system call it does not know); an
# error it finds still shows in the exit status.
if(DEFINED ENV{MACROHOST_WRAPPER})
  string(REGEX REPLACE "(^|\n)(==|--)[0-9]+(==|--)[^\n]*" "" err "${err}")
  string(REGEX REPLACE "^\n+" "" err "${err}")
endif()

# Under a checker (valgrind) the note is the checker's doing, in both
# streams (check reports it as a note line).
if(DEFINED ENV{MACROHOST_WRAPPER})
  string(REGEX REPLACE "(^|\n)macrohost: note: under valgrind nothing watches[^\n]*\n" "\\1" err "${err}")
  string(REGEX REPLACE "(^|\n)note conformance: under valgrind nothing watches[^\n]*\n" "\\1" out "${out}")
endif()
if(NOT KEEP_NOTE)
  string(REGEX REPLACE "(^|\n)macrohost: note: this build has no system-call filter[^\n]*\n" "\\1" err "${err}")
endif()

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
if(DEFINED JSON_EXPECT)
  foreach(expect IN LISTS JSON_EXPECT)
    string(FIND "${expect}" "=" eq)
    string(SUBSTRING "${expect}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${expect}" ${from} -1 want)
    string(REPLACE "." ";" keys "${path}")
    string(JSON got ERROR_VARIABLE json_error GET "${out}" ${keys})
    if(json_error)
      string(APPEND problems "stdout is not the JSON wanted at ${path}: ${json_error}\n")
    elseif(NOT got STREQUAL want)
      string(APPEND problems "JSON ${path} is '${got}', want '${want}'\n")
    endif()
  endforeach()
endif()
if(EXPECT_EXIT STREQUAL "2")
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines n)
  if(NOT ALLOW_STDOUT AND (NOT n EQUAL 1 OR NOT err MATCHES "^macrohost: "))
    string(APPEND problems "bad input must give exactly one 'macrohost: ' line on stderr\n")
  endif()
  if(NOT ALLOW_STDOUT AND NOT out STREQUAL "")
    string(APPEND problems "bad input must print nothing on stdout\n")
  endif()
endif()

if(problems)
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown}\n${problems}--- stdout:\n${out}--- stderr:\n${err}")
endif()
