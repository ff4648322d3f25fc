# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++ 12).
# The posix thread model is the one whose libstdc++ has std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVA_MINGW_PREFIX}-windres)

# The Windows dependency prefix that scripts/windows-sdk builds (Qt, QCoro, libssh, gRPC...),
# given as -DKORVA_WINDOWS_SDK=... or in the environment.
if(NOT KORVA_WINDOWS_SDK AND DEFINED ENV{KORVA_WINDOWS_SDK})
    set(KORVA_WINDOWS_SDK $ENV{KORVA_WINDOWS_SDK})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVA_WINDOWS_SDK)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVA_MINGW_PREFIX} ${KORVA_WINDOWS_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt for Windows runs its code generators (moc, rcc, uic) from Debian's Linux Qt of the
# same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config sees only the prefix's Windows libraries (libssh, libqrencode), never Linux ones.
if(KORVA_WINDOWS_SDK)
    set(ENV{PKG_CONFIG_LIBDIR} "${KORVA_WINDOWS_SDK}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
