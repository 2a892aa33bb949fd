# macrolib_read_lists(<macrolib_lists.def>): what the build takes from the
# header's lists, the one source of these facts.  Sets
# MACROLIB_HEADER_VERSION (1.0.0), MACROLIB_HEADER_NAMES (the documented
# names, in order) and MACROLIB_HEADER_NAME_COUNT (how many) in the caller.  The file keeps each value on a
# "#define NAME value" line and each entry of a list on a line of its own,
# "X(" and its fields; the lines of a list follow its #define line.
function(macrolib_read_lists file)
  # Line by line: the continuations' backslashes, and any ";" or brackets
  # that CMake's lists would take as their own, go first.
  file(READ ${file} text)
  string(REGEX REPLACE "[][\\;]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(list "")
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^#define (MACROLIB_[A-Z_]+) ([0-9]+)$")
      set(value_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      set(list "")
    elseif(line MATCHES "^#define ([A-Z_]+)\\(X\\)")
      set(list ${CMAKE_MATCH_1})
    elseif(list STREQUAL "MACROLIB_DOCUMENTED_NAMES" AND line MATCHES "^X\\(([A-Za-z_][A-Za-z0-9_]*),")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(LENGTH names count)
  set(major "${value_MACROLIB_VERSION_MAJOR}")
  if(major STREQUAL "" OR NOT value_MACROLIB_DOCUMENTED_NAME_COUNT OR
     NOT count EQUAL value_MACROLIB_DOCUMENTED_NAME_COUNT)
    message(FATAL_ERROR "cannot read the version and the documented names from ${file} (found: ${names})")
  endif()
  set(MACROLIB_HEADER_VERSION ${major}.${value_MACROLIB_VERSION_MINOR}.${value_MACROLIB_VERSION_PATCH} PARENT_SCOPE)
  set(MACROLIB_HEADER_NAMES "${names}" PARENT_SCOPE)
  set(MACROLIB_HEADER_NAME_COUNT ${count} PARENT_SCOPE)
endfunction()
