# The Debian package (`cpack -G DEB` in the build folder): the program with lib_win/ and the
# helper library under /opt/korva-vpn (the program finds lib_win/ beside itself), a desktop
# entry and icon; library dependencies are found by dpkg-shlibdeps.
if(NOT TARGET korva-vpn OR WIN32)
    return()
endif()

install(FILES ${CMAKE_SOURCE_DIR}/cmake/packaging/korva-vpn.desktop
        DESTINATION /usr/share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/assets/svg/cyber_korva.svg
        DESTINATION /usr/share/icons/hicolor/scalable/apps RENAME korva-vpn.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva-vpn)
set(CPACK_PACKAGE_VENDOR "Korva VPN")
set(CPACK_PACKAGE_CONTACT "Korva VPN <support@korva.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korva VPN desktop client")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/korva-vpn)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Checked installer signatures (osslsigncode) and the desktop proxy (gsettings); the cores
# (xray, sing-box) are not packaged here and go into /opt/korva-vpn/lib_win: Xray-core 25.12
# and sing-box 1.11, the versions the client's configuration documents are written for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "osslsigncode")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin")
include(CPack)
