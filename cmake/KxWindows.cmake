# Dependencies of the Windows build, under the same target names the POSIX build uses, and the
# system libraries its platform code links. Included by the top-level CMakeLists.txt for WIN32.
#
# Windows code of a module lives in foo_win32.cc beside foo_posix.cc; a Windows system library
# that a module needs goes into kx_windows_libraries below (linked with Asio by every module), or
# into that module's own DEPS when only it needs the library.

# kx.exe carries a version resource and a manifest (packaging/windows).
enable_language(RC)

# One self-contained kx.exe: no libstdc++, libgcc, winpthread or libgcrypt DLL beside it.
target_link_options(kx_options INTERFACE -static)
# Windows 10 API level; no min/max macros; the small <windows.h>.
target_compile_definitions(kx_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

find_package(Threads REQUIRED)

# Winsock for Asio (mswsock holds AcceptEx and ConnectEx).
set(kx_windows_libraries ws2_32 mswsock)

if(NOT CMAKE_CROSSCOMPILING)
  # A build on Windows itself (MSYS2's MinGW64 shell) finds everything the usual way.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  find_package(nlohmann_json 3.10 REQUIRED)
  if(KX_TESTS)
    find_package(GTest REQUIRED)
  endif()
  return()
endif()

# The cross build on Debian. Header-only libraries come from the host: only their own
# directories are exposed, because /usr/include on the search path would pull in glibc's headers.
set(KX_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KX_HOST_HEADERS})
foreach(entry asio.hpp asio nlohmann)
  file(CREATE_LINK /usr/include/${entry} ${KX_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()
list(APPEND kx_windows_include_directories ${KX_HOST_HEADERS})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KX_HOST_HEADERS})

# libgcrypt built for Windows, static. libgpg-error uses Winsock, so ws2_32 follows it.
find_library(KX_GCRYPT_LIBRARY libgcrypt.a REQUIRED)
find_library(KX_GPG_ERROR_LIBRARY libgpg-error.a REQUIRED)
add_library(PkgConfig::GCRYPT INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GCRYPT INTERFACE ${KX_GCRYPT_LIBRARY} ${KX_GPG_ERROR_LIBRARY}
                                                  ws2_32)

# GoogleTest from Debian's sources, built for the target; it defines the GTest:: targets.
if(KX_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
