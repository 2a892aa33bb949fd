# The rules every plug-in is compiled and linked with, stated once.  The
# INTERFACE target macrolib::plugin_options carries them to add_macro_plugin's
# targets and to the support library's own compile; the SDK's pkg-config file
# is written from the same lists.  Nothing here reaches a target that only
# links the support library.
#
# - The header is part of every compile (-include), so that every macro
#   declares the documented names as the header does: a C macro that does
#   not include it still exports macro_main, and a wrong C signature is an
#   error.
# - Hidden visibility: only the documented names leave the plug-in.
# - No exceptions, RTTI or thread-safe statics in C++: nothing of the C++
#   runtime is needed, and nothing of the plug-in's own runs at load.
# - Linked with libc, libm and the static libgcc only; -z defs makes any use
#   of the C++ runtime a link error.  libc and libm are always needed, as the
#   deliverables say, even where no function of theirs is called.
# - Full RELRO and bind-now, no executable stack, no text relocations, calls
#   of its own functions bound at link time, and both hash tables: glibc
#   before 2.5 reads only DT_HASH.
# - Sections that nothing reaches are left out: the ARM start-up objects
#   carry 288 bytes of read-only data that nothing reads, and an armhf
#   plug-in's file grows by a page when its code and the RELRO part pass
#   4 KiB together.
set(MACRO_PLUGIN_COMPILE_FLAGS -include macrolib.h -fPIC -fvisibility=hidden -fno-semantic-interposition)
set(MACRO_PLUGIN_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility-inlines-hidden)
set(MACRO_PLUGIN_LINK_FLAGS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,text -Wl,-Bsymbolic
  -Wl,--hash-style=both)
# Left out of sanitizer builds, whose runtime comes from the host program
# (and whose globals' metadata the collection of sections would break).
set(MACRO_PLUGIN_STRICT_LINK_FLAGS -nodefaultlibs -Wl,-z,defs -Wl,--gc-sections)
set(MACRO_PLUGIN_LIBS -Wl,--push-state,--no-as-needed -lm -lc -Wl,--pop-state -lgcc)

add_library(macrolib_plugin_options INTERFACE)
add_library(macrolib::plugin_options ALIAS macrolib_plugin_options)
set_target_properties(macrolib_plugin_options PROPERTIES EXPORT_NAME plugin_options)
target_link_libraries(macrolib_plugin_options INTERFACE macrolib_headers)
target_compile_options(macrolib_plugin_options INTERFACE
  ${MACRO_PLUGIN_COMPILE_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${MACRO_PLUGIN_CXX_FLAGS}>
  # With no build type, a plug-in is built optimised and with debug
  # information, as RelWithDebInfo would, without touching the project's
  # own choice.
  "$<$<CONFIG:>:-O2;-g>")
target_link_options(macrolib_plugin_options INTERFACE ${MACRO_PLUGIN_LINK_FLAGS})
if(NOT MACRO_SANITIZE)
  target_link_options(macrolib_plugin_options INTERFACE ${MACRO_PLUGIN_STRICT_LINK_FLAGS})
  target_link_libraries(macrolib_plugin_options INTERFACE ${MACRO_PLUGIN_LIBS})
endif()
