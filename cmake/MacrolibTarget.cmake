# The target a compiler builds for, as the SDK names it, in one place.
#
#   macrolib_compiler_triple(<compiler> <var>)   arm-linux-gnueabihf, x86_64-linux-gnu...
#   macrolib_target_of(<triple> <var>)           armhf, armel or native
function(macrolib_compiler_triple compiler var)
  execute_process(COMMAND ${compiler} -dumpmachine OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(triple "")
  endif()
  string(REPLACE "-unknown-" "-" triple "${triple}")
  string(REPLACE "-pc-" "-" triple "${triple}")
  set(${var} "${triple}" PARENT_SCOPE)
endfunction()

function(macrolib_target_of triple var)
  if(triple STREQUAL "arm-linux-gnueabihf")
    set(${var} armhf PARENT_SCOPE)
  elseif(triple STREQUAL "arm-linux-gnueabi")
    set(${var} armel PARENT_SCOPE)
  else()
    set(${var} native PARENT_SCOPE)
  endif()
endfunction()
