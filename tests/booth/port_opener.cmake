# Port opener: unit tests over loopback, and a router in network namespaces.
add_executable(port_opener_tests booth/port_opener_test.cpp)
target_include_directories(port_opener_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(port_opener_tests PRIVATE tessora_booth GTest::gtest_main)
gtest_discover_tests(port_opener_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)

add_executable(port_opener_probe booth/port_opener_probe.cpp)
target_link_libraries(port_opener_probe PRIVATE tessora_booth)

# Root only; skipped with a message otherwise.
add_net_test(NAME port_opener_router
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/booth/router_netns_test.sh $<TARGET_FILE:port_opener_probe>)
set_tests_properties(port_opener_router PROPERTIES TIMEOUT 180 PASS_REGULAR_EXPRESSION "ok: router|SKIPPED")
