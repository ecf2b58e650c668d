target_link_libraries(bench-tpdo_log PRIVATE orv-studio-core sim)
