# Install rules. Two components, one Debian package each (cmake/Package.cmake):
#   plugin   quelvar.so, the example configuration and the README          -> quelvar
#   devhost  devhost, quelvar-sim, the host stand-in library, the replay
#            clock, the systemd unit and the manual pages                   -> quelvar-devhost
# Run paths are relative to the binary ($ORIGIN), so an installed tree works wherever it is
# unpacked: cmake --install build --prefix DIR.
# GNUInstallDirs gives a Debian system's multiarch library folder (lib/<triplet>) for native
# builds only; a package built for the unit belongs in the unit's own, as Debian lays it out.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$"
   AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

set(QUELVAR_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/quelvar" CACHE STRING
    "Folder of quelvar.so, relative to the install prefix")
set(QUELVAR_HOST_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/quelvar-devhost" CACHE STRING
    "Folder of devhost's private libraries (host stand-in, replay clock), relative to the install prefix")
set(QUELVAR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of devhost@.service, relative to the install prefix")

# The $ORIGIN-relative path from an installed folder to another.
function(quelvar_relative out from to)
  file(RELATIVE_PATH rel "/${from}" "/${to}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

quelvar_relative(_plugin_to_host "${QUELVAR_PLUGIN_INSTALL_DIR}" "${QUELVAR_HOST_INSTALL_DIR}")
if(NOT QUELVAR_HOST_LINK STREQUAL "process")
  # The stand-in form names libsmdhost; the process form takes the host from its process.
  set_target_properties(quelvar_plugin PROPERTIES INSTALL_RPATH "$ORIGIN/${_plugin_to_host}")
endif()
install(TARGETS quelvar_plugin LIBRARY DESTINATION "${QUELVAR_PLUGIN_INSTALL_DIR}" COMPONENT plugin)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${CMAKE_INSTALL_DATADIR}/quelvar/examples"
        COMPONENT plugin)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/quelvar" COMPONENT plugin)

if(NOT QUELVAR_BUILD_TOOLS)
  return()
endif()

quelvar_relative(_bin_to_host "${CMAKE_INSTALL_BINDIR}" "${QUELVAR_HOST_INSTALL_DIR}")
quelvar_relative(_bin_to_plugin "${CMAKE_INSTALL_BINDIR}" "${QUELVAR_PLUGIN_INSTALL_DIR}")
set_target_properties(devhost PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_host}")
# Where the tools look when the plug-in and the replay clock are not beside them, as in an
# installed tree.
target_compile_definitions(qtools_common PUBLIC
  QTOOLS_INSTALLED_PLUGIN="${_bin_to_plugin}/quelvar.so"
  QTOOLS_INSTALLED_PRIVATE_DIR="${_bin_to_host}")

install(TARGETS devhost quelvar-sim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT devhost)
install(TARGETS smdhost quelvar_replay_clock LIBRARY DESTINATION "${QUELVAR_HOST_INSTALL_DIR}"
        COMPONENT devhost NAMELINK_SKIP)

# The service template and what it runs: instance NAME runs the site /etc/quelvar/NAME.yaml, or
# the single sensor of /etc/quelvar/NAME.json, through devhost-service.
set(QUELVAR_SERVICE_WRAPPER "${CMAKE_INSTALL_FULL_LIBEXECDIR}/quelvar/devhost-service")
configure_file("${PROJECT_SOURCE_DIR}/packaging/devhost@.service.in" "${CMAKE_BINARY_DIR}/packaging/devhost@.service" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/devhost-service.in" "${CMAKE_BINARY_DIR}/packaging/devhost-service" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/devhost@.service" DESTINATION "${QUELVAR_SYSTEMD_UNIT_DIR}"
        COMPONENT devhost)
install(PROGRAMS "${CMAKE_BINARY_DIR}/packaging/devhost-service" DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/quelvar"
        COMPONENT devhost)
# /etc/quelvar: a commented example site and a README, conffiles of the package. Installed under
# the prefix unless the prefix is /usr, as for the packages.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUELVAR_CONFIG_INSTALL_DIR "/etc/quelvar")
else()
  set(QUELVAR_CONFIG_INSTALL_DIR "${CMAKE_INSTALL_SYSCONFDIR}/quelvar")
endif()
set(QUELVAR_CONFFILES "${PROJECT_SOURCE_DIR}/packaging/etc/README" "${PROJECT_SOURCE_DIR}/packaging/etc/example.yaml.sample")
install(FILES ${QUELVAR_CONFFILES} DESTINATION "${QUELVAR_CONFIG_INSTALL_DIR}" COMPONENT devhost)

# Manual pages, made from each program's own --help by help2man. The programs run under the
# cross emulator when built for another machine (qemu's -0 sets argv[0] as exec -a does), with
# their plain name as argv[0], which their usage lines show.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
function(quelvar_manual target name h2m)
  # help2man names the page after the file it runs.
  set(runner "${CMAKE_BINARY_DIR}/packaging/help2man/${target}")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(run "exec ${emulator} -0 ${target}")
  else()
    set(run "exec -a ${target}")
  endif()
  file(GENERATE OUTPUT "${runner}" CONTENT "#!/bin/bash\n${run} '$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(man "${CMAKE_BINARY_DIR}/packaging/${target}.1")
  add_custom_command(OUTPUT "${man}.gz"
    COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${name}" "--version-string=${PROJECT_VERSION}"
            "--include=${h2m}" "--output=${man}" "${runner}"
    COMMAND "${GZIP}" -9nf "${man}"
    DEPENDS ${target} "${h2m}"
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_manual ALL DEPENDS "${man}.gz")
  install(FILES "${man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT devhost)
endfunction()
# The site file's page is written by hand.
if(GZIP)
  set(_site_page "${CMAKE_BINARY_DIR}/packaging/quelvar-site.5.gz")
  add_custom_command(OUTPUT "${_site_page}"
    COMMAND "${GZIP}" -9nc "${PROJECT_SOURCE_DIR}/packaging/quelvar-site.5" > "${_site_page}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/quelvar-site.5"
    VERBATIM)
  add_custom_target(quelvar_site_manual ALL DEPENDS "${_site_page}")
  install(FILES "${_site_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man5" COMPONENT devhost)
endif()
if(HELP2MAN AND GZIP)
  quelvar_manual(devhost "runs the quelvar driver plug-in against a Modbus-RTU line"
                 "${PROJECT_SOURCE_DIR}/packaging/devhost.h2m")
  quelvar_manual(quelvar-sim "simulated quelvar temperature/humidity sensor on a pseudo-terminal"
                 "${PROJECT_SOURCE_DIR}/packaging/quelvar-sim.h2m")
else()
  message(STATUS "help2man or gzip not found: no manual pages")
endif()

if(QUELVAR_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME Install.TreeRunsWhereverItIsUnpacked
           COMMAND "${CMAKE_COMMAND}" -DBUILD=${CMAKE_BINARY_DIR} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -P "${PROJECT_SOURCE_DIR}/cmake/InstalledTreeTest.cmake")
  set_tests_properties(Install.TreeRunsWhereverItIsUnpacked PROPERTIES TIMEOUT 120)
endif()
if(QUELVAR_BUILD_TESTS)
  add_test(NAME Manual.ExitStatusTableListsEveryExitCode
           COMMAND "${CMAKE_COMMAND}" -DSOURCE=${PROJECT_SOURCE_DIR} -P "${PROJECT_SOURCE_DIR}/cmake/ManualExitCodesTest.cmake")
endif()
