# Run by cpack on every package's staged tree before it is packed
# (CPACK_PRE_BUILD_SCRIPTS, set in cmake/CPackProjectConfig.cmake): each
# folder rwxr-xr-x.  The install rules set the files' modes, but a folder
# they make gets the mode that the umask of whoever runs cpack leaves, which
# would go into the package.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(folders "${CPACK_TEMPORARY_DIRECTORY}")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        list(APPEND folders "${entry}")
    endif()
endforeach()
file(CHMOD ${folders} PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
