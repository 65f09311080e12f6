# The man page, the shell completions and the firewall rules, each checked
# against what the program says of itself.
set(packaging_tests ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
add_test(NAME man_page COMMAND ${packaging_tests}/man_page_test.sh $<TARGET_FILE:tessora>
         ${CMAKE_BINARY_DIR}/packaging/tessora.1 ${PROJECT_SOURCE_DIR})
set_tests_properties(man_page PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "ok: man page")
foreach(shell bash zsh fish)
  add_test(NAME completion_${shell}
           COMMAND ${packaging_tests}/completion_test.sh ${shell} $<TARGET_FILE:tessora> ${PROJECT_SOURCE_DIR})
  set_tests_properties(completion_${shell} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                       PASS_REGULAR_EXPRESSION "ok: ${shell} completion")
endforeach()
add_test(NAME firewall_rules COMMAND ${packaging_tests}/firewall_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(firewall_rules PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "ok: firewall rules")
