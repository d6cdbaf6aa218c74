# The packages made from the install tree (cpack in the build folder; ./run package):
#
#   DEB  vuvovuvad_<version>_<arch>.deb, installed under /usr. Its dependencies come from the
#        program's shared libraries (dpkg-shlibdeps) plus what it opens at run time; the desktop,
#        icon and MIME caches are refreshed by dpkg's own triggers (desktop-file-utils,
#        hicolor-icon-theme and shared-mime-info watch their folders), so there are no maintainer
#        scripts.
#   TGZ  vuvovuvad-<version>-linux-<arch>.tar.gz with one top folder vuvovuvad-<version>/ holding
#        the same tree relative to its prefix: what a per-user install unpacks into
#        ~/.local/lib/vuvovuvad/<version>/ (packaging/install-user.sh, and the updater).
set(CPACK_PACKAGE_NAME "${VUVO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "Vuvo Vuvad")
set(CPACK_PACKAGE_VERSION "${VUVO_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VUVO_SUMMARY}")
# Below the summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY), in lines of at most 80 characters: cpack
# indents each one for the control file.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vuvo Vuvad runs in the background, reads a private copy of the messages on\n"
    "this computer (a copy of a Mac's Messages database, or an iPhone backup) and\n"
    "sends them in batches to the user's assistant, moving on only once each batch\n"
    "has arrived. The person chooses which conversations go, with or without their\n"
    "texts. The sign-in stays in the system keychain; the agent's own log never\n"
    "holds a message, a phone number or an address.\n"
    "\n"
    "Before the package is removed, each user runs vuvovuvad --reset: it signs out\n"
    "and takes the agent's items out of that user's keychain and home, which a\n"
    "package removal cannot reach.")
set(CPACK_PACKAGE_CONTACT "${VUVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "${VUVO_PACKAGE_NAME}-${VUVO_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;TGZ")
# Only the install rules of this project: the test tools never ship.
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VUVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VUVO_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# QtKeychain reaches the Secret Service through libsecret, which it loads at run time, so
# dpkg-shlibdeps cannot see it; sign-ins open the browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, xdg-utils")
# A Secret Service keeps the sign-in (without one the agent signs in for the running session
# only), and the status icon needs a tray: GNOME's through its AppIndicator extension, the other
# desktops' panels have one; trayer serves a bare window manager.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | keepassxc, gnome-shell-extension-appindicator | plasma-workspace | xfce4-panel | mate-panel | lxqt-panel | trayer")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")

# Read by CPackPerGenerator.cmake (this CMake's archive generator ignores CPACK_ARCHIVE_FILE_NAME
# outside component installs).
set(CPACK_VUVO_TARBALL_NAME "${VUVO_PACKAGE_NAME}-${VUVO_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/CPackPerGenerator.cmake")

include(CPack)
