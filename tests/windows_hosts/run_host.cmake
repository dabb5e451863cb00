# cmake -DHOST=PROGRAM -DEMULATOR=RUNNER [-DPLUGIN=DLL] -DRUN=conformance|out-of-memory
#       -DCASES=DIR -DWORK=DIR -P run_host.cmake
#
# Runs a host on the Universal C Runtime (runner.h) in WORK, where its calls'
# output goes: given a PLUGIN, with a copy of it in WORK/plugins, a folder of
# its own, which the host loads it from.  The out-of-memory run is made
# within a limited address space, which wine keeps to.
include(${CMAKE_CURRENT_LIST_DIR}/../windows_host_run.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(plugin "")
if(PLUGIN)
    copy_plugin(${WORK} ${PLUGIN} plugin)
endif()
set(limited OFF)
if(RUN STREQUAL "out-of-memory")
    set(limited ON)
endif()
run_host(${WORK} ${limited} COMMAND ${EMULATOR} ${HOST} ${plugin} ${RUN} ${CASES} EXPECT "all as expected")
