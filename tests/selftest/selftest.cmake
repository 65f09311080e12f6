# The headless self-check as a user runs it, in a private home: a pass, a
# failure on purpose, a kill mid-run, a run beside a receiver, runs in the
# user's own settings (the fallback), and two runs at once.
foreach(case pass fault kill beside fallback_pass fallback_kill together)
  add_net_test(NAME selftest_${case}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/selftest_test.sh $<TARGET_FILE:tessora> ${case})
  set_tests_properties(selftest_${case} PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "ok: selftest-${case}")
  # On the machine's loopback its fixed ports lie where every connection takes
  # its own: alone, then.
  if(NOT TESSORA_OWN_NET)
    set_tests_properties(selftest_${case} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

add_executable(selftest_tests selftest/scrub_test.cpp)
target_include_directories(selftest_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(selftest_tests PRIVATE tessora_selftest GTest::gtest_main)
gtest_discover_tests(selftest_tests DISCOVERY_TIMEOUT 30)
