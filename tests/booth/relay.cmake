# The relay over real loopback sockets; included from tests/CMakeLists.txt.
add_executable(relay_tests ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp)
target_include_directories(relay_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(relay_tests PRIVATE tessora_booth GTest::gtest_main)
gtest_discover_tests(relay_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
