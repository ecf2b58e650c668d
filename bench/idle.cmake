target_link_libraries(bench-idle PRIVATE orv-studio-ui sim)
