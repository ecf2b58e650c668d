target_link_libraries(bench-codec PRIVATE gateway-sdk-codec)
