target_link_libraries(bench-upgrade PRIVATE orv-maintain sim)
