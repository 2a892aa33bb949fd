# The warnings this project holds its own code to.  Whether they are errors
# is the build's choice (CMAKE_COMPILE_WARNING_AS_ERROR, set by the presets).
# They are never passed on to a macro author's sources.
#
#   macro_project_warnings(<target> [CONVERSION])
#
# CONVERSION adds -Wconversion, for the code that goes into a plug-in.
function(macro_project_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 W "CONVERSION" "" "")
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(W_CONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion)
  endif()
endfunction()
