# How the vesk binary is linked. Every run pays, before main, for each shared
# object the binary names: mapping it, relocating it and resolving its symbols.
# So the small libraries every run needs go into the binary (re2 and libseccomp
# from Debian's static archives, fmt and spdlog from libs/, the C++ runtime),
# leaving the C library alone; libcurl and libsecret are opened only when
# needed (support/curl_library.hpp, credentials' Secret Service keychain), and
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
