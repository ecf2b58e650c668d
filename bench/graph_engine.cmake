target_link_libraries(bench-graph_engine PRIVATE orv-studio-core sim)
