# QUELVAR_SANITIZE: empty, "address" (AddressSanitizer with UndefinedBehaviorSanitizer) or
# "thread" (ThreadSanitizer). Applied to every target of the build, with g++ or clang++.
set(QUELVAR_SANITIZE "" CACHE STRING "Sanitizer set: address or thread")
set_property(CACHE QUELVAR_SANITIZE PROPERTY STRINGS "" address thread)
if(QUELVAR_SANITIZE STREQUAL "address")
  # Every UB finding stops the test that made it: a report that scrolls past is no report.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUELVAR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ warns that TSan does not model the fence inside Boost.Asio's scheduler; our own code
  # uses none, and -Werror must not turn a library's fence into a build failure.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT QUELVAR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUELVAR_SANITIZE must be empty, address or thread")
endif()

# ThreadSanitizer runs with g++ (preset tsan): clang's shared TSan runtime crashes at start-up
# here, and without it the plug-in cannot link with --no-undefined.
if(QUELVAR_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUELVAR_SANITIZE=thread needs g++: clang's shared TSan runtime does not start here")
endif()

# clang links its sanitizer runtime statically into executables only, so the plug-in (linked
# with --no-undefined) and the host library would name runtime symbols that nothing defines.
# With the shared runtime every program and library links the same one; the build tree finds it
# through an rpath. (g++ uses the shared runtime by default.)
if(QUELVAR_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                  OUTPUT_VARIABLE QUELVAR_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_link_options(-shared-libsan "LINKER:-rpath,${QUELVAR_SANITIZER_RUNTIME_DIR}")
endif()

# libFuzzer: with clang every target gets the fuzzer's coverage instrumentation, so the code
# under test steers the fuzzer; only the fuzz executables link the fuzzer's own main.
set(QUELVAR_LIBFUZZER OFF)
if(QUELVAR_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(QUELVAR_LIBFUZZER ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    message(WARNING "libFuzzer needs clang++; only the corpus replay programs are built")
  endif()
endif()
