# Run by cpack after the install into the Debian package's folder, before it is packed: the
# programs stripped, the pages compressed, and /usr/share/doc/boardtools with the copyright file
# (machine-readable, the licence text from LICENSE) and the changelog, as Debian's policy wants.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
set(doc "${usr}/share/doc/boardtools")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# As dh_strip does: no symbols, no debugging sections, no compiler's notes (the build ID stays).
file(GLOB programs "${usr}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_BOARDTOOLS_STRIP}" --remove-section=.comment --remove-section=.note
                          "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_BOARDTOOLS_STRIP} ${program} failed (${status})")
  endif()
endforeach()

# gzip -9n: best compression, and no name or time stamp in the file, so a rebuild is the same.
function(gzip_into source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed (${status})")
  endif()
  file(CHMOD "${target}" PERMISSIONS ${readable})
endfunction()

file(GLOB pages "${usr}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  gzip_into("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()

file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${usr}/share/doc" "${doc}"
  PERMISSIONS ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# In the copyright file's licence paragraph each line is indented and an empty line is " .".
file(READ "${CPACK_BOARDTOOLS_LICENSE}" license)
string(STRIP "${license}" license)
string(REPLACE "\n" "\n " license " ${license}")
# Twice: two empty lines in a row share the newline between them.
string(REGEX REPLACE "\n \n" "\n .\n" license "${license}")
string(REGEX REPLACE "\n \n" "\n .\n" license "${license}")
set(BOARDTOOLS_LICENSE_TEXT "${license}")
configure_file("${CPACK_BOARDTOOLS_PACKAGE_DIR}/copyright.in" "${doc}/copyright" @ONLY)
file(CHMOD "${doc}/copyright" PERMISSIONS ${readable})

gzip_into("${CPACK_BOARDTOOLS_PACKAGE_DIR}/changelog" "${doc}/changelog.gz")
