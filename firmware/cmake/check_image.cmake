# Post-link checks of the firmware: no undefined symbols, and the loadable file's fixed layout.
# Called with -DNM=... -DELF=... -DIMAGE=...
execute_process(COMMAND ${NM} -u ${ELF} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -u failed on ${ELF}")
endif()
string(STRIP "${undefined}" undefined)
if(NOT undefined STREQUAL "")
  message(FATAL_ERROR "undefined symbols in ${ELF}:\n${undefined}")
endif()

file(SIZE ${IMAGE} size)
math(EXPR rest "${size} % 4")
if(NOT rest EQUAL 0 OR size LESS 96)
  message(FATAL_ERROR "${IMAGE}: ${size} bytes, not a whole number of words")
endif()
file(READ ${IMAGE} head LIMIT 48 HEX)
# magic "ZORBINARY", three zero bytes, entry offset 0x30 LE, then the vector words
set(expected "5a4f5242494e4152590000003000000050f09fe5feffffeafeffffeafeffffeafeffffea0000a0e120ff1fe520ff1fe5")
if(NOT head STREQUAL expected)
  message(FATAL_ERROR "${IMAGE}: header or vectors are wrong:\n  ${head}\nexpected\n  ${expected}")
endif()
