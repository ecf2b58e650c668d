target_link_libraries(bench-app_log PRIVATE orv-studio-core)
