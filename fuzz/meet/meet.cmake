# The meeting client's server-message handler and od-relay's meeting rooms.
ondara_fuzz(fuzz_meet_server_msg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_msg_fuzz.cpp
  DEPS od_meet)
ondara_fuzz(fuzz_relay_meet_rooms
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_rooms_fuzz.cpp
  DEPS od_relay)
ondara_fuzz(fuzz_meet_control_event
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_event_fuzz.cpp
  DEPS od_meet)
ondara_fuzz(fuzz_meet_ticket_field
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ticket_field_fuzz.cpp
  DEPS od_meet)
ondara_fuzz(fuzz_meet_tick_input
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meettick_fuzz.cpp
  DEPS od_meetui od_meet)
