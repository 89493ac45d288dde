# The Debian package's Depends: dpkg-shlibdeps over the programs as built, finding their libraries
# in the cross toolchain's folder of the board's libraries. Debian's packages of that folder
# (libc6-arm64-cross and the like) carry the shlibs of the board's own packages, as
# "libc6:arm64 (>= 2.36)"; in a package that is itself arm64 the qualifier says nothing and is
# dropped.
find_program(BOARDTOOLS_SHLIBDEPS dpkg-shlibdeps)
if(NOT BOARDTOOLS_SHLIBDEPS)
  message(FATAL_ERROR "no dpkg-shlibdeps (Debian's dpkg-dev) to compute the package's Depends")
endif()

# dpkg-shlibdeps reads debian/control and wants the programs in a package's folder (one with DEBIAN).
set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian" "${work}/root/DEBIAN" "${work}/root/usr/bin")
file(WRITE "${work}/debian/control" "Source: boardtools\n\nPackage: boardtools\nArchitecture: arm64\n")
set(staged "")
foreach(program IN LISTS CPACK_BOARDTOOLS_PROGRAMS)
  file(COPY "${program}" DESTINATION "${work}/root/usr/bin")
  get_filename_component(name "${program}" NAME)
  list(APPEND staged "root/usr/bin/${name}")
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=arm64
          "${BOARDTOOLS_SHLIBDEPS}" "-l${CPACK_BOARDTOOLS_SYSROOT}/lib" -O ${staged}
  WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE substvars
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT substvars MATCHES "^shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps over ${staged} failed (${status}):\n${errors}${substvars}")
endif()
string(REPLACE ":arm64" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "boardtools: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
