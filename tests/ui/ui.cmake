# The window (offscreen, software drawing): the Qt platform pieces, and the
# views over real application states on loopback with screenshots.
foreach(t qt_platform window panes)
  add_executable(ui_${t}_tests ui/${t}_test.cpp ui/offscreen_main.cpp)
  target_include_directories(ui_${t}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(ui_${t}_tests PRIVATE tessora_ui Qt6::Test GTest::gtest)
  target_compile_definitions(ui_${t}_tests PRIVATE TESSORA_UI_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}/ui-output")
  gtest_discover_tests(ui_${t}_tests DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")
endforeach()

# The window process and its control socket (drawn offscreen).
add_net_test(NAME control_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/control_test.sh $<TARGET_FILE:tessora> window)
set_tests_properties(control_window PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "ok: window")
# A device added by its address in the window outlives the online window and a restart.
add_net_test(NAME control_devices_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/control_test.sh $<TARGET_FILE:tessora> devices-window)
set_tests_properties(control_devices_window PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "ok: devices-window")

# The program as a real window on its own X server (Xvfb and a stand-in
# tray), with a second computer's command line sending to it.
add_net_test(NAME ui_real_window
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ui/real_window_test.sh $<TARGET_FILE:tessora> ${CMAKE_CURRENT_SOURCE_DIR}/ui/fake_tray.py)
set_tests_properties(ui_real_window PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "ok: real window")

# Stand-in session services (notifications, a StatusNotifier tray) for the
# real window's tests.
add_executable(fake_desktop ui/fake_desktop.cpp)
set_target_properties(fake_desktop PROPERTIES AUTOMOC ON)
target_link_libraries(fake_desktop PRIVATE Qt6::Core Qt6::DBus)

# Desktops without a tray, and with a StatusNotifier tray: closing keeps the
# program, a second start brings the window, a waiting offer marks the icon.
foreach(case no_tray sni_tray)
  add_net_test(NAME ui_desktop_${case}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ui/desktop_session_test.sh $<TARGET_FILE:tessora> $<TARGET_FILE:fake_desktop> ${case})
  set_tests_properties(ui_desktop_${case} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "ok: ${case}")
endforeach()

# The window as a screen reader meets it: every pane and dialog walked over
# the real accessibility bus (at-spi2-core) under Xvfb, in each language.
# In English no Chinese character shows anywhere.
foreach(lang C.UTF-8 zh_CN.UTF-8 en_US.UTF-8)
  add_net_test(NAME ui_accessibility_${lang}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ui/accessibility_test.sh $<TARGET_FILE:tessora> ${lang})
  set_tests_properties(ui_accessibility_${lang} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
    PASS_REGULAR_EXPRESSION "ok: accessibility ${lang}")
endforeach()
# The language setting outweighs the locale: English under a Chinese locale.
add_net_test(NAME ui_accessibility_setting_en
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ui/accessibility_test.sh $<TARGET_FILE:tessora> zh_CN.UTF-8 en)
set_tests_properties(ui_accessibility_setting_en PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
  PASS_REGULAR_EXPRESSION "ok: accessibility zh_CN.UTF-8 en")
