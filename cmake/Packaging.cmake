# Packages of the installed tree, made with CPack from the build folder:
#   cpack -G TGZ   QVXzlibIntf-VERSION-Linux.tar.gz, a tree to unpack anywhere
#   cpack -G DEB   qvxzlibintf_VERSION-1_ARCH.deb, installing under /usr; make
#                  it from a build configured with CMAKE_INSTALL_PREFIX=/usr,
#                  for which GNUInstallDirs puts the library in lib/<multiarch>
#   cpack -G ZIP   QVXzlibIntf-VERSION-win64.zip, from the Windows x64
#                  build; -win64-msvc.zip from the build of that flavour
#                  (QVXZLIBINTF_WINDOWS_FLAVOUR); the same with win32 from
#                  the x86 builds
# Every package holds the README, the news, the LICENSE and the pages of
# docs/ in the doc folder, as `cmake --install` does; the manual page is
# installed as one (cmake/Install.cmake).

install(FILES README.md NEWS.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The QVXzlibIntf authors")
set(CPACK_PACKAGE_CONTACT "The QVXzlibIntf authors <maintainers@qvxzlibintf.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} and its command-line host")
set(CPACK_PACKAGE_DESCRIPTION [[
libQVXzlibIntfa is a shared library that decompresses zlib data for the
host application that loads it: one zlib stream in memory, or a Torvane
2006 chunked container read from a stream.  qvxinflate decompresses or
checks such data from the command line.  The package also holds the
library's header, a CMake package and a pkg-config file.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(QVX_WINDOWS_ARCH STREQUAL "x64")
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    if(NOT QVXZLIBINTF_WINDOWS_FLAVOUR STREQUAL "mingw")
        string(APPEND CPACK_SYSTEM_NAME -${QVXZLIBINTF_WINDOWS_FLAVOUR})
    endif()
else()
    set(CPACK_GENERATOR TGZ)
endif()

# Debian's names and rules: a lowercase package name, a Debian revision, the
# Depends that dpkg-shlibdeps finds, an ldconfig trigger for the library,
# and what cmake/DebianLayout.cmake changes in the staged tree before it is
# packed.
string(TOLOWER ${PROJECT_NAME} CPACK_DEBIAN_PACKAGE_NAME)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by cmake/CPackProjectConfig.cmake and cmake/DebianLayout.cmake.
set(CPACK_QVXZLIBINTF_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_QVXZLIBINTF_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_QVXZLIBINTF_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_QVXZLIBINTF_DEBIAN_LAYOUT ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)

include(CPack)
