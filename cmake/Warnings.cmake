option(QUELVAR_WERROR "Treat warnings as errors" OFF)

# Warnings for the project's own targets; third-party headers are included as system headers.
function(quelvar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUELVAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
