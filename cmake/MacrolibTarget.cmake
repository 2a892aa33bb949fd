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

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

function(macrolib_target_of triple var)
  set(${var} native PARENT_SCOPE)
  foreach(target IN LISTS MACRO_ARM_TARGETS)
    if(triple STREQUAL MACRO_${target}_TRIPLE)
      set(${var} ${target} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
