# Strict warnings for the project's own targets (never for generated code).
function(outqarv_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
