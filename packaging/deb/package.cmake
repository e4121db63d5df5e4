# The Debian package of the kit, made by CPack's DEB generator from this
# build's own install rules (`make deb`, which runs cpack in the build
# tree): the same programs, pages and completion that `make install`
# installs, under /usr, with the version of project().  What only the
# package wants (compressed manual pages, copyright, changelog, no install
# record) stage.cmake adds once CPack has installed into its stage.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bordex-kit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)      # bordex-kit_VERSION-1_ARCH.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "bordex kit maintainers <maintainers@users.noreply.c-seed-d54e0110.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the programs themselves, through dpkg-shlibdeps, which
# finds nothing to depend on: the programs are static PIEs, libxcb linked
# in and the Wayland protocol spoken by the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "line sorter and command-line access to the desktop clipboard")
set(CPACK_PACKAGE_DESCRIPTION [[
A small kit of command-line programs carried over from an OS/2 desktop.
rowsift sorts the lines of a file or of standard input: case-insensitive
text, floating-point numbers or dates, from any column, in either
direction. bordex reads, replaces, extends, runs or empties the clipboard
text of a Wayland compositor with data-control (sway and other wlroots
compositors, KDE Plasma), of an X display, or of a private store of the
user's; bordexpm and bordexsel are its helpers.]])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
