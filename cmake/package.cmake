# The installed program and its Debian package (`cmake --build <build> --target package` makes
# korvane-host_<version>_amd64.deb): the three program files side by side in
# lib/korvane-host/ (go2rtc goes in its bin/ beside them, supplied by the user), the command
# bin/korvane-host as a link to them, the application-menu entry with its icon, and the sign-in
# start of the tray agent (/etc/xdg/autostart). Removing the package runs `service uninstall`
# (packaging/prerm); installing it runs nothing (postinst and postrm are empty).
set(KRV_PROGRAM_DIR lib/korvane-host)
install(TARGETS korvane-host korvane-window RUNTIME DESTINATION ${KRV_PROGRAM_DIR})
install(TARGETS korvane-webrtc LIBRARY DESTINATION ${KRV_PROGRAM_DIR})
install(DIRECTORY DESTINATION ${KRV_PROGRAM_DIR}/bin)
# The program finds what sits beside it from its own executable's real path, not the link's.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/bin)
file(CREATE_LINK ../${KRV_PROGRAM_DIR}/korvane-host ${PROJECT_BINARY_DIR}/packaging/bin/korvane-host SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/bin/korvane-host DESTINATION bin)
install(FILES packaging/korvane-host.desktop DESTINATION share/applications)
install(FILES ui/favicon.svg DESTINATION share/icons/hicolor/scalable/apps RENAME korvane-host.svg)
# Not a conffile: removing the package takes the entry away with it.
install(FILES packaging/korvane-host-tray.desktop DESTINATION /etc/xdg/autostart)

set(KRV_PACKAGE_MAINTAINER "Korvane <korvane@localhost>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-host)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane camera host: live video, motion clips and events of local IP cameras")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries the program files load, found by dpkg-shlibdeps; the GStreamer plugins the data
# sessions open by name (webrtcbin, DTLS, SRTP, ICE) and systemd-sysusers of `service install`.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, systemd")
# Opening pages and folders (xdg-open) and the elevated update launch (pkexec).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
