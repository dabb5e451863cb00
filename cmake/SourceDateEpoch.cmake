# Included by cmake/CPackProjectConfig.cmake, in cpack, before a package is
# made: sets SOURCE_DATE_EPOCH, unless the environment has it already, so
# that every package is reproducible.  cpack takes every time it writes from
# it (the files' times in the archives, the gzip headers, the .deb's ar
# members), as string(TIMESTAMP) does for the Debian changelog's date.
#
# The time is the last commit's (git log -1 --format=%ct).  Where the source
# tree is no git checkout of its own, or git is missing, it is the
# modification time of the tree's top CMakeLists.txt, which in a tarball
# made with git archive is that commit's time too.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    return()
endif()

get_filename_component(qvx_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." REALPATH)
set(qvx_epoch "")
find_program(QVX_GIT git)
if(QVX_GIT)
    # Only a checkout whose top is the source tree: not a repository that
    # the tree was unpacked into.
    execute_process(COMMAND "${QVX_GIT}" -C "${qvx_source_dir}" rev-parse --show-toplevel
        OUTPUT_VARIABLE qvx_git_top OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE qvx_git_status ERROR_QUIET)
    if(qvx_git_status EQUAL 0)
        get_filename_component(qvx_git_top "${qvx_git_top}" REALPATH)
    endif()
    if(qvx_git_status EQUAL 0 AND qvx_git_top STREQUAL qvx_source_dir)
        execute_process(COMMAND "${QVX_GIT}" -C "${qvx_source_dir}" log -1 --format=%ct
            OUTPUT_VARIABLE qvx_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE qvx_git_status ERROR_QUIET)
        if(NOT qvx_git_status EQUAL 0)
            set(qvx_epoch "")
        endif()
    endif()
endif()
if(NOT qvx_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${qvx_source_dir}/CMakeLists.txt" qvx_epoch "%s" UTC)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${qvx_epoch}")
message(STATUS "SOURCE_DATE_EPOCH=${qvx_epoch}, the time every file of the package gets")
