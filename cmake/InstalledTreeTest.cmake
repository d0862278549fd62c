# Test: the installed tree works wherever it is unpacked. Installs the build into a folder,
# moves the folder, and runs the moved devhost against the moved quelvar-sim (scripts/e2e-smoke),
# with the plug-in found by devhost's default and libsmdhost through the $ORIGIN run path.
#   cmake -DBUILD=<build dir> -DSOURCE=<source dir> -P InstalledTreeTest.cmake
set(root "${BUILD}/installed-tree-test")
file(REMOVE_RECURSE "${root}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${root}/installed"
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(RENAME "${root}/installed" "${root}/moved")
execute_process(COMMAND "${SOURCE}/scripts/e2e-smoke" "${root}/moved/bin/devhost" "${root}/moved/bin/quelvar-sim"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the moved installed tree does not run: ${rc}")
endif()
file(REMOVE_RECURSE "${root}")
