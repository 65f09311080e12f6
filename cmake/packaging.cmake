# `make package`: one Debian package of the program, its launcher entry, icon,
# user service, man page, shell completions and firewall rules, depending on
# the distribution's runtime packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessora developers <tessora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Files, folders and texts between computers and phones on a LAN")
set(CPACK_PACKAGE_DESCRIPTION "Tessora moves files, folders and texts between the computers and phones of one local network: encrypted between computers, through a web page for phones, with a store code for print shops.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build keeps its debug information; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/tessora")
set(tessora_depends libc6 libstdc++6 libssl3 libzip4 libqrencode4 libcurl4 libavahi-client3 libsecret-1-0 fonts-noto-cjk)
if(TESSORA_UI AND Qt6_FOUND)
  list(APPEND tessora_depends
    libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 libqt6svg6 libqt6qml6 libqt6quick6 qt6-qpa-plugins
    qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtquick-controls
    qml6-module-qtquick-templates qml6-module-qtqml-workerscript)
  # Chinese texts in Qt's own dialogs; the desktop portal's file chooser.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, qt6-xdgdesktopportal-platformtheme")
endif()
# The ufw profile is the one file under /etc: an administrator's edit of it
# (other ports, say) survives an upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
list(JOIN tessora_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
