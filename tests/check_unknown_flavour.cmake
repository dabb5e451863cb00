# cmake -DSOURCE=DIR -DWORK=DIR -DGENERATOR=G -P check_unknown_flavour.cmake
#
# Configuring with a Windows flavour the build does not know, the former
# mingw-ucrt among them, fails, and the message names mingw, which serves
# MinGW-w64 hosts on every C runtime.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
                        -DQVXZLIBINTF_WINDOWS_FLAVOUR=mingw-ucrt -DQVXZLIBINTF_BUILD_BENCH=OFF
                OUTPUT_VARIABLE shown ERROR_VARIABLE shown RESULT_VARIABLE status)
file(REMOVE_RECURSE ${WORK})
if(status EQUAL 0)
    message(FATAL_ERROR "configuring with QVXZLIBINTF_WINDOWS_FLAVOUR=mingw-ucrt succeeded")
endif()
if(NOT shown MATCHES "QVXZLIBINTF_WINDOWS_FLAVOUR is mingw or msvc, not 'mingw-ucrt'")
    message(FATAL_ERROR "the configuration failed without naming the flavours:\n${shown}")
endif()
