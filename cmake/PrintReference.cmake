# Writes what `macrohost reference` prints to OUT, whole or not at all:
#   cmake "-DPROGRAM=[emulator...;]macrohost" -DOUT=reference.md -P PrintReference.cmake
execute_process(COMMAND ${PROGRAM} reference OUTPUT_FILE ${OUT}.new RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "macrohost reference failed (${status}): ${error}")
endif()
file(RENAME ${OUT}.new ${OUT})
