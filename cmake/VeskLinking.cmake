# How the vesk binary is linked. Every run pays, before main, for each shared
# object the binary names: mapping it, relocating it and resolving its symbols.
# So the small libraries every run needs go into the binary (re2 and libseccomp
# from Debian's static archives, fmt and spdlog from libs/, the C++ runtime),
# leaving the C library alone; libcurl and libsecret are opened only when
# needed (http-client/curl_library.hpp, credentials' Secret Service keychain), and
# OpenSSL only under libcurl.

# vesk_prefer_archive(<target> <shared-target> <archive-name>)
# The imported <target> links the static archive when the system has one, and
# the shared library otherwise.
function(vesk_prefer_archive target shared_target archive)
  find_library(VESK_ARCHIVE_${archive} NAMES ${archive})
  add_library(${target} INTERFACE IMPORTED)
  if(VESK_ARCHIVE_${archive})
    target_link_libraries(${target} INTERFACE ${VESK_ARCHIVE_${archive}} Threads::Threads)
    target_include_directories(${target} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${shared_target},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${target} INTERFACE ${shared_target})
  endif()
endfunction()

# vesk_lean_executable(<target>)
# Links the program so that starting it costs little: the C++ runtime static
# (nothing else in the program needs the shared one), shared objects named only
# when used, and relative relocations packed. Not under the sanitizers, whose
# runtime expects the shared C++ runtime. Sets the target's property
# VESK_LEAN_EXECUTABLE, which the start-up tests read.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VESK_HAVE_PACK_RELATIVE_RELOCS)
function(vesk_lean_executable target)
  if(VESK_SANITIZE)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  set_property(TARGET ${target} PROPERTY VESK_LEAN_EXECUTABLE ON)
  if(VESK_HAVE_PACK_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# vesk_code_sections(<target>)
# Compiles each function of the target into a section of its own, so that
# linking vesk can lay out together the code start-up runs (see
# vesk_startup_code_first). Only the order changes; nothing is discarded.
function(vesk_code_sections target)
  if(NOT VESK_SANITIZE)
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
endfunction()

# vesk_startup_code_first(<target> <linker-script>)
# Lays out the code that start-up runs, named in the script (written by
# scripts/order-startup-code), ahead of the rest. The kernel maps a program's
# code a block of pages at a time around each address first run: start-up code
# spread over the whole binary makes nearly all of it resident, packed it makes
# little. The script only adds an output section before .text, so a stale or
# missing name changes nothing but the order. Not under the sanitizers. Sets
# the target's property VESK_STARTUP_CODE_FIRST, which the start-up tests read.
function(vesk_startup_code_first target script)
  if(VESK_SANITIZE OR NOT EXISTS "${script}")
    return()
  endif()
  check_linker_flag(CXX "-Wl,-T,${script}" VESK_HAVE_STARTUP_CODE_ORDER)
  if(VESK_HAVE_STARTUP_CODE_ORDER)
    target_link_options(${target} PRIVATE "-Wl,-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
    set_property(TARGET ${target} PROPERTY VESK_STARTUP_CODE_FIRST ON)
  endif()
endfunction()
