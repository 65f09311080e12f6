# Strangers who trickle uploads, against the gateway in its own process.
add_executable(trickle_client web/trickle_client.cpp)
foreach(case places ipv6 rate framing)
  add_net_test(NAME web_tricklers_${case}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/web/tricklers_test.sh $<TARGET_FILE:web_fixture>
                   $<TARGET_FILE:trickle_client> ${case})
  set_tests_properties(web_tricklers_${case} PROPERTIES TIMEOUT 180
                       PASS_REGULAR_EXPRESSION "ok: tricklers-${case}|SKIPPED")
endforeach()
