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

add_library(quorvel_deps INTERFACE)
target_link_libraries(quorvel_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt
  PkgConfig::YAML PkgConfig::LIBARCHIVE PkgConfig::HTTPLIB)
if(NOT WIN32)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(quorvel_deps INTERFACE PkgConfig::LIBSECRET)
else()
  target_link_libraries(quorvel_deps INTERFACE advapi32 ws2_32)
endif()
