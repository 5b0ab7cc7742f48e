# The Debian package brenvik_<version>_amd64.deb: `cpack -G DEB` in a build folder (the
# `package` target). Dependencies come from dpkg-shlibdeps over the installed binaries.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane <packages@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application firewall and network monitor")
# CPack puts the summary first as the synopsis and indents this below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brenvik shows which programs on this computer connect where and decides
whether each new connection may proceed: your Allow and Block rules,
subscribed blocklists, the connection mode and approval prompts. It
consists of a privileged filter host (a systemd service using the
netfilter queue), a desktop app, the brenvik-cli command-line tool and
the brenvik-mcp server for AI agents.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The filter host runs these at start and stop; the maintainer scripts use the helpers.
# The app needs a windowing plugin, which Qt's libraries only recommend.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables, dbus, geoip-database, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
# The core library is shared by the four programs; its shlibs file keeps dpkg-shlibdeps and
# lintian informed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# Documentation Debian policy asks for: copyright and a compressed changelog.
set(_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/brenvik)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(brenvik_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_SOURCE_DIR}/packaging/debian/README.mcp
        DESTINATION ${_doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_doc_dir} RENAME changelog.gz)

include(CPack)
