# Run by cpack after the install into the tarball's folder, before it is packed: LICENSE, INSTALL,
# and SHA256SUMS of every file in the form that sha256sum -c reads.
set(top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(COPY_FILE "${CPACK_BOARDTOOLS_LICENSE}" "${top}/LICENSE")
file(COPY_FILE "${CPACK_BOARDTOOLS_INSTALL_TEXT}" "${top}/INSTALL")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${top}" "${top}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${top}/${f}" sum)
  string(APPEND sums "${sum}  ${f}\n")
endforeach()
file(WRITE "${top}/SHA256SUMS" "${sums}")
