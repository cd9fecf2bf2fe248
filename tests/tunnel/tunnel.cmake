ondara_test(tunnel_config_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enrol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allow_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_connect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_run_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_options_test.cpp
  DEPS od_tunnel_config od_relay)
ondara_test(tunnel_relay_tests PRIVATE_ETC LABEL integration SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/relay_enrol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/go_interop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readme_recipe_test.cpp
  DEPS od_tunnel_service od_relay)
add_dependencies(tunnel_relay_tests od-relay od-tunnel)
ondara_test(tunnel_proto_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yamux_frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yamux_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_request_test.cpp
  DEPS od_tunnel_proto)
ondara_test(tunnel_service_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/activation_test.cpp
  DEPS od_tunnel_service)
