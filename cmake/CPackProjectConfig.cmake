# Read by cpack for each generator it runs.  Every time a package holds
# comes from SOURCE_DATE_EPOCH, the last commit's time unless the
# environment sets it (cmake/SourceDateEpoch.cmake).  The Debian package is
# staged under DESTDIR with the prefix it installs to, /usr, so that the
# install rules see that prefix (and drop qvxinflate's RUNPATH, which the
# library's directory there does not need), then laid out as Debian wants.
# dpkg-shlibdeps, run in the staged tree, finds the library that qvxinflate
# needs there, in the package itself.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StagedFolderModes.cmake)
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        .${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QVXZLIBINTF_LIBDIR})
    list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CPACK_QVXZLIBINTF_DEBIAN_LAYOUT})
endif()
