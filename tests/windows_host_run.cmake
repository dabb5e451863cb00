# windows_host_run.cmake: what the scripts that run a Windows host under
# their RUNNER share (run_plugin_host.cmake, windows_hosts/run_host.cmake).

# Copies PLUGIN into WORK/plugins, a folder of its own that is not the
# host's, and sets OUT_VAR to the copy's path from WORK.
function(copy_plugin work plugin out_var)
    file(MAKE_DIRECTORY ${work}/plugins)
    file(COPY ${plugin} DESTINATION ${work}/plugins)
    get_filename_component(name ${plugin} NAME)
    set(${out_var} plugins/${name} PARENT_SCOPE)
endfunction()

# run_host(WORK LIMITED COMMAND WORD... EXPECT LINE...) runs the COMMAND in
# WORK, an x64 host within an address space of 3 GiB when LIMITED (room for
# wine, none for a 4 GiB buffer; cmake/toolchains/wine-run applies it; an x86
# host has only its own 2 GiB), shows what it printed, and fails unless it
# exited with 0 and printed each LINE.
function(run_host work limited)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "COMMAND;EXPECT")
    set(command ${arg_COMMAND})
    if(limited)
        set(command ${CMAKE_COMMAND} -E env QVX_WINE_ADDRESS_LIMIT_KIB=3145728 ${command})
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${work}
                    OUTPUT_VARIABLE shown ERROR_VARIABLE shown RESULT_VARIABLE status)
    message(STATUS "the host printed:\n${shown}")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the host exited with ${status}")
    endif()
    foreach(line IN LISTS arg_EXPECT)
        string(FIND "${shown}" "${line}\n" at)
        if(at LESS 0)
            message(FATAL_ERROR "the host did not print \"${line}\"")
        endif()
    endforeach()
endfunction()
