# The last step of every install (make install, cmake --install): records
# what was installed in the install root's own manifest,
#
#   $DESTDIR$PREFIX/share/bordex-kit/install-manifest.txt
#
# which `make uninstall` (scripts/uninstall.sh) reads and removes.  The
# manifest lies beside what it lists, so it survives `make clean`; each
# install adds to it, so the files of an earlier install that this one no
# longer has stay recorded.  Entries are paths relative to the root, so a
# DESTDIR install records what it really wrote, and one line per kit
# directory (named after the kit, ending in "/") that uninstall removes
# when it is empty.  Shared directories (bin, share/man/man1) are never
# listed.
set(kit bordex-kit)
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(manifest "${root}/share/${kit}/install-manifest.txt")

set(entries "")
if(EXISTS "${manifest}")
  file(STRINGS "${manifest}" entries REGEX "^[^#]")
endif()

foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  # Each file as CMake reports it, with or without DESTDIR in front.
  if(NOT IS_ABSOLUTE "${file}")
    message(FATAL_ERROR "install-manifest: relative path ${file}")
  endif()
  string(LENGTH "$ENV{DESTDIR}" destdir_length)
  if(destdir_length GREATER 0)
    string(FIND "${file}" "$ENV{DESTDIR}" at)
    if(at EQUAL 0)
      string(SUBSTRING "${file}" ${destdir_length} -1 file)
    endif()
  endif()
  file(RELATIVE_PATH entry "${CMAKE_INSTALL_PREFIX}" "${file}")
  if(entry MATCHES "^\\.\\./" OR IS_ABSOLUTE "${entry}")
    message(FATAL_ERROR "install-manifest: ${file} lies outside ${CMAKE_INSTALL_PREFIX}")
  endif()
  list(APPEND entries "${entry}")

  # The kit's own directories on the way to the file.
  get_filename_component(dir "${entry}" DIRECTORY)
  while(dir)
    if("/${dir}/" MATCHES "/${kit}/")
      list(APPEND entries "${dir}/")
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(APPEND entries "share/${kit}/")
list(REMOVE_DUPLICATES entries)
list(SORT entries)

string(REPLACE ";" "\n" lines "${entries}")
set(how "make uninstall PREFIX=${CMAKE_INSTALL_PREFIX}")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  string(APPEND how " DESTDIR=$ENV{DESTDIR}")
endif()
file(WRITE "${manifest}"
  "# What ${kit} installed under ${root}; `${how}` removes it.\n"
  "# Paths relative to that root; the kit's own directories end in /.\n"
  "${lines}\n")
message(STATUS "Recorded: ${manifest}")
