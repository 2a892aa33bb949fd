# macrolib_read_header(<header>): what the build takes from macrolib.h, the
# one source of these facts.  Sets MACROLIB_HEADER_VERSION (1.0.0) and
# MACROLIB_HEADER_NAMES (the documented names, in order) in the caller.
function(macrolib_read_header header)
  file(READ ${header} text)
  string(REGEX MATCH "MACROLIB_VERSION_MAJOR ([0-9]+)" _ "${text}")
  set(major ${CMAKE_MATCH_1})
  string(REGEX MATCH "MACROLIB_VERSION_MINOR ([0-9]+)" _ "${text}")
  set(minor ${CMAKE_MATCH_1})
  string(REGEX MATCH "MACROLIB_VERSION_PATCH ([0-9]+)" _ "${text}")
  set(patch ${CMAKE_MATCH_1})
  # The list's lines are "    X(name, TypeFn)"; the slots' lines start with
  # a number and are not taken.
  string(REGEX MATCHALL "\n    X\\([A-Za-z_][A-Za-z0-9_]*," lines "${text}")
  string(REGEX REPLACE "\n    X\\(([A-Za-z_][A-Za-z0-9_]*)," "\\1" names "${lines}")
  string(REGEX MATCH "MACROLIB_DOCUMENTED_NAME_COUNT ([0-9]+)" _ "${text}")
  set(want ${CMAKE_MATCH_1})
  list(LENGTH names count)
  if(NOT major OR NOT want OR NOT count EQUAL want)
    message(FATAL_ERROR "cannot read the version and the documented names from ${header} (found: ${names})")
  endif()
  set(MACROLIB_HEADER_VERSION ${major}.${minor}.${patch} PARENT_SCOPE)
  set(MACROLIB_HEADER_NAMES "${names}" PARENT_SCOPE)
endfunction()
