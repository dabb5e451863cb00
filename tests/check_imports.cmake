# cmake -DFILE=PE -DLISTER=objdump -DALLOWED=NAME;NAME;... -P check_imports.cmake
#
# Fails unless every DLL that the Windows program or DLL FILE imports is one
# of ALLOWED (compared without regard to case): the system's own DLLs, and
# for a program the module's.
cmake_minimum_required(VERSION 3.21)
execute_process(COMMAND ${LISTER} -p ${FILE} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${LISTER} failed on ${FILE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${listing}")
string(TOLOWER "${ALLOWED}" allowed)
set(imports)
set(strangers)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" name "${line}")
    list(APPEND imports ${name})
    string(TOLOWER "${name}" lower)
    if(NOT lower IN_LIST allowed)
        list(APPEND strangers ${name})
    endif()
endforeach()
if(NOT imports)
    message(FATAL_ERROR "no imports found in ${FILE}")
endif()
if(strangers)
    message(FATAL_ERROR "${FILE} imports ${strangers}, which Windows does not provide")
endif()
message(STATUS "${FILE} imports: ${imports}")
