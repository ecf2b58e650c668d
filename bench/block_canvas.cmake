target_link_libraries(bench-block_canvas PRIVATE orv-studio-ui)
