# Runs a fuzz target over its seeds for ctest: the inputs it adds go to an
# emptied scratch directory, so the seed directory stays as configured and
# every run sees the same inputs in the same order.
#   cmake -DTARGET=binary -DSCRATCH=dir -DSEEDS=dir -DFLAGS=a;b;c -P run-seeds.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${TARGET} ${FLAGS} ${SCRATCH} ${SEEDS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TARGET} ended with ${status}")
endif()
