# The Debian package (cpack in the build folder, or scripts/package).  Its
# contents are what cmake/Install.cmake installs, under /usr; its Depends line
# is worked out by dpkg-shlibdeps from the programs themselves.
set(ZENTARO_PACKAGE_MAINTAINER
    "Zentaro maintainers <maintainers@users.noreply.c-seed-80f4669a.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(ZENTARO_DEB_COMPRESSION "xz" CACHE STRING
    "Compression of the package's data (xz, gzip, zstd, none)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentaro)
set(CPACK_PACKAGE_VENDOR Quastel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZENTARO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash, back up and erase Sylvaran satellite receivers")
set(zt_description
  "Zentaro writes firmware images into the flash memory of Sylvaran satellite"
  "receivers, reads the firmware area back into a backup file and erases it."
  "It talks to the box over an RS-232 serial cable and, optionally, over"
  "Ethernet. The desktop program zentaro does this in a window.")
if(TARGET zentaro-cli)
  list(APPEND zt_description "zentaro-cli does the same from the command line.")
endif()
list(APPEND zt_description
  "zentaro-boxsim, a simulated receiver on a pseudo-terminal, lets the"
  "programs be tried without a box.")
list(JOIN zt_description "\n" CPACK_PACKAGE_DESCRIPTION)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Wayland sessions run Qt natively with it, through XWayland without.
# Qt's own translations put the file dialogs and the Yes and No buttons in
# the window's language; without them they stay English.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_COMPRESSION_TYPE "${ZENTARO_DEB_COMPRESSION}")

include(CPack)
