target_link_libraries(bench-update_manifest PRIVATE orv-update fmt::fmt)
