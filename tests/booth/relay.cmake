# The relay over real loopback sockets; included from tests/CMakeLists.txt.
add_executable(relay_tests ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp)
target_include_directories(relay_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(relay_tests PRIVATE tessora_relay GTest::gtest_main)
gtest_discover_tests(relay_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# Behind a real nginx with TLS, in network namespaces: root and nginx only,
# skipped with a message otherwise.
add_net_test(NAME relay_behind_nginx
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/relay_proxy_netns_test.sh $<TARGET_FILE:tessora>)
set_tests_properties(relay_behind_nginx PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
