# Holds a linked plug-in to the documented names, read from the file:
#   cmake -DNM=nm -DPLUGIN=file.so -DWANT=a,b,c -P CheckExports.cmake
# The exported names must be exactly WANT.  On failure the file is removed,
# so that no plug-in that breaks the rule stays in the build.
execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN}
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  file(REMOVE ${PLUGIN})
  message(FATAL_ERROR "${PLUGIN}: ${NM} cannot read its exports: ${error}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
string(REPLACE "," ";" want "${WANT}")
set(extra ${found})
list(REMOVE_ITEM extra ${want})
set(missing ${want})
list(REMOVE_ITEM missing ${found})
if(extra OR missing)
  file(REMOVE ${PLUGIN})
  get_filename_component(name ${PLUGIN} NAME)
  message(FATAL_ERROR "${name} must export exactly the documented names of macrolib.h; "
                      "it exports also: '${extra}', it lacks: '${missing}'")
endif()
