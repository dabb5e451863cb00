# Run by cpack on the Debian package's staged tree before it is packed
# (CPACK_PRE_BUILD_SCRIPTS, set in cmake/CPackProjectConfig.cmake): what
# Debian's rules ask beyond the install rules' layout.
#   - The doc folder is named after the package, and the license is its
#     copyright file: /usr/share/doc/qvxzlibintf/copyright.
#   - A changelog.Debian.gz there, with one entry, for the version packaged.
#   - The man page and the changelog compressed with gzip -9n, which keeps
#     no name or time in the header.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${usr}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")

file(RENAME "${usr}/${CPACK_QVXZLIBINTF_DOCDIR}" "${docdir}")
file(RENAME "${docdir}/LICENSE" "${docdir}/copyright")

# The date honours SOURCE_DATE_EPOCH, for a reproducible package.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${docdir}/changelog.Debian"
"${CPACK_DEBIAN_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}, packaged with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")

execute_process(
    COMMAND gzip -9n "${docdir}/changelog.Debian" "${usr}/${CPACK_QVXZLIBINTF_MANDIR}/man1/qvxinflate.1"
    COMMAND_ERROR_IS_FATAL ANY)
# rw-r--r--, as the installed files are, whatever cpack's umask.
file(CHMOD "${docdir}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
