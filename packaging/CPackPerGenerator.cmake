# Read by cpack once per generator. Both install through DESTDIR, so the install rules see a
# staged install (and register nothing for the user who runs cpack). The Debian package installs
# under /usr; the tarball holds the tree under one folder vuvovuvad-<version>/ (bin/, share/),
# which is how a per-user install lays it out, in a file named for the system it runs on.
set(CPACK_SET_DESTDIR ON)
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
    set(CPACK_INSTALL_PREFIX "/usr")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_PACKAGING_INSTALL_PREFIX "/${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}")
    set(CPACK_INSTALL_PREFIX "${CPACK_PACKAGING_INSTALL_PREFIX}")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_VUVO_TARBALL_NAME}")
endif()
