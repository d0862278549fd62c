# Debian packages with CPack's DEB generator, one per install component (cmake/Install.cmake):
#   quelvar          the plug-in and the example configuration
#   quelvar-devhost  devhost, quelvar-sim, the host stand-in library, the unit, the manual page
# Version from the project, architecture from the toolchain, Depends from the shared libraries
# (dpkg-shlibdeps). Built by scripts/package: cpack --config <build>/CPackConfig.cmake.
set(QUELVAR_MAINTAINER "quelvar developers <quelvar@example.com>" CACHE STRING "Maintainer of the Debian packages")

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(_deb_arch armhf)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
else()
  find_program(DPKG dpkg)
  if(DPKG)
    execute_process(COMMAND "${DPKG}" --print-architecture OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Each package carries its copyright and changelog, as Debian asks.
set(_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${_changelog}"
  COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${_changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS "${_changelog}")
foreach(_pair "plugin;quelvar" "devhost;quelvar-devhost")
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  if(_component STREQUAL "devhost" AND NOT QUELVAR_BUILD_TOOLS)
    continue()
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${_changelog}"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_package}" COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelvar)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUELVAR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(QUELVAR_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL devhost)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsmdhost is devhost's own, shipped in the same package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/host")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME quelvar)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "temperature/humidity sensor driver plug-in for the unit's host
quelvar.so drives one temperature/humidity sensor answering as a Modbus-RTU
slave: it polls its registers into a packed record, checks thresholds, keeps
live values and serves control commands. The host framework loads it; it takes
the framework's symbols from that host process. Example settings and signal
definition files are in /usr/share/quelvar/examples.")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_NAME quelvar-devhost)
# devhost loads the quelvar.so of the same version by default.
set(CPACK_DEBIAN_DEVHOST_PACKAGE_DEPENDS "quelvar (= ${PROJECT_VERSION})")
# devhost history --plot draws with gnuplot; a unit has no display, so the console build first.
set(CPACK_DEBIAN_DEVHOST_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot")
set(CPACK_COMPONENT_DEVHOST_DESCRIPTION "reference host runner for the quelvar driver plug-in
devhost loads quelvar.so as the unit's host does, with a stand-in for the host
framework's device library, and polls the sensors of a site's serial lines or
its built-in simulated sensor, keeping a history of the rounds. Also ships
quelvar-sim, the simulated sensor on a pseudo-terminal, and devhost@.service,
a systemd unit template: instance NAME runs the site /etc/quelvar/NAME.yaml
(an example is in /etc/quelvar), or one sensor from /etc/quelvar/NAME.json.
Purging the package removes /etc/quelvar and the history in /var/lib/quelvar.")
# Maintainer scripts as Debian's systemd helper writes them, and the files under /etc as conffiles.
set(_conffiles "")
foreach(_f ${QUELVAR_CONFFILES})
  get_filename_component(_name "${_f}" NAME)
  string(APPEND _conffiles "/etc/quelvar/${_name}\n")
endforeach()
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/packaging/debian/conffiles" CONTENT "${_conffiles}")
set(CPACK_DEBIAN_DEVHOST_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
  "${CMAKE_BINARY_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
