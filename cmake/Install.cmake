# What `cmake --install` puts in place: the library and its header, the
# tool, a CMake package (find_package(QVXzlibIntf) gives the imported target
# QVXzlibIntf::QVXzlibIntfa) and a pkg-config file, QVXzlibIntf.pc.
include(CMakePackageConfigHelpers)

set(QVXZLIBINTF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QVXzlibIntf)
set(QVXZLIBINTF_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# On Windows the DLL goes to bin/ and its import library to lib/.
install(TARGETS QVXzlibIntfa EXPORT QVXzlibIntfTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET qvxinflate)
    install(TARGETS qvxinflate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # With its man page, and its bash completion under the command's name,
    # which is the name bash-completion loads it by.
    install(FILES docs/qvxinflate.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES tools/qvxinflate.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME qvxinflate)
endif()

install(EXPORT QVXzlibIntfTargets
    NAMESPACE QVXzlibIntf::
    DESTINATION ${QVXZLIBINTF_CMAKE_DIR})
configure_package_config_file(cmake/QVXzlibIntfConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QVXzlibIntfConfig.cmake
    INSTALL_DESTINATION ${QVXZLIBINTF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QVXzlibIntfConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/QVXzlibIntfConfig.cmake
    ${PROJECT_BINARY_DIR}/QVXzlibIntfConfigVersion.cmake
    DESTINATION ${QVXZLIBINTF_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that an installed
# tree can be moved, or installed with --prefix.
file(RELATIVE_PATH QVXZLIBINTF_PC_TO_PREFIX
    /${QVXZLIBINTF_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" QVXZLIBINTF_PC_TO_PREFIX "${QVXZLIBINTF_PC_TO_PREFIX}")
configure_file(cmake/QVXzlibIntf.pc.in ${PROJECT_BINARY_DIR}/QVXzlibIntf.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QVXzlibIntf.pc DESTINATION ${QVXZLIBINTF_PKGCONFIG_DIR})
