# The program's assets, compiled into a library as Qt resources under ":/assets/".
# Included from src/ui/widgets.cmake; korva_add_assets(TARGET) adds them to TARGET.
#
# - Icons: our own pixel-art SVGs in assets/svg/, rendered at build time by
#   korva_asset_render into the .webp/.png/.ico names the screens use.
# - Flags: rendered from the pinned flag-icons npm package that scripts/fetch-flags puts
#   in build/cache/; without it the flags are left out and the screens show the world
#   placeholder instead.
# - Fonts: "korva" and "robotoMono" from Debian font packages (see assets/FONTS.md);
#   a missing font file is left out and Qt's fallback font is used.

set(KORVA_ASSETS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KORVA_FLAG_ICONS_VERSION 7.6.0)
set(KORVA_FLAG_ICONS_DIR ${CMAKE_SOURCE_DIR}/build/cache/flag-icons-${KORVA_FLAG_ICONS_VERSION}/package
    CACHE PATH "Unpacked flag-icons npm package (its package/ folder)")
# "korva": the pixel font built from Debian's Terminus bitmap font (regular and bold) by
# tools/pixelfont.py; without the bitmap font or fontTools, the older Terminus TTF instead.
set(KORVA_TERMINUS_OTB_DIR /usr/share/fonts/opentype/terminus
    CACHE PATH "Folder of Terminus' bitmap fonts (terminus-normal.otb, terminus-bold.otb)")
file(GLOB _korva_terminus /usr/share/fonts/truetype/terminus/TerminusTTF-[0-9]*.ttf)
list(SORT _korva_terminus)
list(POP_BACK _korva_terminus _korva_terminus_newest)
set(KORVA_FONT_KORVA "${_korva_terminus_newest}"
    CACHE FILEPATH "Pixel font registered as \"korva\" when the bitmap font cannot be converted")
# "robotoMono": Roboto Mono from the pinned npm package that scripts/fetch-roboto-mono puts
# in build/cache/; without it, Noto Sans Mono from Debian.
set(KORVA_ROBOTO_MONO_VERSION 5.3.0)
set(KORVA_ROBOTO_MONO_DIR
    ${CMAKE_SOURCE_DIR}/build/cache/fontsource-roboto-mono-${KORVA_ROBOTO_MONO_VERSION}/package
    CACHE PATH "Unpacked @fontsource/roboto-mono npm package (its package/ folder)")
set(KORVA_FONT_MONO_REGULAR /usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf
    CACHE FILEPATH "Monospaced font registered as \"robotoMono\" (regular) without Roboto Mono")
set(KORVA_FONT_MONO_BOLD /usr/share/fonts/truetype/noto/NotoSansMono-Bold.ttf
    CACHE FILEPATH "Monospaced font registered as \"robotoMono\" (bold) without Roboto Mono")
# Debian's own interpreter, which has python3-fonttools (a pyenv or venv one may not).
find_program(KORVA_FONT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(KORVA_FONT_PYTHON)
    execute_process(COMMAND ${KORVA_FONT_PYTHON} -c "import fontTools"
                    RESULT_VARIABLE _korva_fonttools OUTPUT_QUIET ERROR_QUIET)
    if(NOT _korva_fonttools EQUAL 0)
        set(KORVA_FONT_PYTHON "")
    endif()
endif()

# The icons are drawn at build time by korva_asset_render. A Windows build cannot run what it
# builds, so it takes the renderer of a Linux build of this tree, which then writes PNG
# whatever the file's name: Qt for Windows here has no WebP plugin, and Qt's image reader
# tells the format from the content when no plugin claims the name.
if(CMAKE_CROSSCOMPILING)
    set(KORVA_HOST_ASSET_RENDER "" CACHE FILEPATH "korva_asset_render of a Linux build of this tree")
    if(NOT EXISTS "${KORVA_HOST_ASSET_RENDER}")
        message(FATAL_ERROR "KORVA_HOST_ASSET_RENDER: build the default preset first "
                            "(cmake --build --preset default --target korva_asset_render)")
    endif()
    set(_korva_render ${KORVA_HOST_ASSET_RENDER} --png)
    set(_korva_render_depends ${KORVA_HOST_ASSET_RENDER})
else()
    add_executable(korva_asset_render ${KORVA_ASSETS_DIR}/tools/asset_render.cpp)
    target_link_libraries(korva_asset_render PRIVATE Qt6::Gui Qt6::Svg)
    set(_korva_render korva_asset_render)
    set(_korva_render_depends korva_asset_render)
endif()

# icon drawing, asset name, width, height
set(_korva_icons
    keys keys.webp 64 64
    settings settings.webp 64 64
    add add.webp 64 64
    close close.webp 64 64
    refresh refresh.webp 64 64
    world world.png 64 64
    world_disabled world_disabled.png 64 64
    speed speed.png 64 64
    radio_button radioButton.png 24 24
    radio_button_active radioButtonActive.png 24 24
    question question.png 64 64
    alert alert.webp 64 64
    error error.webp 64 64
    fdd fdd.webp 128 128
    cyber_korva cyber_korva.webp 256 256
    cyber_korva app_icon.ico 256 256
    app_icon_16 app_icon_16.png 16 16
    app_icon_20 app_icon_20.png 20 20
    app_icon_24 app_icon_24.png 24 24
    app_icon_32 app_icon_32.png 32 32
    app_icon_48 app_icon_48.png 48 48
    win win.webp 64 64
    incognito Incognito.png 64 64
    incognito Incognito.webp 96 96
    tg TG.webp 96 96
    home Home.webp 96 96
    messages Messages.webp 96 96
    channel tumblr.png 96 96
    notes Notes.webp 96 96
    faq Translate.webp 96 96
    anchor anchor.webp 32 32
    paste paste.webp 64 64
    sort sort.webp 64 64
    update update.webp 64 64
    notfound flags/notfound.webp 80 60)

# VlessLocationNew value, ISO 3166 code of its flag, in the enumeration's order.
set(_korva_countries
    russia ru turkey tr usa us netherlands nl austria at france fr germany de armenia am
    finland fi sweden se india in poland pl ukraine ua japan jp switzerland ch estonia ee
    italy it kazakhstan kz latvia lv argentina ar norway no spain es brazil br israel il
    singapore sg unitedKingdom gb canada ca hongKong hk bulgaria bg albania al belgium be
    lithuania lt afghanistan af algeria dz andorra ad angola ao australia au azerbaijan az
    bangladesh bd belarus by denmark dk georgia ge greece gr kyrgyzstan kg mexico mx
    moldova md romania ro serbia rs croatia hr southKorea kr thailand th uae ae slovakia sk
    slovenia si luxembourg lu portugal pt ireland ie southAfrica za belize bz chile cl
    china cn colombia co cyprus cy czechRepublic cz ecuador ec hungary hu iceland is
    indonesia id liechtenstein li malaysia my malta mt monaco mc montenegro me
    newZealand nz pakistan pk panama pa peru pe philippines ph bosniaAndHerzegovina ba
    egypt eg nigeria ng qatar qa sanMarino sm tajikistan tj uzbekistan uz vietnam vn)

# The asset file name of a country: its display name without blanks ("hongKong" ->
# "HongKong"), with the enumeration's exceptions.
function(_korva_flag_name value out)
    if(value STREQUAL "usa")
        set(name "USA")
    elseif(value STREQUAL "uae")
        set(name "UAE")
    elseif(value STREQUAL "czechRepublic")
        set(name "Czech")
    elseif(value STREQUAL "bosniaAndHerzegovina")
        set(name "BosniaandHerzegovina")
    elseif(value STREQUAL "malta")
        set(name "MaltaFix")
    else()
        string(SUBSTRING ${value} 0 1 first)
        string(TOUPPER ${first} first)
        string(SUBSTRING ${value} 1 -1 rest)
        set(name "${first}${rest}")
    endif()
    set(${out} ${name} PARENT_SCOPE)
endfunction()

function(korva_add_assets target)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/korva_assets)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/korva_icons.list)
    set(list_text "")
    set(icon_outputs "")
    set(icon_sources "")
    set(resources "")
    list(LENGTH _korva_icons n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 4)
        math(EXPR i1 "${i} + 1")
        math(EXPR i2 "${i} + 2")
        math(EXPR i3 "${i} + 3")
        list(GET _korva_icons ${i} drawing)
        list(GET _korva_icons ${i1} asset)
        list(GET _korva_icons ${i2} w)
        list(GET _korva_icons ${i3} h)
        set(svg ${KORVA_ASSETS_DIR}/svg/${drawing}.svg)
        string(APPEND list_text "${svg}\t${out}/assets/${asset}\t${w}\t${h}\n")
        list(APPEND icon_outputs ${out}/assets/${asset})
        list(APPEND icon_sources ${svg})
        list(APPEND resources ${out}/assets/${asset})
    endforeach()
    list(REMOVE_DUPLICATES icon_sources)
    file(GENERATE OUTPUT ${list_file} CONTENT "${list_text}")
    add_custom_command(OUTPUT ${icon_outputs}
        COMMAND ${_korva_render} ${list_file}
        DEPENDS ${_korva_render_depends} ${icon_sources} ${list_file} ${KORVA_ASSETS_DIR}/assets.cmake
        COMMENT "Rendering the program's icons"
        VERBATIM)

    # The SVG drawings themselves, for views that draw an icon at any size.
    foreach(svg IN LISTS icon_sources)
        get_filename_component(name ${svg} NAME)
        set_source_files_properties(${svg} PROPERTIES QT_RESOURCE_ALIAS assets/svg/${name})
        list(APPEND resources ${svg})
    endforeach()

    # Flags, when the package is there.
    list(LENGTH _korva_countries n)
    math(EXPR count "${n} / 2")
    if(NOT count EQUAL 86)
        message(FATAL_ERROR "the country table has ${count} entries instead of 86")
    endif()
    if(EXISTS ${KORVA_FLAG_ICONS_DIR}/flags/4x3 AND EXISTS ${KORVA_FLAG_ICONS_DIR}/flags/1x1)
        set(flag_list ${CMAKE_CURRENT_BINARY_DIR}/korva_flags.list)
        set(flag_text "")
        set(flag_outputs "")
        set(flag_sources "")
        math(EXPR last "${n} - 1")
        foreach(i RANGE 0 ${last} 2)
            math(EXPR i1 "${i} + 1")
            list(GET _korva_countries ${i} value)
            list(GET _korva_countries ${i1} code)
            _korva_flag_name(${value} name)
            set(rect ${KORVA_FLAG_ICONS_DIR}/flags/4x3/${code}.svg)
            set(round ${KORVA_FLAG_ICONS_DIR}/flags/1x1/${code}.svg)
            if(EXISTS ${rect} AND EXISTS ${round})
                string(APPEND flag_text "${rect}\t${out}/assets/flags/${name}.webp\t80\t60\n")
                string(APPEND flag_text "${round}\t${out}/assets/flags_circle/${name}.webp\t64\t64\tcircle\n")
                list(APPEND flag_outputs ${out}/assets/flags/${name}.webp ${out}/assets/flags_circle/${name}.webp)
                list(APPEND flag_sources ${rect} ${round})
            else()
                message(WARNING "flag-icons has no flag \"${code}\"; ${value} shows the placeholder")
            endif()
        endforeach()
        file(GENERATE OUTPUT ${flag_list} CONTENT "${flag_text}")
        add_custom_command(OUTPUT ${flag_outputs}
            COMMAND ${_korva_render} ${flag_list}
            DEPENDS ${_korva_render_depends} ${flag_sources} ${flag_list}
            COMMENT "Rendering the country flags"
            VERBATIM)
        list(APPEND resources ${flag_outputs})
        message(STATUS "Flags: from ${KORVA_FLAG_ICONS_DIR}")
    else()
        message(STATUS "Flags: flag-icons ${KORVA_FLAG_ICONS_VERSION} not found in "
                       "${KORVA_FLAG_ICONS_DIR} (run scripts/fetch-flags); flags show the placeholder")
    endif()

    qt_add_resources(${target} korva_assets
        PREFIX "/"
        BASE ${out}
        FILES ${resources})

    # Fonts: big files, so they go into their own resource compiled to an object file.
    set(fonts "")
    set(font_dir ${CMAKE_CURRENT_BINARY_DIR}/korva_fonts)
    set(otb_regular ${KORVA_TERMINUS_OTB_DIR}/terminus-normal.otb)
    set(otb_bold ${KORVA_TERMINUS_OTB_DIR}/terminus-bold.otb)
    if(KORVA_FONT_PYTHON AND EXISTS ${otb_regular} AND EXISTS ${otb_bold})
        foreach(pair "${otb_regular}|Regular" "${otb_bold}|Bold")
            string(REPLACE "|" ";" parts "${pair}")
            list(GET parts 0 otb)
            list(GET parts 1 style)
            set(ttf ${font_dir}/korva-${style}.ttf)
            add_custom_command(OUTPUT ${ttf}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${font_dir}
                COMMAND ${KORVA_FONT_PYTHON} ${KORVA_ASSETS_DIR}/tools/pixelfont.py
                        ${otb} ${ttf} "Korva Pixel" ${style}
                DEPENDS ${otb} ${KORVA_ASSETS_DIR}/tools/pixelfont.py
                COMMENT "Building the korva pixel font (${style})"
                VERBATIM)
            set_source_files_properties(${ttf} PROPERTIES GENERATED TRUE
                                        QT_RESOURCE_ALIAS assets/fonts/korva-${style}.ttf)
            list(APPEND fonts ${ttf})
            # One outline font per strike, exact on the pixel grid at its size with any engine.
            foreach(strike 12 14 16 18 20 22 24 28 32)
                set(ttf ${font_dir}/korva-${strike}-${style}.ttf)
                add_custom_command(OUTPUT ${ttf}
                    COMMAND ${CMAKE_COMMAND} -E make_directory ${font_dir}
                    COMMAND ${KORVA_FONT_PYTHON} ${KORVA_ASSETS_DIR}/tools/pixelfont.py
                            ${otb} ${ttf} "Korva Pixel ${strike}" ${style} ${strike}
                    DEPENDS ${otb} ${KORVA_ASSETS_DIR}/tools/pixelfont.py
                    COMMENT "Building the korva pixel font at ${strike} pixels (${style})"
                    VERBATIM)
                set_source_files_properties(${ttf} PROPERTIES GENERATED TRUE
                                            QT_RESOURCE_ALIAS assets/fonts/korva-${strike}-${style}.ttf)
                list(APPEND fonts ${ttf})
            endforeach()
        endforeach()
        message(STATUS "Fonts: korva from ${KORVA_TERMINUS_OTB_DIR}")
    elseif(EXISTS "${KORVA_FONT_KORVA}")
        message(WARNING "Terminus bitmap fonts or python3-fonttools missing; korva is ${KORVA_FONT_KORVA} "
                        "(no bold)")
        set_source_files_properties(${KORVA_FONT_KORVA} PROPERTIES QT_RESOURCE_ALIAS assets/fonts/korva-Regular.ttf)
        list(APPEND fonts ${KORVA_FONT_KORVA})
    else()
        message(WARNING "no pixel font found; korva falls back to Qt's default font")
    endif()

    set(mono_files ${KORVA_ROBOTO_MONO_DIR}/files)
    if(KORVA_FONT_PYTHON AND EXISTS ${mono_files}/roboto-mono-latin-400-normal.woff)
        foreach(pair "400|Regular" "700|Bold")
            string(REPLACE "|" ";" parts "${pair}")
            list(GET parts 0 weight)
            list(GET parts 1 style)
            set(pieces "")
            foreach(script latin latin-ext cyrillic cyrillic-ext)
                list(APPEND pieces ${mono_files}/roboto-mono-${script}-${weight}-normal.woff)
            endforeach()
            set(ttf ${font_dir}/robotoMono-${style}.ttf)
            add_custom_command(OUTPUT ${ttf}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${font_dir}
                COMMAND ${KORVA_FONT_PYTHON} ${KORVA_ASSETS_DIR}/tools/merge_fonts.py ${ttf} ${pieces}
                DEPENDS ${pieces} ${KORVA_ASSETS_DIR}/tools/merge_fonts.py
                COMMENT "Merging Roboto Mono (${style})"
                VERBATIM)
            set_source_files_properties(${ttf} PROPERTIES GENERATED TRUE
                                        QT_RESOURCE_ALIAS assets/fonts/robotoMono-${style}.ttf)
            list(APPEND fonts ${ttf})
        endforeach()
        message(STATUS "Fonts: robotoMono from ${KORVA_ROBOTO_MONO_DIR}")
    else()
        message(STATUS "Fonts: Roboto Mono ${KORVA_ROBOTO_MONO_VERSION} not found in ${KORVA_ROBOTO_MONO_DIR} "
                       "(run scripts/fetch-roboto-mono); robotoMono is Noto Sans Mono")
        foreach(pair "${KORVA_FONT_MONO_REGULAR}|robotoMono-Regular.ttf"
                     "${KORVA_FONT_MONO_BOLD}|robotoMono-Bold.ttf")
            string(REPLACE "|" ";" parts "${pair}")
            list(GET parts 0 file)
            list(GET parts 1 alias)
            if(EXISTS "${file}")
                set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS assets/fonts/${alias})
                list(APPEND fonts ${file})
            else()
                message(WARNING "font ${file} not found; ${alias} falls back to Qt's default font")
            endif()
        endforeach()
    endif()
    if(fonts)
        # Uncompressed: registered straight from the program image, without a copy.
        qt_add_resources(${target} korva_fonts PREFIX "/" BIG_RESOURCES OPTIONS -no-compress
                         FILES ${fonts})
    endif()
endfunction()
