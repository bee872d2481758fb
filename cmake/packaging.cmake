# Installation and packages: the program with its manual page, its licence and changelog, a
# Debian package of the Linux build, and a zip of the Windows build.
include(GNUInstallDirs)

# Who makes it, in the package's Maintainer field and the changelog's entries.
set(MAINTAINER "the rangemeter developers <rangemeter@users.noreply.example>")

# The manual page tells how many keys wait, as the program holds them: KEY_QUEUE_CODES; and
# where the cast's module is, its hyphens as roff's minus signs, so that a copied path works.
string(REPLACE "-" "\\-" CAST_MODULE_DIR_ROFF "${castModuleDir}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/rangemeter.1.in
               ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1 @ONLY)
if(NOT WIN32)
  # Manual pages are installed compressed; -n keeps the archive the same from build to build.
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1 > ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1)
  add_custom_target(manpage ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz)

  # The licence as Debian's machine-readable copyright file, its text taken from LICENSE: each
  # line indented by one space, an empty line written as a lone dot.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holders "${licence}")
  set(COPYRIGHT_HOLDERS ${CMAKE_MATCH_1})
  string(FIND "${licence}" "Permission is hereby granted" grant)
  string(SUBSTRING "${licence}" ${grant} -1 licence)
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " LICENCE_TEXT " ${licence}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/copyright.in
                 ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  # The changelog in Debian's format; the package is Debian-native (its version has no Debian
  # revision), so it is changelog.gz, not changelog.Debian.gz.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/changelog.in
                 ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  # NOTE: a target named as the file it reads (changelog) makes Make drop the rule's dependency
  # as circular, and say so at every build.
  add_custom_target(changelog_gz ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
endif()

set(CPACK_PACKAGE_NAME rangemeter)
set(CPACK_PACKAGE_VENDOR "the rangemeter developers")
set(CPACK_PACKAGE_CONTACT "${MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "magnifies the spot under the mouse cursor and prints its brightness range")
# Lines of at most 72 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "rangemeter shows the 64x64-pixel spot around the mouse cursor \
five\ntimes enlarged in an always-on-top window and prints the spot's \
brightness\nrange (largest minus smallest of max(R,G,B)) on its terminal twice a \
second,\nfor checking contrast, noise and uniformity on the screen.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS rangemeter RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  # With Windows' line endings, which every editor there shows as lines.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/windows-readme.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME rangemeter-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS rangemeter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Where the program looks for it, relative to its own directory.
  install(TARGETS rangemeter_cast rangemeter_wlr LIBRARY DESTINATION ${castModuleDir})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # The library dependencies are read off the program and the cast module by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # In a Wayland session the screen and the pointer come through the desktop's ScreenCast portal.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-desktop-portal, xdg-desktop-portal-gnome | \
xdg-desktop-portal-kde | xdg-desktop-portal-backend")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

include(CPack)
