# The customer's store page in Debian's Chromium against the real gateway.
add_browser_test(booth_store_page ${CMAKE_CURRENT_SOURCE_DIR}/booth/store_page.test.mjs store-page 240
                 $<TARGET_FILE:web_fixture> ${CMAKE_CURRENT_BINARY_DIR}/booth-output $<TARGET_FILE:tessora>)
