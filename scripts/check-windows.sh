#!/usr/bin/env bash
# Compiles every source the Windows build uses (all but *_posix.cpp) with the
# MinGW-w64 cross compiler, syntax and types only: the Windows halves are
# never built on our Linux machines otherwise. The third-party headers are
# the portable ones of the Debian packages; nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${QUORVEL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx not found (scripts/test.sh installs it)" >&2; exit 1; }

# Only the library headers, never the Linux system headers beside them.
inc=build/windows-check/include
rm -rf "$inc" && mkdir -p "$inc/openssl"
for d in nlohmann fmt CLI; do ln -s "/usr/include/$d" "$inc/$d"; done
for f in yaml.h httplib.h archive.h archive_entry.h; do ln -s "/usr/include/$f" "$inc/$f"; done
ln -s "/usr/include/$(gcc -print-multiarch)/curl" "$inc/curl"
for f in /usr/include/openssl/* "/usr/include/$(gcc -print-multiarch)/openssl/"*; do ln -sf "$f" "$inc/openssl/"; done

version=$(sed -n 's/^project(mcp-quorvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The warnings of cmake/Options.cmake, as errors.
warnings=$(sed -n '/target_compile_options(quorvel_options INTERFACE$/,/)/p' cmake/Options.cmake | grep -o -- '-W[a-z=-]*' | tr '\n' ' ')
export cxx inc version warnings
find src -name '*.cpp' ! -name '*_posix.cpp' | sort | xargs -P2 -I{} sh -c \
  '"$cxx" -std=c++20 -fsyntax-only $warnings -Werror -D_WIN32_WINNT=0x0A00 \
     -DQUORVEL_VERSION="\"$version\"" -DQUORVEL_DATA_DIR="\"C:/mcp-quorvel\"" -Isrc -I"$inc" "{}" \
     || { echo "check-windows: {} does not compile for Windows" >&2; exit 255; }'
echo "check-windows: $(find src -name '*.cpp' ! -name '*_posix.cpp' | wc -l) sources compile for Windows"
