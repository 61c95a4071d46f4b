# Builds the official BLAKE3 C implementation that Debian ships inside librust-blake3-dev into a
# static library. On x86-64 the SIMD kernels come from the unix assembly files and the dispatcher
# picks the widest one the CPU supports at run time; elsewhere only the portable kernel is built.
file(GLOB qor_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT qor_blake3_dirs)
list(LENGTH qor_blake3_dirs qor_blake3_count)
if(qor_blake3_count EQUAL 0)
  qor_missing("the BLAKE3 C sources (librust-blake3-dev)")
endif()
list(GET qor_blake3_dirs -1 QOR_BLAKE3_DIR)
message(STATUS "qor: BLAKE3 sources in ${QOR_BLAKE3_DIR}")

set(qor_blake3_sources
  ${QOR_BLAKE3_DIR}/blake3.c
  ${QOR_BLAKE3_DIR}/blake3_dispatch.c
  ${QOR_BLAKE3_DIR}/blake3_portable.c)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND qor_blake3_sources
    ${QOR_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${QOR_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QOR_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${QOR_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(qor_blake3_defs)
else()
  set(qor_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

add_library(qor_blake3 STATIC ${qor_blake3_sources})
target_include_directories(qor_blake3 SYSTEM PUBLIC ${QOR_BLAKE3_DIR})
target_compile_definitions(qor_blake3 PRIVATE ${qor_blake3_defs})
target_compile_options(qor_blake3 PRIVATE -w)
set_target_properties(qor_blake3 PROPERTIES C_STANDARD 99 CXX_CLANG_TIDY "")
