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
# Turning filtering on and off is authorised by polkit; without it the app can only watch.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
# The core library is private (no shlibs file, no ldconfig trigger); dpkg-shlibdeps finds it
# in the package's own folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${BRENVIK_PRIVATE_LIBDIR})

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

install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME brenvik)

# Manual pages, compressed as Debian policy asks.
set(_man_pages brenvik.1 brenvik-cli.1 brenvik-mcp.1 brenvik-extension.8)
set(_man_outputs)
foreach(page IN LISTS _man_pages)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(output ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/man/${page} > ${output}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page})
  list(APPEND _man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(brenvik_man_pages ALL DEPENDS ${_man_outputs})

include(CPack)
