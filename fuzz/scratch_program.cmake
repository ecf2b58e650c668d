target_link_libraries(fuzz-scratch_program PRIVATE orv-studio-core)
target_compile_definitions(fuzz-scratch_program PRIVATE ORV_FUZZ_RES_DIR="${PROJECT_SOURCE_DIR}/res")
