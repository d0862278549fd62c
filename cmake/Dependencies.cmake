# Libraries from the system, each found once here; targets use the imported names below.
# jsoncpp is linked as the one shared library that the host and every plug-in share, since
# Json::Value objects cross the plug-in boundary.
find_package(PkgConfig REQUIRED)
find_package(Boost 1.71 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(yaml-cpp REQUIRED)
if(NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  target_link_libraries(yaml-cpp::yaml-cpp INTERFACE yaml-cpp)
endif()

# The tools and their tests: PkgConfig::LIBMODBUS, PkgConfig::SQLITE3, CLI11::CLI11.
if(QUELVAR_BUILD_TOOLS OR QUELVAR_BUILD_BENCH)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
endif()
if(QUELVAR_BUILD_TOOLS)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  find_package(CLI11 CONFIG REQUIRED)
  # The MQTT publishing library: PkgConfig::MOSQUITTO.
  pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
endif()
if(QUELVAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUELVAR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
