# The application state, the control socket and the headless application.
add_executable(app_tests app/app_state_test.cpp app/view_logic_test.cpp app/row_progress_test.cpp)
target_include_directories(app_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_tests PRIVATE tessora_app GTest::gtest_main)
gtest_discover_tests(app_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The headless application as processes: its control socket and one instance per user.
foreach(case other-user malformed two-sends single honest peers-edit)
  add_net_test(NAME control_${case} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/control_test.sh $<TARGET_FILE:tessora> ${case})
  set_tests_properties(control_${case} PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "ok: ${case}|SKIPPED")
endforeach()

# Two instances in network namespaces, the command line acting through one (root only).
add_net_test(NAME netns_daemon COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/discovery/netns_test.sh $<TARGET_FILE:tessora> daemon)
set_tests_properties(netns_daemon PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "ok: daemon|SKIPPED")
