# Installation and packages: the program with its manual page, a Debian package of the Linux
# build, and a zip of the Windows build.
include(GNUInstallDirs)

# The manual page tells how many keys wait, as the program holds them: KEY_QUEUE_CODES.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/rangemeter.1.in
               ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1 @ONLY)
if(NOT WIN32)
  # Manual pages are installed compressed; -n keeps the archive the same from build to build.
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1 > ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1)
  add_custom_target(manpage ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz)
endif()

set(CPACK_PACKAGE_NAME rangemeter)
set(CPACK_PACKAGE_VENDOR "rangemeter developers")
set(CPACK_PACKAGE_CONTACT "rangemeter developers <rangemeter@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "magnifies the spot under the mouse cursor and prints its brightness range")
set(CPACK_PACKAGE_DESCRIPTION
    "rangemeter shows the 64x64-pixel spot around the mouse cursor five times enlarged in an\nalways-on-top window and prints the spot's brightness range (largest minus smallest\nof max(R,G,B)) on its terminal twice a second, for checking contrast, noise and\nuniformity on the screen.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS rangemeter RUNTIME DESTINATION .)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/windows-readme.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME rangemeter-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS rangemeter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Where the program looks for it, relative to its own directory.
  install(TARGETS rangemeter_cast LIBRARY DESTINATION ${castModuleDir})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rangemeter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
