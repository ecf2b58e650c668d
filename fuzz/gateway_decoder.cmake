target_link_libraries(fuzz-gateway_decoder PRIVATE gateway-sdk-codec)
