# Cross-compiling for Windows x64 with Debian's mingw-w64 in its posix-threads
# variant (the win32 variant has no std::mutex or std::thread). The libraries
# Debian does not ship for it come from scripts/windows-deps, whose cache
# folder is found by asking the script (it is keyed by their versions).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VT_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_MINGW}-windres)
find_program(CMAKE_AR ${VT_MINGW}-ar REQUIRED)
find_program(CMAKE_RANLIB ${VT_MINGW}-ranlib REQUIRED)

# The dependency folder: given (scripts/windows-deps builds into it), inherited
# by try_compile through the environment, else asked of the script at every
# configure, never cached, so new package versions lead to their own folder.
if(NOT VANTOREL_WIN_DEPS AND DEFINED ENV{VANTOREL_WIN_DEPS})
  set(VANTOREL_WIN_DEPS $ENV{VANTOREL_WIN_DEPS})
endif()
if(NOT VANTOREL_WIN_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --prefix
    OUTPUT_VARIABLE VANTOREL_WIN_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps --prefix failed")
  endif()
endif()
set(ENV{VANTOREL_WIN_DEPS} ${VANTOREL_WIN_DEPS})
if(NOT EXISTS ${VANTOREL_WIN_DEPS}/include)
  message(FATAL_ERROR "No Windows dependencies in ${VANTOREL_WIN_DEPS}: run scripts/windows-deps")
endif()

# Libraries, headers and package files from the cache and the mingw sysroot only.
set(CMAKE_FIND_ROOT_PATH ${VANTOREL_WIN_DEPS} /usr/${VT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VANTOREL_WIN_DEPS}/lib/pkgconfig:/usr/${VT_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static libraries where both exist: the programs import system DLLs only.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and gtest's test discovery) run under Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
endif()

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOREL_WIN_DEPS)
