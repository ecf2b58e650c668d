target_link_libraries(bench-plot_render PRIVATE plot)
