# Names the state a macro's objects would bring into a plug-in, before the
# link refuses it:
#   cmake -DNM=nm -DPLUGIN=name.so -DOBJECTS=a.o;b.o -P CheckState.cmake
# A symbol in a section that the plug-in's linker script keeps for the
# macro's own writable data (.data and its kind, .bss, common symbols) is a
# variable that would live from call to call; what becomes read-only after
# relocation (.data.rel.ro) is not.
set(found "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only -f sysv ${object}
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PLUGIN}: ${NM} cannot read ${object}: ${error}")
  endif()
  get_filename_component(source ${object} NAME_WE)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^|]+)\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|(.*)$")
      continue()
    endif()
    string(STRIP "${CMAKE_MATCH_1}" symbol)
    string(STRIP "${CMAKE_MATCH_2}" section)
    if(section MATCHES "^\\.data\\.rel\\.ro")
      continue()
    endif()
    if(section MATCHES "^(\\.data|\\.bss|\\*COM\\*|COMMON)")
      list(APPEND found "${symbol} (in ${source})")
    endif()
  endforeach()
endforeach()
if(found)
  # In byte order: nm sorts by the locale's collation.
  list(SORT found)
  list(JOIN found ", " names)
  message(FATAL_ERROR "${PLUGIN}: a macro keeps no state between calls, but it has static or global variables: "
                      "${names}; keep what a call needs in its locals, or in the memory the host hands over")
endif()
