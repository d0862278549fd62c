# Cross build for the unit's 32-bit ARM Linux (arm-linux-gnueabihf) with Debian's cross compiler
# and the :armhf development packages; the test programs run under qemu-arm.
#
# Debian's libyaml-cpp-dev cannot be installed for two architectures at once, so the armhf one
# is unpacked into a folder of the build (QUELVAR_ARMHF_ROOT) instead of being installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The note that GCC 7.1 changed how some arguments are passed concerns mixing objects built by
# older compilers; everything here is built by one, so it is only noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Plain qemu-arm without -L: the armhf C library and loader come from the multiarch folders of
# this machine, the same ones the programs were linked against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

if(NOT QUELVAR_ARMHF_ROOT)
  set(QUELVAR_ARMHF_ROOT "${CMAKE_BINARY_DIR}/armhf-root")
endif()
set(QUELVAR_ARMHF_ROOT "${QUELVAR_ARMHF_ROOT}" CACHE PATH "Folder holding the unpacked armhf yaml-cpp")

set(_yaml_config "${QUELVAR_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf/cmake/yaml-cpp/yaml-cpp-config.cmake")
if(NOT CMAKE_IN_TRY_COMPILE AND NOT EXISTS "${_yaml_config}")
  set(_debs "${QUELVAR_ARMHF_ROOT}/debs")
  file(MAKE_DIRECTORY "${_debs}")
  execute_process(COMMAND apt-get download libyaml-cpp-dev:armhf
                  WORKING_DIRECTORY "${_debs}" RESULT_VARIABLE _rc ERROR_QUIET)
  file(GLOB _dev "${_debs}/libyaml-cpp-dev_*_armhf.deb")
  if(NOT _rc EQUAL 0 OR NOT _dev)
    message(FATAL_ERROR "apt-get download libyaml-cpp-dev:armhf failed (dpkg --add-architecture armhf; apt-get update)")
  endif()
  # The runtime library package is whatever the dev package depends on (libyaml-cpp0.7 on Debian 12).
  execute_process(COMMAND dpkg-deb -f ${_dev} Depends OUTPUT_VARIABLE _depends OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "libyaml-cpp[0-9.]+" _runtime "${_depends}")
  execute_process(COMMAND apt-get download ${_runtime}:armhf
                  WORKING_DIRECTORY "${_debs}" RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "apt-get download ${_runtime}:armhf failed")
  endif()
  file(GLOB _all "${_debs}/*_armhf.deb")
  foreach(_deb IN LISTS _all)
    execute_process(COMMAND dpkg-deb -x ${_deb} "${QUELVAR_ARMHF_ROOT}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${_deb} failed")
    endif()
  endforeach()
endif()

# "/" holds the :armhf packages under /usr/lib/arm-linux-gnueabihf; the unpacked folder holds
# yaml-cpp. Programs are the build machine's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH "${QUELVAR_ARMHF_ROOT}" /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the armhf .pc files only, or it hands out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
