# The Debian package (cpack -G DEB, or scripts/build_deb.sh): one package
# "pelmora" with the window, the command line, the emulator and the package tool.
# Its Depends come from dpkg-shlibdeps (libarchive among them: archives are
# unpacked in process); Qt's Chinese translations and a CJK font are recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelmora maintainers")
set(CPACK_PACKAGE_CONTACT "Pelmora maintainers <maintainers@pelmora.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data update service for radar warning devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Pelmora keeps an in-car radar and speed-camera warning device (USB HID
0416:b500) up to date: it identifies the device, checks the web for newer
camera data, downloads and unpacks the package or takes a .dpq file, lets the
owner pick up to 12 provinces and writes everything into the device with
progress. It also edits the device's settings.
.
The package holds the desktop window (in Chinese), the command-line tool, a
device emulator for tests and support, and the package tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pelmora.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Folders 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
