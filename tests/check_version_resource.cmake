# cmake -DDLL=FILE -DOBJDUMP=TOOL -DWINDRES=TOOL -DVERSION=X.Y.Z -P check_version_resource.cmake
#
# Fails unless the DLL's image version is X.Y and its version resource
# gives file and product version X.Y.Z, the product's name and the DLL's
# original file name, as Explorer and installers read them.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${OBJDUMP} failed on ${DLL}")
endif()
string(REGEX MATCH "^([0-9]+)[.]([0-9]+)[.]([0-9]+)$" parts "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})
foreach(field value IN ZIP_LISTS "MajorImageVersion;MinorImageVersion" "${major};${minor}")
    if(NOT headers MATCHES "\n${field}[ \t]+${value}\n")
        message(FATAL_ERROR "the DLL's ${field} is not ${value}")
    endif()
endforeach()

execute_process(COMMAND ${WINDRES} --input-format=coff -i ${DLL} -O rc
                OUTPUT_VARIABLE resources RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${WINDRES} cannot read the resources of ${DLL}")
endif()
foreach(line IN ITEMS
        "FILEVERSION ${major}, ${minor}, ${patch}, 0"
        "PRODUCTVERSION ${major}, ${minor}, ${patch}, 0"
        "VALUE \"FileVersion\", \"${VERSION}\""
        "VALUE \"ProductVersion\", \"${VERSION}\""
        "VALUE \"ProductName\", \"QVXzlibIntf\""
        "VALUE \"OriginalFilename\", \"QVXzlibIntfa.dll\"")
    string(FIND "${resources}" "${line}" at)
    if(at LESS 0)
        message(FATAL_ERROR "the DLL's version resource lacks ${line}:\n${resources}")
    endif()
endforeach()
message(STATUS "QVXzlibIntfa.dll: image version ${major}.${minor}, version resource ${VERSION}")
