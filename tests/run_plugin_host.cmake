# cmake -DHOST=PROGRAM -DEMULATOR=RUNNER -DPLUGIN=DLL -DEXAMPLES=DIR -DWORK=DIR -P run_plugin_host.cmake
#
# Runs windows_plugin_host in WORK with a copy of the DLL in WORK/plugins,
# a folder of its own, on the bundled samples, and checks what it wrote and
# that each of its steps went as expected.  Under wine (a RUNNER on a POSIX
# machine) the host runs within an address-space limit, which wine keeps to
# where it ignores the host's job object.
include(${CMAKE_CURRENT_LIST_DIR}/windows_host_run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/expect_same_bytes.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
copy_plugin(${WORK} ${PLUGIN} plugin)
set(limited OFF)
if(EMULATOR AND CMAKE_HOST_UNIX)
    set(limited ON)
endif()
run_host(${WORK} ${limited}
    COMMAND ${EMULATOR} ${HOST} ${plugin} ${EXAMPLES}/greeting.zz greeting.out
            ${EXAMPLES}/three-chunks.tvc three-chunks.out
    EXPECT "loaded" "stream: inflated" "container: decompressed" "oversized chunk: std::bad_alloc caught")

expect_same_bytes(${WORK}/greeting.out ${EXAMPLES}/greeting.txt)
expect_same_bytes(${WORK}/three-chunks.out ${EXAMPLES}/three-chunks/1.txt ${EXAMPLES}/three-chunks/2.txt
                  ${EXAMPLES}/three-chunks/3.txt)
