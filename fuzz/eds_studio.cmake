target_include_directories(fuzz-eds_studio PRIVATE ${PROJECT_SOURCE_DIR}/apps/orv-studio/tests/support)
target_link_libraries(fuzz-eds_studio PRIVATE orv-studio-core)
