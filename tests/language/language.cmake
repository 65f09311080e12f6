# The user's language: the locale rule, the catalogue, the scan for
# unmarked texts and the terminal in English as real processes.
add_executable(language_tests language/language_test.cpp language/catalogue_test.cpp)
target_include_directories(language_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(language_tests PRIVATE TESSORA_POT_FILE="${TESSORA_POT}")
target_link_libraries(language_tests PRIVATE tessora_booth GTest::gtest_main)
add_dependencies(language_tests tessora_pot)
gtest_discover_tests(language_tests DISCOVERY_TIMEOUT 30)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME unmarked_texts
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/language/unmarked_texts.py ${XGETTEXT}
                 ${PROJECT_SOURCE_DIR} ${TESSORA_TEXT_SOURCE_LIST} ${TESSORA_QML_SOURCE_LIST})
set_tests_properties(unmarked_texts PROPERTIES PASS_REGULAR_EXPRESSION "ok: unmarked-texts")

foreach(case terminal wrong-pin selftest setting)
  add_net_test(NAME english_${case}
               COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/language/english_terminal_test.sh $<TARGET_FILE:tessora> ${case})
  set_tests_properties(english_${case} PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "ok: ${case}")
endforeach()
