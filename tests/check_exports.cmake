# cmake -DLIBRARY=FILE -DLISTER=TOOL -DEXPECTED=NAME;NAME;... [-DFORMAT=F] [-DC_PREFIX=P]
#       -P check_exports.cmake
#
# Fails unless the shared library's export table lists exactly the EXPECTED
# names, and, given FORMAT, objdump names the file's format so (a DLL's
# processor: pei-x86-64, pei-i386).  LISTER is nm (an ELF library: its
# defined dynamic symbols) or objdump (a DLL: the names in its export
# table).  For a Windows host's
# object file (FILE.obj, LISTER llvm-nm), the names are those of the DLL
# functions it calls: its undefined __imp_ symbols, with C_PREFIX (x86's
# leading underscore of C names) taken off those that are not C++ names.
get_filename_component(lister_name "${LISTER}" NAME)
if(LIBRARY MATCHES "[.]obj$")
    # One line "         U __imp_NAME" an imported function.
    set(command ${LISTER} --undefined-only ${LIBRARY})
    set(heading "")
    set(entry "^ +U __imp_([^ ]+)$")
elseif(lister_name MATCHES "objdump")
    # The export table follows the "[Ordinal/Name Pointer] Table" heading,
    # one line "\t[   0] NAME" an export, up to a blank line.  Microsoft's
    # decorated names hold ? and @.
    set(command ${LISTER} -p ${LIBRARY})
    set(heading "^.*\\[Ordinal/Name Pointer\\] Table[^\n]*\n")
    set(entry "^\t\\[ *[0-9]+\\] ([A-Za-z_?][A-Za-z0-9_?@$]*)$")
else()
    # One line "ADDRESS TYPE NAME" a defined dynamic symbol.
    set(command ${LISTER} -D --defined-only ${LIBRARY})
    set(heading "")
    set(entry "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
endif()

execute_process(COMMAND ${command} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${LISTER} failed on ${LIBRARY}")
endif()
if(FORMAT AND NOT listing MATCHES "file format ${FORMAT}\n")
    message(FATAL_ERROR "${LIBRARY} is not of the format ${FORMAT}")
endif()
if(heading)
    string(REGEX REPLACE "${heading}" "" listing "${listing}")
endif()
string(REGEX REPLACE "\n\n.*" "" listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(entries)
foreach(line IN LISTS lines)
    if(line MATCHES "${entry}")
        set(name ${CMAKE_MATCH_1})
        if(C_PREFIX AND NOT name MATCHES "^[?]")
            string(REGEX REPLACE "^${C_PREFIX}" "" name "${name}")
        endif()
        list(APPEND entries ${name})
    endif()
endforeach()

list(SORT entries)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} exports:\n  ${entries}\nwanted exactly:\n  ${expected}")
endif()
message(STATUS "exports: ${entries}")
