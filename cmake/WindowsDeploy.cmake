# The Windows layout of `cmake --install`: the program with every DLL it imports beside it
# (Qt, libssh, zlib, the mingw runtime), the Qt plugins it loads from the folders Qt
# looks in beside the program, and lib_win/ with the helper library. With the core stand-ins
# built (KORVA_BUILD_CORE_STANDINS), lib_win/ also gets them and the DLLs they import, for the
# demo and the tests under Wine; a release puts the real cores there instead: Xray-core 25.12
# and sing-box 1.11, the versions the client's configuration documents are written for.
# scripts/windows-imports checks the result: every import is shipped or part of Windows.

# The mingw runtime DLLs that Qt and the program import (one shared runtime for all).
set(korva_runtime_dlls "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "mingw runtime ${dll} not found by ${CMAKE_CXX_COMPILER}")
    endif()
    list(APPEND korva_runtime_dlls ${path})
endforeach()

set(korva_qt_dlls
    $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
    $<TARGET_FILE:Qt6::Network>)
set(korva_prefix_dlls ${KORVA_WINDOWS_SDK}/bin/libssh.dll ${KORVA_WINDOWS_SDK}/bin/zlib1.dll)

install(FILES ${korva_runtime_dlls} ${korva_qt_dlls} ${korva_prefix_dlls} DESTINATION .)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
# Qt 6 loads its TLS backend as a plugin: Schannel, Windows' own.
install(FILES $<TARGET_FILE:Qt6::QSchannelBackendPlugin> DESTINATION tls)
# The tray icon is an .ico.
install(FILES $<TARGET_FILE:Qt6::QICOPlugin> DESTINATION imageformats)

if(KORVA_BUILD_CORE_STANDINS)
    install(TARGETS standin_xray standin_sing_box RUNTIME DESTINATION lib_win COMPONENT standins)
    install(FILES ${korva_runtime_dlls} $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Network>
            ${KORVA_WINDOWS_SDK}/bin/zlib1.dll
            DESTINATION lib_win COMPONENT standins)
    install(FILES $<TARGET_FILE:Qt6::QSchannelBackendPlugin> DESTINATION lib_win/tls
            COMPONENT standins)
endif()
