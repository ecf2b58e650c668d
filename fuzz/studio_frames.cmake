# The studio's logic (no Qt) behind the recording link of its update tests.
target_include_directories(fuzz-studio_frames PRIVATE ${PROJECT_SOURCE_DIR}/apps/orv-studio/tests/support)
target_link_libraries(fuzz-studio_frames PRIVATE orv-studio-core)
