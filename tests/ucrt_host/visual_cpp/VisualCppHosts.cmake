# The two Visual C++-ABI hosts, built without Microsoft's SDK: compiled by
# clang for the Visual C++ ABI (--target=x86_64-pc-windows-msvc, or
# i686-pc-windows-msvc for x86) with declarations of their own for what they
# take from the C and C++ runtimes (include/), linked by lld-link against import libraries that llvm-dlltool
# makes from .def files, with an entry point of their own (entry.cpp).  One
# links the module through QVXzlibIntfa.lib and sits beside the DLL; the
# other loads a copy of it as a plugin.  Both take their streams from the
# UCRT, their exceptions' frame handler from vcruntime140.dll, as a /MD
# program does.
find_program(QVXZLIBINTF_CLANGXX NAMES clang++-14 clang++ REQUIRED
             DOC "clang++, which builds the Visual C++-ABI test hosts")
find_program(QVXZLIBINTF_LLD_LINK NAMES lld-link-14 lld-link REQUIRED
             DOC "lld-link, which links the Visual C++-ABI test hosts")
find_program(QVXZLIBINTF_LLVM_NM NAMES llvm-nm-14 llvm-nm REQUIRED
             DOC "llvm-nm, which lists the names a Visual C++ host calls the module by")

set(qvx_vc_source ${CMAKE_CURRENT_LIST_DIR})
set(qvx_vc_build ${CMAKE_CURRENT_BINARY_DIR}/visual-cpp)
file(MAKE_DIRECTORY ${qvx_vc_build})
# What differs on x86: the target, the import libraries' names of the
# __stdcall functions in KERNEL32.dll (decorated with their arguments' bytes,
# which llvm-dlltool -k drops from the names imported), what clang's code
# takes from ntdll.dll (the stack probe under its x86 name, and the division
# of 64-bit integers), and the leading underscore of C names.
if(QVX_WINDOWS_ARCH STREQUAL "x86")
    set(qvx_vc_target i686-pc-windows-msvc)
    set(qvx_vc_dlltool_flags -k)
    set(qvx_c_prefix _)
else()
    set(qvx_vc_target x86_64-pc-windows-msvc)
    set(qvx_vc_dlltool_flags)
    set(qvx_c_prefix)
endif()
set(qvx_vc_flags
    --target=${qvx_vc_target} -std=c++17 -O2 -fexceptions -fcxx-exceptions
    -fno-stack-protector -fno-builtin -nostdinc
    -isystem ${qvx_vc_source}/include -I${qvx_vc_source}/.. -I${PROJECT_SOURCE_DIR}/QVXzlibIntf
    -Wall -Wextra)
if(QVXZLIBINTF_WERROR)
    list(APPEND qvx_vc_flags -Werror)
endif()

# Compiles SOURCE (relative to tests/ucrt_host/) into the object OUT_VAR
# names, with the DEFINITIONS given after it.
function(qvx_vc_object out_var source)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${qvx_vc_build}/${stem}.obj)
    set(definitions)
    foreach(definition IN LISTS ARGN)
        list(APPEND definitions -D${definition})
    endforeach()
    add_custom_command(OUTPUT ${object}
        COMMAND ${QVXZLIBINTF_CLANGXX} ${qvx_vc_flags} ${definitions} -MD -MF ${object}.d
                -c ${qvx_vc_source}/../${source} -o ${object}
        DEPENDS ${qvx_vc_source}/../${source}
        DEPFILE ${object}.d
        VERBATIM)
    set(${out_var} ${object} PARENT_SCOPE)
endfunction()

# The import library of the DLL that visual_cpp/NAME.def lists (or
# NAME-x64.def and NAME-x86.def, where the processors' names differ).
function(qvx_vc_import_library out_var name)
    set(library ${qvx_vc_build}/${name}.lib)
    set(def ${qvx_vc_source}/${name}.def)
    if(NOT EXISTS ${def})
        set(def ${qvx_vc_source}/${name}-${QVX_WINDOWS_ARCH}.def)
    endif()
    add_custom_command(OUTPUT ${library}
        COMMAND ${QVXZLIBINTF_LLVM_DLLTOOL} -m ${QVX_DLLTOOL_MACHINE} ${qvx_vc_dlltool_flags} -d ${def} -l ${library}
        DEPENDS ${def}
        VERBATIM)
    set(${out_var} ${library} PARENT_SCOPE)
endfunction()

qvx_vc_object(qvx_vc_runner runner.cpp)
qvx_vc_object(qvx_vc_library host_library.cpp)
qvx_vc_object(qvx_vc_stdio visual_cpp/stdio.cpp)
qvx_vc_object(qvx_vc_entry visual_cpp/entry.cpp)
qvx_vc_object(qvx_vc_linked visual_cpp/linked_host.cpp)
qvx_vc_object(qvx_vc_plugin plugin_host.cpp
    "QVX_INVENTOR_SYMBOL=\"${QVX_INVENTOR_SYMBOL}\"" "QVX_TORVANE_SYMBOL=\"${QVX_TORVANE_SYMBOL}\""
    "QVX_BAD_ALLOC_WHAT=\"bad allocation\"")
qvx_vc_object(qvx_vc_header_names visual_cpp/header_names.cpp)
qvx_vc_import_library(qvx_vc_kernel32 kernel32)
qvx_vc_import_library(qvx_vc_ucrt_stdio ucrt_stdio)
qvx_vc_import_library(qvx_vc_vcruntime vcruntime140)
qvx_vc_import_library(qvx_vc_ntdll ntdll)

# Links PROGRAM from the objects and import libraries given after it.  The
# type descriptors of catch clauses name type_info's vtable, which no runtime
# DLL exports: entry.cpp's stands in for it.
function(qvx_vc_program program)
    add_custom_command(OUTPUT ${program}
        COMMAND ${QVXZLIBINTF_LLD_LINK} /nologo /entry:qvxHostEntry /subsystem:console /nodefaultlib
                /alternatename:??_7type_info@@6B@=${qvx_c_prefix}qvx_type_info_vtable /out:${program}
                ${qvx_vc_runner} ${qvx_vc_library} ${qvx_vc_stdio} ${qvx_vc_entry} ${ARGN}
                ${qvx_vc_kernel32} ${qvx_vc_ucrt_stdio} ${qvx_vc_vcruntime} ${qvx_vc_ntdll}
        DEPENDS ${qvx_vc_runner} ${qvx_vc_library} ${qvx_vc_stdio} ${qvx_vc_entry} ${ARGN}
                ${qvx_vc_kernel32} ${qvx_vc_ucrt_stdio} ${qvx_vc_vcruntime} ${qvx_vc_ntdll}
        VERBATIM)
endfunction()

set(qvx_vc_linked_host ${PROJECT_BINARY_DIR}/bin/qvx_visual_cpp_linked_host.exe)
set(qvx_vc_plugin_host ${CMAKE_CURRENT_BINARY_DIR}/plugin-host/qvx_visual_cpp_plugin_host.exe)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/plugin-host)
qvx_vc_program(${qvx_vc_linked_host} ${qvx_vc_linked} $<TARGET_LINKER_FILE:QVXzlibIntfa>)
qvx_vc_program(${qvx_vc_plugin_host} ${qvx_vc_plugin})
add_custom_target(qvx_visual_cpp_hosts ALL
    DEPENDS ${qvx_vc_linked_host} ${qvx_vc_plugin_host} ${qvx_vc_header_names})
add_dependencies(qvx_visual_cpp_hosts QVXzlibIntfa)

# The public header, as this compiler reads it, declares the three functions
# under the names the DLL exports.
add_test(NAME Module.HeaderGivesMicrosoftsNames
         COMMAND ${CMAKE_COMMAND}
                 -DLIBRARY=${qvx_vc_header_names}
                 -DLISTER=${QVXZLIBINTF_LLVM_NM}
                 -DC_PREFIX=${qvx_c_prefix}
                 "-DEXPECTED=QUORVEL_TESKAR_INTERNAL_QVXzlibIntf\;${QVX_INVENTOR_SYMBOL}\;${QVX_TORVANE_SYMBOL}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/../check_exports.cmake)

qvx_host_tests(VisualCppLinked ${qvx_vc_linked_host})
qvx_host_tests(VisualCppPlugin ${qvx_vc_plugin_host} PLUGIN $<TARGET_FILE:QVXzlibIntfa>)
