# QUELVAR_HOST_LINK: how quelvar.so reaches the host framework.
#   stand-in  links libsmdhost by name; runs in any process (development, the tests)
#   process   leaves the host's symbols to the process that loads it, as on the unit, whose host
#             holds its device library before it loads drivers; the packages ship this form
set(QUELVAR_HOST_LINK "stand-in" CACHE STRING "How quelvar.so reaches the host: stand-in or process")
set_property(CACHE QUELVAR_HOST_LINK PROPERTY STRINGS stand-in process)
if(NOT QUELVAR_HOST_LINK MATCHES "^(stand-in|process)$")
  message(FATAL_ERROR "QUELVAR_HOST_LINK must be stand-in or process, not \"${QUELVAR_HOST_LINK}\"")
endif()
