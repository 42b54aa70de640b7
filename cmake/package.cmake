# Installation layout and the Debian package (cmake --build build --target package):
# qv-sidecar and qv-notary in /usr/bin, the systemd units, the configuration template as the
# conffile /etc/qv-sidecar/env, and the README, HAProxy example and per-instance env file under
# /usr/share/doc/qv-sidecar. Runtime library dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

set(_doc ${CMAKE_INSTALL_DATADIR}/doc/qv-sidecar)
install(TARGETS qv-sidecar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qv-notary)
  install(TARGETS qv-notary RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES deploy/systemd/qv-sidecar.service deploy/systemd/qv-sidecar@.service
        DESTINATION /lib/systemd/system)
install(FILES deploy/env DESTINATION /etc/qv-sidecar)
install(FILES README.md DESTINATION ${_doc})
install(FILES deploy/instance.env deploy/haproxy/haproxy.cfg
              deploy/haproxy/qv-sidecar-instances.map
        DESTINATION ${_doc}/examples)
install(FILES deploy/debian/copyright DESTINATION ${_doc})

# Debian wants the changelog gzip-compressed, without a timestamp in the gzip header; a native
# package (no Debian revision) names it changelog.gz.
set(_changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
find_program(QV_GZIP gzip)
if(QV_GZIP)
  execute_process(COMMAND ${QV_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
                  OUTPUT_FILE ${_changelog_gz})
  install(FILES ${_changelog_gz} DESTINATION ${_doc})
endif()
configure_file(deploy/debian/conffiles ${CMAKE_BINARY_DIR}/package/conffiles COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-sidecar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "qv-relay/2 provider sidecar and notary client")
# The extended description (the summary above is the synopsis line); lines under 80 columns.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "qv-sidecar runs next to a provider's service: notaries open sessions on\n"
  "its public API, it relays their TLS 1.3 bytes to the upstream host,\n"
  "injects the provider's secret headers through a two-party tag protocol\n"
  "and hands the verified response to the provider's local handler.\n"
  "qv-notary runs one notary session against a provider to test a\n"
  "deployment. Includes hardened systemd units and an HAProxy example for\n"
  "several instances.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qv-sidecar maintainers <maintainers@users.noreply.c-seed-baa15e11.example>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS haproxy)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
