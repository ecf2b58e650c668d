target_link_libraries(bench-sim_cost PRIVATE gateway-sdk-codec Threads::Threads)
target_compile_definitions(bench-sim_cost PRIVATE ORV_SIM_PROGRAM="$<TARGET_FILE:orv-sim>")
add_dependencies(bench-sim_cost orv-sim)
