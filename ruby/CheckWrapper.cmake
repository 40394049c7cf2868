# The drift check of the checked-in SWIG wrapper: fails unless CHECKED_IN is byte for byte the
# wrapper this build generated (GENERATED) with the pinned SWIG. With REFRESH, copies GENERATED
# over CHECKED_IN instead (after the same version check).
#   cmake -DGENERATED=... -DCHECKED_IN=... -DPINNED_VERSION=4.1.0 [-DREFRESH=1] -P CheckWrapper.cmake
set(refresh "cmake --build --preset dev --target refresh_ruby_wrapper")
file(STRINGS "${GENERATED}" version_line LIMIT_COUNT 1 REGEX "^ \\* Version [0-9.]+")
string(REGEX REPLACE "^ \\* Version ([0-9.]+).*" "\\1" version "${version_line}")
if(NOT version STREQUAL PINNED_VERSION)
    message(FATAL_ERROR "This build's SWIG is ${version}; ruby/Devavaduderi_wrap.cxx is generated "
                        "by SWIG ${PINNED_VERSION} (Debian 12's), so it cannot be checked or "
                        "refreshed here.")
endif()
if(REFRESH)
    file(COPY_FILE "${GENERATED}" "${CHECKED_IN}")
    message(STATUS "Refreshed ${CHECKED_IN} (SWIG ${version})")
    return()
endif()
if(NOT EXISTS "${CHECKED_IN}")
    message(FATAL_ERROR "${CHECKED_IN} is missing; make it with: ${refresh}")
endif()
file(SHA256 "${GENERATED}" generated_hash)
file(SHA256 "${CHECKED_IN}" checked_in_hash)
if(NOT generated_hash STREQUAL checked_in_hash)
    message(FATAL_ERROR "ruby/Devavaduderi_wrap.cxx differs from what SWIG ${version} generates "
                        "from ruby/Devavaduderi.i now (${GENERATED}); refresh it with: ${refresh}")
endif()
message(STATUS "ruby/Devavaduderi_wrap.cxx is what SWIG ${version} generates from the interface")
