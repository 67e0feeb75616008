# Compiler warnings and sanitizers as one INTERFACE target every target links.
add_library(quorvel_options INTERFACE)
if(MSVC)
  target_compile_options(quorvel_options INTERFACE /W4 /utf-8)
else()
  target_compile_options(quorvel_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers)
  if(QUORVEL_WERROR)
    target_compile_options(quorvel_options INTERFACE -Werror)
  endif()
  if(QUORVEL_SANITIZE)
    target_compile_options(quorvel_options INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(quorvel_options INTERFACE -fsanitize=address,undefined)
  endif()
endif()
