# Installation layout and the Debian package (cmake --build build --target package):
# qv-sidecar and qv-notary in /usr/bin with manual pages made from their --help by help2man,
# the systemd units, the configuration template as the conffile /etc/qv-sidecar/env, the
# maintainer scripts (deploy/debian), and the README with the HAProxy, Prometheus and
# per-instance examples under /usr/share/doc/qv-sidecar. Runtime library dependencies come from
# dpkg-shlibdeps.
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
              deploy/haproxy/qv-sidecar-instances.map deploy/haproxy/haproxy-hosts.cfg
        DESTINATION ${_doc}/examples)
# The proxy pair across hosts; check-haproxy is made executable where it is copied to.
install(FILES deploy/keepalived/keepalived.conf deploy/keepalived/check-haproxy
        DESTINATION ${_doc}/examples/keepalived)
install(FILES deploy/prometheus/README.md deploy/prometheus/prometheus.yml
              deploy/prometheus/alerts.yml deploy/prometheus/alerts_test.yml
        DESTINATION ${_doc}/examples/prometheus)

# Manual pages from each program's --help (help2man), compressed as Debian wants them.
find_program(QV_HELP2MAN help2man)
find_program(QV_GZIP gzip)
if(QV_HELP2MAN AND QV_GZIP)
  set(_man_pages)
  foreach(_prog_and_name
          "qv-sidecar|provider-side server of the qv-relay/2 protocol"
          "qv-notary|notary client to test a qv-relay/2 provider end to end")
    string(REPLACE "|" ";" _parts "${_prog_and_name}")
    list(GET _parts 0 _prog)
    list(GET _parts 1 _name)
    if(NOT TARGET ${_prog})
      continue()
    endif()
    set(_page ${CMAKE_BINARY_DIR}/package/${_prog}.1.gz)
    add_custom_command(
      OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${QV_HELP2MAN} -DGZIP=${QV_GZIP}
              -DPROGRAM=$<TARGET_FILE:${_prog}> -DNAME=${_name} -DVERSION=${PROJECT_VERSION}
              -DOUT=${_page} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${_prog} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "manual page for ${_prog}"
      VERBATIM)
    list(APPEND _man_pages ${_page})
  endforeach()
  add_custom_target(qv-man-pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES deploy/debian/copyright DESTINATION ${_doc})

# Debian wants the changelog gzip-compressed, without a timestamp in the gzip header; a native
# package (no Debian revision) names it changelog.gz.
set(_changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
if(QV_GZIP)
  execute_process(COMMAND ${QV_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
                  OUTPUT_FILE ${_changelog_gz})
  install(FILES ${_changelog_gz} DESTINATION ${_doc})
endif()
configure_file(deploy/debian/conffiles ${CMAKE_BINARY_DIR}/package/conffiles COPYONLY)
foreach(_script postinst prerm postrm)
  configure_file(deploy/debian/${_script} ${CMAKE_BINARY_DIR}/package/${_script} COPYONLY)
endforeach()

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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/conffiles
    ${CMAKE_BINARY_DIR}/package/postinst ${CMAKE_BINARY_DIR}/package/prerm
    ${CMAKE_BINARY_DIR}/package/postrm)
# The maintainer scripts call deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
