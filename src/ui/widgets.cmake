# Included by src/ui/CMakeLists.txt.

# korva_fuzzy: the fuzzy string matcher, Qt Core only.
add_library(korva_fuzzy STATIC fuzzy.cpp fuzzy.h)
target_include_directories(korva_fuzzy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(korva_fuzzy PUBLIC Qt6::Core)

find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

# korva_ui: the Widgets toolkit (navigator, painters, controls, dialogs, marquee text) and
# the program's assets as Qt resources.
add_library(korva_ui STATIC
    alien_key_dialog.cpp alien_key_dialog.h
    assets.cpp assets.h
    change_connected_key_dialog.cpp change_connected_key_dialog.h
    controls.cpp controls.h
    delete_key_dialog.cpp delete_key_dialog.h
    error_dialog.cpp error_dialog.h
    form_dialog.cpp form_dialog.h
    marquee_text.cpp marquee_text.h
    navigator.cpp navigator.h
    painters.cpp painters.h
    qr_code.cpp qr_code.h
    retro_style.cpp retro_style.h
    style.cpp style.h
    ui_interfaces.h
    url_launcher.cpp url_launcher.h)
target_include_directories(korva_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(korva_ui
    PUBLIC Qt6::Widgets Qt6::Gui korva_locale korva_core korva_fuzzy QCoro6::Core
    PRIVATE PkgConfig::QRENCODE)

include(${CMAKE_SOURCE_DIR}/assets/assets.cmake)
korva_add_assets(korva_ui)
