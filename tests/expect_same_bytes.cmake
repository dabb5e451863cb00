# expect_same_bytes(FILE PART...): included by the host scripts.  Fails
# unless FILE holds exactly the bytes of the PARTs, one after another.
function(expect_same_bytes file)
    set(want "")
    foreach(part IN LISTS ARGN)
        file(READ ${part} bytes HEX)
        string(APPEND want "${bytes}")
    endforeach()
    file(READ ${file} got HEX)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "${file} does not hold the sample's text")
    endif()
endfunction()
