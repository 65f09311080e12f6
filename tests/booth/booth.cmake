add_executable(booth_tests booth/booth_test.cpp booth/pin_guard_test.cpp booth/resumable_upload_test.cpp)
target_include_directories(booth_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(booth_tests PRIVATE tessora_booth GTest::gtest_main)
gtest_discover_tests(booth_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# `tessora receive --store-code` and `tessora relay` in Chromium, on loopback only
# (an address is given, so no router is asked).
add_browser_test(booth_store_receive ${CMAKE_CURRENT_SOURCE_DIR}/booth/store_receive.test.mjs store-receive 200
                 $<TARGET_FILE:tessora> ${CMAKE_CURRENT_BINARY_DIR}/web-output)

# Guessers and big uploads against `tessora receive --store-code`, from many
# loopback addresses (IPv6 and a small disk in namespaces of its own as root).
if(NODE)
  add_net_test(NAME booth_store_guard
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/booth/store_guard.sh ${NODE} $<TARGET_FILE:tessora>)
  set_tests_properties(booth_store_guard PROPERTIES TIMEOUT 200 PASS_REGULAR_EXPRESSION "ok: store-guard")
endif()
add_browser_test(booth_store_cross_site ${CMAKE_CURRENT_SOURCE_DIR}/booth/store_cookie_cross_site.test.mjs store-cross-site 120
                 $<TARGET_FILE:web_fixture>)
