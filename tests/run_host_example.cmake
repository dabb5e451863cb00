# cmake -DHOST=PROGRAM -DEMULATOR=RUNNER -DEXAMPLES=DIR -DWORK=DIR -P run_host_example.cmake
#
# Runs the host example (examples/host.cpp) in WORK on copies of the bundled
# samples, under the names it opens, and checks the two files it writes.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY_FILE ${EXAMPLES}/greeting.zz ${WORK}/scene.zz)
file(COPY_FILE ${EXAMPLES}/three-chunks.tvc ${WORK}/archive.tvc)

execute_process(COMMAND ${EMULATOR} ${HOST} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the host example exited with ${status}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/expect_same_bytes.cmake)

expect_same_bytes(${WORK}/scene.iv ${EXAMPLES}/greeting.txt)
expect_same_bytes(${WORK}/archive.out ${EXAMPLES}/three-chunks/1.txt ${EXAMPLES}/three-chunks/2.txt
                  ${EXAMPLES}/three-chunks/3.txt)
