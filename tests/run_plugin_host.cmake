# cmake -DHOST=PROGRAM -DEMULATOR=RUNNER -DPLUGIN=DLL -DEXAMPLES=DIR -DWORK=DIR -P run_plugin_host.cmake
#
# Runs windows_plugin_host in WORK with a copy of the DLL in WORK/plugins,
# a folder of its own, on the bundled samples, and checks what it wrote and
# that each of its steps went as expected.  Under wine (a RUNNER on a POSIX
# machine) the host runs within an address-space limit, which wine keeps to
# where it ignores the host's job object.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/plugins)
file(COPY ${PLUGIN} DESTINATION ${WORK}/plugins)
get_filename_component(plugin_name ${PLUGIN} NAME)

set(command ${EMULATOR} ${HOST} plugins/${plugin_name} ${EXAMPLES}/greeting.zz greeting.out
            ${EXAMPLES}/three-chunks.tvc three-chunks.out)
if(EMULATOR AND CMAKE_HOST_UNIX)
    # 3 GiB: room for wine, none for a 4 GiB buffer.
    set(command sh -c "ulimit -v 3145728 && exec \"$@\"" sh ${command})
endif()
execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE shown ERROR_VARIABLE shown RESULT_VARIABLE status)
message(STATUS "the host printed:\n${shown}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the host exited with ${status}")
endif()
foreach(step "loaded" "stream: inflated" "container: decompressed" "oversized chunk: std::bad_alloc caught")
    string(FIND "${shown}" "${step}\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "the host did not print \"${step}\"")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/expect_same_bytes.cmake)

expect_same_bytes(${WORK}/greeting.out ${EXAMPLES}/greeting.txt)
expect_same_bytes(${WORK}/three-chunks.out ${EXAMPLES}/three-chunks/1.txt ${EXAMPLES}/three-chunks/2.txt
                  ${EXAMPLES}/three-chunks/3.txt)
