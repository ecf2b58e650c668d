target_compile_definitions(bench-idle PRIVATE STUDIO_BIN="$<TARGET_FILE:orv-studio>")
add_dependencies(bench-idle orv-studio)
