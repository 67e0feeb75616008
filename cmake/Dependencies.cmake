# All third-party code comes from the system's packages (Debian: see
# scripts/setup-debian.sh); nothing is vendored into the tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The packaged cpp-httplib is a compiled library: its flags must match the
# ones it was built with or the server structures differ in size.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# mcp-quorvel links the C++ runtime statically (see CMakeLists.txt); fmt and
# libyaml, which it would otherwise load at every start (fmt bringing the
# shared runtime back), are then built in as well: fmt from its headers,
# libyaml from its static archive.
set(QUORVEL_STATIC_LINK_RUNTIME OFF)
if(QUORVEL_STATIC_RUNTIME AND QUORVEL_LAZY_LIBS AND NOT WIN32 AND NOT QUORVEL_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_library(QUORVEL_YAML_ARCHIVE NAMES libyaml.a HINTS ${YAML_LIBRARY_DIRS})
  if(QUORVEL_YAML_ARCHIVE AND TARGET fmt::fmt-header-only)
    set(QUORVEL_STATIC_LINK_RUNTIME ON)
  else()
    message(STATUS "libyaml.a or fmt's header-only target missing: mcp-quorvel loads its runtime at start")
  endif()
endif()
add_library(quorvel_deps INTERFACE)
target_link_libraries(quorvel_deps INTERFACE Threads::Threads nlohmann_json::nlohmann_json CLI11::CLI11)
if(QUORVEL_STATIC_LINK_RUNTIME)
  target_link_libraries(quorvel_deps INTERFACE fmt::fmt-header-only ${QUORVEL_YAML_ARCHIVE})
  target_include_directories(quorvel_deps SYSTEM INTERFACE ${YAML_INCLUDE_DIRS})
else()
  target_link_libraries(quorvel_deps INTERFACE fmt::fmt PkgConfig::YAML)
endif()
add_library(quorvel_http_deps INTERFACE)
target_link_libraries(quorvel_http_deps INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
if(NOT WIN32)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
# libcrypto, libcurl, libarchive and libsecret (with GLib) are only needed by
# the credential store, digests, downloads, extraction and the desktop
# keyring. With QUORVEL_LAZY_LIBS they are opened on first use
# (src/core/lazy_*.h) instead of at every start; only their headers are
# needed to build.
if(QUORVEL_LAZY_LIBS AND NOT WIN32)
  foreach(lib OpenSSL::Crypto CURL::libcurl PkgConfig::LIBARCHIVE PkgConfig::LIBSECRET)
    target_include_directories(quorvel_deps SYSTEM INTERFACE
      $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(quorvel_deps INTERFACE ${CMAKE_DL_LIBS})
else()
  target_compile_definitions(quorvel_deps INTERFACE QUORVEL_EAGER_LIBS=1)
  target_link_libraries(quorvel_deps INTERFACE OpenSSL::Crypto CURL::libcurl PkgConfig::LIBARCHIVE)
  if(NOT WIN32)
    target_link_libraries(quorvel_deps INTERFACE PkgConfig::LIBSECRET)
  endif()
endif()
if(WIN32)
  target_link_libraries(quorvel_deps INTERFACE advapi32 ws2_32)
endif()
