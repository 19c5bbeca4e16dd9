# Runs PROGRAM with OPTIONS on INPUT and compares its standard output with
# EXPECTED and its exit status with STATUS.
separate_arguments(options UNIX_COMMAND "${OPTIONS}")
execute_process(COMMAND ${PROGRAM} ${options} ${INPUT} OUTPUT_VARIABLE output RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "output of ${INPUT}:\n${output}\nexpected:\n${expected}")
endif()
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "exit status of ${INPUT}: ${status}, expected ${STATUS}")
endif()
