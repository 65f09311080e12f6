# The catalogue: texts extracted from the sources by xgettext (build/tessora.pot,
# for translators: `cmake --build build --target po-update` merges it into
# po/*.po), and po/en.po compiled by msgfmt into the program's core library.
find_program(XGETTEXT xgettext REQUIRED)
find_program(MSGFMT msgfmt REQUIRED)
find_program(MSGMERGE msgmerge REQUIRED)
find_program(MSGCAT msgcat REQUIRED)

# The marks of language.h; verbatim() is data and stays out of the catalogue.
set(TESSORA_TEXT_KEYWORDS -k -ktr -ktrn:1,2 -kN_ -kwireText -kwireTextN:1,2 -ktextIn:2 -ktextInN:2,3)
# The window's QML: qsTr("…"), and qsTr("…%n…", "…%n…", n) for a counted text.
set(TESSORA_QML_KEYWORDS -k --keyword=qsTr:1,1t --keyword=qsTr:1,2,3t)

file(STRINGS ${PROJECT_SOURCE_DIR}/po/SOURCES source_entries REGEX "^[^#]")
set(TESSORA_TEXT_SOURCES)
foreach(entry IN LISTS source_entries)
  string(STRIP "${entry}" entry)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${entry})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${entry}/*.cpp ${PROJECT_SOURCE_DIR}/${entry}/*.h ${PROJECT_SOURCE_DIR}/${entry}/*.qml)
    list(SORT found)
    list(APPEND TESSORA_TEXT_SOURCES ${found})
  elseif(EXISTS ${PROJECT_SOURCE_DIR}/${entry})
    list(APPEND TESSORA_TEXT_SOURCES ${entry})
  else()
    message(FATAL_ERROR "po/SOURCES names ${entry}, which is not there")
  endif()
endforeach()
list(REMOVE_ITEM TESSORA_TEXT_SOURCES core/language.h)
set(TESSORA_QML_SOURCES ${TESSORA_TEXT_SOURCES})
list(FILTER TESSORA_QML_SOURCES INCLUDE REGEX "\\.qml$")
list(FILTER TESSORA_TEXT_SOURCES EXCLUDE REGEX "\\.qml$")
function(tessora_write_list path files)
  string(REPLACE ";" "\n" lines "${files}")
  file(WRITE ${path}.tmp "${lines}\n")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()
set(TESSORA_TEXT_SOURCE_LIST ${CMAKE_BINARY_DIR}/po/sources.txt)
set(TESSORA_QML_SOURCE_LIST ${CMAKE_BINARY_DIR}/po/qml-sources.txt)
tessora_write_list(${TESSORA_TEXT_SOURCE_LIST} "${TESSORA_TEXT_SOURCES}")
tessora_write_list(${TESSORA_QML_SOURCE_LIST} "${TESSORA_QML_SOURCES}")

set(TESSORA_POT ${CMAKE_BINARY_DIR}/tessora.pot)
list(TRANSFORM TESSORA_TEXT_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE text_source_paths)
list(TRANSFORM TESSORA_QML_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE qml_source_paths)
# One template for the whole program: the C++ texts, the window's QML
# joined in (xgettext reads QML as JavaScript), then the pages' texts.
# The pages' texts (HTML and script, which xgettext does not read together)
# come from the pages as served, by tessora_page_texts (booth/), then join the others.
set(TESSORA_PAGE_PARTS web/phone_page.html web/page_head.html web/page_top.html web/upload_queue.js
    web/drop_zone.js booth/store_page.html)
if(TESSORA_FUZZ)
  set(code_pot ${TESSORA_POT})
  set(page_commands)
  set(page_tool)
else()
  set(code_pot ${CMAKE_BINARY_DIR}/po/code.pot)
  set(page_pot ${CMAKE_BINARY_DIR}/po/pages.pot)
  set(page_commands
      COMMAND tessora_page_texts ${page_pot} ${PROJECT_SOURCE_DIR} ${TESSORA_PAGE_PARTS}
      COMMAND ${MSGCAT} --use-first -o ${TESSORA_POT} ${code_pot} ${page_pot})
  set(page_tool tessora_page_texts)
endif()
add_custom_command(
  OUTPUT ${TESSORA_POT}
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 ${TESSORA_TEXT_KEYWORDS} --add-comments=TRANSLATORS:
          --package-name=Tessora --package-version=${PROJECT_VERSION} --msgid-bugs-address=
          --sort-by-file -D ${PROJECT_SOURCE_DIR} -f ${TESSORA_TEXT_SOURCE_LIST} -o ${code_pot}
  COMMAND ${XGETTEXT} --language=JavaScript --from-code=UTF-8 ${TESSORA_QML_KEYWORDS} --add-comments=TRANSLATORS:
          --join-existing --sort-by-file -D ${PROJECT_SOURCE_DIR} -f ${TESSORA_QML_SOURCE_LIST} -o ${code_pot}
  ${page_commands}
  DEPENDS ${text_source_paths} ${qml_source_paths} ${TESSORA_TEXT_SOURCE_LIST} ${TESSORA_QML_SOURCE_LIST} ${page_tool}
  COMMENT "Extracting the texts into tessora.pot"
  VERBATIM)
add_custom_target(tessora_pot ALL DEPENDS ${TESSORA_POT})

add_custom_target(po-update
  COMMAND ${MSGMERGE} --update --backup=none --no-wrap ${PROJECT_SOURCE_DIR}/po/en.po ${TESSORA_POT}
  DEPENDS ${TESSORA_POT}
  COMMENT "Merging tessora.pot into po/en.po"
  VERBATIM)

# Fuzzy and empty entries stay out of the compiled catalogue: the coverage
# test then names them as missing.
function(tessora_embed_catalogue target lang)
  set(mo ${CMAKE_BINARY_DIR}/po/${lang}.mo)
  set(cpp ${CMAKE_BINARY_DIR}/po/catalogue_${lang}.cpp)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${MSGFMT} --check -o ${mo} ${PROJECT_SOURCE_DIR}/po/${lang}.po
    DEPENDS ${PROJECT_SOURCE_DIR}/po/${lang}.po
    VERBATIM)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${mo} -DOUT=${cpp} -DNAME=englishCatalogue -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${mo} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
endfunction()
