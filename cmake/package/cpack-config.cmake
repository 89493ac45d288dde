# Read by cpack for each generator: the board tarball alone carries INSTALL and SHA256SUMS (the
# Debian package has its own md5sums and its files go into /usr).
if(CPACK_GENERATOR STREQUAL "TGZ" AND CPACK_BOARDTOOLS_INSTALL_TEXT)
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_BOARDTOOLS_PACKAGE_DIR}/tarball-extras.cmake")
endif()
