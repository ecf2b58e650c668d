target_link_libraries(fuzz-update_plan PRIVATE orv-update)
