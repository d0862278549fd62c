# Libraries from the system. jsoncpp is linked as the one shared library that the host and every
# plug-in share, since Json::Value objects cross the plug-in boundary.
find_package(PkgConfig REQUIRED)
find_package(Boost 1.71 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(yaml-cpp REQUIRED)
if(NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  target_link_libraries(yaml-cpp::yaml-cpp INTERFACE yaml-cpp)
endif()
