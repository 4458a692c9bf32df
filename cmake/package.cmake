# Install rules and the Debian package (CPack):
#   cmake --build --preset release --target package   -> build/release/v2uzur_VERSION_ARCH.deb
#
# Layout: /usr/sbin/v2uzurd, /usr/bin/v2uzurctl, the host library and the
# plug-in under /usr/lib/v2uzur, /etc/v2uzur/startup.conf (a conffile),
# the systemd unit, man pages v2uzurd(8) and v2uzurctl(8).
include(GNUInstallDirs)

set(V2UZUR_PKG_LIBDIR lib/v2uzur)
set_target_properties(v2uzurd PROPERTIES INSTALL_RPATH "$ORIGIN/../${V2UZUR_PKG_LIBDIR}")
set_target_properties(v2uzur_plugin PROPERTIES INSTALL_RPATH "")

install(TARGETS v2uzurd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS v2uzurctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS v2uzurhost LIBRARY DESTINATION ${V2UZUR_PKG_LIBDIR} NAMELINK_SKIP)
install(TARGETS v2uzur_plugin LIBRARY DESTINATION ${V2UZUR_PKG_LIBDIR}/plugins)

set(V2UZUR_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging)
# Absolute: the package's own paths, whatever the install prefix.
install(FILES ${V2UZUR_PKG_SRC}/startup.conf DESTINATION /etc/v2uzur)
install(FILES ${V2UZUR_PKG_SRC}/v2uzurd.service DESTINATION /lib/systemd/system)

# Man pages, compressed as Debian keeps them.
foreach(page v2uzurd.8 v2uzurctl.8)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${V2UZUR_PKG_SRC}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${V2UZUR_PKG_SRC}/man/${page} VERBATIM)
  list(APPEND V2UZUR_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(v2uzur_man ALL DEPENDS ${V2UZUR_MAN_PAGES})
install(FILES ${V2UZUR_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME v2uzur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "v2uzur developers <v2uzur@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Layer-2-over-GRE terminator (dataplane daemon and plug-in)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "v2uzurd terminates Ethernet-in-GRE tunnels from many access points on one\n multipoint tunnel interface, learns clients behind each peer, floods per\n VLAN and clamps TCP MSS. With v2uzurctl, a systemd unit and a startup file.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${V2UZUR_PKG_SRC}/debian/conffiles ${V2UZUR_PKG_SRC}/debian/postinst ${V2UZUR_PKG_SRC}/debian/prerm ${V2UZUR_PKG_SRC}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what install() names above goes in: the tests and benchmarks stay out.
include(CPack)
