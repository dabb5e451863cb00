# qvx_build_flags: the warnings, hardening and sanitizers every target of the
# project builds with.  Link it privately; it is never installed.
#
# Flags are chosen by compiler and by linker: MSVC and clang-cl get their own
# warnings, and flags that only some toolchains know are added only where a
# check shows that they work.
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

add_library(qvx_build_flags INTERFACE)

if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    target_compile_options(qvx_build_flags INTERFACE
        /W4 $<$<BOOL:${QVXZLIBINTF_WERROR}>:/WX>)
    target_compile_definitions(qvx_build_flags INTERFACE _CRT_SECURE_NO_WARNINGS)
else()
    target_compile_options(qvx_build_flags INTERFACE
        -Wall -Wextra -Wpedantic -Wconversion -Wshadow
        $<$<BOOL:${QVXZLIBINTF_WERROR}>:-Werror>
        -fstack-protector-strong)
    # MinGW-w64 takes the stack protector's runtime from libssp at link time.
    if(MINGW)
        target_link_options(qvx_build_flags INTERFACE -fstack-protector-strong)
    endif()
endif()

# The runtimes linked in, not imported (QVXZLIBINTF_STATIC_RUNTIME): the DLL
# and every program.  A target whose property QVX_SHARED_RUNTIME is set keeps
# the shared ones, as a host that ships them beside itself does.  Where GCC's
# runtime must be shared (QVX_GCC_RUNTIME_DLLS), libgcc and libstdc++ are
# imported and only the stack protector's library is linked in; zlib is
# linked in by the static library FindZLIB gives.
if(QVXZLIBINTF_STATIC_RUNTIME AND QVX_GCC_RUNTIME_DLLS)
    target_link_options(qvx_build_flags INTERFACE -shared-libgcc)
    target_link_libraries(qvx_build_flags INTERFACE -l:libssp.a)
elseif(QVXZLIBINTF_STATIC_RUNTIME)
    target_link_options(qvx_build_flags INTERFACE
        $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QVX_SHARED_RUNTIME>>>:-static>)
endif()

# _FORTIFY_SOURCE where the C library has it (glibc), and only when the
# toolchain does not already define it (some define 3).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CMAKE_REQUIRED_FLAGS -O2)
    check_cxx_source_compiles([[
        #ifdef _FORTIFY_SOURCE
        #error already defined
        #endif
        int main() { return 0; }]] QVXZLIBINTF_FORTIFY_UNSET)
    unset(CMAKE_REQUIRED_FLAGS)
    if(QVXZLIBINTF_FORTIFY_UNSET)
        target_compile_definitions(qvx_build_flags INTERFACE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
endif()

# 64-bit file offsets on 32-bit systems, so that stat() and the tool's reads
# work on files of 2 GiB and more.  A no-op where off_t is 64 bits already.
if(UNIX)
    target_compile_definitions(qvx_build_flags INTERFACE _FILE_OFFSET_BITS=64)
endif()

# ELF linkers' options: read-only relocations bound at load, and for the
# shared library, every symbol it uses resolved when it is linked rather
# than left for the host to provide.  MSVC's linker and MinGW's have neither.
if(NOT CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" QVXZLIBINTF_LINKER_HAS_RELRO)
    check_linker_flag(CXX "LINKER:-z,defs" QVXZLIBINTF_LINKER_HAS_DEFS)
endif()
if(QVXZLIBINTF_LINKER_HAS_RELRO)
    target_link_options(qvx_build_flags INTERFACE "LINKER:-z,relro,-z,now")
endif()

if(QVXZLIBINTF_SANITIZE)
    set(qvx_sanitize_flag "-fsanitize=${QVXZLIBINTF_SANITIZE}")
    target_compile_options(qvx_build_flags INTERFACE
        ${qvx_sanitize_flag} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(qvx_build_flags INTERFACE ${qvx_sanitize_flag})
endif()
