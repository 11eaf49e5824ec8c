# Installation and Debian packages.
#
# Two install components, one package each (cpack -G DEB in the build directory, or
# scripts/package):
#   driver -> modbus-driver:       /usr/bin/modbus-driver, its systemd unit, the default settings
#                                  /etc/modbus-driver/config.yaml (a conffile) and the maintainer
#                                  scripts that create the service account and
#                                  /var/lib/modbus-driver (the unit's working directory, whose
#                                  etc/config.yaml links to the file under /etc);
#   tools  -> modbus-driver-tools: the device and platform simulators and the settings checker.
# The package version is the project's. Dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

set(DRIVER_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS modbus-driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver)
install(FILES ${DRIVER_PACKAGING_DIR}/modbus-driver.service
  DESTINATION lib/systemd/system COMPONENT driver)
# Absolute: /etc, not /usr/etc, whatever the prefix.
install(FILES ${DRIVER_PACKAGING_DIR}/config.yaml
  DESTINATION /etc/modbus-driver COMPONENT driver)

install(TARGETS modbus-sim platform-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT tools)
if(TARGET modbus-config-check)
  install(TARGETS modbus-config-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tools)
endif()

# What the packages ship, and nothing else: scripts/package builds this target only.
add_custom_target(packaged-programs)
add_dependencies(packaged-programs modbus-driver modbus-sim platform-sim)
if(TARGET modbus-config-check)
  add_dependencies(packaged-programs modbus-config-check)
endif()

set(CPACK_PACKAGE_NAME modbus-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Modbus driver maintainers")
set(CPACK_PACKAGE_CONTACT "Modbus driver maintainers <maintainers@users.noreply.c-seed-b7be0dea.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL driver tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755 and conffiles 0644 whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME modbus-driver)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION "Modbus TCP to MQTT/AMQP data-acquisition driver
Polls Modbus TCP devices as configured by the platform and publishes their conditioned
records on MQTT or AMQP. Runs as the systemd service modbus-driver.service under its own
system account; settings in /etc/modbus-driver/config.yaml.")
# adduser for the service account (shlibdeps adds the libraries); the shipped unit is enabled
# through systemctl when it is present.
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS "adduser")
# CPack marks no conffiles by itself: the list is shipped with the maintainer scripts.
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
  ${DRIVER_PACKAGING_DIR}/debian/conffiles
  ${DRIVER_PACKAGING_DIR}/debian/postinst
  ${DRIVER_PACKAGING_DIR}/debian/prerm
  ${DRIVER_PACKAGING_DIR}/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME modbus-driver-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Test peers and checks for the Modbus driver
modbus-sim simulates Modbus TCP devices, platform-sim the platform the driver is controlled
from, and modbus-config-check checks a settings file.")

include(CPack)
