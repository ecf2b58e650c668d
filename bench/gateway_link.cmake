target_link_libraries(bench-gateway_link PRIVATE gateway-sdk sim)
