target_link_libraries(fuzz-upload_assembly PRIVATE orv-studio-core)
