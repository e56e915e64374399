# One short fuzzing run: FUZZER from the seeds in SEEDS, new inputs and any crash artifact in
# WORK (this test's own directory, emptied first). Fails on any crash, leak, sanitizer report
# or input slower than 10 s.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} ${WORK}/corpus ${SEEDS} -seed=1 -runs=${RUNS} -max_total_time=${CAP}
          -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${WORK}/ -print_final_stats=1
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK}")
endif()
