# cmake -DHOST=PROGRAM -DEMULATOR=RUNNER [-DPLUGIN=DLL] -DRUN=conformance|out-of-memory
#       -DCASES=DIR -DWORK=DIR -P run_host.cmake
#
# Runs a host on the Universal C Runtime (runner.h) in WORK, where its calls'
# output goes: given a PLUGIN, with a copy of it in WORK/plugins, a folder of
# its own, which the host loads it from.  The out-of-memory run is made
# within an address space of 3 GiB, which wine keeps to: room for wine, none
# for a chunk buffer of 4 GiB.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(command ${EMULATOR} ${HOST})
if(PLUGIN)
    file(MAKE_DIRECTORY ${WORK}/plugins)
    file(COPY ${PLUGIN} DESTINATION ${WORK}/plugins)
    get_filename_component(plugin_name ${PLUGIN} NAME)
    list(APPEND command plugins/${plugin_name})
endif()
list(APPEND command ${RUN} ${CASES})
if(RUN STREQUAL "out-of-memory")
    set(command sh -c "ulimit -v 3145728 && exec \"$@\"" sh ${command})
endif()
execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE shown ERROR_VARIABLE shown RESULT_VARIABLE status)
message(STATUS "the host printed:\n${shown}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the host exited with ${status}")
endif()
string(FIND "${shown}" "all as expected\n" at)
if(at LESS 0)
    message(FATAL_ERROR "the host did not print \"all as expected\"")
endif()
