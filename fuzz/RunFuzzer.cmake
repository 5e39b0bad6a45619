# Runs one fuzz target for SECONDS over a fresh copy of its seed corpus in WORK. Any
# finding (crash, sanitizer report, leak, timeout, out of memory) makes the run fail;
# the input that caused it is left in WORK/artifacts.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(GLOB seeds ${CORPUS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${WORK}/corpus)
endif()
set(arguments -max_total_time=${SECONDS} -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix=${WORK}/artifacts/)
if(DICTIONARY)
  list(APPEND arguments -dict=${DICTIONARY})
endif()
execute_process(COMMAND ${FUZZER} ${arguments} ${WORK}/corpus RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB findings ${WORK}/artifacts/*)
  message(FATAL_ERROR "${FUZZER} failed (${result}); findings: ${findings}")
endif()
