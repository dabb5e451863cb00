# cmake -DTOOL=PROGRAM [-DEMULATOR=RUNNER] -DMANPAGE=FILE -DCOMPLETION=FILE -DBASH=PROGRAM
#       -P check_tool_options.cmake
#
# Fails unless three lists name the same options: the "Options:" block of
# `TOOL --help`, the OPTIONS section of the man page, and what the bash
# completion offers for a word "-".  Each option counts by its names, short
# (-x) and long (--name), without its argument.

# The option names in one line of option names and argument names:
# "-o, --output=OUT" gives -o and --output.
function(option_names line out)
    string(REGEX MATCHALL "(^|[ ,])--?[A-Za-z0-9][-A-Za-z0-9]*" found "${line}")
    set(names)
    foreach(name IN LISTS found)
        string(REGEX REPLACE "^[ ,]" "" name "${name}")
        list(APPEND names "${name}")
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# --help: in the "Options:" block up to its blank line, a line that names
# options starts with "-" after at most six spaces (a continuation of a
# description is indented further), and its names end at the first two
# spaces after them.
execute_process(COMMAND ${EMULATOR} ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help exited with ${status}")
endif()
string(FIND "${help}" "\nOptions:\n" at)
if(at LESS 0)
    message(FATAL_ERROR "${TOOL} --help has no \"Options:\" block:\n${help}")
endif()
string(SUBSTRING "${help}" ${at} -1 block)
string(REGEX REPLACE "^\nOptions:\n" "" block "${block}")
string(REGEX REPLACE "\n\n.*" "" block "${block}")
string(REGEX MATCHALL "[^\n]+" lines "${block}")
set(help_options)
foreach(line IN LISTS lines)
    if(line MATCHES "^ ? ? ? ? ? ?(-[^ ]*( [^ ]+)*)")
        option_names("${CMAKE_MATCH_1}" names)
        list(APPEND help_options ${names})
    endif()
endforeach()

# The man page: in the OPTIONS section up to the next .SH, each .TP's tag,
# the line after it, with roff's font changes, quotes and macro name taken
# out and "\-" read as "-".
file(STRINGS ${MANPAGE} page)
set(man_options)
set(in_options FALSE)
set(tag_next FALSE)
foreach(line IN LISTS page)
    if(line MATCHES "^\\.SH")
        set(in_options FALSE)
        if(line MATCHES "^\\.SH +\"?OPTIONS\"?$")
            set(in_options TRUE)
        endif()
    elseif(in_options AND line MATCHES "^\\.TP")
        set(tag_next TRUE)
    elseif(tag_next)
        set(tag_next FALSE)
        string(REGEX REPLACE "\\\\f(\\[[^]]*\\]|\\(..|.)" "" line "${line}")
        string(REPLACE "\\-" "-" line "${line}")
        string(REPLACE "\\&" "" line "${line}")
        string(REPLACE "\"" "" line "${line}")
        string(REGEX REPLACE "^\\.[A-Za-z]+ " "" line "${line}")
        option_names("${line}" names)
        list(APPEND man_options ${names})
    endif()
endforeach()

# The completion: what it offers for the word "-" after the command's name.
execute_process(
    COMMAND ${BASH} --norc --noprofile -c
            "source \"$1\" && COMP_WORDS=(qvxinflate -) COMP_CWORD=1 && _qvxinflate && printf '%s\\n' \"\${COMPREPLY[@]}\""
            bash ${COMPLETION}
    OUTPUT_VARIABLE offered RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "completing \"qvxinflate -\" with ${COMPLETION} failed (${status})")
endif()
string(REGEX MATCHALL "[^\n]+" completion_options "${offered}")

set(help_name "--help")
set(man_name "the man page")
set(completion_name "the completion")
foreach(source IN ITEMS help man completion)
    if(NOT ${source}_options)
        message(FATAL_ERROR "found no option in ${${source}_name}")
    endif()
    list(SORT ${source}_options)
endforeach()

set(differences "")
foreach(source IN ITEMS man completion)
    set(missing ${help_options})
    list(REMOVE_ITEM missing ${${source}_options})
    set(extra ${${source}_options})
    list(REMOVE_ITEM extra ${help_options})
    if(missing)
        list(JOIN missing " " missing)
        string(APPEND differences "\n  ${${source}_name} lacks: ${missing}")
    endif()
    if(extra)
        list(JOIN extra " " extra)
        string(APPEND differences "\n  ${${source}_name} has, and --help has not: ${extra}")
    endif()
endforeach()
if(differences)
    message(FATAL_ERROR "${TOOL} --help, ${MANPAGE} and ${COMPLETION} name different options:${differences}")
endif()
list(JOIN help_options " " named)
message(STATUS "options in --help, the man page and the completion: ${named}")
