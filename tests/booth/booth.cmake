add_executable(booth_tests booth/booth_test.cpp)
target_include_directories(booth_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(booth_tests PRIVATE tessora_booth GTest::gtest_main)
gtest_discover_tests(booth_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
