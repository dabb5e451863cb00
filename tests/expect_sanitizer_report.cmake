# cmake -DPROGRAM=FILE -DREPORT=REGEX -P expect_sanitizer_report.cmake
#
# Runs PROGRAM, which does something a sanitizer must report, and fails
# unless it exits with a failing status and its standard error matches
# REPORT.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with 0: ${out}${err}")
endif()
if(NOT err MATCHES "${REPORT}")
    message(FATAL_ERROR "${PROGRAM} exited with ${status}, its standard error without '${REPORT}':\n${err}")
endif()
