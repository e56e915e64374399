# The README's example trace is what the run it names prints: runs ZORSIM as the README says
# (the command in backquotes on the line before the block) and compares the block's lines
# with the start of the trace.
file(READ ${README} readme)
string(FIND "${readme}" "`build/sim/zorsim run build/firmware/firmware.zor --duration 0.05 --trace - --quiet`:" at)
if(at LESS 0)
  message(FATAL_ERROR "the README has no example trace")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
string(FIND "${rest}" "```\n" open)
math(EXPR from "${open} + 4")
string(SUBSTRING "${rest}" ${from} -1 rest)
string(FIND "${rest}" "```" close)
string(SUBSTRING "${rest}" 0 ${close} example)
execute_process(COMMAND ${ZORSIM} run ${FIRMWARE} --duration 0.05 --trace - --quiet
                RESULT_VARIABLE status OUTPUT_VARIABLE trace ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n${err}")
endif()
string(LENGTH "${example}" n)
string(SUBSTRING "${trace}" 0 ${n} start)
if(NOT start STREQUAL example)
  message(FATAL_ERROR "the README's example trace:\n${example}\nthe run's:\n${start}")
endif()
