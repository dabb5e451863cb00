# cmake -DLIBRARY=FILE -DLISTER=TOOL -DEXPECTED=NAME;NAME;... -P check_exports.cmake
#
# Fails unless the shared library's export table lists exactly the EXPECTED
# names.  LISTER is nm (an ELF library: its defined dynamic symbols) or
# objdump (a DLL: the names in its export table).
get_filename_component(lister_name "${LISTER}" NAME)
if(lister_name MATCHES "objdump")
    execute_process(COMMAND ${LISTER} -p ${LIBRARY}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    # The export table is printed as lines "\t[   0] NAME" after the
    # "[Ordinal/Name Pointer] Table" heading.
    string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table[^\n]*\n" "" listing "${listing}")
    string(REGEX REPLACE "\n\n.*" "" listing "${listing}")
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    set(entries)
    foreach(line IN LISTS lines)
        if(line MATCHES "^\t\\[ *[0-9]+\\] ([A-Za-z_][A-Za-z0-9_]*)$")
            list(APPEND entries ${CMAKE_MATCH_1})
        endif()
    endforeach()
else()
    execute_process(COMMAND ${LISTER} -D --defined-only ${LIBRARY}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    set(entries)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
            list(APPEND entries ${CMAKE_MATCH_1})
        endif()
    endforeach()
endif()
if(failed)
    message(FATAL_ERROR "${LISTER} failed on ${LIBRARY}")
endif()

list(SORT entries)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} exports:\n  ${entries}\nwanted exactly:\n  ${expected}")
endif()
message(STATUS "exports: ${entries}")
