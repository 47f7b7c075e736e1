# The Debian package (cpack -G DEB in the build directory): both programs, the systemd units of
# packaging/, the example TLS configurations, the configuration directory /etc/tarvex and the
# system user tarvex, created on install.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/_ref/ DESTINATION share/doc/tarvex/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tarvex)
# Templates of the environment files /etc/default/tarvex and /etc/default/tarvex-agent.
file(GLOB tarvex_defaults CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/*.default)
install(FILES ${tarvex_defaults} DESTINATION share/doc/tarvex/examples)

# Every unit under packaging/, the service's own included once it is there.
file(GLOB tarvex_units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/*.service
     ${PROJECT_SOURCE_DIR}/packaging/*.timer)
install(FILES ${tarvex_units} DESTINATION /lib/systemd/system)
# The configuration directory; postinst gives it to root:tarvex with mode 0750.
install(DIRECTORY DESTINATION /etc/tarvex)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarvex")
set(CPACK_PACKAGE_VENDOR "tarvex")
set(CPACK_PACKAGE_CONTACT "tarvex maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps NetBox's virtual machines in line with what runs on the hypervisors")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keeps NetBox's virtual machines in line with what runs on the hypervisors.\n\
tarvex receives one inventory document per mutually authenticated TLS 1.3 connection\n\
from tarvex-agent on each hypervisor and reconciles the VMs' custom fields in NetBox.\n\
tarvex-agent gathers the inventory from libvirt (or a JSON file) and sends it.")
# Library dependencies from the binaries; adduser for the system user of postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Only what install() names goes in; the staging tree is built fresh on every run.
set(CPACK_STRIP_FILES TRUE)
include(CPack)
