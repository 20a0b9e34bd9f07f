# The Debian package, built by CPack from the install rules (cmake/Install.cmake):
#   cpack -G DEB   (scripts/package does it and prints the package's path)
# The libraries the executables need are found by dpkg-shlibdeps; only what no executable links
# against is named here: Qt's platform plugins, without which no window opens.
set(CPACK_PACKAGE_NAME melsa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Melsa")
set(CPACK_PACKAGE_CONTACT "Melsa maintainers <melsa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Servo drive configuration and commissioning tool (Modbus RTU)")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop program for commissioning a servo drive over its serial port: it reads, edits, saves\n\
and writes the drive's parameters, monitors the running drive and jogs the motor. With a\n\
command-line tool for scripted commissioning and a drive simulator.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # melsa_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Plugins no executable links against: the platform plugins, and the SQLite driver of Qt SQL that
# the commissioning journal is opened with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite")
# Chinese glyphs for the window's texts, and the desktop's opener for the help documents.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei, xdg-utils")

set(CPACK_GENERATOR DEB)
include(CPack)
