# The owner page compiled into the server: the files of ui/ (each text file
# also as brotli and gzip) and four WOFF2 font subsets cut at build time from
# Debian's font packages (fonttools' pyftsubset; scripts/setup.sh installs
# them). Nothing is read from disk at run time. Include after the
# velta_server target exists.

find_program(VELTA_PYFTSUBSET pyftsubset)
# Debian's own Python, which has the brotli module (python3-brotli), ahead of
# any other python3 on the PATH.
find_program(VELTA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELTA_PYTHON3 python3)
set(VELTA_TEXT_FONT /usr/share/fonts/opentype/inter/Inter-Regular.otf
    CACHE FILEPATH "The owner page's text face (fonts-inter)")
set(VELTA_DISPLAY_FONT /usr/share/fonts/truetype/manrope/Manrope-ExtraBold.ttf
    CACHE FILEPATH "The owner page's display face for the word mark (fonts-manrope)")
if(VELTA_PYTHON3)
  execute_process(COMMAND ${VELTA_PYTHON3} -c "import brotli" RESULT_VARIABLE no_brotli
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT VELTA_PYFTSUBSET OR NOT VELTA_PYTHON3 OR no_brotli OR NOT EXISTS "${VELTA_TEXT_FONT}"
   OR NOT EXISTS "${VELTA_DISPLAY_FONT}")
  message(FATAL_ERROR "the owner page needs pyftsubset, python3 with brotli, ${VELTA_TEXT_FONT} and "
                      "${VELTA_DISPLAY_FONT}: run scripts/setup.sh "
                      "(Debian packages fonttools python3-brotli fonts-inter fonts-manrope)")
endif()

set(ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(ui_out ${CMAKE_CURRENT_BINARY_DIR}/ui)

# The page's files as served under /ui/ (paths below ui/).
set(ui_files
    index.html kiln-tokens.css kiln-components.css app.css
    app.js dom.js folders.js logic.js server.js shelf.js state.js strings.js tvs.js
    favicon.svg mark.svg fonts/OFL.txt)
set(ui_fonts fonts/text-cyrillic.woff2 fonts/text-latin-ext.woff2 fonts/text-latin.woff2
             fonts/display.woff2)

set(manifest "")
set(inputs "")
foreach(name IN LISTS ui_files)
  if(NOT EXISTS ${ui_dir}/${name})
    message(FATAL_ERROR "owner page: ui/${name} is missing")
  endif()
  string(APPEND manifest "${name}\t${ui_dir}/${name}\n")
  list(APPEND inputs ${ui_dir}/${name})
endforeach()
set(font_outputs "")
foreach(name IN LISTS ui_fonts)
  string(APPEND manifest "${name}\t${ui_out}/${name}\n")
  list(APPEND font_outputs ${ui_out}/${name})
endforeach()

# A file in ui/ that is not an asset is never served: say so at configure time.
file(GLOB_RECURSE ui_present CONFIGURE_DEPENDS RELATIVE ${ui_dir} ${ui_dir}/*)
foreach(name IN LISTS ui_present)
  if(NOT name IN_LIST ui_files)
    message(WARNING "owner page: ui/${name} is not one of the served assets")
  endif()
endforeach()

file(CONFIGURE OUTPUT ${ui_out}/manifest.txt CONTENT "${manifest}")

add_custom_command(
  OUTPUT ${font_outputs}
  COMMAND ${CMAKE_COMMAND} -E env PYFTSUBSET=${VELTA_PYFTSUBSET}
          ${PROJECT_SOURCE_DIR}/scripts/make_fonts.sh ${VELTA_TEXT_FONT} ${VELTA_DISPLAY_FONT}
          ${ui_out}/fonts
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_fonts.sh ${VELTA_TEXT_FONT} ${VELTA_DISPLAY_FONT}
  COMMENT "Cutting the owner page's font subsets"
  VERBATIM)

add_custom_command(
  OUTPUT ${ui_out}/ui_assets.cpp
  COMMAND ${VELTA_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/embed_assets.py ${ui_out}/manifest.txt
          ${ui_out}/ui_assets.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/embed_assets.py ${ui_out}/manifest.txt ${inputs}
          ${font_outputs}
  COMMENT "Embedding the owner page"
  VERBATIM)

target_sources(velta_server PRIVATE ${ui_out}/ui_assets.cpp)
# Each asset is one long string literal.
set_source_files_properties(${ui_out}/ui_assets.cpp PROPERTIES COMPILE_OPTIONS
                                                               -Wno-overlength-strings)
