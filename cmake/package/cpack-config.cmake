# Read by cpack for each generator. The board tarball alone carries INSTALL and SHA256SUMS (the
# Debian package has its own md5sums and its files go into /usr); the Debian package gets its
# Depends, its copyright file, its changelog and compressed pages.
if(CPACK_GENERATOR STREQUAL "TGZ" AND CPACK_BOARDTOOLS_INSTALL_TEXT)
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_BOARDTOOLS_PACKAGE_DIR}/tarball-extras.cmake")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  include("${CPACK_BOARDTOOLS_PACKAGE_DIR}/deb-depends.cmake")
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_BOARDTOOLS_PACKAGE_DIR}/deb-extras.cmake")
endif()
