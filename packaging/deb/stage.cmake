# Run by CPack once it has installed the kit into its stage (the package's
# root), before it builds the package: what only the Debian package wants.
#
#   - no install record: dpkg keeps its own list of the package's files;
#   - the manual pages and the changelog compressed with gzip -9n (no name
#     or time inside, so the same input gives the same bytes);
#   - the machine-readable copyright, the changelog with the package's
#     version, and the lintian overrides;
#   - directories 0755, whatever the umask of the build.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(here "${CMAKE_CURRENT_LIST_DIR}")
if(NOT EXISTS "${root}/bin/bordex")
  message(FATAL_ERROR "deb stage: ${root} holds no kit")
endif()

file(REMOVE_RECURSE "${root}/share/bordex-kit")

function(gzip_n file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deb stage: gzip ${file} failed: ${status}")
  endif()
endfunction()

file(GLOB pages "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  gzip_n("${page}")
endforeach()

set(permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${here}/copyright" DESTINATION "${doc}" ${permissions})
configure_file("${here}/changelog" "${doc}/changelog.Debian" @ONLY)
file(CHMOD "${doc}/changelog.Debian" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_n("${doc}/changelog.Debian")
file(COPY "${here}/lintian-overrides" DESTINATION "${root}/share/lintian/overrides" ${permissions})
file(RENAME "${root}/share/lintian/overrides/lintian-overrides"
            "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -type d -exec chmod 0755 {} +)
