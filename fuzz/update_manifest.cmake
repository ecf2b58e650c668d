target_link_libraries(fuzz-update_manifest PRIVATE orv-update)
