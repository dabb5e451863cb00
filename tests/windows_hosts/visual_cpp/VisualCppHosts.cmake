# The Visual C++-ABI hosts, built without Microsoft's SDK: compiled by clang
# for the Visual C++ ABI (--target=x86_64-pc-windows-msvc, or
# i686-pc-windows-msvc for x86) with declarations of their own for what they
# take from the C and C++ runtimes (include/), linked by lld-link against
# import libraries that llvm-dlltool makes from .def files, with an entry
# point of their own (entry.cpp).
#
# For each C runtime a Visual C++ program may link dynamically (RUNTIMES
# below), two hosts: one links the module through QVXzlibIntfa.lib, as a
# Visual Studio project does, with a copy of the DLL beside it; the other
# loads a copy of it as a plugin.  Each takes its stdio from that runtime,
# and the frame handler of its exceptions from the runtime itself or from
# the vcruntime DLL of its Visual Studio.  Then two hosts whose runtime the
# module cannot tell, which must get false from every call with a stream:
# one that imports no runtime and takes its streams from one it loads
# itself, and one that imports file openers from two.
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

# Compiles SOURCE (relative to tests/windows_hosts/) into the object OUT_VAR
# names, NAME.obj, with the DEFINITIONS and compiler FLAGS given.
function(qvx_vc_object out_var name source)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEFINITIONS;FLAGS")
    set(object ${qvx_vc_build}/${name}.obj)
    list(TRANSFORM arg_DEFINITIONS PREPEND -D)
    add_custom_command(OUTPUT ${object}
        COMMAND ${QVXZLIBINTF_CLANGXX} ${qvx_vc_flags} ${arg_FLAGS} ${arg_DEFINITIONS} -MD -MF ${object}.d
                -c ${qvx_vc_source}/../${source} -o ${object}
        DEPENDS ${qvx_vc_source}/../${source}
        DEPFILE ${object}.d
        VERBATIM)
    set(${out_var} ${object} PARENT_SCOPE)
endfunction()

# The import library of the DLL that visual_cpp/NAME.def lists (or
# NAME-x64.def and NAME-x86.def, where the processors' names differ).
function(qvx_vc_import_library out_var name)
    set(def ${qvx_vc_source}/${name}.def)
    if(NOT EXISTS ${def})
        set(def ${qvx_vc_source}/${name}-${QVX_WINDOWS_ARCH}.def)
    endif()
    qvx_vc_import_library_from(library ${name} ${def})
    set(${out_var} ${library} PARENT_SCOPE)
endfunction()

function(qvx_vc_import_library_from out_var name def)
    set(library ${qvx_vc_build}/${name}.lib)
    add_custom_command(OUTPUT ${library}
        COMMAND ${QVXZLIBINTF_LLVM_DLLTOOL} -m ${QVX_DLLTOOL_MACHINE} ${qvx_vc_dlltool_flags} -d ${def} -l ${library}
        DEPENDS ${def}
        VERBATIM)
    set(${out_var} ${library} PARENT_SCOPE)
endfunction()

# The import library of DLL for FUNCTIONS, under the library name NAME, from
# a .def file written here.
function(qvx_vc_import_library_of out_var name dll)
    list(JOIN ARGN "\n    " functions)
    set(def ${qvx_vc_build}/${name}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}\nEXPORTS\n    ${functions}\n")
    qvx_vc_import_library_from(library ${name} ${def})
    set(${out_var} ${library} PARENT_SCOPE)
endfunction()

# What the hosts take from their C runtime: the stdio of <cstdio> and
# <io.h>; and what clang's code for the Visual C++ ABI calls in the runtime
# or in vcruntime140.dll: the frame handler of try blocks, dynamic_cast and
# the memory functions of struct copies.
set(qvx_vc_stdio_functions _close _dup _dup2 _fileno _wfopen _wopen fclose ferror fread fseek ftell fwrite setvbuf)
set(qvx_vc_cxx_functions __CxxFrameHandler3 __RTDynamicCast memcmp memcpy memset)

# The runtimes, each as NAME:STDIO_DLL:CXX_DLL.  Visual C++ 6 and the WDK
# link msvcrt.dll, Visual Studio 2005 to 2013 msvcr80.dll to msvcr120.dll,
# Visual Studio 2015 to 2022 the Universal C Runtime, whose stdio a /MD
# program imports from its API set, with vcruntime140.dll beside it.  Debug
# builds (/MDd) link msvcrtd.dll (Visual C++ 6), whose frame handler is
# the older one, so its host takes clang's from msvcrt.dll, or ucrtbased.dll
# with vcruntime140d.dll, which wine lacks: copies of wine's ucrtbase.dll
# and vcruntime140.dll under those names, beside the host, load as runtimes
# of their own and stand in for them.
set(qvx_vc_runtimes
    msvcrt:msvcrt.dll:msvcrt.dll
    msvcr80:msvcr80.dll:msvcr80.dll
    msvcr90:msvcr90.dll:msvcr90.dll
    msvcr100:msvcr100.dll:msvcr100.dll
    msvcr110:msvcr110.dll:msvcr110.dll
    msvcr120:msvcr120.dll:msvcr120.dll
    ucrt:api-ms-win-crt-stdio-l1-1-0.dll:vcruntime140.dll
    msvcrtd:msvcrtd.dll:msvcrt.dll
    ucrtbased:ucrtbased.dll:vcruntime140d.dll)
if(QVX_WINDOWS_ARCH STREQUAL "x86")
    set(qvx_wine_dlls /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows)
else()
    set(qvx_wine_dlls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows)
endif()
find_file(QVX_WINE_UCRTBASE ucrtbase.dll PATHS ${qvx_wine_dlls} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "wine's ucrtbase.dll, which stands in for ucrtbased.dll beside a Debug host")
find_file(QVX_WINE_VCRUNTIME vcruntime140.dll PATHS ${qvx_wine_dlls} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "wine's vcruntime140.dll, which stands in for vcruntime140d.dll beside a Debug host")

qvx_vc_object(qvx_vc_runner runner runner.cpp)
qvx_vc_object(qvx_vc_library host_library host_library.cpp)
qvx_vc_object(qvx_vc_stdio own_stdio own_stdio.cpp)
qvx_vc_object(qvx_vc_loaded_stdio loaded_stdio visual_cpp/loaded_stdio.cpp)
qvx_vc_object(qvx_vc_no_runtime_stdio no_runtime_stdio visual_cpp/no_runtime_stdio.cpp)
qvx_vc_object(qvx_vc_standard_streams_stdio standard_streams_stdio visual_cpp/standard_streams_stdio.cpp)
qvx_vc_object(qvx_vc_ambiguous_stdio ambiguous_stdio visual_cpp/ambiguous_stdio.cpp)
qvx_vc_object(qvx_vc_entry entry visual_cpp/entry.cpp)
qvx_vc_object(qvx_vc_cxx_support cxx_support visual_cpp/cxx_support.cpp)
qvx_vc_object(qvx_vc_dll_entry dll_entry visual_cpp/dll_entry.cpp)
qvx_vc_object(qvx_vc_dll_loader_object dll_loader visual_cpp/dll_loader.cpp)
qvx_vc_object(qvx_vc_linked linked_host linked_host.cpp DEFINITIONS "QVX_BAD_ALLOC_WHAT=\"bad allocation\"")
qvx_vc_object(qvx_vc_plugin plugin_host plugin_host.cpp
    DEFINITIONS "QVX_INVENTOR_SYMBOL=\"${QVX_INVENTOR_SYMBOL}\"" "QVX_TORVANE_SYMBOL=\"${QVX_TORVANE_SYMBOL}\""
                "QVX_BAD_ALLOC_WHAT=\"bad allocation\"")
qvx_vc_import_library(qvx_vc_kernel32 kernel32)
qvx_vc_import_library(qvx_vc_ntdll ntdll)

# Links PROGRAM, or with DLL a host DLL, from the runner and the objects and
# import libraries given as INPUTS, and copies the FILES given beside it.
# The type descriptors of catch clauses name type_info's vtable, which no
# runtime DLL exports: cxx_support.cpp's stands in for it.
function(qvx_vc_program program)
    cmake_parse_arguments(PARSE_ARGV 1 arg "DLL" "" "INPUTS;FILES")
    get_filename_component(folder ${program} DIRECTORY)
    set(copies)
    if(arg_FILES)
        set(copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${arg_FILES} ${folder})
    endif()
    if(arg_DLL)
        set(kind /dll /entry:qvxDllEntry ${qvx_vc_dll_entry})
    else()
        set(kind /entry:qvxHostEntry /subsystem:console ${qvx_vc_entry})
    endif()
    set(objects ${qvx_vc_runner} ${qvx_vc_library} ${qvx_vc_cxx_support} ${arg_INPUTS} ${qvx_vc_kernel32}
                ${qvx_vc_ntdll})
    add_custom_command(OUTPUT ${program}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${QVXZLIBINTF_LLD_LINK} /nologo ${kind} /nodefaultlib
                /alternatename:??_7type_info@@6B@=${qvx_c_prefix}qvx_type_info_vtable /out:${program} ${objects}
        ${copies}
        DEPENDS ${objects} ${qvx_vc_entry} ${qvx_vc_dll_entry} ${arg_FILES}
        VERBATIM)
endfunction()

# A runtime's pair of hosts, in hosts/NAME/linked and hosts/NAME/plugin.
set(qvx_vc_hosts)
set(qvx_vc_hosts_root ${CMAKE_CURRENT_BINARY_DIR}/hosts)
foreach(runtime IN LISTS qvx_vc_runtimes)
    string(REPLACE ":" ";" fields ${runtime})
    list(GET fields 0 name)
    list(GET fields 1 stdio_dll)
    list(GET fields 2 cxx_dll)
    set(beside)
    if(name STREQUAL "ucrtbased")
        if(NOT QVX_WINE_UCRTBASE OR NOT QVX_WINE_VCRUNTIME)
            message(STATUS "no ucrtbased.dll host: wine's ucrtbase.dll and vcruntime140.dll are not found")
            continue()
        endif()
        set(stand_ins ${qvx_vc_build}/stand-ins)
        file(MAKE_DIRECTORY ${stand_ins})
        file(COPY_FILE ${QVX_WINE_UCRTBASE} ${stand_ins}/ucrtbased.dll ONLY_IF_DIFFERENT)
        file(COPY_FILE ${QVX_WINE_VCRUNTIME} ${stand_ins}/vcruntime140d.dll ONLY_IF_DIFFERENT)
        set(beside ${stand_ins}/ucrtbased.dll ${stand_ins}/vcruntime140d.dll)
    endif()
    qvx_vc_import_library_of(stdio_lib ${name}_stdio ${stdio_dll} ${qvx_vc_stdio_functions})
    qvx_vc_import_library_of(cxx_lib ${name}_cxx ${cxx_dll} ${qvx_vc_cxx_functions})
    set(linked ${qvx_vc_hosts_root}/${name}/linked/qvx_linked_host.exe)
    set(plugin ${qvx_vc_hosts_root}/${name}/plugin/qvx_plugin_host.exe)
    qvx_vc_program(${linked} INPUTS ${qvx_vc_linked} ${qvx_vc_stdio} $<TARGET_LINKER_FILE:QVXzlibIntfa>
                                    ${stdio_lib} ${cxx_lib}
                             FILES ${beside} $<TARGET_FILE:QVXzlibIntfa>)
    qvx_vc_program(${plugin} INPUTS ${qvx_vc_plugin} ${qvx_vc_stdio} ${stdio_lib} ${cxx_lib} FILES ${beside})
    list(APPEND qvx_vc_hosts ${linked} ${plugin})
    qvx_host_tests(VisualCpp_${name}.Linked ${linked})
    qvx_host_tests(VisualCpp_${name}.Plugin ${plugin} PLUGIN $<TARGET_FILE:QVXzlibIntfa>)
endforeach()

# The hosts whose runtime cannot be told.  The first imports only the C++
# support of vcruntime140.dll, which is no C runtime, and loads msvcr100.dll
# for its stdio; the second takes its stdio from the UCRT and imports fopen
# from msvcrt.dll too.
qvx_vc_import_library_of(qvx_vc_vcruntime vcruntime140_cxx vcruntime140.dll ${qvx_vc_cxx_functions})
qvx_vc_import_library_of(qvx_vc_ucrt_stdio ucrt_stdio api-ms-win-crt-stdio-l1-1-0.dll ${qvx_vc_stdio_functions})
qvx_vc_import_library_of(qvx_vc_msvcrt_opener msvcrt_opener msvcrt.dll fopen)
set(qvx_vc_no_runtime_host ${qvx_vc_hosts_root}/no-runtime/qvx_linked_host.exe)
set(qvx_vc_ambiguous_host ${qvx_vc_hosts_root}/ambiguous/qvx_linked_host.exe)
qvx_vc_program(${qvx_vc_no_runtime_host}
    INPUTS ${qvx_vc_linked} ${qvx_vc_loaded_stdio} ${qvx_vc_no_runtime_stdio} $<TARGET_LINKER_FILE:QVXzlibIntfa>
           ${qvx_vc_vcruntime}
    FILES $<TARGET_FILE:QVXzlibIntfa>)
qvx_vc_program(${qvx_vc_ambiguous_host}
    INPUTS ${qvx_vc_linked} ${qvx_vc_ambiguous_stdio} $<TARGET_LINKER_FILE:QVXzlibIntfa> ${qvx_vc_ucrt_stdio}
           ${qvx_vc_msvcrt_opener} ${qvx_vc_vcruntime}
    FILES $<TARGET_FILE:QVXzlibIntfa>)
list(APPEND qvx_vc_hosts ${qvx_vc_no_runtime_host} ${qvx_vc_ambiguous_host})
qvx_host_tests(VisualCppNoRuntime.Linked ${qvx_vc_no_runtime_host} COMMANDS refused)
qvx_host_tests(VisualCppAmbiguous.Linked ${qvx_vc_ambiguous_host} COMMANDS refused)

# Two hosts whose runtime is told another way.  One imports two runtimes and
# opens files with neither: it loads msvcr100.dll for its streams and
# imports the standard streams from it, its C++ support from msvcrt.dll.
# The other is a DLL on msvcr100.dll, which calls the module, in a program
# on msvcrt.dll, which loads it: the module must serve the DLL's runtime,
# the one its calls return to, not the program's.
qvx_vc_import_library_of(qvx_vc_msvcr100_streams msvcr100_streams msvcr100.dll __iob_func)
set(qvx_vc_streams_host ${qvx_vc_hosts_root}/standard-streams/qvx_linked_host.exe)
qvx_vc_program(${qvx_vc_streams_host}
    INPUTS ${qvx_vc_linked} ${qvx_vc_loaded_stdio} ${qvx_vc_standard_streams_stdio}
           $<TARGET_LINKER_FILE:QVXzlibIntfa> ${qvx_vc_msvcr100_streams} ${qvx_vc_build}/msvcrt_cxx.lib
    FILES $<TARGET_FILE:QVXzlibIntfa>)
set(qvx_vc_dll_host ${qvx_vc_hosts_root}/dll-caller/qvx_runner.dll)
set(qvx_vc_dll_loader_host ${qvx_vc_hosts_root}/dll-caller/qvx_dll_loader.exe)
qvx_vc_program(${qvx_vc_dll_host} DLL
    INPUTS ${qvx_vc_linked} ${qvx_vc_stdio} $<TARGET_LINKER_FILE:QVXzlibIntfa> ${qvx_vc_build}/msvcr100_stdio.lib
           ${qvx_vc_build}/msvcr100_cxx.lib
    FILES $<TARGET_FILE:QVXzlibIntfa>)
qvx_vc_program(${qvx_vc_dll_loader_host}
    INPUTS ${qvx_vc_dll_loader_object} ${qvx_vc_stdio} ${qvx_vc_build}/msvcrt_stdio.lib ${qvx_vc_build}/msvcrt_cxx.lib)
list(APPEND qvx_vc_hosts ${qvx_vc_streams_host} ${qvx_vc_dll_host} ${qvx_vc_dll_loader_host})
qvx_host_tests(VisualCppStandardStreams.Linked ${qvx_vc_streams_host})
qvx_host_tests(VisualCppDllOnMsvcr100InMsvcrtProgram.Linked ${qvx_vc_dll_loader_host})

# The public header, as this compiler reads it, declares the three functions
# under the names the DLL exports, whatever calling convention the host
# compiles with by default: cl's /Gd (the default), /Gz (__stdcall), /Gr
# (__fastcall) and /Gv (__vectorcall), which clang takes as
# -fdefault-calling-conv.  On x64 cl ignores /Gz and /Gr, and clang refuses
# them.
if(QVX_WINDOWS_ARCH STREQUAL "x86")
    set(qvx_vc_conventions cdecl stdcall fastcall vectorcall)
else()
    set(qvx_vc_conventions cdecl vectorcall)
endif()
set(qvx_vc_header_objects)
foreach(convention IN LISTS qvx_vc_conventions)
    qvx_vc_object(object header_names_${convention} visual_cpp/header_names.cpp
        FLAGS -Xclang -fdefault-calling-conv=${convention})
    list(APPEND qvx_vc_header_objects ${object})
    add_test(NAME Module.HeaderGivesMicrosoftsNames.${convention}
             COMMAND ${CMAKE_COMMAND}
                     -DLIBRARY=${object}
                     -DLISTER=${QVXZLIBINTF_LLVM_NM}
                     -DC_PREFIX=${qvx_c_prefix}
                     "-DEXPECTED=QUORVEL_TESKAR_INTERNAL_QVXzlibIntf\;${QVX_INVENTOR_SYMBOL}\;${QVX_TORVANE_SYMBOL}"
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/../check_exports.cmake)
endforeach()

add_custom_target(qvx_visual_cpp_hosts ALL DEPENDS ${qvx_vc_hosts} ${qvx_vc_header_objects})
add_dependencies(qvx_visual_cpp_hosts QVXzlibIntfa)
