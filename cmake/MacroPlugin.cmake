# add_macro_plugin(<name> <source>...)
#
# Builds a macro plug-in: the shared library <name>.so (soname <name>.so) made
# of the given sources, which define macro_main, and the whole support library.
# The sources may be C++ or C.
#
#   add_macro_plugin(mymacro mymacro.cpp)
#
# What the host may rely on, and how this function makes sure of it:
# - The support library comes in whole (--whole-archive), so every support
#   function is present even where the macro calls none of them.
# - A version script exports exactly the documented names; everything else is
#   local, and the code is compiled with hidden visibility as well.  A
#   documented name that the plug-in does not define is a link error that
#   names it: a macro_main of another signature, such as a C++ overload,
#   would otherwise ship a plug-in without its entry point.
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
# - With MACRO_STRIP_PLUGINS, the plug-in is stripped after the link and its
#   debug info kept in <name>.so.debug beside it, tied to it by a debug link.
# - Where macrohost is at hand (this tree, or an SDK that carries it), a test
#   macrohost_check.<name> holds the plug-in to the rules with
#   `macrohost check`, under the emulator when cross-compiling.
# Sanitizer builds (MACRO_SANITIZE) keep their runtime: -nodefaultlibs and
# -z defs are left out there, since the runtime comes from the host program.

# The names every plug-in exports, and nothing else: the list in macrolib.h,
# beside this file's tree or in the installed SDK's include folder.
foreach(_macro_header ${CMAKE_CURRENT_LIST_DIR}/../macrolib/include/macrolib.h
                      ${CMAKE_CURRENT_LIST_DIR}/../../../include/macrolib.h)
  if(EXISTS ${_macro_header})
    file(READ ${_macro_header} _macro_text)
    string(REGEX MATCHALL "\n    X\\([A-Za-z0-9_]+," _macro_names "${_macro_text}")
    string(REGEX REPLACE "\n    X\\(([A-Za-z0-9_]+)," "\\1" MACRO_PLUGIN_NAMES "${_macro_names}")
    string(REGEX MATCH "MACROLIB_DOCUMENTED_NAME_COUNT ([0-9]+)" _macro_want "${_macro_text}")
    set(_macro_want ${CMAKE_MATCH_1})
    break()
  endif()
endforeach()
list(LENGTH MACRO_PLUGIN_NAMES _macro_count)
if(NOT _macro_want OR NOT _macro_count EQUAL _macro_want)
  message(FATAL_ERROR "cannot read the documented names from macrolib.h (found: ${MACRO_PLUGIN_NAMES})")
endif()
# Seen by add_macro_plugin wherever it is called, also from a project that
# pulls this tree in with add_subdirectory.
set(MACRO_PLUGIN_NAMES "${MACRO_PLUGIN_NAMES}" CACHE INTERNAL "the names every plug-in exports")
# MACRO_PLUGIN_OUTPUT_DIR, when set, is where the plug-ins land; otherwise
# each lands in its own binary folder.

function(add_macro_plugin name)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_macro_plugin(${name}) needs at least one source")
  endif()

  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,macrolib::support>")
  if(MACRO_PLUGIN_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MACRO_PLUGIN_OUTPUT_DIR})
  endif()
  _macro_plugin_link_rules(${name} ${MACRO_PLUGIN_NAMES})
  # Sanitizer builds carry their runtime and are not what ships.
  if(TARGET macrolib::macrohost AND NOT MACRO_SANITIZE)
    add_test(NAME macrohost_check.${name}
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:macrolib::macrohost> check $<TARGET_FILE:${name}>)
  endif()
endfunction()

# Writes the version script <map>, which exports exactly <names>, and the
# linker script <asserts>, which stops the link with a message naming each of
# them that <what> does not define.
function(_macro_plugin_export_scripts map asserts what)
  set(names ${ARGN})
  list(JOIN names ";\n    " global)
  set(checks "")
  foreach(n IN LISTS names)
    if(n STREQUAL "macro_main")
      set(why "macro_main is not defined as macrolib.h declares it, with C linkage, a MacroHead by value and three uintptr_t words")
    else()
      set(why "${n} is not defined: the support library is missing from the link")
    endif()
    string(APPEND checks "ASSERT(DEFINED(${n}), \"${what}: ${why}\");\n")
  endforeach()
  file(CONFIGURE OUTPUT ${map} CONTENT "/* The names ${what} exports; everything else stays local. */\n{\n  global:\n    ${global};\n  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT ${asserts} CONTENT "/* Each name that ${what} must define. */\n${checks}")
endfunction()

# How every plug-in is named and linked, exporting exactly <names>;
# add_macro_plugin's own part.  Kept apart so that the benchmarks can link
# their empty baseline plug-in alike.
function(_macro_plugin_link_rules name)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  set(asserts ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.ld)
  _macro_plugin_export_scripts(${exports} ${asserts} "${name}.so" ${ARGN})

  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    LINK_DEPENDS "${exports};${asserts}")
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${exports}" ${asserts}
    "LINKER:-z,relro" "LINKER:-z,now" "LINKER:-z,noexecstack"
    "LINKER:-Bsymbolic")
  if(NOT MACRO_SANITIZE)
    target_link_options(${name} PRIVATE -nodefaultlibs "LINKER:-z,defs")
    target_link_libraries(${name} PRIVATE m c gcc)
  endif()

  if(MACRO_STRIP_PLUGINS)
    set(file $<TARGET_FILE:${name}>)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
      COMMENT "Stripping ${name}.so, debug info in ${name}.so.debug"
      VERBATIM)
  endif()
endfunction()
