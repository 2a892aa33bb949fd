# add_macro_plugin(<name> <source>...)
#
# Builds a macro plug-in: the shared library <name>.so (soname <name>.so) made
# of the given sources, which define macro_main, and the whole support library.
#
#   add_macro_plugin(mymacro mymacro.cpp)
#
# What the host may rely on, and how this function makes sure of it:
# - The support library comes in as object files, not as a static archive, so
#   every support function is present even where the macro calls none of them.
# - A version script exports exactly the documented names; everything else is
#   local, and the code is compiled with hidden visibility as well.
# - Only libc and libm are linked, plus the static part of libgcc for the
#   arithmetic helpers that ARM needs: -nodefaultlibs keeps libstdc++ and
#   libgcc_s out, and -z defs turns any use of the C++ runtime (new, a
#   throwing container, a guarded static) into a link error.
# - C++ without exceptions, RTTI or thread-safe statics, so nothing of the
#   plug-in's own runs at load or unload and no unwinder is needed.
# - Full RELRO, bind-now, and a non-executable stack.
# - -Bsymbolic: the plug-in's calls of its own exported functions are bound
#   when it is linked, so they cost a direct call and no symbol of the host
#   or of another plug-in can take their place.
# Sanitizer builds (MACRO_SANITIZE) keep their runtime: -nodefaultlibs and
# -z defs are left out there, since the runtime comes from the host program.

set(MACRO_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/macro_exports.map
    CACHE INTERNAL "version script of the macro plug-ins")
set(MACRO_PLUGIN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/plugins
    CACHE INTERNAL "where the macro plug-ins land")

function(add_macro_plugin name)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_macro_plugin(${name}) needs at least one source")
  endif()

  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE macrolib)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MACRO_PLUGIN_OUTPUT_DIR})
  _macro_plugin_link_rules(${name})
endfunction()

# How every plug-in is named and linked; add_macro_plugin's own part.  Kept
# apart so that the benchmarks can link their empty baseline plug-in alike.
function(_macro_plugin_link_rules name)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    LINK_DEPENDS ${MACRO_PLUGIN_EXPORTS})
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${MACRO_PLUGIN_EXPORTS}"
    "LINKER:-z,relro" "LINKER:-z,now" "LINKER:-z,noexecstack"
    "LINKER:-Bsymbolic")

  if(NOT MACRO_SANITIZE)
    target_link_options(${name} PRIVATE -nodefaultlibs "LINKER:-z,defs")
    target_link_libraries(${name} PRIVATE m c gcc)
  endif()
endfunction()
