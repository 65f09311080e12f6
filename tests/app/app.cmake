# The application state, the control socket and the headless application.
add_executable(app_tests app/app_state_test.cpp)
target_include_directories(app_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_tests PRIVATE tessora_app GTest::gtest_main)
gtest_discover_tests(app_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
