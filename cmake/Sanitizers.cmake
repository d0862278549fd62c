# QUELVAR_SANITIZE: empty, "address" (AddressSanitizer with UndefinedBehaviorSanitizer) or
# "thread" (ThreadSanitizer). Applied to every target of the build.
set(QUELVAR_SANITIZE "" CACHE STRING "Sanitizer set: address or thread")
if(QUELVAR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUELVAR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUELVAR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUELVAR_SANITIZE must be empty, address or thread")
endif()
