# qvx_build_flags: the warnings, hardening and sanitizers every target of the
# project builds with.  Link it privately; it is never installed.
add_library(qvx_build_flags INTERFACE)
target_compile_options(qvx_build_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow
    $<$<BOOL:${QVXZLIBINTF_WERROR}>:-Werror>
    -fstack-protector-strong
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
target_link_options(qvx_build_flags INTERFACE -Wl,-z,relro,-z,now)

if(QVXZLIBINTF_SANITIZE)
    set(qvx_sanitize_flag "-fsanitize=${QVXZLIBINTF_SANITIZE}")
    target_compile_options(qvx_build_flags INTERFACE
        ${qvx_sanitize_flag} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(qvx_build_flags INTERFACE ${qvx_sanitize_flag})
endif()
