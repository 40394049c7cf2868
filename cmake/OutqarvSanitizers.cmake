# Every sanitizer flag of the project is set here. OUTQARV_SANITIZE picks the build: address
# (with undefined) or thread; OUTQARV_BUILD_FUZZ instead instruments for libFuzzer.

set(OUTQARV_FUZZ_SANITIZERS address,undefined)
set(OUTQARV_SANITIZE_COMMON -fno-omit-frame-pointer)
set(OUTQARV_SANITIZE_UNDEFINED -fno-sanitize-recover=undefined)

# Applies the chosen sanitizer to a target (compile and link). In a fuzz build the code is
# instrumented for coverage without libFuzzer's runtime, which brings its own main.
function(outqarv_apply_sanitizers target)
    if(OUTQARV_BUILD_FUZZ)
        if(NOT OUTQARV_SANITIZE STREQUAL "")
            message(FATAL_ERROR "OUTQARV_BUILD_FUZZ brings its own sanitizers: leave OUTQARV_SANITIZE empty")
        endif()
        set(flags -fsanitize=fuzzer-no-link,${OUTQARV_FUZZ_SANITIZERS} ${OUTQARV_SANITIZE_COMMON}
                  ${OUTQARV_SANITIZE_UNDEFINED})
    elseif(OUTQARV_SANITIZE STREQUAL "address")
        set(flags -fsanitize=address,undefined ${OUTQARV_SANITIZE_COMMON}
                  ${OUTQARV_SANITIZE_UNDEFINED})
    elseif(OUTQARV_SANITIZE STREQUAL "thread")
        set(flags -fsanitize=thread ${OUTQARV_SANITIZE_COMMON})
    elseif(OUTQARV_SANITIZE STREQUAL "")
        return()
    else()
        message(FATAL_ERROR "OUTQARV_SANITIZE must be empty, address or thread")
    endif()
    target_compile_options(${target} PRIVATE ${flags})
    target_link_options(${target} PUBLIC ${flags})
endfunction()

# A libFuzzer target: instrumented like the library, linked with libFuzzer's runtime and main.
function(outqarv_apply_fuzzer target)
    set(flags -fsanitize=fuzzer,${OUTQARV_FUZZ_SANITIZERS} ${OUTQARV_SANITIZE_COMMON}
              ${OUTQARV_SANITIZE_UNDEFINED})
    target_compile_options(${target} PRIVATE ${flags})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,${OUTQARV_FUZZ_SANITIZERS})
endfunction()

# Sets out_var to what an uninstrumented host interpreter must preload to load an extension
# built with the chosen sanitizer: the runtime, and libstdc++ (which the interpreter does not
# load itself) so that exceptions are intercepted. Empty when nothing is needed.
function(outqarv_sanitizer_preload out_var)
    set(preload "")
    if(OUTQARV_SANITIZE STREQUAL "address")
        foreach(lib libasan.so libstdc++.so.6)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
            list(APPEND preload "${path}")
        endforeach()
        list(JOIN preload " " preload)
    endif()
    set(${out_var} "${preload}" PARENT_SCOPE)
endfunction()
