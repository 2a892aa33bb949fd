# add_macro_plugin(<name> <source>...)
#
# Builds a macro plug-in: the shared library <name>.so (soname <name>.so) made
# of the given sources, which define macro_main, and the whole support library.
# The sources may be C++ or C.
#
#   add_macro_plugin(mymacro mymacro.cpp)
#
# What the host may rely on, and how this function makes sure of it:
# - The compile and link rules of macrolib::plugin_options (PluginOptions.cmake):
#   the header in every compile, hidden visibility, no C++ runtime, only libc
#   and libm, full RELRO, bind-now, no executable stack, no text relocations,
#   -Bsymbolic and both hash tables.
# - The support library comes in whole (--whole-archive), so every support
#   function is present even where the macro calls none of them.
# - A version script exports exactly the documented names; everything else is
#   local.  A linker script stops the link with a message that names any
#   documented name the plug-in does not define (a macro_main of another
#   signature, such as a C++ overload), and any writable data of the macro's
#   own objects: a macro keeps no state between calls.  After the link, the
#   exported names are held to the list once more.
# - With MACRO_STRIP_PLUGINS, the plug-in is stripped after the link and its
#   debug info kept in <name>.so.debug beside it, tied to it by a debug link.
# - Where macrohost is at hand (this tree, or an SDK that carries it), a test
#   macrohost_check.<name> holds the plug-in to the rules with
#   `macrohost check`.
# Sanitizer builds (MACRO_SANITIZE) keep their runtime: -nodefaultlibs,
# -z defs and the state rule are left out there, since the runtime comes from
# the host program and instruments the macro's data.

include(${CMAKE_CURRENT_LIST_DIR}/MacrolibHeader.cmake)
# The names every plug-in exports, and nothing else: the list beside
# macrolib.h, in this file's tree or in the installed SDK's include folder.
foreach(_macro_lists ${CMAKE_CURRENT_LIST_DIR}/../macrolib/include/macrolib_lists.def
                     ${CMAKE_CURRENT_LIST_DIR}/../../../include/macrolib_lists.def)
  if(EXISTS ${_macro_lists})
    macrolib_read_lists(${_macro_lists})
    break()
  endif()
endforeach()
if(NOT MACROLIB_HEADER_NAMES)
  message(FATAL_ERROR "add_macro_plugin cannot find macrolib_lists.def beside ${CMAKE_CURRENT_LIST_DIR}")
endif()
# Seen by add_macro_plugin wherever it is called, also from a project that
# pulls this tree in with add_subdirectory.
set(MACRO_PLUGIN_NAMES "${MACROLIB_HEADER_NAMES}" CACHE INTERNAL "the names every plug-in exports")
set(_macro_plugin_dir ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "where MacroPlugin.cmake is")
# MACRO_PLUGIN_OUTPUT_DIR, when set, is where the plug-ins land; otherwise
# each lands in its own binary folder.

function(add_macro_plugin name)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_macro_plugin(${name}) needs at least one source")
  endif()
  # A source of a language the project does not enable is left out without
  # a word, and the link then blames macro_main's signature.
  get_property(_macro_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  foreach(_macro_source ${ARGN})
    set(_macro_language "")
    if(_macro_source MATCHES "\\.c$")
      set(_macro_language C)
    elseif(_macro_source MATCHES "\\.(cpp|cc|cxx|C|c\\+\\+)$")
      set(_macro_language CXX)
    endif()
    if(_macro_language AND NOT _macro_language IN_LIST _macro_languages)
      message(FATAL_ERROR "add_macro_plugin(${name}): ${_macro_source} is a ${_macro_language} source, but the "
                          "project does not enable ${_macro_language}, so it would not be compiled: add it to the "
                          "languages of project(), as in project(<name> LANGUAGES C CXX)")
    endif()
  endforeach()

  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,macrolib::support>")
  if(MACRO_PLUGIN_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MACRO_PLUGIN_OUTPUT_DIR})
  endif()
  _macro_plugin_link_rules(${name} ${MACRO_PLUGIN_NAMES})
  # Sanitizer builds carry their runtime and are not what ships.  An SDK's
  # macrohost is a script that runs under the emulator by itself.
  if(TARGET macrolib::macrohost AND NOT MACRO_SANITIZE)
    get_target_property(_macro_host_imported macrolib::macrohost IMPORTED)
    if(_macro_host_imported)
      set(_macro_run)
    else()
      set(_macro_run ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    add_test(NAME macrohost_check.${name}
      COMMAND ${_macro_run} $<TARGET_FILE:macrolib::macrohost> check $<TARGET_FILE:${name}>)
  endif()
endfunction()

# Writes the version script <map>, which exports exactly <names>, and the
# linker script <script>, which stops the link with a message that names
# each of them that <what> does not define and any state of its macro's own.
function(_macro_plugin_export_scripts map script what)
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
  # The macro's own writable data goes into sections of its own, which must
  # stay empty: the support library's buffer and the start-up code's data are
  # left where they were.  Empty, the sections vanish from the output.
  set(others "EXCLUDE_FILE(*libmacrolib*.a: *crtbeginS.o *crtendS.o *crti.o *crtn.o)")
  string(APPEND state
    "SECTIONS\n{\n  .macro_data :\n  {\n    PROVIDE_HIDDEN(__macro_data_start = .);\n"
    "    ${others} *(.data .data.[!r]* .data.rel .data.rel.local .data.rel.local.*)\n"
    "    PROVIDE_HIDDEN(__macro_data_end = .);\n  }\n}\nINSERT BEFORE .data;\n"
    "SECTIONS\n{\n  .macro_bss (NOLOAD) :\n  {\n    PROVIDE_HIDDEN(__macro_bss_start = .);\n"
    "    ${others} *(.bss .bss.* COMMON)\n"
    "    PROVIDE_HIDDEN(__macro_bss_end = .);\n  }\n}\nINSERT BEFORE .bss;\n"
    "ASSERT(__macro_data_end == __macro_data_start && __macro_bss_end == __macro_bss_start,\n"
    "       \"${what}: a macro keeps no state between calls, but it has a static or global variable, or a function-local static\");\n"
    # The start-up code's one word of data, __dso_handle, is written only by
    # the relocation that sets it to its own address: in the read-only part,
    # it leaves .data empty.  The writable part then ends on a page boundary,
    # and the loader maps trim1's buffer as fresh zero pages instead of
    # clearing the rest of a page of the file at every load.
    "SECTIONS\n{\n  .data.startup : { *crtbeginS.o(.data .data.rel.local) }\n}\nINSERT AFTER .data.rel.ro;\n")
  # What the C++ runtime would give a macro that allocates: PROVIDE defines
  # a name only where the plug-in uses it and nothing defines it, and the
  # assertion then names the cause instead of the linker's bare undefined
  # reference.  Both word sizes' spellings: a name not used costs nothing.
  set(allocation "")
  foreach(size j m)
    list(APPEND allocation _Znw${size} _Zna${size} _Znw${size}RKSt9nothrow_t _Zna${size}RKSt9nothrow_t
      _ZdlPv${size} _ZdaPv${size} _Znw${size}St11align_val_t _ZdlPv${size}St11align_val_t)
  endforeach()
  list(APPEND allocation _ZdlPv _ZdaPv _ZSt20__throw_length_errorPKc _ZSt17__throw_bad_allocv
    _ZSt28__throw_bad_array_new_lengthv)
  foreach(n IN LISTS allocation)
    string(APPEND state "PROVIDE(${n} = 0);\n")
  endforeach()
  list(TRANSFORM allocation PREPEND "!DEFINED(")
  list(TRANSFORM allocation APPEND ")")
  list(JOIN allocation " && " none)
  string(APPEND state "ASSERT(${none},\n"
    "       \"${what}: the macro allocates memory (new and delete, or a container such as std::vector or "
    "std::string, which call them), but a plug-in links no C++ runtime and allocates nothing: use a "
    "fixed-size array, on the stack or in the memory the host passes\");\n")
  if(MACRO_SANITIZE)
    set(state "")
  endif()
  file(CONFIGURE OUTPUT ${map} CONTENT "/* The names ${what} exports; everything else stays local. */\n{\n  global:\n    ${global};\n  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT ${script} CONTENT "/* Each name that ${what} must define, and no state of its own. */\n${checks}${state}")
endfunction()

# How every plug-in is named and linked, exporting exactly <names>;
# add_macro_plugin's own part.  Kept apart so that the benchmarks can link
# their empty baseline plug-in alike.
function(_macro_plugin_link_rules name)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.rules.ld)
  _macro_plugin_export_scripts(${exports} ${script} "${name}.so" ${ARGN})

  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    LINK_DEPENDS "${exports};${script}")
  target_link_libraries(${name} PRIVATE macrolib::plugin_options)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}" "LINKER:-T,${script}")

  # The exported names, read from the linked file, are exactly the list.
  set(nm ${CMAKE_NM})
  if(NOT nm)
    set(nm nm)
  endif()
  list(JOIN ARGN "," wanted)
  # The macro's own variables, by name, before the linker script refuses
  # them without one.
  if(NOT MACRO_SANITIZE)
    add_custom_command(TARGET ${name} PRE_LINK
      COMMAND ${CMAKE_COMMAND} -DNM=${nm} -DPLUGIN=${name}.so "-DOBJECTS=$<TARGET_OBJECTS:${name}>"
        -P ${_macro_plugin_dir}/CheckState.cmake
      VERBATIM)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${nm} -DPLUGIN=$<TARGET_FILE:${name}> -DWANT=${wanted}
      -P ${_macro_plugin_dir}/CheckExports.cmake
    VERBATIM)
  if(MACRO_STRIP_PLUGINS)
    set(file $<TARGET_FILE:${name}>)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
      COMMENT "Stripping ${name}.so, debug info in ${name}.so.debug"
      VERBATIM)
  endif()
endfunction()
