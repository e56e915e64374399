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

# The size report: code and read-only data (vectors to the initialised data, the file header
# not counted), initialised data, zero-initialised data.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
foreach(name Vectors __data_start__ __data_end__ __bss_start__ __bss_end__)
  if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "${ELF} has no symbol ${name}")
  endif()
  math(EXPR addr_${name} "0x${CMAKE_MATCH_1}")
endforeach()
# The file reader is built without interworking returns (see CMakeLists.txt): ARM code must
# not call it, which a linker veneer from ARM to one of its functions would show.
if(symbols MATCHES "[ \n](__+zorfs[A-Za-z0-9_]*_from_arm)\n")
  message(FATAL_ERROR "${ELF}: ARM code calls the file reader (${CMAKE_MATCH_1}); its functions "
                      "return without interworking, so take zorfs.cpp's -mno-thumb-interwork off")
endif()
math(EXPR code "${addr___data_start__} - ${addr_Vectors}")
math(EXPR data "${addr___data_end__} - ${addr___data_start__}")
math(EXPR bss "${addr___bss_end__} - ${addr___bss_start__}")
message(STATUS "firmware size: code+rodata ${code} bytes, data ${data} bytes, bss ${bss} bytes")
