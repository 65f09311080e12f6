# The customer's store page in Debian's Chromium against the real gateway.
find_program(NODE node)
if(NODE AND EXISTS /usr/bin/chromium)
  add_net_test(NAME booth_store_page
           COMMAND ${NODE} ${CMAKE_CURRENT_SOURCE_DIR}/booth/store_page.test.mjs $<TARGET_FILE:web_fixture>
                   ${CMAKE_CURRENT_BINARY_DIR}/booth-output $<TARGET_FILE:tessora>)
  set_tests_properties(booth_store_page PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "ok: store-page")
endif()
