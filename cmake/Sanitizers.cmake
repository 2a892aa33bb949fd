# MACRO_SANITIZE: every target of this tree, plug-ins included, is compiled
# and linked with ASan and UBSan and stops at the first report.  UBSan's
# alignment check is part of it: it is what catches a misaligned access,
# which qemu's armel core forgives.  MACRO_FUZZ implies it and adds
# libFuzzer's coverage instrumentation (clang); the fuzz targets themselves
# link libFuzzer.  The cache keeps what was asked for; MACRO_SANITIZE below
# is what this build does.
if(MACRO_FUZZ)
  set(MACRO_SANITIZE ON)
endif()
if(MACRO_SANITIZE)
  set(_macro_sanitizers -fsanitize=address,undefined)
  add_compile_options(${_macro_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(MACRO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  add_link_options(${_macro_sanitizers})
endif()
