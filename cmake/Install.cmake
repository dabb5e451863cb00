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
# GCC's runtime DLLs where the DLL imports them (QVX_GCC_RUNTIME_DLLS).
# MinGW's copies carry their debugging sections (libstdc++-6.dll is 21 MB
# with them, 4 MB without); the installed ones are the same code without.
if(QVX_GCC_RUNTIME_FILES)
    install(FILES ${QVX_GCC_RUNTIME_FILES} DESTINATION ${CMAKE_INSTALL_BINDIR})
    foreach(file IN LISTS QVX_GCC_RUNTIME_FILES)
        cmake_path(GET file FILENAME dll)
        string(CONFIGURE [[
            execute_process(COMMAND "@CMAKE_STRIP@" --strip-debug
                                    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/@dll@"
                            COMMAND_ERROR_IS_FATAL ANY)
        ]] qvx_strip_dll @ONLY)
        install(CODE "${qvx_strip_dll}")
    endforeach()
endif()
if(TARGET qvxinflate)
    install(TARGETS qvxinflate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Its RUNPATH, $ORIGIN/../${CMAKE_INSTALL_LIBDIR}, finds the library in an
    # installed tree wherever the tree is.  Where the library goes to a
    # directory the dynamic loader searches by default (/usr/lib, or its
    # multiarch folder, /usr/lib/x86_64-linux-gnu for the prefix /usr) it is
    # not needed, and Debian's rules forbid it; the prefix is known only at
    # install time (--prefix, or CPack's), so the RUNPATH is dropped then.
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        set(qvx_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
        if(CMAKE_LIBRARY_ARCHITECTURE)
            list(APPEND qvx_system_libdirs
                /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
        endif()
        string(CONFIGURE [[
            set(qvx_libdir "@CMAKE_INSTALL_LIBDIR@")
            cmake_path(ABSOLUTE_PATH qvx_libdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
            set(qvx_system_libdirs "@qvx_system_libdirs@")
            list(FIND qvx_system_libdirs "${qvx_libdir}" qvx_system_index)
            if(qvx_system_index GREATER_EQUAL 0)
                message(STATUS "No RUNPATH for qvxinflate: ${qvx_libdir} is searched by the system")
                file(RPATH_REMOVE
                    FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/$<TARGET_FILE_NAME:qvxinflate>")
            endif()
        ]] qvx_drop_runpath @ONLY)
        install(CODE "${qvx_drop_runpath}")
    endif()
    # With its man page, and its bash completion under the command's name,
    # which is the name bash-completion loads it by; neither means anything
    # on Windows.
    if(NOT WIN32)
        install(FILES docs/qvxinflate.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        install(FILES tools/qvxinflate.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME qvxinflate)
    endif()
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
